/*
 * Keeps a radio's settings in memory as register images and writes a finished record to the chip
 * in one sequence. The setters change only bits and bytes of the record, with no bus traffic, and
 * the getters decode the same images, so a setting that forces another one on or off shows in
 * both. with_config() then takes the record, mirrors into the driver's caches the values that
 * later calls read back, and writes the registers, with CONFIG at the end.
 */
#include "src/radio/config.hpp"

#include <algorithm>

#include "src/radio/driver.hpp"
#include "src/radio/rf.hpp"

namespace kavra::radio {

namespace {

// The pipe must be below 8, as the cast drops higher bits. The callers that take a pipe number
// check it against RECORD_PIPES first. Pipe 3 gives 0x08.
constexpr std::uint8_t bit(std::uint8_t pipe) noexcept {
  return static_cast<std::uint8_t>(1u << pipe);
}

// Automatic acknowledgement on every pipe bit of the record.
constexpr std::uint8_t kAckAllPipes = 0xFF;

// Sets or clears all of bits and leaves the others alone: value 0x07 with bits 0x02 cleared gives
// 0x05. The cast is needed because ~ works on an int.
constexpr std::uint8_t with_bits(std::uint8_t value, std::uint8_t bits, bool set) noexcept {
  return static_cast<std::uint8_t>(set ? value | bits : value & ~bits);
}

}  // namespace

bool RadioConfig::ack_payloads() const noexcept { return (feature_ & feature::EN_ACK_PAY) != 0; }

void RadioConfig::set_ack_payloads(bool enable) noexcept {
  if (enable) {
    // Acknowledgement payloads ride on acknowledgements of dynamic length.
    feature_ |= feature::EN_ACK_PAY | feature::EN_DPL;
    en_aa_ = kAckAllPipes;
  } else {
    // Only this bit goes: the dynamic payloads and the acknowledgement on every pipe that enabling
    // brought stay on until their own setters change them.
    feature_ = with_bits(feature_, feature::EN_ACK_PAY, false);
  }
}

std::uint8_t RadioConfig::address_length() const noexcept {
  return static_cast<std::uint8_t>(setup_aw_ + setup_aw::ADDRESS_LENGTH_OFFSET);
}

// The length is clamped before the offset is subtracted, so the register code is derived from the
// clamped length and address_length() returns that, not the argument.
void RadioConfig::set_address_length(std::uint8_t length) noexcept {
  setup_aw_ =
      static_cast<std::uint8_t>(clamp_address_length(length) - setup_aw::ADDRESS_LENGTH_OFFSET);
}

bool RadioConfig::ask_no_ack() const noexcept { return (feature_ & feature::EN_DYN_ACK) != 0; }

void RadioConfig::set_ask_no_ack(bool enable) noexcept {
  feature_ = with_bits(feature_, feature::EN_DYN_ACK, enable);
}

std::uint8_t RadioConfig::auto_ack() const noexcept { return en_aa_; }

// Replaces the whole mask, including the one set_ack_payloads(true) stored, so the later of the
// two calls wins.
void RadioConfig::set_auto_ack(std::uint8_t mask) noexcept { en_aa_ = mask; }

// The register's delay code, not a time in microseconds.
std::uint8_t RadioConfig::auto_retry_delay() const noexcept {
  return static_cast<std::uint8_t>((setup_retr_ & setup_retr::ARD_MASK) >> setup_retr::ARD_SHIFT);
}

std::uint8_t RadioConfig::auto_retry_count() const noexcept {
  return static_cast<std::uint8_t>(setup_retr_ & setup_retr::ARC_MASK);
}

void RadioConfig::set_auto_retries(std::uint8_t delay, std::uint8_t count) noexcept {
  setup_retr_ = retries_image(delay, count);
}

std::uint8_t RadioConfig::channel() const noexcept { return channel_; }

// A channel above MAX_CHANNEL is stored as MAX_CHANNEL, with no error to the caller.
void RadioConfig::set_channel(std::uint8_t channel) noexcept {
  channel_ = std::min(channel, MAX_CHANNEL);
}

CrcLength RadioConfig::crc_length() const noexcept {
  // CRCO without EN_CRC cannot come from a setter; it reads as the widest CRC.
  return decode_crc_length(config_).value_or(CrcLength::Bit16);
}

void RadioConfig::set_crc_length(CrcLength length) noexcept {
  // CRC_CLEAR is the mask of bits to keep: the interrupt masks in the same byte survive a change
  // of CRC length.
  config_ = static_cast<std::uint8_t>((config_ & config::CRC_CLEAR) | crc_code(length));
}

DataRate RadioConfig::data_rate() const noexcept {
  return decode_data_rate(rf_setup_).value_or(DataRate::Mbps1);
}

void RadioConfig::set_data_rate(DataRate rate) noexcept {
  rf_setup_ = static_cast<std::uint8_t>((rf_setup_ & rf_setup::DR_CLEAR) | data_rate_code(rate));
}

bool RadioConfig::dynamic_payloads() const noexcept { return (feature_ & feature::EN_DPL) != 0; }

void RadioConfig::set_dynamic_payloads(bool enable) noexcept {
  if (enable) {
    // Does not bring EN_ACK_PAY back: turning dynamic payloads off and on again leaves
    // acknowledgement payloads off.
    feature_ |= feature::EN_DPL;
  } else {
    // Acknowledgement payloads cannot outlive dynamic payloads.
    feature_ = with_bits(feature_, feature::EN_DPL | feature::EN_ACK_PAY, false);
  }
}

bool RadioConfig::lna_enable() const noexcept { return (rf_setup_ & rf_setup::LNA_HCURR) != 0; }

void RadioConfig::set_lna_enable(bool enable) noexcept {
  rf_setup_ = with_bits(rf_setup_, rf_setup::LNA_HCURR, enable);
}

PaLevel RadioConfig::pa_level() const noexcept { return decode_pa_level(rf_setup_); }

void RadioConfig::set_pa_level(PaLevel level) noexcept {
  rf_setup_ =
      static_cast<std::uint8_t>((rf_setup_ & rf_setup::RF_PWR_CLEAR) | pa_level_code(level));
}

std::uint8_t RadioConfig::payload_length() const noexcept { return payload_length_; }

void RadioConfig::set_payload_length(std::uint8_t length) noexcept { payload_length_ = length; }

// The chip's bit is a mask, set to keep the event off the IRQ line, so this getter and its setter
// invert it, as do the pairs for TX_DS and MAX_RT.
bool RadioConfig::rx_dr() const noexcept { return (config_ & config::MASK_RX_DR) == 0; }

void RadioConfig::set_rx_dr(bool enable) noexcept {
  config_ = with_bits(config_, config::MASK_RX_DR, !enable);
}

bool RadioConfig::tx_ds() const noexcept { return (config_ & config::MASK_TX_DS) == 0; }

void RadioConfig::set_tx_ds(bool enable) noexcept {
  config_ = with_bits(config_, config::MASK_TX_DS, !enable);
}

bool RadioConfig::tx_df() const noexcept { return (config_ & config::MASK_MAX_RT) == 0; }

void RadioConfig::set_tx_df(bool enable) noexcept {
  config_ = with_bits(config_, config::MASK_MAX_RT, !enable);
}

const RadioConfig::Address& RadioConfig::tx_address() const noexcept { return tx_address_; }

void RadioConfig::set_tx_address(const std::uint8_t* address, std::size_t len) noexcept {
  if (address == nullptr) return;
  // A short address replaces only its own bytes: with a len of 3, the bytes from index 3 on keep
  // their earlier values.
  std::copy_n(address, std::min(len, tx_address_.size()), tx_address_.begin());
}

// Pipes from 2 up share pipe 1's address except for byte 0. Pipe 3 returns pipe1_address_ with
// pipe_bytes_[1] in front; a pipe outside the record gets 0 there.
RadioConfig::Address RadioConfig::rx_address(std::uint8_t pipe) const noexcept {
  if (pipe == 0) return pipe0_address_;
  Address address = pipe1_address_;
  if (pipe >= 2) address[0] = pipe < RECORD_PIPES ? pipe_address_byte(pipe) : 0;
  return address;
}

void RadioConfig::set_rx_address(std::uint8_t pipe, const std::uint8_t* address,
                                 std::size_t len) noexcept {
  // An empty address is refused too, as address[0] is read below and the pipe would be enabled
  // without an address.
  if (pipe >= RECORD_PIPES || address == nullptr || len == 0) return;
  en_rxaddr_ |= bit(pipe);
  if (pipe <= 1) {
    Address& stored = pipe == 0 ? pipe0_address_ : pipe1_address_;
    std::copy_n(address, std::min(len, stored.size()), stored.begin());
  } else {
    // The other bytes given are ignored, since they come from pipe 1: changing pipe 1's address
    // later moves this pipe as well.
    pipe_bytes_[pipe - 2] = address[0];
  }
}

// The stored address stays, and rx_address() still returns it.
void RadioConfig::close_rx_pipe(std::uint8_t pipe) noexcept {
  if (pipe < RECORD_PIPES) en_rxaddr_ = with_bits(en_rxaddr_, bit(pipe), false);
}

bool RadioConfig::is_rx_pipe_enabled(std::uint8_t pipe) const noexcept {
  return pipe < RECORD_PIPES && (en_rxaddr_ & bit(pipe)) != 0;
}

std::uint8_t RadioConfig::pipe_address_byte(std::uint8_t pipe) const noexcept {
  // The clamp keeps the index inside the array: pipes 0 and 1 read pipe 2's byte, and a pipe past
  // the end reads the last one's.
  return pipe_bytes_[std::clamp<std::uint8_t>(pipe, 2, RECORD_PIPES - 1) - 2];
}

namespace {

constexpr std::array<std::uint8_t, 4> kOneByteAddressRegisters{reg::RX_ADDR_P2, reg::RX_ADDR_P3,
                                                               reg::RX_ADDR_P4, reg::RX_ADDR_P5};

}  // namespace

Status with_config(Driver& driver, const RadioConfig& record) noexcept {
  // Refused before anything is written or cached, as the dataRate setter
  // refuses it: the older chip would keep RF_DR_HIGH and miss the peer.
  if (record.data_rate() == DataRate::Kbps250 && !driver.plus_variant())
    return RadioError::no_kbps250();
  // Ends in the transmit role: PRIM_RX is never set in a record.
  driver.cache_config(record.config_bits() | config::PWR_UP);
  // CE goes low first, so that the chip neither listens nor transmits while its settings change.
  KAVRA_TRY(driver.set_ce(false));
  // STATUS flags are cleared by writing ones to them, which also releases the IRQ line.
  KAVRA_TRY(driver.write_register(reg::STATUS, status::CLEAR_ALL));
  KAVRA_TRY(driver.command(cmd::FLUSH_RX));
  KAVRA_TRY(driver.command(cmd::FLUSH_TX));

  KAVRA_TRY(driver.write_register(reg::SETUP_AW, record.setup_aw()));
  // Must come before the transmit address is written: cached_address_length() decides below how
  // many of its bytes are sent.
  driver.cache_address_length(record.address_length());
  KAVRA_TRY(driver.write_setup_retr(record.setup_retr()));
  KAVRA_TRY(driver.write_register(reg::EN_AA, record.en_aa()));

  driver.cache_feature(record.feature_bits());
  const bool dynamic = (record.feature_bits() & feature::EN_DPL) != 0;
  // Follows EN_DPL for all pipes at once; the record holds no choice for a single pipe.
  KAVRA_TRY(driver.write_register(reg::DYNPD, dynamic ? dynpd::ALL_PIPES : dynpd::NONE));
  KAVRA_TRY(driver.write_register(reg::FEATURE, record.feature_bits()));

  KAVRA_TRY(driver.write_register(reg::RF_SETUP, record.rf_setup()));
  // Derived from the rate just written, so a change of rate must update both.
  driver.set_tx_delay_us(tx_delay_for(record.data_rate()));

  // Pipe 0 carries the transmit address while transmitting; its own address
  // goes to the chip when the receive role is entered.
  driver.cache_pipe0_rx_address(
      record.is_rx_pipe_enabled(0) ? std::optional<Address>(record.pipe0_address()) : std::nullopt);
  KAVRA_TRY(driver.write_register_bytes(reg::RX_ADDR_P1, record.pipe1_address()));
  for (std::uint8_t i = 0; i < kOneByteAddressRegisters.size(); ++i) {
    // Entry i belongs to pipe i + 2: i = 0 writes RX_ADDR_P2. Closed pipes get their byte too, as
    // EN_RXADDR alone decides which ones listen.
    KAVRA_TRY(driver.write_register(kOneByteAddressRegisters[i],
                                    record.pipe_address_byte(static_cast<std::uint8_t>(i + 2))));
  }

  driver.cache_tx_address(record.tx_address());
  const auto tx_address =
      std::span(driver.cached_tx_address()).first(driver.cached_address_length());
  KAVRA_TRY(driver.write_register_bytes(reg::TX_ADDR, tx_address));
  // The acknowledgements of the transmit role arrive on pipe 0.
  KAVRA_TRY(driver.write_register_bytes(reg::RX_ADDR_P0, tx_address));
  // Pipe 0 is opened even if the record has it closed, or the acknowledgements would be lost. The
  // record's own choice survives in the cached pipe 0 address, which is empty for a closed pipe.
  KAVRA_TRY(driver.write_register(reg::EN_RXADDR, record.en_rxaddr() | bit(0)));

  KAVRA_TRY(set_payload_length(driver, record.payload_length()));
  KAVRA_TRY(driver.write_register(reg::RF_CH, std::min(record.channel(), MAX_CHANNEL)));
  // Last, so that the chip powers up only once it is fully configured.
  return driver.write_register(reg::CONFIG, driver.cached_config());
}

}  // namespace kavra::radio
