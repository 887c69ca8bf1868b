// The transmit path: queuing payloads in the chip's transmit FIFO, sending one
// payload and waiting for its outcome, sending the FIFO's head again.
//
// All operations work in the transmit role; a payload write while the cached
// CONFIG value has PRIM_RX set fails with RadioError::Kind::NotAsTxError.
#pragma once

#include <cstddef>
#include <cstdint>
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
