// BLE advertising packets carried as the transceiver's 32-byte static payload.
//
// At 1 Mbps, with its own CRC off and the BLE advertising access address as its 4-byte
// address, the transceiver puts a 32-byte payload on air in the shape of a BLE advertising
// PDU. The link-layer work BLE hardware would do is done here in software: the PDU layout,
// the CRC-24, data whitening and the bit order (the transceiver sends each byte most
// significant bit first, BLE least significant bit first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavra::ble {

inline constexpr std::size_t kRadioPayloadSize = 32;
using RadioPayload = std::array<std::uint8_t, kRadioPayloadSize>;

inline constexpr std::size_t kMacAddressSize = 6;
using MacAddress = std::array<std::uint8_t, kMacAddressSize>;

// The first six characters of the chip name, as ASCII.
inline constexpr MacAddress kDefaultMacAddress = {0x6E, 0x52, 0x46, 0x32, 0x34, 0x4C};

// PDU header byte 0: PDU type ADV_NONCONN_IND (0b0010) with TxAdd set (random address).
inline constexpr std::uint8_t kAdvNonconnIndRandomHeader = 0x42;

inline constexpr std::size_t kHeaderSize = 2;    // header byte 0 and the length byte
inline constexpr std::size_t kLengthOffset = 1;  // N, the length of the PDU payload
inline constexpr std::size_t kAdvAOffset = 2;    // the advertiser address starts the payload
inline constexpr std::size_t kAdDataOffset = kAdvAOffset + kMacAddressSize;
inline constexpr std::size_t kCrcSize = 3;
// The longest PDU payload whose header, payload and CRC fit into the radio's 32 bytes.
inline constexpr std::size_t kMaxPduPayloadLength = kRadioPayloadSize - kHeaderSize - kCrcSize;

// AD types (Bluetooth Assigned Numbers, Common Data Types).
namespace ad_type {
inline constexpr std::uint8_t kFlags = 0x01;
inline constexpr std::uint8_t kShortenedLocalName = 0x08;
inline constexpr std::uint8_t kCompleteLocalName = 0x09;
inline constexpr std::uint8_t kTxPowerLevel = 0x0A;
inline constexpr std::uint8_t kServiceData16 = 0x16;
}  // namespace ad_type

// Flags AD structure: LE Limited Discoverable Mode, BR/EDR Not Supported.
inline constexpr std::array<std::uint8_t, 3> kFlagsStructure = {0x02, ad_type::kFlags, 0x05};
inline constexpr std::size_t kTxPowerStructureSize = 3;

// Room for the caller's AD structures in an advertisement with neither name nor TX power.
inline constexpr std::size_t kMaxServiceDataLength =
    kMaxPduPayloadLength - kMacAddressSize - kFlagsStructure.size();

// Bit i becomes bit 7 - i.
constexpr std::uint8_t reverse_bits(std::uint8_t byte) {
  std::uint8_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit) {
    reversed = static_cast<std::uint8_t>((reversed << 1) | ((byte >> bit) & 1u));
  }
  return reversed;
}

// The access address of every BLE advertising packet.
inline constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;

// The access address as the transceiver's 4-byte address, least significant byte first as
// the address registers take it. The transceiver puts its address on air most significant bit
// first, BLE least significant bit first, so the register holds the 32 bits in reverse order.
inline constexpr std::size_t kAccessAddressLength = 4;
inline constexpr std::array<std::uint8_t, kAccessAddressLength> kRadioAccessAddress = {
    reverse_bits(static_cast<std::uint8_t>(kAdvertisingAccessAddress >> 24)),
    reverse_bits(static_cast<std::uint8_t>(kAdvertisingAccessAddress >> 16)),
    reverse_bits(static_cast<std::uint8_t>(kAdvertisingAccessAddress >> 8)),
    reverse_bits(static_cast<std::uint8_t>(kAdvertisingAccessAddress)),
};
static_assert(kRadioAccessAddress == std::array<std::uint8_t, 4>{0x71, 0x91, 0x7D, 0x6B});

// The BLE link-layer CRC-24 (polynomial x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1, initial
// value 0x555555) over header and PDU payload, as the three bytes that follow them in the
// packet's least-significant-bit-first byte order.
std::array<std::uint8_t, kCrcSize> crc24(std::span<const std::uint8_t> pdu);

// BLE data whitening (x^7 + x^4 + 1) seeded once per packet; applying it twice restores the
// bytes.
void whiten(std::span<std::uint8_t> bytes, std::uint8_t seed);

// The whitening seed of a transceiver channel: 0x40 | BLE channel index for the advertising
// channels 37 (RF_CH 2), 38 (RF_CH 26) and 39 (RF_CH 80); any other channel as channel 37.
std::uint8_t whitening_seed(std::uint8_t rf_channel);

// The advertising channel after rf_channel in the order 2, 26, 80, 2, ...; nothing for a
// channel that is not an advertising channel.
std::optional<std::uint8_t> next_advertising_channel(std::uint8_t rf_channel);

// The BLE channel index (37, 38 or 39) of an advertising transceiver channel (2, 26 or 80);
// nothing for any other channel.
std::optional<std::uint8_t> ble_channel_index(std::uint8_t rf_channel);

// The transceiver channel of BLE advertising channel 37, 38 or 39; nothing for another index.
std::optional<std::uint8_t> advertising_rf_channel(std::uint8_t ble_index);

// The TX Power Level byte (signed dBm) for a PA level code 0 to 3 (RF_PWR).
std::uint8_t tx_power_level(std::uint8_t pa_level);

// The Shortened Local Name AD structure an advertiser sends: its length byte, its type and up
// to 10 name bytes. A length byte below 2 means no name.
class LocalName {
 public:
  static constexpr std::size_t kMaxLength = 10;

  // Keeps the first 10 bytes, even where that cuts a character; no bytes clear the name.
  void assign(std::span<const std::uint8_t> utf8);
  bool is_set() const { return structure_[0] >= 2; }
  // The stored name bytes; empty when no name is set.
  std::span<const std::uint8_t> bytes() const;
  // The whole AD structure as it goes on air; empty when no name is set.
  std::span<const std::uint8_t> structure() const;

 private:
  std::array<std::uint8_t, 2 + kMaxLength> structure_{0, ad_type::kShortenedLocalName};
};

// What one advertisement carries besides header, flags and CRC.
struct AdvertisementParts {
  const MacAddress& mac_address;
  std::optional<std::uint8_t> tx_power;  // the TX Power Level byte, when it is announced
  const LocalName& name;
  std::span<const std::uint8_t> service_data;  // the caller's AD structures, verbatim
};

// Room left for the caller's bytes after a hint of hint_length bytes; negative when the hint
// is too long by that many bytes, saturated at -128.
std::int8_t free_room(bool with_tx_power, const LocalName& name, std::size_t hint_length);

// The advertisement in plain form: header, PDU payload and CRC-24, zero after them. Nothing
// when the PDU payload would be longer than 27 bytes.
std::optional<RadioPayload> assemble_advertisement(const AdvertisementParts& parts);

// A plain advertisement as handed to the radio on rf_channel: header, payload and CRC
// whitened with the channel's seed and bit-reversed; the zero bytes after them stay zero.
RadioPayload prepare_for_air(const RadioPayload& plain, std::uint8_t rf_channel);

// A received radio payload turned back into a plain advertisement (all 32 bytes bit-reversed
// and de-whitened), or nothing when its length byte exceeds 27 or its CRC does not match.
std::optional<RadioPayload> open_received(const RadioPayload& received, std::uint8_t rf_channel);

}  // namespace kavra::ble
