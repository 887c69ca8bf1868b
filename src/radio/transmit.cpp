#include "src/radio/transmit.hpp"

#include <algorithm>
#include <cstring>

#include "src/radio/driver.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {
namespace {

// The CE pulse that starts a transmission.
constexpr std::uint32_t TX_PULSE_NS = 10'000;

// The poll for the outcome of a transmission is bounded by a count of NOPs,
// so that it ends the same way on any bus. The count covers the longest
// transmission the chip can make, as if every poll took the least time a
// one-byte SPI message can take:
// - the longest exchange is 16 attempts (the first and 15 retries), each
//   made of the 130 us settling, the air time of the largest packet at
//   250 kbps (1 preamble + 5 address + 32 payload + 2 CRC bytes and the
//   9-bit control field: 329 bits, 1316 us), the 500 us wait for the
//   acknowledgement at 250 kbps and the longest retry delay of 4000 us;
//   about 95 ms in all;
// - a one-byte message takes at least 8 clocks at 10 MHz, the chip's fastest
//   SPI clock, so 800 ns.
// Twice that many polls (about 240000) never cut a real transmission short,
// and a chip that never answers costs a fraction of a second.
constexpr std::uint32_t LONGEST_ATTEMPT_NS = 130'000 + 1'316'000 + 500'000 + 4'000'000;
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

Result<bool> send(Driver& driver, std::span<const std::uint8_t> payload, bool ask_no_ack) {
  KAVRA_TRY(driver.set_ce(false));
  // Only this payload is to go out, not one left by an abandoned transmission.
  KAVRA_TRY(driver.command(cmd::FLUSH_TX));
  if (!KAVRA_TRY(write(driver, payload, ask_no_ack, true))) return false;
  driver.delay_ns(TX_PULSE_NS);
  return await_outcome(driver);
}

Status rewrite(Driver& driver) {
  KAVRA_TRY(driver.set_ce(false));
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_TX));
  KAVRA_TRY(driver.command(cmd::REUSE_TX_PL));
  // The rising edge sends the reused payload.
  return driver.set_ce(true);
}

Result<bool> resend(Driver& driver) {
  if (driver.in_rx_role()) return false;
  const std::uint8_t fifo = KAVRA_TRY(driver.read_register(reg::FIFO_STATUS));
  if ((fifo & fifo_status::TX_EMPTY) != 0) return false;
  KAVRA_TRY(rewrite(driver));
  driver.delay_ns(TX_PULSE_NS);
  return await_outcome(driver);
}

Status flush_tx(Driver& driver) { return driver.command(cmd::FLUSH_TX); }

Result<std::uint8_t> last_arc(Driver& driver) {
  const std::uint8_t observe = KAVRA_TRY(driver.read_register(reg::OBSERVE_TX));
  return static_cast<std::uint8_t>(observe & observe_tx::ARC_CNT_MASK);
}

}  // namespace kavra::radio
