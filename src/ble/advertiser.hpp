// The advertiser and scanner side of the BLE emulation: one advertiser's identity (address,
// name, whether it announces its TX power) and the operations that send and receive
// advertisements through a transceiver's driver.
//
// The advertiser never changes the radio's role or configuration, apart from the channel in
// hop_channel: the caller applies the BLE configuration and picks the role. The channel and
// PA level are read from the chip on every operation, as the chip holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/ble/packet.hpp"
#include "src/ble/services.hpp"
#include "src/radio/config.hpp"
#include "src/radio/error.hpp"

namespace kavra::radio {
class Driver;
}  // namespace kavra::radio

namespace kavra::ble {

// The radio settings under which the transceiver's packets have the shape of BLE advertising
// packets: 1 Mbps, no transceiver CRC, no acknowledgements or retries, 32-byte static payloads
// and the advertising access address as the 4-byte address for transmitting and on pipe 1.
radio::RadioConfig ble_radio_config();

class Advertiser {
 public:
  bool show_pa_level() const { return show_pa_level_; }
  void set_show_pa_level(bool show) { show_pa_level_ = show; }

  const MacAddress& mac_address() const { return mac_address_; }
  // Takes the first 6 bytes; false, keeping the address, when there are fewer.
  bool set_mac_address(std::span<const std::uint8_t> address);

  // The name as UTF-8, malformed sequences (a character cut at byte 10) replaced by U+FFFD;
  // nothing when no name is set.
  std::optional<std::string> name() const;
  // Keeps the first 10 bytes of the UTF-8 name; an empty name removes it.
  void set_name(std::span<const std::uint8_t> utf8) { name_.assign(utf8); }

  // Room left for service data after hint_length bytes; negative when too long.
  std::int8_t len_available(std::size_t hint_length) const;

  // The advertisement send() transmits, as handed to the radio on its current channel (read
  // from the chip, with the PA level when it is shown), without sending it; nothing when it
  // would not fit.
  radio::Result<std::optional<RadioPayload>> build(
      radio::Driver& driver, std::span<const std::uint8_t> service_data) const;

  // Builds the advertisement for the current channel and sends it, waiting for the chip to
  // report its end. False, with nothing written to the radio, when it would not fit.
  radio::Result<bool> send(radio::Driver& driver, std::span<const std::uint8_t> service_data) const;

  // Takes one payload from the receive FIFO and decodes it; nothing when its length byte or
  // CRC does not check out for the current channel.
  static radio::Result<std::optional<AdvertisementRecord>> read(radio::Driver& driver);

  // A payload received on rf_channel, decoded; nothing when its length byte or CRC does not
  // check out for that channel.
  static std::optional<AdvertisementRecord> decode(const RadioPayload& received,
                                                   std::uint8_t rf_channel);

  // Moves to the next advertising channel; any other channel is left as it is.
  static radio::Status hop_channel(radio::Driver& driver);

 private:
  bool show_pa_level_ = false;
  LocalName name_;
  MacAddress mac_address_ = kDefaultMacAddress;
};

}  // namespace kavra::ble
