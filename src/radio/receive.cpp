#include "src/radio/receive.hpp"

#include <algorithm>
#include <array>

#include "src/radio/driver.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {
namespace {

// Indexed by the pair EMPTY (bit 0) | FULL (bit 1); a FIFO cannot be both.
constexpr std::array<std::optional<FifoState>, 4> FIFO_STATES{FifoState::Occupied, FifoState::Empty,
                                                              FifoState::Full, std::nullopt};

Result<std::uint8_t> checked_payload_width(Driver& driver) {
  KAVRA_TRY(driver.payload_command(cmd::R_RX_PL_WID, nullptr, 1));
  const std::uint8_t width = driver.buffer()[1];
  if (width > MAX_PAYLOAD) return RadioError::binary_corruption();
  return width;
}

}  // namespace

Result<bool> available(Driver& driver) {
  return (KAVRA_TRY(driver.read_register(reg::FIFO_STATUS)) & fifo_status::RX_EMPTY) == 0;
}

Result<PipeAvailability> available_pipe(Driver& driver) {
  if (!KAVRA_TRY(available(driver))) return PipeAvailability{};
  // RX_P_NO names the pipe of the head payload; a NOP brings STATUS up to date.
  KAVRA_TRY(driver.command(cmd::NOP));
  const auto pipe =
      static_cast<std::uint8_t>((driver.status() & status::RX_P_NO_MASK) >> status::RX_P_NO_SHIFT);
  return PipeAvailability{true, pipe};
}

Result<std::size_t> read(Driver& driver, std::span<std::uint8_t, MAX_PAYLOAD> payload,
                         std::optional<std::uint8_t> length, std::size_t most) {
  std::size_t wanted = driver.cached_payload_length();
  // The width is asked whenever dynamic payloads are on, so that an
  // impossible one is reported even when the caller chose the length.
  if ((driver.cached_feature() & feature::EN_DPL) != 0) {
    wanted = KAVRA_TRY(checked_payload_width(driver));
  }
  if (length) wanted = *length;
  const std::size_t n = std::min<std::size_t>({wanted, most, MAX_PAYLOAD});
  if (n == 0) return std::size_t{0};
  KAVRA_TRY(driver.payload_command(cmd::R_RX_PAYLOAD, nullptr, n));
  std::copy_n(driver.buffer() + 1, n, payload.begin());
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_RX));
  return n;
}

Result<std::uint8_t> dynamic_payload_length(Driver& driver) {
  return checked_payload_width(driver);
}

Status flush_rx(Driver& driver) { return driver.command(cmd::FLUSH_RX); }

Result<FifoState> decode_fifo_pair(std::uint8_t pair) {
  const std::optional<FifoState> state = FIFO_STATES[pair & fifo_status::RX_PAIR_MASK];
  if (!state) return RadioError::binary_corruption();
  return *state;
}

Result<FifoState> fifo_state(Driver& driver, bool about_tx) {
  const std::uint8_t fifo = KAVRA_TRY(driver.read_register(reg::FIFO_STATUS));
  const std::uint8_t shift = about_tx ? fifo_status::TX_PAIR_SHIFT : fifo_status::RX_PAIR_SHIFT;
  return decode_fifo_pair(static_cast<std::uint8_t>(fifo >> shift));
}

Result<bool> write_ack_payload(Driver& driver, std::uint8_t pipe,
                               std::span<const std::uint8_t> payload) {
  if (pipe >= PIPE_COUNT || (driver.cached_feature() & feature::EN_ACK_PAY) == 0) return false;
  const std::size_t n = std::min<std::size_t>(payload.size(), MAX_PAYLOAD);
  KAVRA_TRY(driver.payload_command(static_cast<std::uint8_t>(cmd::W_ACK_PAYLOAD | pipe),
                                   payload.data(), n));
  // STATUS is clocked out before the payload: TX_FULL then means the chip
  // had no room and dropped it.
  return (driver.status() & status::TX_FULL) == 0;
}

}  // namespace kavra::radio
