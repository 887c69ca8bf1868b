// The driver object of one transceiver: the hardware it owns, the one SPI
// transfer buffer, the STATUS byte of the last transaction and the register
// values it keeps so that later writes need no read of the chip first.
//
// Operations on the chip are free functions taking a Driver& (one file per
// group, e.g. rf.hpp: `Status set_channel(Driver&, std::uint8_t)`), built on
// the framing primitives below. Every primitive is one SPI transaction on the
// shared buffer; none allocates. A transaction's received bytes must be used
// before the next one starts, as they share the buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/radio/error.hpp"
#include "src/radio/hardware.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {

using Address = std::array<std::uint8_t, MAX_ADDRESS_LENGTH>;

// What the driver remembers of the chip. Fields are updated by the
// operations that write the registers they mirror.
struct Cache {
  // CONFIG as last written, or about to be written.
  std::uint8_t config = config::INITIAL;
  // EN_DYN_ACK, EN_ACK_PAY and EN_DPL as last configured.
  std::uint8_t feature = 0;
  // Decided by bring-up; the newer chip is assumed until then.
  bool plus_variant = true;
  // Address width in bytes, 2 to 5.
  std::uint8_t address_length = MAX_ADDRESS_LENGTH;
  // The first address_length bytes are in use, least significant first.
  Address tx_address{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  // Static payload length last written to RX_PW_P0..RX_PW_P5, 1 to 32.
  std::uint8_t payload_length = MAX_PAYLOAD;
  // The address pipe 0 must have in the receive role; pipe 0 carries the
  // transmit address while transmitting, so it is restored on entering
  // the receive role.
  std::optional<Address> pipe0_rx_address;
  // Wait, in microseconds, after dropping CE before the transmit role.
  std::uint32_t tx_delay_us = 250;
  // The last payload read from the receive FIFO.
  std::array<std::uint8_t, MAX_PAYLOAD> rx_buffer{};
};

class Driver {
 public:
  // Command byte plus the largest data part of a command.
  static constexpr std::size_t kBufferSize = 1 + MAX_PAYLOAD;

  explicit Driver(std::unique_ptr<Hardware> hardware) noexcept;

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // One SPI transaction over buffer()[0..n), n from 1 to 33. On success
  // byte 0 holds STATUS, which is also kept as status(); on failure STATUS
  // keeps its previous value and the buffer is not to be used.
  // Inline, as are the one-byte reads: out of line, the small Result went
  // back through memory in pieces and cost a store-forwarding stall on
  // every register read.
  Status transfer(std::size_t n) noexcept {
    // A longer message would be a fault of the calling operation, never of
    // its input; the clamp keeps it inside the buffer all the same.
    n = std::clamp<std::size_t>(n, 1, kBufferSize);
    if (!hardware_->transfer(buffer_.data(), n)) return RadioError::Spi;
    status_ = buffer_[0];
    return kOk;
  }

  // R_REGISTER of one byte.
  Result<std::uint8_t> read_register(std::uint8_t reg) noexcept {
    KAVRA_TRY(read_register_bytes(reg, 1));
    return buffer_[1];
  }

  // R_REGISTER of len bytes (1 to 5); they are then in buffer()[1..len],
  // least significant byte first for the address registers.
  Status read_register_bytes(std::uint8_t reg, std::size_t len) noexcept {
    buffer_[0] = cmd::R_REGISTER | reg;
    return transfer(1 + len);
  }

  // W_REGISTER of one byte.
  Status write_register(std::uint8_t reg, std::uint8_t value) noexcept;

  // W_REGISTER of len bytes (1 to 5): RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR.
  Status write_register_bytes(std::uint8_t reg, const std::uint8_t* data, std::size_t len) noexcept;

  // Writes buffer()[1] back to reg: the second half of a read-modify-write,
  // after read_register(reg) left the value there and the caller changed it
  // in place.
  Status write_back(std::uint8_t reg) noexcept;

  // Read-modify-write of one register: (value & keep) | set.
  Status update_register(std::uint8_t reg, std::uint8_t keep, std::uint8_t set) noexcept;

  // A command without data: FLUSH_TX, FLUSH_RX, REUSE_TX_PL, NOP.
  Status command(std::uint8_t command_byte) noexcept;

  // A command with len data bytes (up to 32): the payload commands. data may
  // be null to clock out len bytes as they stand in the buffer (reads); the
  // bytes received are then in buffer()[1..len].
  Status payload_command(std::uint8_t command_byte, const std::uint8_t* data,
                         std::size_t len) noexcept;

  // CE line; a failed write is Gpo.
  Status set_ce(bool high) noexcept;

  void delay_us(std::uint32_t us) noexcept { hardware_->delay_us(us); }
  void delay_ns(std::uint32_t ns) noexcept { hardware_->delay_ns(ns); }

  std::uint8_t* buffer() noexcept { return buffer_.data(); }
  const std::uint8_t* buffer() const noexcept { return buffer_.data(); }

  // STATUS as clocked out during the last successful transaction.
  std::uint8_t status() const noexcept { return status_; }

  Cache cache;

 private:
  std::unique_ptr<Hardware> hardware_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::uint8_t status_ = 0;
};

}  // namespace kavra::radio
