// The three event flags of STATUS and their interrupt masks in CONFIG.
#pragma once

#include "src/radio/error.hpp"
#include "src/radio/types.hpp"

namespace kavra::radio {

class Driver;

// What a missing StatusFlags argument stands for: all three events.
inline constexpr StatusFlags ALL_STATUS_FLAGS{true, true, true};

// Refreshes the STATUS byte with a NOP.
Status update(Driver& driver);

// The flags of the STATUS byte as the last transaction left it; no SPI traffic.
StatusFlags status_flags(const Driver& driver) noexcept;

// Chooses the events that drive the IRQ pin: a true flag clears its mask bit
// in CONFIG. The other CONFIG bits are taken from the chip, and the cached
// CONFIG value follows what is written.
Status set_status_flags(Driver& driver, StatusFlags irq_sources);

// Clears the chosen events on the chip (one STATUS write). The STATUS byte
// it receives still shows them as they were before the clear.
Status clear_status_flags(Driver& driver, StatusFlags flags);

}  // namespace kavra::radio
