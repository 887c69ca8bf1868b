#include "src/radio/power.hpp"

#include "src/radio/config.hpp"

namespace kavra::radio {

namespace {

// Probe value for the FEATURE access test: any bit the chip keeps will do,
// and the default configuration overwrites it right after.
constexpr std::uint8_t kFeatureProbe = feature::EN_DYN_ACK;

// Whether FEATURE keeps what is written to it. The older chip ignores
// FEATURE writes and reads it as 0 until ACTIVATE unlocks the access.
Result<bool> feature_writable(Driver& driver) noexcept {
  KAVRA_TRY(driver.write_register(reg::FEATURE, kFeatureProbe));
  return KAVRA_TRY(driver.read_register(reg::FEATURE)) == kFeatureProbe;
}

Status activate(Driver& driver) noexcept {
  const std::uint8_t key = cmd::ACTIVATE_KEY;
  return driver.payload_command(cmd::ACTIVATE, &key, 1);
}

// ACTIVATE toggles the older chip's FEATURE access and leaves the newer one
// unchanged, so the access is probed on both sides of one ACTIVATE. Probing
// by writing (rather than only comparing two reads) also tells the variants
// apart while FEATURE holds 0, as it does after reset. Ends with the access
// unlocked on either chip.
Status detect_variant(Driver& driver) noexcept {
  const bool before = KAVRA_TRY(feature_writable(driver));
  KAVRA_TRY(activate(driver));
  const bool after = KAVRA_TRY(feature_writable(driver));
  driver.cache_plus_variant(before == after);
  if (!after) return activate(driver);
  return kOk;
}

Status raise_power_up(Driver& driver) noexcept {
  return driver.write_config(Driver::kKeepAll, config::PWR_UP);
}

}  // namespace

Status begin(Driver& driver) noexcept {
  driver.delay_ns(kPowerOnSettleNs);
  KAVRA_TRY(driver.set_ce(false));
  KAVRA_TRY(driver.write_config(config::PWR_UP_CLEAR, 0));
  // The only check that a chip answers: a bus with nothing on it reads all
  // zeros or all ones, never the value just written.
  if (KAVRA_TRY(driver.read_register(reg::CONFIG)) != driver.cached_config()) {
    return RadioError::binary_corruption();
  }
  KAVRA_TRY(detect_variant(driver));
  return with_config(driver, RadioConfig{});
}

Status power_up(Driver& driver, std::optional<std::uint32_t> wait_us) noexcept {
  if (power(driver)) return kOk;
  KAVRA_TRY(raise_power_up(driver));
  const std::uint32_t wait = wait_us.value_or(kDefaultPowerUpWaitUs);
  if (wait != 0) driver.delay_us(wait);
  return kOk;
}

Status power_down(Driver& driver) noexcept {
  KAVRA_TRY(driver.set_ce(false));
  return driver.write_config(config::PWR_UP_CLEAR, 0);
}

void quiet(Driver& driver) noexcept {
  // CE first: a chip whose CONFIG write fails must at least stop sending.
  static_cast<void>(driver.set_ce(false));
  static_cast<void>(driver.write_config(config::PWR_UP_CLEAR, 0));
}

bool power(const Driver& driver) noexcept { return (driver.cached_config() & config::PWR_UP) != 0; }

Status set_power(Driver& driver, bool on) noexcept {
  if (!on) return power_down(driver);
  if (power(driver)) return kOk;
  KAVRA_TRY(raise_power_up(driver));
  driver.delay_ns(kPowerOnSettleNs);
  return kOk;
}

bool is_plus_variant(const Driver& driver) noexcept { return driver.plus_variant(); }

std::uint32_t tx_delay(const Driver& driver) noexcept { return driver.tx_delay_us(); }

void set_tx_delay(Driver& driver, std::uint32_t us) noexcept { driver.set_tx_delay_us(us); }

}  // namespace kavra::radio
