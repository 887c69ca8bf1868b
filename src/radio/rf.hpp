// RF settings of the live chip, one at a time: each setter is a register
// write or read-modify-write that also keeps the driver's cached copies in
// step; getters read the chip, except those answered from the cache.
// Also the register encodings of the settings, shared with the
// configuration record.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "src/radio/driver.hpp"
#include "src/radio/error.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/types.hpp"

namespace kavra::radio {

// --- Register encodings -----------------------------------------------------

// RF_SETUP data-rate bits, indexed by DataRate.
inline constexpr std::array<std::uint8_t, 3> kDataRateCodes{rf_setup::DR_1MBPS, rf_setup::DR_2MBPS,
                                                            rf_setup::DR_250KBPS};

// Wait after dropping CE before the transmit role, indexed by DataRate: the
// slower the rate, the longer the chip needs to settle.
inline constexpr std::array<std::uint32_t, 3> kTxDelayUs{280, 240, 505};

// CONFIG CRC field, indexed by CrcLength.
inline constexpr std::array<std::uint8_t, 3> kCrcCodes{config::CRC_DISABLED, config::CRC_8,
                                                       config::CRC_16};

constexpr std::uint8_t data_rate_code(DataRate rate) noexcept {
  return kDataRateCodes[static_cast<std::uint8_t>(rate)];
}

constexpr std::uint32_t tx_delay_for(DataRate rate) noexcept {
  return kTxDelayUs[static_cast<std::uint8_t>(rate)];
}

// The rate of RF_SETUP's data-rate bits; none when both are set, which the
// chip cannot hold.
constexpr std::optional<DataRate> decode_data_rate(std::uint8_t rf_setup_value) noexcept {
  switch (rf_setup_value & rf_setup::DR_MASK) {
    case rf_setup::DR_1MBPS:
      return DataRate::Mbps1;
    case rf_setup::DR_2MBPS:
      return DataRate::Mbps2;
    case rf_setup::DR_250KBPS:
      return DataRate::Kbps250;
    default:
      return std::nullopt;
  }
}

constexpr std::uint8_t pa_level_code(PaLevel level) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(level) << rf_setup::RF_PWR_SHIFT);
}

constexpr PaLevel decode_pa_level(std::uint8_t rf_setup_value) noexcept {
  return static_cast<PaLevel>((rf_setup_value & rf_setup::RF_PWR_MASK) >> rf_setup::RF_PWR_SHIFT);
}

constexpr std::uint8_t crc_code(CrcLength length) noexcept {
  return kCrcCodes[static_cast<std::uint8_t>(length)];
}

// The CRC length of CONFIG's CRC field; none for CRCO without EN_CRC.
constexpr std::optional<CrcLength> decode_crc_length(std::uint8_t config_value) noexcept {
  switch (config_value & config::CRC_MASK) {
    case config::CRC_DISABLED:
      return CrcLength::Disabled;
    case config::CRC_8:
      return CrcLength::Bit8;
    case config::CRC_16:
      return CrcLength::Bit16;
    default:
      return std::nullopt;
  }
}

// Address width in bytes, into the chip's range of 2 to 5.
constexpr std::uint8_t clamp_address_length(std::uint8_t length) noexcept {
  return std::clamp<std::uint8_t>(length, setup_aw::ADDRESS_LENGTH_OFFSET, MAX_ADDRESS_LENGTH);
}

// SETUP_RETR image: delay code in bits 7-4, count in bits 3-0, each clamped to 15.
constexpr std::uint8_t retries_image(std::uint8_t delay, std::uint8_t count) noexcept {
  return static_cast<std::uint8_t>((std::min(delay, setup_retr::MAX_ARD) << setup_retr::ARD_SHIFT) |
                                   std::min(count, setup_retr::MAX_ARC));
}

// Static payload length as applied: 0 becomes 1, above 32 becomes 32.
constexpr std::uint8_t clamp_payload_length(std::uint8_t length) noexcept {
  return std::clamp<std::uint8_t>(length, 1, MAX_PAYLOAD);
}

// --- Operations on the chip -------------------------------------------------

// RF_CH as read; the setter clamps to 125.
Result<std::uint8_t> channel(Driver& driver) noexcept;
Status set_channel(Driver& driver, std::uint8_t channel) noexcept;

// The getter reports BinaryCorruption for both data-rate bits set. The
// setter sets txDelay first, so it stands even if the write fails; 250 kbps
// on the older chip is refused (NoKbps250) before anything changes.
Result<DataRate> data_rate(Driver& driver) noexcept;
Status set_data_rate(Driver& driver, DataRate rate) noexcept;

Result<PaLevel> pa_level(Driver& driver) noexcept;
Status set_pa_level(Driver& driver, PaLevel level) noexcept;

Status set_lna(Driver& driver, bool enable) noexcept;

// The getter refreshes the cached CONFIG value from the chip, or reports
// BinaryCorruption (cache untouched) for CRCO without EN_CRC. The setter
// changes the cached CONFIG value and writes it whole.
Result<CrcLength> crc_length(Driver& driver) noexcept;
Status set_crc_length(Driver& driver, CrcLength length) noexcept;

// The getter refreshes the cached address length, or reports
// BinaryCorruption (cache untouched) for a width code above 3. The setter
// clamps to 2..5.
Result<std::uint8_t> address_length(Driver& driver) noexcept;
Status set_address_length(Driver& driver, std::uint8_t length) noexcept;

Status set_auto_retries(Driver& driver, std::uint8_t delay, std::uint8_t count) noexcept;

// Disabling automatic acknowledgement (on all pipes, or on pipe 0) also
// switches acknowledgement payloads off, which need it. Pipes above 5 are
// ignored.
Status set_auto_ack(Driver& driver, bool enable) noexcept;
Status set_auto_ack_pipe(Driver& driver, std::uint8_t pipe, bool enable) noexcept;

// Answered from the cached FEATURE bits.
bool dynamic_payloads(const Driver& driver) noexcept;
bool ack_payloads(const Driver& driver) noexcept;
// Disabling dynamic payloads disables acknowledgement payloads; enabling
// acknowledgement payloads enables dynamic payloads.
Status set_dynamic_payloads(Driver& driver, bool enable) noexcept;
Status set_ack_payloads(Driver& driver, bool enable) noexcept;

// Switches acknowledgement payloads off in the chip's FEATURE and in the
// cache (dynamic payloads and EN_DYN_ACK stay): they cannot work without
// automatic acknowledgement.
Status drop_ack_payloads(Driver& driver) noexcept;

// EN_DYN_ACK: lets a transmission ask for no acknowledgement.
Status allow_ask_no_ack(Driver& driver, bool enable) noexcept;

// RX_PW_P0 as read. The setter writes the clamped length (1 to 32) to all six
// pipes and caches it once all six writes succeeded.
Result<std::uint8_t> payload_length(Driver& driver) noexcept;
Status set_payload_length(Driver& driver, std::uint8_t length) noexcept;

}  // namespace kavra::radio
