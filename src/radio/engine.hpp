// The non-blocking face of the driver, for a caller that waits on an event
// loop: one transmission at a time as a small state machine (start; on each
// wake-up, from the IRQ line or a timer, its outcome or nothing yet; abort),
// and the drain of the receive FIFO. Nothing here waits, allocates or knows
// what woke it; the caller brings the elapsed time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/radio/error.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {

class Driver;

// One payload taken out of the receive FIFO.
struct ReceivedPayload {
  std::uint8_t pipe = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, MAX_PAYLOAD> data{};
};

// A drain reads at most twice the FIFO's depth: against a chip that never
// reports the FIFO empty, the rest waits for the next wake-up.
inline constexpr std::size_t kDrainLimit = 2 * FIFO_DEPTH;

class Transmission {
 public:
  enum class Kind : std::uint8_t { Send, Resend, Write };

  // Starts one transmission (send, resend, or a write that waits for room):
  // everything before the wait, the CE pulse included. The outcome when it
  // is known at once (a full FIFO, resend with nothing to send, a write
  // that found room), none while it is under way. The payload (at most 32
  // bytes) is kept: a write tries it again on each wake-up.
  Result<std::optional<bool>> start(Driver& driver, Kind kind,
                                    std::span<const std::uint8_t> payload, bool ask_no_ack,
                                    bool start_tx);

  // A wake-up while under way, elapsed_us after start(): the outcome (one
  // NOP: true for TX_DS, false for MAX_RT; a write: true once queued, false
  // when the FIFO stays full behind a head out of retries), none while it
  // lasts, TxTimeout once the bound has passed without one. An outcome or
  // an error ends it.
  Result<std::optional<bool>> wake(Driver& driver, std::uint64_t elapsed_us);

  // One NOP: whether the chip shows what ends the wait (TX_DS or MAX_RT; for
  // a write, room in the transmit FIFO too), without acting on it: a caller
  // that waits for the IRQ line asks whether the line should have fallen.
  Result<bool> peek(Driver& driver);

  // Ends the transmission under way without its outcome: a send or resend
  // leaves CE low and the transmit FIFO empty (the chip would go on
  // retransmitting); a write waiting for room leaves the FIFO as it is.
  Status abort(Driver& driver);

  bool under_way() const noexcept { return under_way_; }

  // The interval at which a timer follows the transmission under way
  // without the IRQ line: the time one attempt takes at the least.
  std::uint32_t poll_interval_us(const Driver& driver) const noexcept;

 private:
  bool under_way_ = false;
  Kind kind_ = Kind::Send;
  bool ask_no_ack_ = false;
  bool start_tx_ = true;
  std::uint8_t length_ = 0;
  std::array<std::uint8_t, MAX_PAYLOAD> payload_{};
};

// Whether the IRQ line falls when received payloads arrive: RX_DR unmasked
// in CONFIG as last written.
bool irq_reports_payloads(const Driver& driver) noexcept;

// The interval at which a timer looks at the receive FIFO without the IRQ
// line: the least time it takes to fill, rounded down to whole
// milliseconds (at least 1), so that a look comes before it overflows.
std::uint32_t receive_interval_ms(const Driver& driver) noexcept;

// What one drain of the receive FIFO found.
struct Drained {
  std::size_t count = 0;  // payloads written to the start of `into`
  bool more = false;      // `into` was filled before the FIFO was empty
  // The failed step that ended the drain; the payloads taken before it are
  // in `into` all the same, as they have left the chip.
  std::optional<RadioError> failure;
};

// Takes the receive FIFO's payloads into `into` (at most its size) until it
// is empty. The FIFO is looked at again after each read: a payload that came
// during the read set RX_DR before the read cleared it, so its edge is gone
// and only that look finds it. An RX_DR left set over an empty FIFO
// (flushRx() leaves it) holds the IRQ line low, so no payload would bring an
// edge: it is cleared, and the FIFO looked at once more.
Drained drain_receive_fifo(Driver& driver, std::span<ReceivedPayload> into);

}  // namespace kavra::radio
