// The receive path: whether the receive FIFO holds a payload and from which
// pipe, taking payloads out with static or dynamic lengths, the FIFO states,
// and acknowledgement payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/radio/error.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/types.hpp"

namespace kavra::radio {

class Driver;

// RX_P_NO as availablePipe() reports it when the receive FIFO is empty.
inline constexpr std::uint8_t NO_PIPE = 15;

struct PipeAvailability {
  bool available = false;
  std::uint8_t pipe = NO_PIPE;  // 0 to 7 when available
};

// True when the receive FIFO is not empty.
Result<bool> available(Driver& driver);

// available() and, when a payload is there, the pipe it arrived on.
Result<PipeAvailability> available_pipe(Driver& driver);

// Takes the payload at the head of the receive FIFO into the start of
// payload and clears RX_DR; the result is the count of its bytes (0 to 32). Without a length the
// payload's own length is read: the dynamic width with dynamic payloads, the static payload length
// otherwise. A length of 0 reads nothing. RadioError::Kind::BinaryCorruption when dynamic payloads
// are on and the chip reports a width above 32. At most `most` bytes are clocked out (a caller's
// smaller buffer); the chip drops the rest of a payload read short.
Result<std::size_t> read(Driver& driver, std::span<std::uint8_t, MAX_PAYLOAD> payload,
                         std::optional<std::uint8_t> length, std::size_t most = MAX_PAYLOAD);

// The width of the payload at the head of the receive FIFO (R_RX_PL_WID);
// RadioError::Kind::BinaryCorruption above 32.
Result<std::uint8_t> dynamic_payload_length(Driver& driver);

// Empties the receive FIFO (FLUSH_RX).
Status flush_rx(Driver& driver);

// Decodes the EMPTY (bit 0) / FULL (bit 1) pair of one FIFO; both set is
// RadioError::Kind::BinaryCorruption.
Result<FifoState> decode_fifo_pair(std::uint8_t pair);

// The state of the transmit FIFO (about_tx) or of the receive FIFO.
Result<FifoState> fifo_state(Driver& driver, bool about_tx);

// Queues a payload (at most 32 bytes, not padded) for the acknowledgement of
// the next packet received on pipe. False without SPI traffic for a pipe
// above 5 or with acknowledgement payloads off; false too when the transmit
// FIFO was full (the chip then ignores the payload).
Result<bool> write_ack_payload(Driver& driver, std::uint8_t pipe,
                               std::span<const std::uint8_t> payload);

}  // namespace kavra::radio
