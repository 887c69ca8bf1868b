#include "src/radio/rf.hpp"

namespace kavra::radio {

namespace {

constexpr std::array<std::uint8_t, PIPE_COUNT> kPayloadWidthRegisters{
    reg::RX_PW_P0, reg::RX_PW_P1, reg::RX_PW_P2, reg::RX_PW_P3, reg::RX_PW_P4, reg::RX_PW_P5};

constexpr std::uint8_t flag(bool enable, std::uint8_t bits) noexcept { return enable ? bits : 0; }

// Acknowledgement payloads cannot work without automatic acknowledgement:
// when that goes, they go too, in the chip and in the cache.
Status drop_ack_payloads(Driver& driver) noexcept {
  auto feature_value = driver.read_register(reg::FEATURE);
  if (!feature_value) return feature_value.error();
  const auto kept =
      static_cast<std::uint8_t>(feature_value.value() & (feature::EN_DPL | feature::EN_DYN_ACK));
  driver.cache.feature = kept;
  return driver.write_register(reg::FEATURE, kept);
}

bool ack_payloads_cached(const Driver& driver) noexcept {
  return (driver.cache.feature & feature::EN_ACK_PAY) != 0;
}

}  // namespace

Result<std::uint8_t> channel(Driver& driver) noexcept { return driver.read_register(reg::RF_CH); }

Status set_channel(Driver& driver, std::uint8_t channel) noexcept {
  return driver.write_register(reg::RF_CH, std::min(channel, MAX_CHANNEL));
}

Result<DataRate> data_rate(Driver& driver) noexcept {
  auto value = driver.read_register(reg::RF_SETUP);
  if (!value) return value.error();
  const auto rate = decode_data_rate(value.value());
  if (!rate) return RadioError::BinaryCorruption;
  return *rate;
}

Status set_data_rate(Driver& driver, DataRate rate) noexcept {
  driver.cache.tx_delay_us = tx_delay_for(rate);
  return driver.update_register(reg::RF_SETUP, rf_setup::DR_CLEAR, data_rate_code(rate));
}

Result<PaLevel> pa_level(Driver& driver) noexcept {
  auto value = driver.read_register(reg::RF_SETUP);
  if (!value) return value.error();
  return decode_pa_level(value.value());
}

Status set_pa_level(Driver& driver, PaLevel level) noexcept {
  return driver.update_register(reg::RF_SETUP, rf_setup::RF_PWR_CLEAR, pa_level_code(level));
}

Status set_lna(Driver& driver, bool enable) noexcept {
  return driver.update_register(reg::RF_SETUP, rf_setup::LNA_HCURR_CLEAR,
                                flag(enable, rf_setup::LNA_HCURR));
}

Result<CrcLength> crc_length(Driver& driver) noexcept {
  auto value = driver.read_register(reg::CONFIG);
  if (!value) return value.error();
  const auto length = decode_crc_length(value.value());
  if (!length) return RadioError::BinaryCorruption;
  driver.cache.config = value.value();
  return *length;
}

Status set_crc_length(Driver& driver, CrcLength length) noexcept {
  // The other CONFIG bits (masks, power, role) come from the cache, which
  // holds what the driver last wrote there.
  driver.cache.config =
      static_cast<std::uint8_t>((driver.cache.config & config::CRC_CLEAR) | crc_code(length));
  return driver.write_register(reg::CONFIG, driver.cache.config);
}

Result<std::uint8_t> address_length(Driver& driver) noexcept {
  auto value = driver.read_register(reg::SETUP_AW);
  if (!value) return value.error();
  // Bits 7-2 read 0 on a working chip; anything else (a bus reading all
  // ones) is no address width, and the cached length must stay 2 to 5.
  if (value.value() > setup_aw::AW_MASK) return RadioError::BinaryCorruption;
  const auto length = static_cast<std::uint8_t>(value.value() + setup_aw::ADDRESS_LENGTH_OFFSET);
  driver.cache.address_length = length;
  return length;
}

Status set_address_length(Driver& driver, std::uint8_t length) noexcept {
  const std::uint8_t clamped = clamp_address_length(length);
  KAVRA_TRY(driver.write_register(
      reg::SETUP_AW, static_cast<std::uint8_t>(clamped - setup_aw::ADDRESS_LENGTH_OFFSET)));
  driver.cache.address_length = clamped;
  return kOk;
}

Status set_auto_retries(Driver& driver, std::uint8_t delay, std::uint8_t count) noexcept {
  return driver.write_register(reg::SETUP_RETR, retries_image(delay, count));
}

Status set_auto_ack(Driver& driver, bool enable) noexcept {
  KAVRA_TRY(driver.write_register(reg::EN_AA, flag(enable, en_aa::ALL_PIPES)));
  if (!enable && ack_payloads_cached(driver)) return drop_ack_payloads(driver);
  return kOk;
}

Status set_auto_ack_pipe(Driver& driver, std::uint8_t pipe, bool enable) noexcept {
  if (pipe >= PIPE_COUNT) return kOk;
  auto en_aa_value = driver.read_register(reg::EN_AA);
  if (!en_aa_value) return en_aa_value.error();
  // Acknowledgement payloads travel on the acknowledgements pipe 0 receives.
  if (pipe == 0 && !enable && ack_payloads_cached(driver)) {
    KAVRA_TRY(drop_ack_payloads(driver));
  }
  const auto pipe_bit = static_cast<std::uint8_t>(1u << pipe);
  const auto updated =
      static_cast<std::uint8_t>((en_aa_value.value() & ~pipe_bit) | flag(enable, pipe_bit));
  return driver.write_register(reg::EN_AA, updated);
}

bool dynamic_payloads(const Driver& driver) noexcept {
  return (driver.cache.feature & feature::EN_DPL) != 0;
}

bool ack_payloads(const Driver& driver) noexcept { return ack_payloads_cached(driver); }

Status set_dynamic_payloads(Driver& driver, bool enable) noexcept {
  auto feature_value = driver.read_register(reg::FEATURE);
  if (!feature_value) return feature_value.error();
  auto bits = static_cast<std::uint8_t>(feature_value.value() & feature::ALL);
  if (enable) {
    bits |= feature::EN_DPL;
  } else {
    // Acknowledgement payloads have a dynamic length: they need EN_DPL.
    bits &= static_cast<std::uint8_t>(~(feature::EN_DPL | feature::EN_ACK_PAY));
  }
  driver.cache.feature = bits;
  KAVRA_TRY(driver.write_register(reg::FEATURE, bits));
  return driver.write_register(reg::DYNPD, enable ? dynpd::ALL_PIPES : dynpd::NONE);
}

Status set_ack_payloads(Driver& driver, bool enable) noexcept {
  auto feature_value = driver.read_register(reg::FEATURE);
  if (!feature_value) return feature_value.error();
  auto bits =
      static_cast<std::uint8_t>(feature_value.value() & feature::ALL & ~feature::EN_ACK_PAY);
  if (enable) bits |= feature::EN_ACK_PAY | feature::EN_DPL;
  driver.cache.feature = bits;
  KAVRA_TRY(driver.write_register(reg::FEATURE, bits));
  // Disabling keeps dynamic payloads as they are.
  if (enable) return driver.write_register(reg::DYNPD, dynpd::ALL_PIPES);
  return kOk;
}

Status allow_ask_no_ack(Driver& driver, bool enable) noexcept {
  auto feature_value = driver.read_register(reg::FEATURE);
  if (!feature_value) return feature_value.error();
  const auto updated = static_cast<std::uint8_t>((feature_value.value() & ~feature::EN_DYN_ACK) |
                                                 flag(enable, feature::EN_DYN_ACK));
  KAVRA_TRY(driver.write_register(reg::FEATURE, updated));
  // Keeps the cached bits what was last configured.
  driver.cache.feature = static_cast<std::uint8_t>((driver.cache.feature & ~feature::EN_DYN_ACK) |
                                                   flag(enable, feature::EN_DYN_ACK));
  return kOk;
}

Result<std::uint8_t> payload_length(Driver& driver) noexcept {
  return driver.read_register(reg::RX_PW_P0);
}

Status set_payload_length(Driver& driver, std::uint8_t length) noexcept {
  const std::uint8_t width = clamp_payload_length(length);
  for (const std::uint8_t width_register : kPayloadWidthRegisters) {
    KAVRA_TRY(driver.write_register(width_register, width));
  }
  driver.cache.payload_length = width;
  return kOk;
}

}  // namespace kavra::radio
