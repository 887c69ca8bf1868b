#include "src/radio/status.hpp"

#include "src/radio/driver.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {
namespace {

// The events share their bit positions between STATUS (the event occurred)
// and CONFIG (the event is kept off the IRQ pin).
constexpr std::uint8_t event_bits(StatusFlags flags) noexcept {
  return static_cast<std::uint8_t>((flags.rx_dr ? status::RX_DR : 0) |
                                   (flags.tx_ds ? status::TX_DS : 0) |
                                   (flags.tx_df ? status::MAX_RT : 0));
}

static_assert(status::RX_DR == config::MASK_RX_DR && status::TX_DS == config::MASK_TX_DS &&
              status::MAX_RT == config::MASK_MAX_RT);

}  // namespace

Status update(Driver& driver) { return driver.command(cmd::NOP); }

StatusFlags status_flags(const Driver& driver) noexcept {
  const std::uint8_t byte = driver.status();
  return StatusFlags{(byte & status::RX_DR) != 0, (byte & status::TX_DS) != 0,
                     (byte & status::MAX_RT) != 0};
}

Status set_status_flags(Driver& driver, StatusFlags irq_sources) {
  // The other CONFIG bits come from the chip, not from the cache.
  const auto masked = static_cast<std::uint8_t>(config::IRQ_MASKS & ~event_bits(irq_sources));
  return driver.update_register(reg::CONFIG, [&](std::uint8_t value) {
    const auto updated = static_cast<std::uint8_t>((value & ~config::IRQ_MASKS) | masked);
    driver.cache_config(updated);
    return updated;
  });
}

Status clear_status_flags(Driver& driver, StatusFlags flags) {
  return driver.write_register(reg::STATUS, event_bits(flags));
}

}  // namespace kavra::radio
