#include "src/radio/transmit.hpp"

#include <algorithm>
#include <cstring>

#include "src/radio/driver.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {
namespace {

// The CE pulse that starts a transmission.
constexpr std::uint32_t TX_PULSE_NS = timing::THCE_US * 1000;

// Bits on the air of one packet: 1 preamble byte, the address, the payload,
// 2 CRC bytes and the 9-bit control field.
constexpr std::uint32_t packet_bits(std::uint32_t payload, std::uint32_t address) {
  return 8 * (1 + address + payload + 2) + 9;
}

// Microseconds to send bits at kbps, rounded up.
constexpr std::uint32_t air_us(std::uint32_t bits, std::uint32_t kbps) {
  return (bits * 1000 + kbps - 1) / kbps;
}

// The poll for the outcome of a transmission is bounded by a count of NOPs,
// so that it ends the same way on any bus. The count covers the longest
// transmission the chip can make, as if every poll took the least time a
// one-byte SPI message can take:
// - the longest exchange is 16 attempts (the first and 15 retries), each
//   made of the settling, the air time of the largest packet at 250 kbps
//   (329 bits, 1316 us), the wait for the acknowledgement at 250 kbps and
//   the longest retry delay; about 95 ms in all;
// - a one-byte message takes at least 8 clocks at 10 MHz, the chip's fastest
//   SPI clock, so 800 ns.
// Twice that many polls (about 240000) never cut a real transmission short,
// and a chip that never answers costs a fraction of a second.
constexpr std::uint32_t LONGEST_ATTEMPT_NS =
    1000 * (timing::TSTBY2A_US + air_us(packet_bits(MAX_PAYLOAD, MAX_ADDRESS_LENGTH), 250) +
            timing::ACK_WAIT_250KBPS_US + (setup_retr::MAX_ARD + 1) * timing::ARD_STEP_US);
static_assert(LONGEST_ATTEMPT_NS == 130'000 + 1'316'000 + 500'000 + 4'000'000);
constexpr std::uint32_t LONGEST_TRANSMISSION_NS = (setup_retr::MAX_ARC + 1) * LONGEST_ATTEMPT_NS;
constexpr std::uint32_t FASTEST_POLL_NS = 8 * 100;
constexpr std::uint32_t MAX_OUTCOME_POLLS = 2 * (LONGEST_TRANSMISSION_NS / FASTEST_POLL_NS);

bool transmission_ended(std::uint8_t status_byte) noexcept {
  return (status_byte & (status::TX_DS | status::MAX_RT)) != 0;
}

// Polls STATUS with NOPs until TX_DS or MAX_RT; the STATUS byte of the last
// transaction is tested first. True for TX_DS, also when MAX_RT came with it.
Result<bool> await_outcome(Driver& driver) {
  for (std::uint32_t polls = 0; !transmission_ended(driver.status()); ++polls) {
    if (polls == MAX_OUTCOME_POLLS) return RadioError::tx_timeout();
    KAVRA_TRY(driver.command(cmd::NOP));
  }
  return (driver.status() & status::TX_DS) != 0;
}

// Copies the payload into the transfer buffer and gives the number of data
// bytes to clock: with static payloads a short payload is padded with zeros
// to the static payload length, which the receiver expects.
std::size_t stage_payload(Driver& driver, std::span<const std::uint8_t> payload) {
  const std::size_t n = std::min<std::size_t>(payload.size(), MAX_PAYLOAD);
  std::uint8_t* data = driver.buffer() + 1;
  if (n != 0) std::memmove(data, payload.data(), n);
  const bool dynamic = (driver.cached_feature() & feature::EN_DPL) != 0;
  const std::size_t padded = driver.cached_payload_length();
  if (dynamic || padded <= n) return n;
  std::fill(data + n, data + padded, std::uint8_t{0});
  return padded;
}

}  // namespace

Result<bool> write(Driver& driver, std::span<const std::uint8_t> payload, bool ask_no_ack,
                   bool start_tx) {
  if (driver.in_rx_role()) return RadioError::not_as_tx();
  // Clearing TX_DS and MAX_RT clocks out STATUS as it stands before the write.
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_TX));
  if ((driver.status() & status::TX_FULL) != 0) return false;
  const std::uint8_t command = ask_no_ack ? cmd::W_TX_PAYLOAD_NO_ACK : cmd::W_TX_PAYLOAD;
  const std::size_t count = stage_payload(driver, payload);
  KAVRA_TRY(driver.payload_command(command, nullptr, count));
  if (start_tx) KAVRA_TRY(driver.set_ce(true));
  return true;
}

Result<std::optional<bool>> start_send(Driver& driver, std::span<const std::uint8_t> payload,
                                       bool ask_no_ack) {
  KAVRA_TRY(driver.set_ce(false));
  // Only this payload is to go out, not one left by an abandoned transmission.
  KAVRA_TRY(driver.command(cmd::FLUSH_TX));
  if (!KAVRA_TRY(write(driver, payload, ask_no_ack, true))) return std::optional<bool>(false);
  driver.delay_ns(TX_PULSE_NS);
  return std::optional<bool>();
}

Result<bool> send(Driver& driver, std::span<const std::uint8_t> payload, bool ask_no_ack) {
  const std::optional<bool> known = KAVRA_TRY(start_send(driver, payload, ask_no_ack));
  if (known) return *known;
  return await_outcome(driver);
}

Status rewrite(Driver& driver) {
  KAVRA_TRY(driver.set_ce(false));
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_TX));
  KAVRA_TRY(driver.command(cmd::REUSE_TX_PL));
  // The rising edge sends the reused payload.
  return driver.set_ce(true);
}

Result<std::optional<bool>> start_resend(Driver& driver) {
  if (driver.in_rx_role()) return std::optional<bool>(false);
  const std::uint8_t fifo = KAVRA_TRY(driver.read_register(reg::FIFO_STATUS));
  if ((fifo & fifo_status::TX_EMPTY) != 0) return std::optional<bool>(false);
  KAVRA_TRY(rewrite(driver));
  driver.delay_ns(TX_PULSE_NS);
  return std::optional<bool>();
}

Result<bool> resend(Driver& driver) {
  const std::optional<bool> known = KAVRA_TRY(start_resend(driver));
  if (known) return *known;
  return await_outcome(driver);
}

Result<std::optional<bool>> poll_outcome(Driver& driver) {
  KAVRA_TRY(driver.command(cmd::NOP));
  if (!transmission_ended(driver.status())) return std::optional<bool>();
  return std::optional<bool>((driver.status() & status::TX_DS) != 0);
}

Result<std::optional<bool>> start_write(Driver& driver, std::span<const std::uint8_t> payload,
                                        bool ask_no_ack, bool start_tx) {
  if (KAVRA_TRY(write(driver, payload, ask_no_ack, start_tx))) return std::optional<bool>(true);
  return std::optional<bool>();
}

Result<std::optional<bool>> poll_write(Driver& driver, std::span<const std::uint8_t> payload,
                                       bool ask_no_ack, bool start_tx) {
  KAVRA_TRY(driver.command(cmd::NOP));
  if ((driver.status() & status::TX_FULL) != 0) {
    // A head out of retries stops the FIFO until the flags are cleared.
    if ((driver.status() & status::MAX_RT) != 0) return std::optional<bool>(false);
    return std::optional<bool>();
  }
  return start_write(driver, payload, ask_no_ack, start_tx);
}

std::uint32_t expected_attempt_us(const Driver& driver, std::size_t payload) noexcept {
  const auto bytes = static_cast<std::uint32_t>(std::min<std::size_t>(payload, MAX_PAYLOAD));
  // At the fastest rate: a poll at this interval is never late for the
  // first outcome the chip can report.
  return timing::TSTBY2A_US + air_us(packet_bits(bytes, driver.cached_address_length()), 2000) +
         timing::ACK_WAIT_US;
}

std::uint32_t latest_outcome_us(const Driver& driver) noexcept {
  const std::uint8_t retries = driver.cached_setup_retr();
  const std::uint32_t delay = retries >> setup_retr::ARD_SHIFT;
  const std::uint32_t count = retries & setup_retr::ARC_MASK;
  const std::uint32_t attempt = timing::TSTBY2A_US +
                                air_us(packet_bits(MAX_PAYLOAD, MAX_ADDRESS_LENGTH), 250) +
                                timing::ACK_WAIT_250KBPS_US + (delay + 1) * timing::ARD_STEP_US;
  return (count + 1) * attempt;
}

Status abandon(Driver& driver) {
  const Status lowered = driver.set_ce(false);
  const Status flushed = driver.command(cmd::FLUSH_TX);
  return lowered ? flushed : lowered;
}

bool irq_reports_outcome(const Driver& driver) noexcept {
  const std::uint8_t masks = driver.cached_config();
  if ((masks & (config::MASK_TX_DS | config::MASK_MAX_RT)) != 0) return false;
  // An unmasked RX_DR that is set (an acknowledgement's payload not read
  // yet) holds the pin low: the outcome brings no falling edge then.
  return (driver.status() & status::RX_DR) == 0 || (masks & config::MASK_RX_DR) != 0;
}

std::uint32_t outcome_bound_us() noexcept { return 2 * (LONGEST_TRANSMISSION_NS / 1000); }

Status flush_tx(Driver& driver) { return driver.command(cmd::FLUSH_TX); }

Result<std::uint8_t> last_arc(Driver& driver) {
  const std::uint8_t observe = KAVRA_TRY(driver.read_register(reg::OBSERVE_TX));
  return static_cast<std::uint8_t>(observe & observe_tx::ARC_CNT_MASK);
}

}  // namespace kavra::radio
