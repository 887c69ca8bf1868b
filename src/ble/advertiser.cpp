#include "src/ble/advertiser.hpp"

#include <algorithm>

#include "src/ble/utf8.hpp"
#include "src/radio/driver.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/rf.hpp"
#include "src/radio/transmit.hpp"

namespace kavra::ble {

namespace {
// The first channel of the hop order, BLE channel 37.
constexpr std::uint8_t kFirstAdvertisingChannel = 2;
// Pipe 1 listens for advertisements; pipe 0 stays closed.
constexpr std::uint8_t kAdvertisingPipe = 1;
}  // namespace

radio::RadioConfig ble_radio_config() {
  radio::RadioConfig config;
  // BLE brings its own CRC-24 inside the payload.
  config.set_crc_length(radio::CrcLength::Disabled);
  // Advertisements are broadcast: nobody acknowledges them.
  config.set_auto_retries(0, 0);
  config.set_auto_ack(0);
  config.set_address_length(kAccessAddressLength);
  config.set_data_rate(radio::DataRate::Mbps1);
  config.set_pa_level(radio::PaLevel::Max);
  config.set_lna_enable(true);
  config.set_channel(kFirstAdvertisingChannel);
  config.set_payload_length(kRadioPayloadSize);
  config.set_dynamic_payloads(false);
  config.set_ask_no_ack(false);
  config.set_tx_address(kRadioAccessAddress.data(), kRadioAccessAddress.size());
  config.set_rx_address(kAdvertisingPipe, kRadioAccessAddress.data(), kRadioAccessAddress.size());
  return config;
}

bool Advertiser::set_mac_address(std::span<const std::uint8_t> address) {
  if (address.size() < mac_address_.size()) return false;
  std::copy_n(address.begin(), mac_address_.size(), mac_address_.begin());
  return true;
}

std::optional<std::string> Advertiser::name() const {
  if (!name_.is_set()) return std::nullopt;
  return utf8::decode_lossy(name_.bytes());
}

std::int8_t Advertiser::len_available(std::size_t hint_length) const {
  return free_room(show_pa_level_, name_, hint_length);
}

radio::Result<std::optional<RadioPayload>> Advertiser::build(
    radio::Driver& driver, std::span<const std::uint8_t> service_data) const {
  std::optional<std::uint8_t> tx_power;
  if (show_pa_level_) {
    const radio::PaLevel level = KAVRA_TRY(radio::pa_level(driver));
    tx_power = tx_power_level(static_cast<std::uint8_t>(level));
  }
  const std::uint8_t channel = KAVRA_TRY(radio::channel(driver));

  const auto plain = assemble_advertisement({mac_address_, tx_power, name_, service_data});
  if (!plain) return std::optional<RadioPayload>{};
  return std::optional<RadioPayload>{prepare_for_air(*plain, channel)};
}

radio::Result<bool> Advertiser::send(radio::Driver& driver,
                                     std::span<const std::uint8_t> service_data) const {
  const std::optional<RadioPayload> air = KAVRA_TRY(build(driver, service_data));
  if (!air) return false;
  return radio::send(driver, *air, /*ask_no_ack=*/false);
}

radio::Result<std::optional<AdvertisementRecord>> Advertiser::read(radio::Driver& driver) {
  // The whole 32 bytes are asked for; what a chip returns beyond the
  // advertisement stays zero here.
  RadioPayload received{};
  KAVRA_TRY(radio::read(driver, received, static_cast<std::uint8_t>(kRadioPayloadSize)));

  // The payload is whitened for the channel it was sent on, which is the one the chip
  // still listens on.
  const std::uint8_t channel = KAVRA_TRY(radio::channel(driver));
  return decode(received, channel);
}

std::optional<AdvertisementRecord> Advertiser::decode(const RadioPayload& received,
                                                      std::uint8_t rf_channel) {
  const auto plain = open_received(received, rf_channel);
  if (!plain) return std::nullopt;
  return decode_advertisement(*plain);
}

radio::Status Advertiser::hop_channel(radio::Driver& driver) {
  const auto next = next_advertising_channel(KAVRA_TRY(radio::channel(driver)));
  if (!next) return radio::kOk;
  return radio::set_channel(driver, *next);
}

}  // namespace kavra::ble
