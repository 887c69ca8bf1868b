/*
 * Keeps what is on air as two lists: in_flight_ holds packets until their end, and signals_ holds
 * the stretches of power on each channel, from packets and carriers alike. transmit fills both and
 * settles loss and corruption at once; next_end names the moment at which take_next should remove
 * a packet and test it against signals_ for a collision. A signal outlasts its packet there, so
 * that later packets still see it, until forget_ended drops it. record passes a packet to the
 * listener and the bounded capture.
 */
#include "sim/air/air.hpp"

#include <algorithm>
#include <utility>

namespace kavra::sim::air {
namespace {

// Ends are exclusive: a signal over 0 to 10 does not overlap a packet that starts at 10.
bool overlaps(const Signal& a, Nanos start, Nanos end) { return a.start < end && a.end > start; }

}  // namespace

// seq_ is left alone, so packet numbers keep rising across a reset.
void Air::reset() {
  in_flight_.clear();
  signals_.clear();
  capture_.clear();
  loss_rate_ = 0;
  corrupt_rate_ = 0;
  rng_ = 1;
}

// The seed restarts the random sequence, so the same seed followed by the same transmissions gives
// the same losses and flipped bits.
void Air::set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed) {
  loss_rate_ = std::clamp(loss_rate, 0.0, 1.0);
  corrupt_rate_ = std::clamp(corrupt_rate, 0.0, 1.0);
  rng_ = seed;
}

// splitmix64: small, seedable, the same sequence everywhere.
double Air::next_unit() {
  std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits, scaled by 2^-53, fit a double exactly and stay below 1, so a rate of 1 hits
  // each draw.
  return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

Nanos Air::transmit(const Frame& frame, int source, Nanos now) {
  InFlight flight;
  AirPacket& packet = flight.packet;
  encode(frame, packet);
  flight.bits = frame_bits(frame.address_width, frame.length, frame.crc_length, frame.shockburst);
  // Incremented before use, so the first packet gets 1 and 0 stays free to mark carriers.
  flight.seq = ++seq_;
  packet.start = now;
  packet.end = now + air_time(frame.rate, frame.address_width, frame.length, frame.crc_length,
                              frame.shockburst);
  packet.source = source;
  // A draw is made only for a rate above 0, and a lost packet skips the corruption draws, so
  // changing one rate shifts the sequence for later packets.
  if (loss_rate_ > 0 && next_unit() < loss_rate_) {
    packet.lost = true;
  } else if (corrupt_rate_ > 0 && next_unit() < corrupt_rate_) {
    // One bit after the preamble flips: address, control field, payload or CRC.
    const int span = flight.bits - kPreambleBits;
    // With 81 bits the span is 73; a draw of 0.5 gives 36, so bit 44 flips: byte 5, mask 0x08.
    const int bit = kPreambleBits + std::min(span - 1, static_cast<int>(next_unit() * span));
    packet.raw[static_cast<std::size_t>(bit >> 3)] ^= static_cast<std::uint8_t>(0x80U >> (bit & 7));
    packet.corrupted = true;
  }
  // A lost packet never reaches anyone, so it puts no power on the channel either.
  if (!packet.lost)
    signals_.push_back(Signal{packet.channel, packet.start, packet.end, source, flight.seq});
  const Nanos end = packet.end;
  in_flight_.push_back(std::move(flight));
  return end;
}

Nanos Air::next_end() const {
  Nanos next = kOpenEnd;
  for (const InFlight& flight : in_flight_) next = std::min(next, flight.packet.end);
  return next;
}

// An ended signal counts too until forget_ended removes it.
bool Air::only_from(int source) const {
  for (const InFlight& flight : in_flight_) {
    if (flight.packet.source != source) return false;
  }
  for (const Signal& s : signals_) {
    if (s.source != source) return false;
  }
  return true;
}

// Needs at least one packet in flight, as the search starts from element 0.
InFlight Air::take_next(bool& collided) {
  // The earliest end; packets ending together leave in the order they started.
  std::size_t first = 0;
  for (std::size_t i = 1; i < in_flight_.size(); ++i) {
    const AirPacket& a = in_flight_[i].packet;
    const AirPacket& b = in_flight_[first].packet;
    if (a.end < b.end || (a.end == b.end && in_flight_[i].seq < in_flight_[first].seq)) first = i;
  }
  InFlight flight = std::move(in_flight_[first]);
  in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(first));
  collided = false;
  if (!flight.packet.lost) {
    // The packet's own signal is skipped by its number; carriers have number 0 and so count,
    // whatever their source.
    for (const Signal& signal : signals_) {
      if (signal.packet != flight.seq && signal.channel == flight.packet.channel &&
          overlaps(signal, flight.packet.start, flight.packet.end)) {
        collided = true;
        break;
      }
    }
  }
  return flight;
}

void Air::record(AirPacket&& packet) {
  if (listener_) listener_(packet);
  // With a limit of 0 the loop below would go on popping an empty deque.
  if (capture_limit_ == 0) return;
  while (capture_.size() >= capture_limit_) capture_.pop_front();
  capture_.push_back(std::move(packet));
}

// Ended signals matter only while a packet they overlapped is still in flight.
void Air::forget_ended(Nanos now) {
  // With a packet in flight since 40 and now at 100, a signal that ended at 30 goes and one that
  // ended at 60 stays.
  Nanos oldest = now;
  for (const InFlight& flight : in_flight_) oldest = std::min(oldest, flight.packet.start);
  std::erase_if(signals_, [&](const Signal& s) { return s.end <= oldest; });
}

bool Air::carrier(int source, int channel, bool on, Nanos now, Signal& ended) {
  auto it = std::find_if(signals_.begin(), signals_.end(), [&](const Signal& s) {
    return s.packet == 0 && s.source == source && s.channel == channel && s.end == kOpenEnd;
  });
  if (on) {
    if (it == signals_.end()) signals_.push_back(Signal{channel, now, kOpenEnd, source, 0});
    return false;
  }
  if (it == signals_.end()) return false;
  // The ended carrier stays in signals_, so packets it overlapped still collide with it.
  it->end = now;
  ended = *it;
  return true;
}

// Returns the latest end among matching packets, or 0 when there is none.
Nanos Air::packet_on_air_until(int channel, Nanos at, int exclude) const {
  Nanos until = 0;
  for (const InFlight& flight : in_flight_) {
    const AirPacket& p = flight.packet;
    if (!p.lost && p.channel == channel && p.source != exclude && p.start <= at && p.end > at) {
      until = std::max(until, p.end);
    }
  }
  return until;
}

bool Air::strong_signal(int channel, Nanos since, Nanos until, int exclude, Nanos dwell) const {
  for (const Signal& s : signals_) {
    if (s.channel != channel || s.source == exclude) continue;
    const Nanos from = std::max(s.start, since);
    const Nanos to = std::min(s.end, until);
    // Each signal must last the dwell alone; two short ones do not add up. For a signal over 0 to
    // 100, a window of 50 to 200 leaves 50.
    if (to > from && to - from >= dwell) return true;
  }
  return false;
}

std::vector<AirPacket> Air::capture() const { return {capture_.begin(), capture_.end()}; }

void Air::set_capture_limit(std::size_t packets) {
  capture_limit_ = packets;
  while (capture_.size() > capture_limit_) capture_.pop_front();
}

}  // namespace kavra::sim::air
