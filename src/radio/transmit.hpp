// The transmit path: queuing payloads in the chip's transmit FIFO, sending one
// payload and waiting for its outcome, sending the FIFO's head again.
//
// All operations work in the transmit role; a payload write while the cached
// CONFIG value has PRIM_RX set fails with RadioError::Kind::NotAsTxError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/radio/error.hpp"

namespace kavra::radio {

class Driver;

// Queues one payload (at most 32 bytes are taken; with static payloads a
// shorter one is padded with zeros to the static payload length) with
// W_TX_PAYLOAD, or W_TX_PAYLOAD_NO_ACK when ask_no_ack is set. With start_tx
// CE is raised afterwards so that the chip transmits; CE then stays high.
// False, with nothing queued and CE untouched, when the transmit FIFO is full.
Result<bool> write(Driver& driver, std::span<const std::uint8_t> payload, bool ask_no_ack,
                   bool start_tx);

// Transmits one payload and waits for its outcome: the transmit FIFO is
// flushed first, so only this payload goes out. True when the chip reported
// TX_DS (acknowledged, or sent when no acknowledgement is expected), false
// after MAX_RT (the payload stays at the head of the FIFO) or when the FIFO
// was full. RadioError::Kind::TxTimeout when the chip reports neither within a
// bound that no real transmission reaches. CE is left high.
Result<bool> send(Driver& driver, std::span<const std::uint8_t> payload, bool ask_no_ack);

// The two halves of send() and resend() for a caller that waits for the
// outcome elsewhere (an event loop): start_send() and start_resend() do
// everything before the wait, the CE pulse included; their value is the
// outcome when it is known without waiting (a full FIFO; resend's cases
// without a transmission), none while the transmission is under way.
Result<std::optional<bool>> start_send(Driver& driver, std::span<const std::uint8_t> payload,
                                       bool ask_no_ack);
Result<std::optional<bool>> start_resend(Driver& driver);

// One NOP: the outcome of the transmission under way (true for TX_DS,
// false for MAX_RT), none while it lasts. TX_DS and MAX_RT stay set.
Result<std::optional<bool>> poll_outcome(Driver& driver);

// The halves of a write() that waits for room in the transmit FIFO.
// start_write() is write(): true once queued, none when the FIFO is full.
// poll_write() reads STATUS (one NOP) and, when the FIFO has room, writes:
// true once queued; false when the FIFO is full and its head ran out of
// retries (MAX_RT, left set, the head left in the FIFO, as write() leaves
// it); none while the FIFO stays full.
Result<std::optional<bool>> start_write(Driver& driver, std::span<const std::uint8_t> payload,
                                        bool ask_no_ack, bool start_tx);
Result<std::optional<bool>> poll_write(Driver& driver, std::span<const std::uint8_t> payload,
                                       bool ask_no_ack, bool start_tx);

// The time one attempt of a payload of this many bytes takes at least (the
// settling, the packet at the fastest rate, the wait for an
// acknowledgement), in microseconds: the earliest outcome, and a poll
// interval that follows the retries closely.
std::uint32_t expected_attempt_us(const Driver& driver, std::size_t payload) noexcept;

// The time by which the chip has reported the outcome of a transmission
// under the retries last written, whatever the data rate and payload, in
// microseconds: every attempt as long as the slowest rate makes it.
std::uint32_t latest_outcome_us(const Driver& driver) noexcept;

// Ends a transmission whose outcome is no longer awaited: CE low, then the
// transmit FIFO emptied (FLUSH_TX), since the chip retransmits on its own
// after a CE pulse. The payload may have reached the receiver. Both steps
// run whatever the other does (a chip whose CE stays high stops sending once
// its FIFO is empty); the first failure is returned.
Status abandon(Driver& driver);

// Whether the chip's IRQ output falls when the transmission under way ends:
// TX_DS and MAX_RT unmasked in CONFIG as last written, and the pin not held
// low already by an unmasked RX_DR in STATUS as last clocked out.
bool irq_reports_outcome(const Driver& driver) noexcept;

// The wait after which an outcome that has not come is TxTimeout, in
// microseconds: twice the longest transmission the chip can make, as
// send()'s bound on its polls.
std::uint32_t outcome_bound_us() noexcept;

// Marks the head of the transmit FIFO for sending again (REUSE_TX_PL) and
// pulses CE high, without waiting. Works in either role.
Status rewrite(Driver& driver);

// rewrite() followed by the wait of send(). False at once, with no SPI
// traffic, in the receive role; false after one FIFO_STATUS read when the
// transmit FIFO is empty, as there is nothing to send again.
Result<bool> resend(Driver& driver);

// Empties the transmit FIFO (FLUSH_TX).
Status flush_tx(Driver& driver);

// ARC_CNT of OBSERVE_TX: the retransmissions the last packet needed, 0 to 15.
Result<std::uint8_t> last_arc(Driver& driver);

}  // namespace kavra::radio
