#include "src/radio/engine.hpp"

#include <algorithm>

#include "src/radio/driver.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/status.hpp"
#include "src/radio/transmit.hpp"

namespace kavra::radio {

Result<std::optional<bool>> Transmission::start(Driver& driver, Kind kind,
                                                std::span<const std::uint8_t> payload,
                                                bool ask_no_ack, bool start_tx) {
  under_way_ = false;
  kind_ = kind;
  ask_no_ack_ = ask_no_ack;
  start_tx_ = start_tx;
  length_ = static_cast<std::uint8_t>(std::min<std::size_t>(payload.size(), MAX_PAYLOAD));
  std::copy_n(payload.begin(), length_, payload_.begin());
  const auto kept = std::span<const std::uint8_t>(payload_).first(length_);
  std::optional<bool> known;
  if (kind == Kind::Send) {
    known = KAVRA_TRY(start_send(driver, kept, ask_no_ack));
  } else if (kind == Kind::Write) {
    known = KAVRA_TRY(start_write(driver, kept, ask_no_ack, start_tx));
  } else {
    known = KAVRA_TRY(start_resend(driver));
  }
  under_way_ = !known.has_value();
  return known;
}

Result<std::optional<bool>> Transmission::wake(Driver& driver, std::uint64_t elapsed_us) {
  if (!under_way_) return std::optional<bool>();
  const auto kept = std::span<const std::uint8_t>(payload_).first(length_);
  const auto outcome = kind_ == Kind::Write ? poll_write(driver, kept, ask_no_ack_, start_tx_)
                                            : poll_outcome(driver);
  if (!outcome) {
    under_way_ = false;
    return outcome.error();
  }
  if (outcome.value()) {
    under_way_ = false;
    return outcome.value();
  }
  if (elapsed_us < outcome_bound_us()) return std::optional<bool>();
  under_way_ = false;
  return RadioError::tx_timeout();
}

Result<bool> Transmission::peek(Driver& driver) {
  KAVRA_TRY(driver.command(cmd::NOP));
  const std::uint8_t status_byte = driver.status();
  if ((status_byte & (status::TX_DS | status::MAX_RT)) != 0) return true;
  return kind_ == Kind::Write && (status_byte & status::TX_FULL) == 0;
}

Status Transmission::abort(Driver& driver) {
  if (!under_way_) return kOk;
  under_way_ = false;
  // A write waiting for room has nothing on the air of its own: the
  // payloads queued before it stay.
  if (kind_ == Kind::Write) return kOk;
  return abandon(driver);
}

std::uint32_t Transmission::poll_interval_us(const Driver& driver) const noexcept {
  return expected_attempt_us(driver, length_);
}

bool irq_reports_payloads(const Driver& driver) noexcept {
  return (driver.cached_config() & config::MASK_RX_DR) == 0;
}

std::uint32_t receive_interval_ms(const Driver& driver) noexcept {
  // Three of the shortest attempts at the least.
  const std::uint32_t fill_us = expected_attempt_us(driver, 1) * FIFO_DEPTH;
  return std::max<std::uint32_t>(1, fill_us / 1000);
}

Drained drain_receive_fifo(Driver& driver, std::span<ReceivedPayload> into) {
  Drained drained;
  bool cleared = false;
  while (drained.count < into.size()) {
    const auto where = available_pipe(driver);
    if (!where) {
      drained.failure = where.error();
      return drained;
    }
    if (!where.value().available) {
      if ((driver.status() & status::RX_DR) == 0 || cleared) return drained;
      const Status clear = clear_status_flags(driver, {.rx_dr = true});
      if (!clear) {
        drained.failure = clear.error();
        return drained;
      }
      cleared = true;
      continue;
    }
    ReceivedPayload& payload = into[drained.count];
    payload.pipe = where.value().pipe;
    const auto count = read(driver, payload.data, std::nullopt);
    if (!count) {
      drained.failure = count.error();
      return drained;
    }
    payload.length = static_cast<std::uint8_t>(count.value());
    ++drained.count;
  }
  drained.more = true;
  return drained;
}

}  // namespace kavra::radio
