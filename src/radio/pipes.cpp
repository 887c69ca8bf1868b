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
  constexpr std::uint8_t KEEP_OTHER_PIPES = 0xFF;
  return driver.update_register(reg::EN_RXADDR, KEEP_OTHER_PIPES, pipe_bit(pipe));
}

Status disable_pipe(Driver& driver, std::uint8_t pipe) {
  return driver.update_register(reg::EN_RXADDR, static_cast<std::uint8_t>(~pipe_bit(pipe)), 0);
}

// Bytes beyond the given ones keep what was cached, or 0 for a first address.
void cache_pipe0_address(Driver& driver, const std::uint8_t* address, std::size_t n) {
  Address cached = driver.cache.pipe0_rx_address.value_or(Address{});
  std::copy_n(address, n, cached.begin());
  driver.cache.pipe0_rx_address = cached;
}

}  // namespace

Status open_rx_pipe(Driver& driver, std::uint8_t pipe, const std::uint8_t* address,
                    std::size_t len) {
  if (pipe >= PIPE_COUNT) return kOk;
  if (pipe >= 2) {
    // These pipes hold one byte of their own; without it there is nothing to
    // set, and enabling the pipe would leave it listening on a stale address.
    if (len == 0) return kOk;
    KAVRA_TRY(driver.write_register(rx_addr_register(pipe), address[0]));
    return enable_pipe(driver, pipe);
  }
  const std::size_t n = std::min<std::size_t>(driver.cache.address_length, len);
  if (pipe == 0) cache_pipe0_address(driver, address, n);
  // In the transmit role RX_ADDR_P0 carries the transmit address, for the
  // acknowledgements; the cached address goes to the chip with the next as_rx.
  if (pipe == 1 || is_rx(driver)) {
    KAVRA_TRY(driver.write_register_bytes(rx_addr_register(pipe), address, n));
  }
  return enable_pipe(driver, pipe);
}

Status close_rx_pipe(Driver& driver, std::uint8_t pipe) {
  if (pipe >= PIPE_COUNT) return kOk;
  KAVRA_TRY(disable_pipe(driver, pipe));
  if (pipe == 0) driver.cache.pipe0_rx_address.reset();
  return kOk;
}

Status as_rx(Driver& driver) {
  driver.cache.config |= config::PRIM_RX;
  KAVRA_TRY(driver.write_register(reg::CONFIG, driver.cache.config));
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_ALL));
  KAVRA_TRY(driver.set_ce(true));
  if (!driver.cache.pipe0_rx_address) return disable_pipe(driver, 0);
  return driver.write_register_bytes(reg::RX_ADDR_P0, driver.cache.pipe0_rx_address->data(),
                                     driver.cache.address_length);
}

Status as_tx(Driver& driver, std::optional<std::span<const std::uint8_t>> tx_address) {
  KAVRA_TRY(driver.set_ce(false));
  // The chip needs this long after CE falls before it can change role.
  driver.delay_us(driver.cache.tx_delay_us);
  // Acknowledgement payloads queued in the receive role would otherwise go
  // out as ordinary payloads.
  if ((driver.cache.feature & feature::EN_ACK_PAY) != 0) {
    KAVRA_TRY(driver.command(cmd::FLUSH_TX));
  }
  driver.cache.config &= config::PRIM_RX_CLEAR;
  KAVRA_TRY(driver.write_register(reg::CONFIG, driver.cache.config));
  const std::uint8_t length = driver.cache.address_length;
  if (tx_address) {
    const std::size_t n = std::min<std::size_t>(length, tx_address->size());
    std::copy_n(tx_address->begin(), n, driver.cache.tx_address.begin());
    KAVRA_TRY(driver.write_register_bytes(reg::TX_ADDR, driver.cache.tx_address.data(), length));
  }
  // Acknowledgements arrive on pipe 0 at the transmit address.
  KAVRA_TRY(driver.write_register_bytes(reg::RX_ADDR_P0, driver.cache.tx_address.data(), length));
  return enable_pipe(driver, 0);
}

bool is_rx(const Driver& driver) noexcept { return (driver.cache.config & config::PRIM_RX) != 0; }

}  // namespace kavra::radio
