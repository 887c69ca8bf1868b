#include "src/radio/pipes.hpp"

#include <algorithm>

#include "src/radio/driver.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {
namespace {

constexpr std::uint8_t pipe_bit(std::uint8_t pipe) noexcept {
  return static_cast<std::uint8_t>(1U << pipe);
}

constexpr std::uint8_t rx_addr_register(std::uint8_t pipe) noexcept {
  return static_cast<std::uint8_t>(reg::RX_ADDR_P0 + pipe);
}

Status enable_pipe(Driver& driver, std::uint8_t pipe) {
  return driver.update_register(reg::EN_RXADDR, Driver::kKeepAll, pipe_bit(pipe));
}

Status disable_pipe(Driver& driver, std::uint8_t pipe) {
  return driver.update_register(reg::EN_RXADDR, static_cast<std::uint8_t>(~pipe_bit(pipe)), 0);
}

// Bytes beyond the given ones keep what was cached, or 0 for a first address.
void cache_pipe0_address(Driver& driver, std::span<const std::uint8_t> address) {
  Address cached = driver.cached_pipe0_rx_address().value_or(Address{});
  std::copy(address.begin(), address.end(), cached.begin());
  driver.cache_pipe0_rx_address(cached);
}

}  // namespace

Status open_rx_pipe(Driver& driver, std::uint8_t pipe, std::span<const std::uint8_t> address) {
  if (pipe >= PIPE_COUNT) return kOk;
  if (pipe >= 2) {
    // These pipes hold one byte of their own; without it there is nothing to
    // set, and enabling the pipe would leave it listening on a stale address.
    if (address.empty()) return kOk;
    KAVRA_TRY(driver.write_register(rx_addr_register(pipe), address[0]));
    return enable_pipe(driver, pipe);
  }
  const auto used =
      address.first(std::min<std::size_t>(driver.cached_address_length(), address.size()));
  if (pipe == 0) cache_pipe0_address(driver, used);
  // In the transmit role RX_ADDR_P0 carries the transmit address, for the
  // acknowledgements; the cached address goes to the chip with the next as_rx.
  if (pipe == 1 || driver.in_rx_role()) {
    KAVRA_TRY(driver.write_register_bytes(rx_addr_register(pipe), used));
  }
  return enable_pipe(driver, pipe);
}

Status close_rx_pipe(Driver& driver, std::uint8_t pipe) {
  if (pipe >= PIPE_COUNT) return kOk;
  KAVRA_TRY(disable_pipe(driver, pipe));
  if (pipe == 0) driver.cache_pipe0_rx_address(std::nullopt);
  return kOk;
}

Status as_rx(Driver& driver) {
  KAVRA_TRY(driver.write_config(Driver::kKeepAll, config::PRIM_RX));
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_ALL));
  KAVRA_TRY(driver.set_ce(true));
  const std::optional<Address>& pipe0 = driver.cached_pipe0_rx_address();
  if (!pipe0) return disable_pipe(driver, 0);
  return driver.write_register_bytes(reg::RX_ADDR_P0,
                                     std::span(*pipe0).first(driver.cached_address_length()));
}

Status as_tx(Driver& driver, std::optional<std::span<const std::uint8_t>> tx_address) {
  KAVRA_TRY(driver.set_ce(false));
  // The chip needs this long after CE falls before it can change role.
  driver.delay_us(driver.tx_delay_us());
  // Acknowledgement payloads queued in the receive role would otherwise go
  // out as ordinary payloads.
  if ((driver.cached_feature() & feature::EN_ACK_PAY) != 0) {
    KAVRA_TRY(driver.command(cmd::FLUSH_TX));
  }
  KAVRA_TRY(driver.write_config(config::PRIM_RX_CLEAR, 0));
  const std::uint8_t length = driver.cached_address_length();
  const auto in_use = [&] { return std::span(driver.cached_tx_address()).first(length); };
  if (tx_address) {
    driver.cache_tx_address(tx_address->first(std::min<std::size_t>(length, tx_address->size())));
    KAVRA_TRY(driver.write_register_bytes(reg::TX_ADDR, in_use()));
  }
  // Acknowledgements arrive on pipe 0 at the transmit address.
  KAVRA_TRY(driver.write_register_bytes(reg::RX_ADDR_P0, in_use()));
  return enable_pipe(driver, 0);
}

bool is_rx(const Driver& driver) noexcept { return driver.in_rx_role(); }

}  // namespace kavra::radio
