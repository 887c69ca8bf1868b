// The complete set of radio settings as one record of register images, edited
// without touching the chip and written to it in one sequence by with_config.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "src/radio/error.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/types.hpp"

namespace kavra::radio {

class Driver;

class RadioConfig {
 public:
  using Address = std::array<std::uint8_t, MAX_ADDRESS_LENGTH>;
  // The record keeps an address byte for pipes 0 to 7; the chip has pipes 0 to 5.
  static constexpr std::uint8_t RECORD_PIPES = 8;

  // The defaults: channel 76, 32-byte payloads, 5-byte addresses, 16-bit CRC,
  // automatic acknowledgement on all six pipes with 15 retries at delay code 5,
  // power Max at 1 Mbps with the LNA on, only pipe 1 enabled.
  RadioConfig() noexcept = default;

  // EN_ACK_PAY. Enabling also enables dynamic payloads and sets the
  // automatic-acknowledgement mask to 0xFF, which acknowledgement payloads
  // need; disabling leaves both as they are.
  bool ack_payloads() const noexcept;
  void set_ack_payloads(bool enable) noexcept;

  // Address width in bytes, 2 to 5; set_address_length clamps into that range.
  std::uint8_t address_length() const noexcept;
  void set_address_length(std::uint8_t length) noexcept;

  // EN_DYN_ACK: whether a transmission may ask for no acknowledgement.
  bool ask_no_ack() const noexcept;
  void set_ask_no_ack(bool enable) noexcept;

  // The automatic-acknowledgement mask (bit n = pipe n), stored unchanged.
  std::uint8_t auto_ack() const noexcept;
  void set_auto_ack(std::uint8_t mask) noexcept;

  // The retry delay code (the chip waits (code + 1) x 250 us) and count,
  // each 0 to 15; set_auto_retries clamps both to 15.
  std::uint8_t auto_retry_delay() const noexcept;
  std::uint8_t auto_retry_count() const noexcept;
  void set_auto_retries(std::uint8_t delay, std::uint8_t count) noexcept;

  // RF channel, clamped to 125.
  std::uint8_t channel() const noexcept;
  void set_channel(std::uint8_t channel) noexcept;

  CrcLength crc_length() const noexcept;
  void set_crc_length(CrcLength length) noexcept;

  DataRate data_rate() const noexcept;
  void set_data_rate(DataRate rate) noexcept;

  // EN_DPL. Disabling also disables acknowledgement payloads, which need it.
  bool dynamic_payloads() const noexcept;
  void set_dynamic_payloads(bool enable) noexcept;

  // LNA_HCURR.
  bool lna_enable() const noexcept;
  void set_lna_enable(bool enable) noexcept;

  PaLevel pa_level() const noexcept;
  void set_pa_level(PaLevel level) noexcept;

  // Stored as given (0 to 255); with_config applies it as 1 to 32.
  std::uint8_t payload_length() const noexcept;
  void set_payload_length(std::uint8_t length) noexcept;

  // Which events drive the IRQ pin: true while the event's CONFIG mask bit is clear.
  bool rx_dr() const noexcept;
  void set_rx_dr(bool enable) noexcept;
  bool tx_ds() const noexcept;
  void set_tx_ds(bool enable) noexcept;
  bool tx_df() const noexcept;
  void set_tx_df(bool enable) noexcept;

  // The 5-byte transmit address. The setter copies min(len, 5) bytes over the
  // start of the stored address; an empty address changes nothing.
  const Address& tx_address() const noexcept;
  void set_tx_address(const std::uint8_t* address, std::size_t len) noexcept;

  // The address of a pipe as the chip sees it: pipes 0 and 1 their own 5
  // bytes, pipes 2 to 7 their own first byte and bytes 1 to 4 of pipe 1
  // (the chip shares those). Above 7 the first byte is 0.
  Address rx_address(std::uint8_t pipe) const noexcept;
  // For pipe 0 to 7 and a non-empty address: enables the pipe and stores the
  // address (pipes 0 and 1: min(len, 5) bytes over the stored ones; pipes 2
  // to 7: the first byte). Otherwise nothing changes.
  void set_rx_address(std::uint8_t pipe, const std::uint8_t* address, std::size_t len) noexcept;
  // Clears the pipe's enable bit and keeps its address; above 7 nothing changes.
  void close_rx_pipe(std::uint8_t pipe) noexcept;
  // False for pipe numbers above 7.
  bool is_rx_pipe_enabled(std::uint8_t pipe) const noexcept;

  // Register images written by with_config.
  std::uint8_t config_bits() const noexcept { return config_; }  // CONFIG without PWR_UP, PRIM_RX
  std::uint8_t en_aa() const noexcept { return en_aa_; }
  std::uint8_t en_rxaddr() const noexcept { return en_rxaddr_; }
  std::uint8_t setup_aw() const noexcept { return setup_aw_; }
  std::uint8_t setup_retr() const noexcept { return setup_retr_; }
  std::uint8_t rf_setup() const noexcept { return rf_setup_; }
  std::uint8_t feature_bits() const noexcept { return feature_; }
  const Address& pipe0_address() const noexcept { return pipe0_address_; }
  const Address& pipe1_address() const noexcept { return pipe1_address_; }
  // The one-byte address of pipes 2 to 7; pipe must be in that range.
  std::uint8_t pipe_address_byte(std::uint8_t pipe) const noexcept;

 private:
  static constexpr std::uint8_t DEFAULT_CHANNEL = 76;
  static constexpr std::uint8_t DEFAULT_RETRY_DELAY = 5;  // 1500 us

  Address tx_address_{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address pipe0_address_{0xE7, 0xE7, 0xE7, 0xE7, 0xE7};
  Address pipe1_address_{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  std::array<std::uint8_t, RECORD_PIPES - 2> pipe_bytes_{0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  std::uint8_t en_rxaddr_ = 1u << 1;  // pipe 1 only
  std::uint8_t en_aa_ = en_aa::ALL_PIPES;
  std::uint8_t config_ = config::CRC_16;  // no interrupt masked
  std::uint8_t setup_retr_ = (DEFAULT_RETRY_DELAY << setup_retr::ARD_SHIFT) | setup_retr::MAX_ARC;
  std::uint8_t setup_aw_ = MAX_ADDRESS_LENGTH - setup_aw::ADDRESS_LENGTH_OFFSET;
  std::uint8_t rf_setup_ = rf_setup::LNA_HCURR | rf_setup::RF_PWR_MASK | rf_setup::DR_1MBPS;
  std::uint8_t feature_ = 0x00;
  std::uint8_t channel_ = DEFAULT_CHANNEL;
  std::uint8_t payload_length_ = MAX_PAYLOAD;
};

// Writes every setting of the record to the chip and leaves it powered up in
// the transmit role with CE low, both FIFOs flushed and the status flags
// clear. Stops at the first failing step; the driver's caches set before it
// keep their new values.
Status with_config(Driver& driver, const RadioConfig& config) noexcept;

}  // namespace kavra::radio
