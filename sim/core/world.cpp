/*
 * Keeps radio chips, the air between them and a virtual clock in one process-wide simulation, and
 * offers it through World. Time moves when a caller advances it or sends a bus message; both end
 * in the same event loop, which ends packets and fires chip timers in order up to the new time.
 * Chips call back into the simulation to transmit, change a carrier, sense the air or report their
 * interrupt line. When a link client is set, World calls that touch simulation state go to it
 * instead, except that the next event time is then reported as none.
 */
#include "sim/core/world.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "sim/air/air.hpp"
#include "sim/chip/chip.hpp"
#include "sim/link/client.hpp"
#include "sim/link/server.hpp"

namespace kavra::sim {
namespace {

constexpr Nanos DEFAULT_BUS_OVERHEAD = 1000;
// A message with no clock rate is timed as at 1 MHz.
constexpr std::uint32_t FALLBACK_SPEED_HZ = 1000000;
constexpr Nanos NANOS_PER_SECOND = 1000000000;
// One below the all-ones value, so a clock held here stays distinct from that value.
constexpr Nanos LAST_TIME = ~Nanos{0} - 1;
// Bounds a caller's packet before frame_of copies it, since that copy checks no lengths itself.
// The rate test relies on Kbps250 having the highest value among the accepted rates.
bool valid_foreign(const ForeignPacket& p) {
  return p.channel >= 0 && p.channel <= ForeignPacket::MAX_CHANNEL &&
         p.address.size() >= ForeignPacket::MIN_ADDRESS_LENGTH &&
         p.address.size() <= chip::MAX_ADDRESS_LENGTH && p.payload.size() <= chip::MAX_PAYLOAD &&
         p.crc_length >= 0 && p.crc_length <= ForeignPacket::MAX_CRC_LENGTH && p.pid >= 0 &&
         p.pid <= ForeignPacket::MAX_PID && p.rate <= Rate::Kbps250;
}

// The levels of a MISO line that nothing drives.
constexpr std::uint8_t MISO_HIGH = 0xFF;
constexpr std::uint8_t MISO_LOW = 0x00;
// Before the first bit of a frame a late MISO still shows the idle line.
constexpr int LATE_FIRST_BIT = 1;

// What the board's MISO wire makes of the chip's answer: the level of a
// line that is not connected or shorted, or, above the clock the wires
// carry, every bit sampled one bit time late (each byte shifted by one bit,
// the first bit the previous byte's last).
void wire_miso(const Wiring& wiring, std::uint8_t* rx, std::size_t len, std::uint32_t speed_hz) {
  // A write-only transfer passes no receive buffer, so there is nothing to distort.
  if (rx == nullptr) return;
  // A broken line replaces the answer whatever the clock rate, so this test comes before the speed
  // check.
  if (wiring.miso != Wiring::Miso::Connected) {
    std::fill(rx, rx + len, wiring.miso == Wiring::Miso::Open ? MISO_HIGH : MISO_LOW);
    return;
  }
  // A limit of 0 turns the bit errors off, and a clock exactly at the limit still reads correctly.
  if (wiring.bit_errors_above_hz == 0 || speed_hz <= wiring.bit_errors_above_hz) return;
  int previous = LATE_FIRST_BIT;
  for (std::size_t i = 0; i < len; ++i) {
    // The low bit has to be saved before the byte is overwritten, as it becomes the top bit of the
    // next one. For example 0x0E 0x01 turns into 0x87 0x00: the idle 1 enters the first byte, its
    // last bit 0 enters the second, and the final 1 is dropped.
    const int last = rx[i] & 1;
    rx[i] = static_cast<std::uint8_t>((previous << 7) | (rx[i] >> 1));
    previous = last;
  }
}

// Expects a packet that passed valid_foreign; the address and payload are copied at their full
// length.
air::Frame frame_of(const ForeignPacket& p) {
  air::Frame frame;
  frame.channel = p.channel;
  frame.rate = p.rate;
  frame.address_width = static_cast<int>(p.address.size());
  std::copy(p.address.begin(), p.address.end(), frame.address);
  frame.length = static_cast<int>(p.payload.size());
  std::copy(p.payload.begin(), p.payload.end(), frame.payload);
  frame.crc_length = p.crc_length;
  frame.pid = p.pid;
  frame.no_ack = p.no_ack;
  frame.shockburst = p.shockburst;
  return frame;
}

// The local world behind World, and the host that its chips call back. The chips keep a reference
// to it and know themselves by their index in radios_, so that order must not change while they
// live.
class Simulation final : public chip::ChipHost {
 public:
  struct Radio {
    RadioSpec spec;
    std::unique_ptr<chip::Chip> chip;  // null: nothing attached to the bus
  };

  Nanos now() const override { return now_; }

  Nanos put_on_air(int radio, const air::Frame& frame) override {
    return air_.transmit(frame, radio, now_);
  }

  void carrier_changed(int radio, int channel, bool on) override { carrier(radio, channel, on); }

  Nanos packet_on_air_until(int channel, Nanos at, int exclude) const override {
    return air_.packet_on_air_until(channel, at, exclude);
  }

  bool strong_signal(int channel, Nanos since, Nanos until, int exclude) const override {
    return air_.strong_signal(channel, since, until, exclude, chip::RPD_DWELL);
  }

  // Runs the listener synchronously, inside the chip call that changed the line, so now_ is the
  // time of the change.
  void irq_changed(int radio, bool asserted) override {
    if (irq_listener_) irq_listener_(radio, asserted, now_);
  }

  // Shared by chips and by the foreign carrier. When the air reports that a signal has ended, the
  // attached chips hear of it before the air is allowed to forget it; otherwise there is nothing
  // to pass on.
  void carrier(int source, int channel, bool on) {
    air::Signal ended;
    if (!air_.carrier(source, channel, on, now_, ended)) return;
    for (Radio& radio : radios_) {
      if (radio.chip)
        radio.chip->on_signal_end(ended.channel, ended.start, ended.end, ended.source);
    }
    air_.forget_ended(now_);
  }

  // Gives null for an index out of range. The pointer goes into the vector, so adding or clearing
  // radios invalidates it.
  Radio* radio(int index) {
    if (index < 0 || index >= static_cast<int>(radios_.size())) return nullptr;
    return &radios_[static_cast<std::size_t>(index)];
  }

  // Null covers both an unknown index and a radio with nothing attached, so callers need one test
  // for the two cases.
  chip::Chip* chip(int index) {
    Radio* r = radio(index);
    return r != nullptr ? r->chip.get() : nullptr;
  }
  const chip::Chip* chip(int radio) const { return const_cast<Simulation*>(this)->chip(radio); }

  // The earliest chip timer (chip::NEVER: none) and its chip.
  Nanos next_chip_timer(chip::Chip*& due) {
    Nanos chip_next = chip::NEVER;
    due = nullptr;
    for (Radio& radio : radios_) {
      // The strict comparison lets the lowest index win when two timers are equal.
      if (radio.chip && radio.chip->timer() < chip_next) {
        chip_next = radio.chip->timer();
        due = radio.chip.get();
      }
    }
    return chip_next;
  }

  // Runs every event due up to `target`, in time order: packets leaving the
  // air before chip timers of the same instant, chips in index order.
  void advance_to(Nanos target) {
    for (;;) {
      // Both sources are asked again on every pass, because handling one event can start a packet
      // or move a timer that falls before the target.
      const Nanos air_next = air_.next_end();
      chip::Chip* due = nullptr;
      const Nanos chip_next = next_chip_timer(due);
      const Nanos next = std::min(air_next, chip_next);
      if (next > target) break;
      // An event that is already overdue runs at the current time; the clock does not go back.
      now_ = std::max(now_, next);
      if (air_next <= chip_next) {
        packet_ends();
      } else {
        due->on_timer();
      }
    }
    // With no event left up to the target, the clock covers the remaining gap. A target in the
    // past leaves it as it is.
    now_ = std::max(now_, target);
  }

  // Finishes the packet that leaves the air next. Chips first learn that the signal ended, then
  // get the packet itself, and last the packet is recorded and old signals are dropped.
  void packet_ends() {
    bool collided = false;
    air::InFlight flight = air_.take_next(collided);
    AirPacket& packet = flight.packet;
    packet.collided = collided;
    // A lost packet raises no signal end at the chips, while a collided one still does, since its
    // energy was on the channel.
    if (!packet.lost) {
      for (Radio& radio : radios_) {
        if (radio.chip) {
          radio.chip->on_signal_end(packet.channel, packet.start, packet.end, packet.source);
        }
      }
    }
    // Lost and collided packets are still handed to the chips, marked as unusable.
    const bool usable = !packet.lost && !collided;
    for (Radio& radio : radios_) {
      if (radio.chip) radio.chip->on_packet(packet, flight.bits, usable);
    }
    // Moving the packet out must wait until the chips are done with it, because packet refers into
    // flight.
    air_.record(std::move(packet));
    air_.forget_ended(now_);
  }

  void reset_air() { air_.reset(); }

  // now() + delta, held at the last representable time.
  Nanos after(Nanos delta) const { return delta > LAST_TIME - now_ ? LAST_TIME : now_ + delta; }

  // How long a message of len bytes keeps the bus busy at speed_hz (the
  // last answer is kept: a program sends the same lengths at the same
  // speed again and again, and the division is the costly part).
  Nanos bus_time(std::size_t len, std::uint32_t speed_hz) {
    // The key is the speed as passed in, so a speed of 0 is cached under 0 and not under the
    // fallback. The initial zeros are a correct entry too: no bytes take no time.
    if (len != bus_len_ || speed_hz != bus_speed_hz_) {
      const std::uint32_t speed = speed_hz != 0 ? speed_hz : FALLBACK_SPEED_HZ;
      bus_len_ = len;
      bus_speed_hz_ = speed_hz;
      // Multiplying before dividing keeps the fraction of a bit time until the end. 33 bytes at 8
      // MHz give 33 * 8 * 1000000000 / 8000000 = 33000 ns.
      bus_time_ = static_cast<Nanos>(len) * 8 * NANOS_PER_SECOND / speed;
    }
    return bus_time_;
  }

  std::vector<Radio> radios_;
  air::Air air_;
  std::function<void(int radio, bool asserted, Nanos at)> irq_listener_;
  Nanos now_ = 0;
  Nanos bus_overhead_ = DEFAULT_BUS_OVERHEAD;
  std::size_t bus_len_ = 0;
  std::uint32_t bus_speed_hz_ = 0;
  Nanos bus_time_ = 0;
};

// Built on first use, and the same object for every World call in the process.
Simulation& sim() {
  static Simulation simulation;
  return simulation;
}

// A program on a shared air (sim/link) hands every call to the air
// server's world; a program with a world of its own pays one predictable
// branch per call for it.
inline link::Client* remote() {
  return __builtin_expect(link::g_client != nullptr, 0) ? link::g_client : nullptr;
}

}  // namespace

World& World::instance() {
  static World world;
  return world;
}

// Removes the radios and resets the air; the clock, the bus overhead and the interrupt listener
// keep their values.
void World::clear_radios() {
  if (link::Client* c = remote()) return c->clear_radios();
  sim().radios_.clear();
  sim().reset_air();
}

int World::add_radio(const RadioSpec& spec) {
  if (link::Client* c = remote()) return c->add_radio(spec);
  Simulation& s = sim();
  // The new radio's index is the current size, so it must be taken before the push. The chip is
  // given this number and uses it to name itself to the host.
  const int index = static_cast<int>(s.radios_.size());
  Simulation::Radio radio;
  radio.spec = spec;
  if (spec.attached) {
    // The chip lives on the heap, so its address stays the same when the vector grows.
    radio.chip = std::make_unique<chip::Chip>(index, spec.variant, s);
    radio.chip->set_brown_out(spec.wiring.brown_out_after);
  }
  s.radios_.push_back(std::move(radio));
  return index;
}

int World::radio_count() const {
  if (link::Client* c = remote()) return c->radio_count();
  return static_cast<int>(sim().radios_.size());
}

const RadioSpec& World::spec(int radio) const {
  if (link::Client* c = remote()) return c->spec(radio);
  // Static, so the reference returned for an unknown index stays valid after the call.
  static const RadioSpec none{};
  const Simulation::Radio* r = sim().radio(radio);
  return r != nullptr ? r->spec : none;
}

Nanos World::now() const {
  if (link::Client* c = remote()) return c->now();
  return sim().now_;
}

void World::advance(Nanos delta) {
  if (link::Client* c = remote()) return c->advance(delta);
  Simulation& s = sim();
  // A delta too large for the clock is cut to LAST_TIME instead of wrapping round to an early
  // time.
  s.advance_to(s.after(delta));
}

Nanos World::next_event_time() const {
  static_assert(World::kNoEvent == chip::NEVER);
  if (remote() != nullptr) return kNoEvent;
  Simulation& s = sim();
  chip::Chip* due = nullptr;
  const Nanos next = std::min(s.air_.next_end(), s.next_chip_timer(due));
  // An overdue event is reported as due now, matching what advance_to would do with it.
  return next == chip::NEVER ? kNoEvent : std::max(next, s.now_);
}

void World::set_bus_overhead(Nanos per_message) {
  if (link::Client* c = remote()) return c->set_bus_overhead(per_message);
  sim().bus_overhead_ = per_message;
}

void World::spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                        std::uint32_t speed_hz) {
  if (link::Client* c = remote()) return c->spi_message(radio, tx, rx, len, speed_hz);
  Simulation& s = sim();
  Simulation::Radio* r = s.radio(radio);
  if (r != nullptr && r->chip && r->spec.wiring.powered) {
    // The chip handles the whole message at the time it starts; the clock moves afterwards. Wiring
    // faults alter just the answer, so the chip still acts on the bytes sent.
    r->chip->spi(tx, rx, len);
    wire_miso(r->spec.wiring, rx, len, speed_hz);
  } else if (rx != nullptr) {
    // Nothing drives MISO: an empty bus reads its floating level, an
    // unpowered chip's line floats high unless it is shorted to ground.
    std::uint8_t floating = r != nullptr ? r->spec.floating : 0;
    // An attached chip that reaches this branch has no power, so the wiring decides the level in
    // place of the spec's floating value. An unknown radio reads 0.
    if (r != nullptr && r->chip) {
      floating = r->spec.wiring.miso == Wiring::Miso::Ground ? MISO_LOW : MISO_HIGH;
    }
    std::fill(rx, rx + len, floating);
  }
  // The message costs time even if no chip answered, and events that fall due during it run before
  // the call returns. With the default overhead, 33 bytes at 8 MHz advance the clock by 33000 +
  // 1000 = 34000 ns.
  s.advance_to(s.after(s.bus_time(len, speed_hz) + s.bus_overhead_));
}

void World::set_ce(int radio, bool high) {
  if (link::Client* c = remote()) return c->set_ce(radio, high);
  // A CE wire that is not connected, or a chip without supply, never sees the pin.
  const Simulation::Radio* r = sim().radio(radio);
  if (r == nullptr || !r->chip || !r->spec.wiring.ce_connected || !r->spec.wiring.powered) return;
  r->chip->set_ce(high);
}

std::vector<std::uint8_t> World::reg_bytes(int radio, std::uint8_t addr) {
  if (link::Client* c = remote()) return c->reg_bytes(radio, addr);
  chip::Chip* c = sim().chip(radio);
  if (c == nullptr || addr >= chip::REGISTER_COUNT) return {};
  // The buffer holds the widest register value, a full address; the chip returns how many bytes it
  // filled.
  std::uint8_t value[chip::MAX_ADDRESS_LENGTH] = {};
  const int width = c->read_register(addr, value);
  return {value, value + width};
}

void World::set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) {
  if (link::Client* c = remote()) return c->set_reg(radio, addr, bytes);
  if (chip::Chip* c = sim().chip(radio)) c->set_register_raw(addr, bytes.data(), bytes.size());
}

void World::override_reg(int radio, std::uint8_t addr,
                         std::optional<std::vector<std::uint8_t>> bytes) {
  if (link::Client* c = remote()) return c->override_reg(radio, addr, bytes);
  if (chip::Chip* c = sim().chip(radio)) c->override_register(addr, bytes);
}

std::vector<FifoEntry> World::rx_fifo(int radio) const {
  // The flag picks the queue on the client: false for receive, true for transmit, here and in the
  // push calls.
  if (link::Client* c = remote()) return c->fifo(radio, false);
  const chip::Chip* c = sim().chip(radio);
  return c ? c->rx_entries() : std::vector<FifoEntry>{};
}

std::vector<FifoEntry> World::tx_fifo(int radio) const {
  if (link::Client* c = remote()) return c->fifo(radio, true);
  const chip::Chip* c = sim().chip(radio);
  return c ? c->tx_entries() : std::vector<FifoEntry>{};
}

void World::push_rx(int radio, const FifoEntry& entry) {
  if (link::Client* c = remote()) return c->push(radio, entry, false);
  if (chip::Chip* c = sim().chip(radio)) c->push_rx(entry);
}

void World::push_tx(int radio, const FifoEntry& entry) {
  if (link::Client* c = remote()) return c->push(radio, entry, true);
  if (chip::Chip* c = sim().chip(radio)) c->push_tx(entry);
}

bool World::ce(int radio) const {
  if (link::Client* c = remote()) return c->flag(link::Op::Ce, radio);
  const chip::Chip* c = sim().chip(radio);
  return c != nullptr && c->ce();
}

const char* World::mode(int radio) const {
  if (link::Client* c = remote()) return c->mode(radio);
  const chip::Chip* c = sim().chip(radio);
  return c ? c->mode_name() : "absent";
}

bool World::carrier_on(int radio) const {
  if (link::Client* c = remote()) return c->flag(link::Op::CarrierOn, radio);
  const chip::Chip* c = sim().chip(radio);
  return c != nullptr && c->carrier_on();
}

bool World::irq_asserted(int radio) const {
  if (link::Client* c = remote()) return c->flag(link::Op::IrqAsserted, radio);
  const chip::Chip* c = sim().chip(radio);
  return c != nullptr && c->irq();
}

void World::set_irq_listener(std::function<void(int radio, bool asserted, Nanos at)> listener) {
  if (link::Client* c = remote()) return c->set_irq_listener(std::move(listener));
  sim().irq_listener_ = std::move(listener);
}

void World::set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed) {
  if (link::Client* c = remote()) return c->set_loss(loss_rate, corrupt_rate, seed);
  sim().air_.set_loss(loss_rate, corrupt_rate, seed);
}

void World::transmit_foreign(const ForeignPacket& packet) {
  if (link::Client* c = remote()) return c->transmit_foreign(packet);
  // A packet out of range is dropped silently and never reaches the air.
  if (!valid_foreign(packet)) return;
  Simulation& s = sim();
  s.air_.transmit(frame_of(packet), air::FOREIGN_PACKET, s.now_);
}

// Computed from the packet alone, so it needs neither the client nor the simulation. An invalid
// packet takes 0.
Nanos World::air_time(const ForeignPacket& packet) {
  if (!valid_foreign(packet)) return 0;
  return air::air_time(packet.rate, static_cast<int>(packet.address.size()),
                       static_cast<int>(packet.payload.size()), packet.crc_length,
                       packet.shockburst);
}

void World::set_foreign_carrier(int channel, bool on) {
  if (link::Client* c = remote()) return c->set_foreign_carrier(channel, on);
  if (channel < 0 || channel > ForeignPacket::MAX_CHANNEL) return;
  sim().carrier(air::FOREIGN_CARRIER, channel, on);
}

std::vector<AirPacket> World::capture() const {
  if (link::Client* c = remote()) return c->capture();
  return sim().air_.capture();
}

void World::clear_capture() {
  if (link::Client* c = remote()) return c->clear_capture();
  sim().air_.clear_capture();
}

void World::set_capture_limit(std::size_t packets) {
  if (link::Client* c = remote()) return c->set_capture_limit(packets);
  sim().air_.set_capture_limit(packets);
}

void World::set_packet_listener(std::function<void(const AirPacket&)> listener) {
  if (link::Client* c = remote()) return c->set_packet_listener(std::move(listener));
  sim().air_.set_listener(std::move(listener));
}

// Resets the chips and the air but keeps the radios, their specs and the clock, so indexes stay
// usable.
void World::reset_state() {
  if (link::Client* c = remote()) return c->reset_state();
  Simulation& s = sim();
  for (Simulation::Radio& radio : s.radios_) {
    if (radio.chip) radio.chip->reset();
  }
  s.reset_air();
}

// The air server takes one program's radio off the air (sim/link/server.cpp).
void link::reset_radio(int radio) {
  if (chip::Chip* c = sim().chip(radio)) {
    // Goes straight to the chip, since World::set_ce would ignore a radio whose CE wire is not
    // connected or that has no power.
    c->set_ce(false);
    c->reset();
  }
}

}  // namespace kavra::sim
