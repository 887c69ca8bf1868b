// Bring-up of the transceiver and its power states. The power members set and
// clear only PWR_UP in the cached CONFIG value, so the role survives a power
// cycle; they take the cache as the truth and never read CONFIG back.
#pragma once

#include <cstdint>
#include <optional>

#include "src/radio/driver.hpp"
#include "src/radio/error.hpp"

namespace kavra::radio {

// Wait after powering up when the caller names none: the chip's oscillator
// start-up with margin.
inline constexpr std::uint32_t kDefaultPowerUpWaitUs = 5000;
// Wait before bring-up talks to the chip, and after `power = true`.
inline constexpr std::uint32_t kPowerOnSettleNs = 5'000'000;

// Checks that a chip answers (the CONFIG write must read back), detects the
// variant, unlocks the older chip's FEATURE access and applies the default
// configuration. Leaves the chip powered up in the transmit role, CE low.
// A bus without a chip fails with BinaryCorruption.
Status begin(Driver& driver) noexcept;

// Sets PWR_UP and waits wait_us (5000 when absent, nothing for 0). Does
// nothing, and does not wait, when PWR_UP is already set.
Status power_up(Driver& driver, std::optional<std::uint32_t> wait_us) noexcept;

// CE low, then PWR_UP cleared; both on every call.
Status power_down(Driver& driver) noexcept;

// CE low, then PWR_UP cleared, for a radio being released (close, garbage
// collection, the end of its environment), which can report nothing: a
// failed step does not stop the next, and nothing waits.
void quiet(Driver& driver) noexcept;

// PWR_UP of the cached CONFIG value.
bool power(const Driver& driver) noexcept;

// true: power up with a 5 ms wait (nothing when already up); false: power_down.
Status set_power(Driver& driver, bool on) noexcept;

// Whether bring-up found the newer chip; true until bring-up decided.
bool is_plus_variant(const Driver& driver) noexcept;

// The wait of the switch to the transmit role, in microseconds.
std::uint32_t tx_delay(const Driver& driver) noexcept;
void set_tx_delay(Driver& driver, std::uint32_t us) noexcept;

}  // namespace kavra::radio
