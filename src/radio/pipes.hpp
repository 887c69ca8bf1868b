// Receive pipes, the transmit address and the two roles.
//
// The chip uses pipe 0 both as a receive pipe and, while transmitting with
// automatic acknowledgement, as the pipe the acknowledgement arrives on, so
// RX_ADDR_P0 must then hold the transmit address. The address the caller wants
// on pipe 0 is therefore remembered by the driver (cached_pipe0_rx_address) and written to
// the chip only on entering the receive role; entering the transmit role
// points pipe 0 back at the transmit address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/radio/error.hpp"

namespace kavra::radio {

class Driver;

// Sets the address of a pipe and enables it. Pipes 0 and 1 take the first
// min(address length, len) bytes; pipes 2 to 5 take the first byte only (the
// chip shares the upper bytes of pipe 1) and, given no byte, leave the chip
// unchanged. Pipe 0 in the transmit role is only cached and enabled. Pipes
// above 5 are ignored.
Status open_rx_pipe(Driver& driver, std::uint8_t pipe, std::span<const std::uint8_t> address);

// Disables a pipe; its address registers stay. Closing pipe 0 forgets its
// cached address. Pipes above 5 are ignored.
Status close_rx_pipe(Driver& driver, std::uint8_t pipe);

// Enters the receive role: PRIM_RX, the three status flags cleared, CE high,
// then pipe 0 restored to its cached address (or closed when none is cached).
Status as_rx(Driver& driver);

// Enters the transmit role: CE low, the transmit delay, PRIM_RX cleared, and
// pipe 0 pointed at the transmit address and enabled. A given address
// replaces the start of the cached transmit address and is written to TX_ADDR
// (an empty one rewrites TX_ADDR unchanged).
Status as_tx(Driver& driver, std::optional<std::span<const std::uint8_t>> tx_address);

// The role, from the cached CONFIG value.
bool is_rx(const Driver& driver) noexcept;

}  // namespace kavra::radio
