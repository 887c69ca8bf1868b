// Diagnostics: the report of the chip's state, the constant-carrier test
// mode and the received power detector.
#pragma once

#include <cstdint>

#include "src/radio/error.hpp"
#include "src/radio/hardware.hpp"
#include "src/radio/types.hpp"

namespace kavra::radio {

class Driver;

// Reads the chip's registers and hands the 36 lines of the report to sink,
// each as soon as its value is known. Stops at the first failing transaction
// or impossible register content; the lines handed out so far stay out. The
// cached CONFIG value and address length follow what the chip holds.
Status print_details(Driver& driver, ReportSink& sink);

// Enters the transmit role and starts an unmodulated carrier on channel
// (clamped to 125) at level. On the plus variant the chip keeps re-sending a
// payload of 0xFF bytes with acknowledgement, retries and CRC off.
Status start_carrier_wave(Driver& driver, PaLevel level, std::uint8_t channel);

// Ends the carrier and powers the chip down; the other settings the carrier
// changed are not restored.
Status stop_carrier_wave(Driver& driver);

// The received power detector: a signal above about -64 dBm was on the
// channel while receiving.
Result<bool> rpd(Driver& driver);

}  // namespace kavra::radio
