// A program's side of a shared air: the World calls of a program started
// with an air name go to the air server, which holds the one world of that
// air. Radio numbers are the program's own (0, 1, ... in the order its
// topology adds them) and are mapped to the server's; packets of radios the
// program does not have show as foreign senders (source -1). Every call is
// made with the simulator's lock held, so one request is in flight at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/world.hpp"
#include "sim/link/protocol.hpp"

namespace kavra::sim::link {

class Client {
 public:
  // Connects to the server of `air` and names the program's board (empty:
  // a board of its own). On failure the program stops with exit code 2.
  static void start(const std::string& air, const std::string& board);

  void clear_radios();
  int add_radio(const RadioSpec& spec);
  int radio_count() const { return static_cast<int>(radios_.size()); }
  const RadioSpec& spec(int radio) const;
  void reset_state();

  Nanos now();
  void advance(Nanos delta);
  void set_bus_overhead(Nanos ns) { bus_overhead_ = ns; }
  void spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                   std::uint32_t speed_hz);
  void set_ce(int radio, bool high);

  std::vector<std::uint8_t> reg_bytes(int radio, std::uint8_t addr);
  void set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes);
  void override_reg(int radio, std::uint8_t addr,
                    const std::optional<std::vector<std::uint8_t>>& bytes);
  std::vector<FifoEntry> fifo(int radio, bool transmit_side);
  void push(int radio, const FifoEntry& entry, bool transmit_side);
  bool flag(Op op, int radio);
  const char* mode(int radio);
  void set_irq_listener(std::function<void(int, bool, Nanos)> listener);

  void set_loss(double loss, double corrupt, std::uint64_t seed);
  void transmit_foreign(const ForeignPacket& packet);
  void set_foreign_carrier(int channel, bool on);
  std::vector<AirPacket> capture();
  void clear_capture() { capture_.clear(); }
  void set_capture_limit(std::size_t packets);
  void set_packet_listener(std::function<void(const AirPacket&)> listener) {
    packet_listener_ = std::move(listener);
  }

  // Runs on the event connection's thread, with the simulator's lock held.
  void deliver_event(Reader& r);

 private:
  Writer& begin(Op op);
  // Sends the request, waits for its reply and takes in the clock, the
  // packets and the IRQ changes; the answer's fields follow in reply_.
  Reader call();
  void take_tail(Reader& r);
  void irq_change(int server_radio, bool asserted, Nanos at, std::uint64_t seq);
  int server_index(int radio) const;
  int local_index(int server_radio) const;
  void lost_server();

  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::vector<std::uint64_t> irq_seen_;  // by local radio: the newest change applied
  Writer request_;
  std::vector<std::uint8_t> reply_;
  std::vector<int> radios_;  // local index -> server index
  std::vector<RadioSpec> specs_;
  Nanos now_ = 0;
  Nanos bus_overhead_ = 1000;
  std::deque<AirPacket> capture_;
  std::size_t capture_limit_ = 10000;
  std::function<void(const AirPacket&)> packet_listener_;
  std::function<void(int, bool, Nanos)> irq_listener_;
};

// The program's client, null when the program has a world of its own.
extern Client* g_client;

}  // namespace kavra::sim::link
