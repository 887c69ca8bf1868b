// The driver's waits. Each is one relative clock_nanosleep on CLOCK_REALTIME;
// a sleep cut short by a signal goes on for the time that remained, since the
// driver's sequences rely on the full delay having passed.
#pragma once

#include <cstdint>

namespace kavra::linux_io {

// Sleeps us microseconds, in steps of at most 4294967 us so that each
// step's nanoseconds fit 32 bits.
void delay_us(std::uint32_t us) noexcept;

// Sleeps ns nanoseconds (less than one second).
void delay_ns(std::uint32_t ns) noexcept;

}  // namespace kavra::linux_io
