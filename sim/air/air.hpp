// The shared air: packets in flight, carriers, collisions, the seeded loss
// and corruption model, and the capture of every packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/air/packet.hpp"
#include "sim/core/world.hpp"

namespace kavra::sim::air {

inline constexpr int kForeignPacket = -1;
inline constexpr int kForeignCarrier = -2;
inline constexpr Nanos kOpenEnd = ~Nanos{0};
inline constexpr std::size_t kDefaultCaptureLimit = 10000;

// Anything that puts power on a channel: a packet or a constant carrier.
struct Signal {
  int channel = 0;
  Nanos start = 0;
  Nanos end = kOpenEnd;
  int source = kForeignPacket;
  std::uint64_t packet = 0;  // the packet's sequence number, 0 for a carrier
};

struct InFlight {
  AirPacket packet;
  int bits = 0;
  std::uint64_t seq = 0;
};

class Air {
 public:
  void reset();  // quiet air, loss off, capture empty; limit and listener kept
  void set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed);

  // Puts a packet on air at `now` and returns its end; loss and corruption
  // are decided here.
  Nanos transmit(const Frame& frame, int source, Nanos now);
  Nanos next_end() const;  // kOpenEnd when nothing is in flight
  // Whether every packet in flight and every carrier comes from `source`.
  bool only_from(int source) const;
  // Takes off the packet that ends first and tells whether another signal
  // overlapped it on its channel.
  InFlight take_next(bool& collided);
  void record(AirPacket&& packet);  // into the capture and to the listener
  void forget_ended(Nanos now);

  // Turns a carrier on or off; when it goes off, `ended` receives it.
  bool carrier(int source, int channel, bool on, Nanos now, Signal& ended);
  Nanos packet_on_air_until(int channel, Nanos at, int exclude) const;
  bool strong_signal(int channel, Nanos since, Nanos until, int exclude, Nanos dwell) const;

  std::vector<AirPacket> capture() const;
  void clear_capture() { capture_.clear(); }
  void set_capture_limit(std::size_t packets);
  void set_listener(std::function<void(const AirPacket&)> listener) {
    listener_ = std::move(listener);
  }

 private:
  double next_unit();  // uniform in [0, 1)

  std::vector<InFlight> in_flight_;
  std::vector<Signal> signals_;
  std::deque<AirPacket> capture_;
  std::size_t capture_limit_ = kDefaultCaptureLimit;
  std::function<void(const AirPacket&)> listener_;
  double loss_rate_ = 0;
  double corrupt_rate_ = 0;
  std::uint64_t rng_ = 1;
  std::uint64_t seq_ = 0;
};

}  // namespace kavra::sim::air
