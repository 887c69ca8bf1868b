// The driver object of one transceiver: the hardware it owns, the one SPI
// transfer buffer, the STATUS byte of the last transaction and what it
// remembers of the chip, so that later writes need no read of the chip first.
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
#include <span>
#include <type_traits>

#include "src/radio/error.hpp"
#include "src/radio/hardware.hpp"
#include "src/radio/registers.hpp"

namespace kavra::radio {

using Address = std::array<std::uint8_t, MAX_ADDRESS_LENGTH>;

class Driver {
 public:
  // Command byte plus the largest data part of a command.
  static constexpr std::size_t kBufferSize = 1 + MAX_PAYLOAD;
  // The keep mask of an update that only sets bits.
  static constexpr std::uint8_t kKeepAll = 0xFF;

  explicit Driver(std::unique_ptr<Hardware> hardware) noexcept;

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ---- Transactions ----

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
    if (const int error = hardware_->transfer(buffer_.data(), n); error != 0) {
      return RadioError::spi(error);
    }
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

  // W_REGISTER of the bytes of data (1 to 5): RX_ADDR_P0, RX_ADDR_P1 and TX_ADDR.
  Status write_register_bytes(std::uint8_t reg, std::span<const std::uint8_t> data) noexcept;

  // The one read-modify-write of a register: reads reg and writes back
  // change(value read). change may run transactions of its own (the value
  // read is its argument, not the buffer) and returns the value to write,
  // or a Result of it whose error ends the update before the write.
  template <class Change>
  Status update_register(std::uint8_t reg, Change&& change) noexcept {
    const std::uint8_t value = KAVRA_TRY(read_register(reg));
    if constexpr (is_result_v<std::invoke_result_t<Change&, std::uint8_t>>) {
      const std::uint8_t updated = KAVRA_TRY(change(value));
      return write_register(reg, updated);
    } else {
      return write_register(reg, change(value));
    }
  }

  // The usual change: (value & keep) | set.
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

  // ---- What the driver remembers of the chip ----
  //
  // Each value is what the driver last wrote to the chip (or read back from
  // it), set by the operation that writes it. An operation that remembers a
  // value before its write keeps it even when the write fails.

  // CONFIG as last written, or about to be written.
  std::uint8_t cached_config() const noexcept { return config_; }
  void cache_config(std::uint8_t value) noexcept { config_ = value; }
  // Changes the remembered CONFIG to (value & keep) | set, then writes it.
  Status write_config(std::uint8_t keep, std::uint8_t set) noexcept {
    config_ = static_cast<std::uint8_t>((config_ & keep) | set);
    return write_register(reg::CONFIG, config_);
  }
  // The receive role: PRIM_RX of the remembered CONFIG.
  bool in_rx_role() const noexcept { return (config_ & config::PRIM_RX) != 0; }

  // EN_DYN_ACK, EN_ACK_PAY and EN_DPL as last configured.
  std::uint8_t cached_feature() const noexcept { return feature_; }
  void cache_feature(std::uint8_t bits) noexcept { feature_ = bits; }

  // Decided by bring-up; the newer chip is assumed until then.
  bool plus_variant() const noexcept { return plus_variant_; }
  void cache_plus_variant(bool plus) noexcept { plus_variant_ = plus; }

  // Address width in bytes, always 2 to 5 (a length outside is not taken).
  std::uint8_t cached_address_length() const noexcept { return address_length_; }
  void cache_address_length(std::uint8_t length) noexcept;

  // The first cached_address_length() bytes are in use, least significant first.
  const Address& cached_tx_address() const noexcept { return tx_address_; }
  // Replaces the start of the remembered transmit address (at most 5 bytes).
  void cache_tx_address(std::span<const std::uint8_t> bytes) noexcept;

  // Static payload length last written to RX_PW_P0..RX_PW_P5, 1 to 32.
  std::uint8_t cached_payload_length() const noexcept { return payload_length_; }
  void cache_payload_length(std::uint8_t length) noexcept { payload_length_ = length; }

  // The address pipe 0 must have in the receive role; pipe 0 carries the
  // transmit address while transmitting, so it is restored on entering the
  // receive role. None when pipe 0 is closed.
  const std::optional<Address>& cached_pipe0_rx_address() const noexcept {
    return pipe0_rx_address_;
  }
  void cache_pipe0_rx_address(std::optional<Address> address) noexcept {
    pipe0_rx_address_ = address;
  }

  // SETUP_RETR as last written (the chip's reset value until then): the
  // retries that bound how long a transmission may take.
  std::uint8_t cached_setup_retr() const noexcept { return setup_retr_; }
  Status write_setup_retr(std::uint8_t value) noexcept {
    setup_retr_ = value;
    return write_register(reg::SETUP_RETR, value);
  }

  // Wait, in microseconds, after dropping CE before the transmit role.
  std::uint32_t tx_delay_us() const noexcept { return tx_delay_us_; }
  void set_tx_delay_us(std::uint32_t us) noexcept { tx_delay_us_ = us; }

 private:
  std::unique_ptr<Hardware> hardware_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::uint8_t status_ = 0;

  std::uint8_t config_ = config::INITIAL;
  std::uint8_t feature_ = 0;
  bool plus_variant_ = true;
  std::uint8_t address_length_ = MAX_ADDRESS_LENGTH;
  std::uint8_t payload_length_ = MAX_PAYLOAD;
  Address tx_address_{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  std::optional<Address> pipe0_rx_address_;
  std::uint32_t tx_delay_us_ = 250;
  std::uint8_t setup_retr_ = 0x03;
};

}  // namespace kavra::radio
