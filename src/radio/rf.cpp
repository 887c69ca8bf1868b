#include "src/radio/rf.hpp"

namespace kavra::radio {

namespace {

constexpr std::array<std::uint8_t, PIPE_COUNT> kPayloadWidthRegisters{
    reg::RX_PW_P0, reg::RX_PW_P1, reg::RX_PW_P2, reg::RX_PW_P3, reg::RX_PW_P4, reg::RX_PW_P5};

constexpr std::uint8_t flag(bool enable, std::uint8_t bits) noexcept { return enable ? bits : 0; }

bool ack_payloads_cached(const Driver& driver) noexcept {
  return (driver.cached_feature() & feature::EN_ACK_PAY) != 0;
}

// A FEATURE update whose result is also the cached FEATURE bits, cached
// before the write: bits & keep (the chip's other bits dropped) | set.
Status update_feature(Driver& driver, std::uint8_t keep, std::uint8_t set) noexcept {
  return driver.update_register(reg::FEATURE, [&](std::uint8_t value) {
    const auto bits = static_cast<std::uint8_t>((value & keep) | set);
    driver.cache_feature(bits);
    return bits;
  });
}

}  // namespace

Status drop_ack_payloads(Driver& driver) noexcept {
  return update_feature(driver, feature::EN_DPL | feature::EN_DYN_ACK, 0);
}

Result<std::uint8_t> channel(Driver& driver) noexcept { return driver.read_register(reg::RF_CH); }

Status set_channel(Driver& driver, std::uint8_t channel) noexcept {
  return driver.write_register(reg::RF_CH, std::min(channel, MAX_CHANNEL));
}

Result<DataRate> data_rate(Driver& driver) noexcept {
  const auto rate = decode_data_rate(KAVRA_TRY(driver.read_register(reg::RF_SETUP)));
  if (!rate) return RadioError::binary_corruption();
  return *rate;
}

Status set_data_rate(Driver& driver, DataRate rate) noexcept {
  // The older chip would keep its RF_DR_HIGH setting and silently miss a
  // 250 kbps peer.
  if (rate == DataRate::Kbps250 && !driver.plus_variant()) return RadioError::no_kbps250();
  driver.set_tx_delay_us(tx_delay_for(rate));
  return driver.update_register(reg::RF_SETUP, rf_setup::DR_CLEAR, data_rate_code(rate));
}

Result<PaLevel> pa_level(Driver& driver) noexcept {
  return decode_pa_level(KAVRA_TRY(driver.read_register(reg::RF_SETUP)));
}

Status set_pa_level(Driver& driver, PaLevel level) noexcept {
  return driver.update_register(reg::RF_SETUP, rf_setup::RF_PWR_CLEAR, pa_level_code(level));
}

Status set_lna(Driver& driver, bool enable) noexcept {
  return driver.update_register(reg::RF_SETUP, rf_setup::LNA_HCURR_CLEAR,
                                flag(enable, rf_setup::LNA_HCURR));
}

Result<CrcLength> crc_length(Driver& driver) noexcept {
  const std::uint8_t value = KAVRA_TRY(driver.read_register(reg::CONFIG));
  const auto length = decode_crc_length(value);
  if (!length) return RadioError::binary_corruption();
  driver.cache_config(value);
  return *length;
}

Status set_crc_length(Driver& driver, CrcLength length) noexcept {
  // The other CONFIG bits (masks, power, role) come from the cache, which
  // holds what the driver last wrote there.
  return driver.write_config(config::CRC_CLEAR, crc_code(length));
}

Result<std::uint8_t> address_length(Driver& driver) noexcept {
  const std::uint8_t value = KAVRA_TRY(driver.read_register(reg::SETUP_AW));
  // Bits 7-2 read 0 on a working chip; anything else (a bus reading all
  // ones) is no address width, and the cached length must stay 2 to 5.
  if (value > setup_aw::AW_MASK) return RadioError::binary_corruption();
  const auto length = static_cast<std::uint8_t>(value + setup_aw::ADDRESS_LENGTH_OFFSET);
  driver.cache_address_length(length);
  return length;
}

Status set_address_length(Driver& driver, std::uint8_t length) noexcept {
  const std::uint8_t clamped = clamp_address_length(length);
  KAVRA_TRY(driver.write_register(
      reg::SETUP_AW, static_cast<std::uint8_t>(clamped - setup_aw::ADDRESS_LENGTH_OFFSET)));
  driver.cache_address_length(clamped);
  return kOk;
}

Status set_auto_retries(Driver& driver, std::uint8_t delay, std::uint8_t count) noexcept {
  return driver.write_setup_retr(retries_image(delay, count));
}

Status set_auto_ack(Driver& driver, bool enable) noexcept {
  KAVRA_TRY(driver.write_register(reg::EN_AA, flag(enable, en_aa::ALL_PIPES)));
  if (!enable && ack_payloads_cached(driver)) return drop_ack_payloads(driver);
  return kOk;
}

Status set_auto_ack_pipe(Driver& driver, std::uint8_t pipe, bool enable) noexcept {
  if (pipe >= PIPE_COUNT) return kOk;
  const auto pipe_bit = static_cast<std::uint8_t>(1u << pipe);
  return driver.update_register(reg::EN_AA, [&](std::uint8_t en_aa_value) -> Result<std::uint8_t> {
    // Acknowledgement payloads travel on the acknowledgements pipe 0
    // receives; they go first, between the read of EN_AA and its write.
    if (pipe == 0 && !enable && ack_payloads_cached(driver)) KAVRA_TRY(drop_ack_payloads(driver));
    return static_cast<std::uint8_t>((en_aa_value & ~pipe_bit) | flag(enable, pipe_bit));
  });
}

bool dynamic_payloads(const Driver& driver) noexcept {
  return (driver.cached_feature() & feature::EN_DPL) != 0;
}

bool ack_payloads(const Driver& driver) noexcept { return ack_payloads_cached(driver); }

Status set_dynamic_payloads(Driver& driver, bool enable) noexcept {
  // Acknowledgement payloads have a dynamic length: they need EN_DPL.
  if (enable) {
    KAVRA_TRY(update_feature(driver, feature::ALL, feature::EN_DPL));
  } else {
    KAVRA_TRY(update_feature(driver, feature::ALL & ~(feature::EN_DPL | feature::EN_ACK_PAY), 0));
  }
  return driver.write_register(reg::DYNPD, enable ? dynpd::ALL_PIPES : dynpd::NONE);
}

Status set_ack_payloads(Driver& driver, bool enable) noexcept {
  KAVRA_TRY(update_feature(driver, feature::ALL & ~feature::EN_ACK_PAY,
                           flag(enable, feature::EN_ACK_PAY | feature::EN_DPL)));
  // Disabling keeps dynamic payloads as they are.
  if (enable) return driver.write_register(reg::DYNPD, dynpd::ALL_PIPES);
  return kOk;
}

Status allow_ask_no_ack(Driver& driver, bool enable) noexcept {
  // The chip's other FEATURE bits stay as they are, and the cached bits
  // take the change once it is written.
  const std::uint8_t bit = flag(enable, feature::EN_DYN_ACK);
  constexpr auto kOthers = static_cast<std::uint8_t>(~feature::EN_DYN_ACK);
  KAVRA_TRY(driver.update_register(reg::FEATURE, kOthers, bit));
  driver.cache_feature(static_cast<std::uint8_t>((driver.cached_feature() & kOthers) | bit));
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
  driver.cache_payload_length(width);
  return kOk;
}

}  // namespace kavra::radio
