/*
 * Simulates radio chips that share one air, each behind its own board wiring, on virtual time. A
 * bus message goes to the chip, the wiring then alters the answer, and last the clock moves on by
 * the length of the transfer. Signals that end on the air are taken from air_ and handed back to
 * the chips, while the next-event queries combine the air's next end with the chips' timers. Code
 * that adds, removes or ends something pending calls events_changed(). The accessors give a
 * neutral result where a radio has no chip.
 */
#include "sim/world/local_world.hpp"

#include <algorithm>
#include <utility>

#include "sim/air/packet.hpp"

namespace kavra::sim {
namespace {

// The levels of a MISO line that nothing drives.
constexpr std::uint8_t kMisoHigh = 0xFF;
constexpr std::uint8_t kMisoLow = 0x00;
// Before the first bit of a frame a late MISO still shows the idle line.
constexpr int kLateFirstBit = 1;

// What the board's MISO wire makes of the chip's answer: the level of a
// line that is not connected or shorted, or, above the clock the wires
// carry, every bit sampled one bit time late (each byte shifted by one bit,
// the first bit the previous byte's last).
void wire_miso(const Wiring& wiring, std::uint8_t* rx, std::size_t len, std::uint32_t speed_hz) {
  if (rx == nullptr) return;
  if (wiring.miso != Wiring::Miso::Connected) {
    std::fill(rx, rx + len, wiring.miso == Wiring::Miso::Open ? kMisoHigh : kMisoLow);
    return;
  }
  // A limit of 0 means no limit, and a clock exactly at the limit still reads unaltered.
  if (wiring.bit_errors_above_hz == 0 || speed_hz <= wiring.bit_errors_above_hz) return;
  // Example: 0x0E, 0x03 becomes 0x87, 0x01. The idle 1 enters at the top, the 0 that ends 0x0E
  // leads the second byte, and the final 1 is dropped.
  int previous = kLateFirstBit;
  for (std::size_t i = 0; i < len; ++i) {
    // Saved before the byte is overwritten in place, as the next byte needs it.
    const int last = rx[i] & 1;
    rx[i] = static_cast<std::uint8_t>((previous << 7) | (rx[i] >> 1));
    previous = last;
  }
}

}  // namespace

// Numbering starts again at 0 afterwards, because add_radio() takes the index from the size of
// radios_.
void LocalWorld::clear_radios() {
  radios_.clear();
  air_.reset();
  events_changed();
}

int LocalWorld::add_radio(const RadioSpec& spec) {
  const int index = static_cast<int>(radios_.size());
  Radio radio;
  radio.spec = spec;
  chip::ChipHost& host = *this;
  // An unattached radio still takes a slot and an index, but has no chip.
  if (spec.attached) {
    radio.chip = std::make_unique<chip::Chip>(index, spec.variant, host);
    radio.chip->set_brown_out(spec.wiring.brown_out_after);
  }
  radios_.push_back(std::move(radio));
  events_changed();
  return index;
}

// An unknown index yields a shared default spec. Otherwise the reference points into radios_, so
// adding or clearing radios can invalidate it.
const RadioSpec& LocalWorld::spec(int radio) const {
  static const RadioSpec none{};
  if (radio < 0 || radio >= static_cast<int>(radios_.size())) return none;
  return radios_[static_cast<std::size_t>(radio)].spec;
}

Nanos LocalWorld::next_event_time() {
  static_assert(World::kNoEvent == chip::kNever);
  chip::Chip* due = nullptr;
  const Nanos next = std::min(air_.next_end(), next_chip_timer(due));
  // An overdue event is reported as due now, never in the past.
  return next == chip::kNever ? kNoEvent : std::max(next, now_);
}

// With a single active chip and no other source on the air, the time can be put off until that
// chip's IRQ could change. With the next event at 100, a bound of 400 gives 400 and a bound of 50
// gives 100.
Nanos LocalWorld::next_visible_time() {
  const Nanos next = next_event_time();
  if (next == kNoEvent) return kNoEvent;
  const chip::Chip* alone = nullptr;
  int source = -1;
  for (std::size_t i = 0; i < radios_.size(); ++i) {
    const chip::Chip* c = radios_[i].chip.get();
    if (c == nullptr || !c->active()) continue;
    if (alone != nullptr) return next;  // another chip may send to it, or hear it
    alone = c;
    source = static_cast<int>(i);
  }
  if (alone == nullptr || !air_.only_from(source)) return next;
  const Nanos bound = alone->irq_change_bound();
  return bound == chip::kNever ? next : std::max(next, bound);
}

void LocalWorld::packet_ends() {
  events_changed();
  bool collided = false;
  air::InFlight flight = air_.take_next(collided);
  AirPacket& packet = flight.packet;
  packet.collided = collided;
  // The signal's end reaches all chips before on_packet() reaches the first. A lost packet skips
  // this pass.
  if (!packet.lost) {
    for (Radio& radio : radios_) {
      if (radio.chip) {
        radio.chip->on_signal_end(packet.channel, packet.start, packet.end, packet.source);
      }
    }
  }
  // Lost or collided packets are still passed to on_packet(), marked unusable, and the sender's
  // own chip is called too.
  const bool usable = !packet.lost && !collided;
  for (Radio& radio : radios_) {
    if (radio.chip) radio.chip->on_packet(packet, flight.bits, usable);
  }
  // Moved out only now, since the chips read the packet through this reference.
  air_.record(std::move(packet));
  air_.forget_ended(now_);
}

void LocalWorld::carrier(int source, int channel, bool on) {
  events_changed();
  air::Signal ended;
  if (!air_.carrier(source, channel, on, now_, ended)) return;
  for (Radio& radio : radios_) {
    if (radio.chip) radio.chip->on_signal_end(ended.channel, ended.start, ended.end, ended.source);
  }
  air_.forget_ended(now_);
}

void LocalWorld::spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                             std::uint32_t speed_hz) {
  Radio* r = this->radio(radio);
  if (r != nullptr && r->chip && r->spec.wiring.powered) {
    r->chip->spi(tx, rx, len);
    // Only the answer is distorted; the chip has already received tx as sent.
    wire_miso(r->spec.wiring, rx, len, speed_hz);
  } else if (rx != nullptr) {
    // Nothing drives MISO: an empty bus reads its floating level, an
    // unpowered chip's line floats high unless it is shorted to ground.
    std::uint8_t floating = r != nullptr ? r->spec.floating : 0;
    if (r != nullptr && r->chip) {
      floating = r->spec.wiring.miso == Wiring::Miso::Ground ? kMisoLow : kMisoHigh;
    }
    std::fill(rx, rx + len, floating);
  }
  // Bus time passes even when no chip answered.
  advance_to(after(bus_time(len, speed_hz) + bus_overhead_));
}

void LocalWorld::set_ce(int radio, bool high) {
  // A CE wire that is not connected, or a chip without supply, never sees the pin.
  const Radio* r = this->radio(radio);
  if (r == nullptr || !r->chip || !r->spec.wiring.ce_connected || !r->spec.wiring.powered) return;
  r->chip->set_ce(high);
}

// Returns as many bytes as the register is wide, or none for a missing chip or an address out of
// range.
std::vector<std::uint8_t> LocalWorld::reg_bytes(int radio, std::uint8_t addr) {
  chip::Chip* c = chip(radio);
  if (c == nullptr || addr >= chip::REGISTER_COUNT) return {};
  std::uint8_t value[chip::MAX_ADDRESS_LENGTH] = {};
  const int width = c->read_register(addr, value);
  return {value, value + width};
}

void LocalWorld::set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) {
  if (chip::Chip* c = chip(radio)) c->set_register_raw(addr, bytes.data(), bytes.size());
}

void LocalWorld::override_reg(int radio, std::uint8_t addr,
                              std::optional<std::vector<std::uint8_t>> bytes) {
  if (chip::Chip* c = chip(radio)) c->override_register(addr, bytes);
}

// A missing chip and an empty FIFO look the same to the caller.
std::vector<FifoEntry> LocalWorld::rx_fifo(int radio) {
  const chip::Chip* c = chip(radio);
  return c ? c->rx_entries() : std::vector<FifoEntry>{};
}

std::vector<FifoEntry> LocalWorld::tx_fifo(int radio) {
  const chip::Chip* c = chip(radio);
  return c ? c->tx_entries() : std::vector<FifoEntry>{};
}

void LocalWorld::push_rx(int radio, const FifoEntry& entry) {
  if (chip::Chip* c = chip(radio)) c->push_rx(entry);
}

void LocalWorld::push_tx(int radio, const FifoEntry& entry) {
  if (chip::Chip* c = chip(radio)) c->push_tx(entry);
}

bool LocalWorld::ce(int radio) {
  const chip::Chip* c = chip(radio);
  return c != nullptr && c->ce();
}

const char* LocalWorld::mode(int radio) {
  const chip::Chip* c = chip(radio);
  return c ? c->mode_name() : "absent";
}

bool LocalWorld::carrier_on(int radio) {
  const chip::Chip* c = chip(radio);
  return c != nullptr && c->carrier_on();
}

bool LocalWorld::irq_asserted(int radio) {
  const chip::Chip* c = chip(radio);
  return c != nullptr && c->irq();
}

void LocalWorld::set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed) {
  air_.set_loss(loss_rate, corrupt_rate, seed);
}

// An invalid packet is dropped silently.
void LocalWorld::transmit_foreign(const ForeignPacket& packet) {
  if (!air::valid(packet)) return;
  put_on_air(air::kForeignPacket, air::frame_of(packet));
}

// Both ends of the channel range, 0 and kMaxChannel, are accepted.
void LocalWorld::set_foreign_carrier(int channel, bool on) {
  if (channel < 0 || channel > ForeignPacket::kMaxChannel) return;
  carrier(air::kForeignCarrier, channel, on);
}

// Keeps the radios and their specs, unlike clear_radios(). The air is reset after the chips, so
// whatever their reset leaves there goes too.
void LocalWorld::reset_state() {
  for (Radio& radio : radios_) {
    if (radio.chip) radio.chip->reset();
  }
  air_.reset();
  events_changed();
}

// Drives the chip's CE directly, so it works even where the wiring makes set_ce() ignore the pin.
// The air itself is not reset, as other radios share it.
void LocalWorld::take_off_air(int radio) {
  if (chip::Chip* c = chip(radio)) {
    c->set_ce(false);
    c->reset();
  }
}

}  // namespace kavra::sim
