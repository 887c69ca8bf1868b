// The world of one program (or of an air's server): the virtual clock, the
// emulated transceivers and the air between them, all in this process.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/air/air.hpp"
#include "sim/chip/chip.hpp"
#include "sim/core/world.hpp"

namespace kavra::sim {

class LocalWorld final : public World, private chip::ChipHost {
 public:
  static constexpr Nanos kDefaultBusOverhead = 1000;

  void clear_radios() override;
  int add_radio(const RadioSpec& spec) override;
  int radio_count() const override { return static_cast<int>(radios_.size()); }
  const RadioSpec& spec(int radio) const override;
  bool shared() const override { return false; }

  Nanos now() override { return now_; }
  void advance(Nanos delta) override { run_to(after(delta)); }
  // The usual catch-up: nothing falls due, and only the clock moves.
  Nanos advance_to(Nanos at) override {
    if (events_known_ && next_event_ > at) {
      if (at > now_) now_ = at;
      return now_;
    }
    run_to(at);
    return now_;
  }
  Nanos next_event_time() override;
  Nanos next_visible_time() override;
  void set_bus_overhead(Nanos per_message) override { bus_overhead_ = per_message; }

  void spi_message(int radio, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                   std::uint32_t speed_hz) override;
  void set_ce(int radio, bool high) override;

  std::vector<std::uint8_t> reg_bytes(int radio, std::uint8_t addr) override;
  void set_reg(int radio, std::uint8_t addr, const std::vector<std::uint8_t>& bytes) override;
  void override_reg(int radio, std::uint8_t addr,
                    std::optional<std::vector<std::uint8_t>> bytes) override;
  std::vector<FifoEntry> rx_fifo(int radio) override;
  std::vector<FifoEntry> tx_fifo(int radio) override;
  void push_rx(int radio, const FifoEntry& entry) override;
  void push_tx(int radio, const FifoEntry& entry) override;
  bool ce(int radio) override;
  const char* mode(int radio) override;
  bool carrier_on(int radio) override;
  bool irq_asserted(int radio) override;
  void set_irq_listener(IrqListener listener) override { irq_listener_ = std::move(listener); }

  void set_loss(double loss_rate, double corrupt_rate, std::uint64_t seed) override;
  void transmit_foreign(const ForeignPacket& packet) override;
  void set_foreign_carrier(int channel, bool on) override;
  std::vector<AirPacket> capture() override { return air_.capture(); }
  void clear_capture() override { air_.clear_capture(); }
  void set_capture_limit(std::size_t packets) override { air_.set_capture_limit(packets); }
  void set_packet_listener(PacketListener listener) override {
    air_.set_listener(std::move(listener));
  }

  void reset_state() override;

  // Takes one radio off the air, as when the last program that used it
  // left its air: CE low and the chip back to its reset state (powered
  // down, FIFOs empty).
  void take_off_air(int radio);

 private:
  struct Radio {
    RadioSpec spec;
    std::unique_ptr<chip::Chip> chip;  // null: nothing attached to the bus
  };

  // chip::ChipHost: what the chips ask of the air and the clock.
  Nanos now() const override { return now_; }
  Nanos put_on_air(int radio, const air::Frame& frame) override {
    events_known_ = false;
    return air_.transmit(frame, radio, now_);
  }
  void carrier_changed(int radio, int channel, bool on) override { carrier(radio, channel, on); }
  Nanos packet_on_air_until(int channel, Nanos at, int exclude) const override {
    return air_.packet_on_air_until(channel, at, exclude);
  }
  bool strong_signal(int channel, Nanos since, Nanos until, int exclude) const override {
    return air_.strong_signal(channel, since, until, exclude, chip::kRpdDwell);
  }
  void irq_changed(int radio, bool asserted) override {
    if (irq_listener_) irq_listener_(radio, asserted, now_);
  }
  void timer_changed() override {
    timers_known_ = false;
    events_known_ = false;
  }

  void carrier(int source, int channel, bool on);
  // The helpers of every SPI message are inline: the message is the
  // simulator's most frequent call.
  Radio* radio(int index) {
    if (index < 0 || index >= static_cast<int>(radios_.size())) return nullptr;
    return &radios_[static_cast<std::size_t>(index)];
  }
  chip::Chip* chip(int index) {
    Radio* r = radio(index);
    return r != nullptr ? r->chip.get() : nullptr;
  }
  // The earliest chip timer (chip::kNever: none) and its chip, kept while no
  // timer changes: every message and every catch-up of the clock asks.
  Nanos next_chip_timer(chip::Chip*& due) {
    if (!timers_known_) {
      next_timer_ = chip::kNever;
      next_due_ = nullptr;
      for (Radio& radio : radios_) {
        if (radio.chip && radio.chip->timer() < next_timer_) {
          next_timer_ = radio.chip->timer();
          next_due_ = radio.chip.get();
        }
      }
      timers_known_ = true;
    }
    due = next_due_;
    return next_timer_;
  }
  // Runs every event due up to `target`, in time order: packets leaving the
  // air before chip timers of the same instant, chips in index order.
  void run_to(Nanos target) {
    for (;;) {
      const Nanos air_next = air_.next_end();
      chip::Chip* due = nullptr;
      const Nanos chip_next = next_chip_timer(due);
      const Nanos next = std::min(air_next, chip_next);
      if (next > target) {
        next_event_ = next;
        events_known_ = true;
        break;
      }
      now_ = std::max(now_, next);
      if (air_next <= chip_next) {
        packet_ends();
      } else {
        due->on_timer();
      }
    }
    now_ = std::max(now_, target);
  }
  void packet_ends();
  // now() + delta, held at the last representable time.
  Nanos after(Nanos delta) const { return delta > kLastTime - now_ ? kLastTime : now_ + delta; }
  // How long a message of len bytes keeps the bus busy at speed_hz (the
  // last answer is kept: the division is the costly part).
  Nanos bus_time(std::size_t len, std::uint32_t speed_hz) {
    if (len != bus_len_ || speed_hz != bus_speed_hz_) {
      const std::uint32_t speed = speed_hz != 0 ? speed_hz : kFallbackSpeedHz;
      bus_len_ = len;
      bus_speed_hz_ = speed_hz;
      bus_time_ = static_cast<Nanos>(len) * 8 * kNanosPerSecond / speed;
    }
    return bus_time_;
  }

  // A message with no clock rate is timed as at 1 MHz.
  static constexpr std::uint32_t kFallbackSpeedHz = 1000000;
  static constexpr Nanos kLastTime = ~Nanos{0} - 1;

  // Something that may change the next event: a packet put on or taken
  // off the air, a carrier, a chip's timer, the radios themselves.
  void events_changed() {
    timers_known_ = false;
    events_known_ = false;
  }

  std::vector<Radio> radios_;
  bool timers_known_ = false;
  Nanos next_timer_ = chip::kNever;
  chip::Chip* next_due_ = nullptr;
  // The next event of any kind, known until the air or a timer changes.
  bool events_known_ = false;
  Nanos next_event_ = chip::kNever;
  air::Air air_;
  IrqListener irq_listener_;
  Nanos now_ = 0;
  Nanos bus_overhead_ = kDefaultBusOverhead;
  // The last bus time asked for: a program sends the same lengths at the
  // same speed again and again, and the division is the costly part.
  std::size_t bus_len_ = 0;
  std::uint32_t bus_speed_hz_ = 0;
  Nanos bus_time_ = 0;
};

}  // namespace kavra::sim
