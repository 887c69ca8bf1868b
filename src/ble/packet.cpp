#include "src/ble/packet.hpp"

#include <algorithm>
#include <limits>

namespace kavra::ble {
namespace {

constexpr std::uint32_t kCrcInit = 0x555555;
// x^10 + x^9 + x^6 + x^4 + x^3 + x + 1; x^24 is the bit shifted out of the register.
constexpr std::uint32_t kCrcPolynomial = 0x00065B;
constexpr std::uint32_t kCrcTopBit = 1u << 23;
constexpr std::uint32_t kCrcMask = 0xFFFFFF;

// x^7 + x^4 + 1 as it acts on a register shifted towards bit 0.
constexpr std::uint8_t kWhiteningFeedback = 0x44;

struct AdvertisingChannel {
  std::uint8_t rf_channel;
  std::uint8_t whitening_seed;  // 0x40 | BLE channel index
};

// Hop order is table order, wrapping from the last entry to the first.
constexpr std::array<AdvertisingChannel, 3> kAdvertisingChannels = {{
    {2, 0x65},   // BLE channel 37, 2402 MHz
    {26, 0x66},  // BLE channel 38, 2426 MHz
    {80, 0x67},  // BLE channel 39, 2480 MHz
}};

constexpr std::array<std::uint8_t, 4> kTxPowerByPaLevel = {
    0xEE,  // -18 dBm
    0xF4,  // -12 dBm
    0xFA,  // -6 dBm
    0x00,  // 0 dBm
};

const AdvertisingChannel* find_channel(std::uint8_t rf_channel) {
  const auto* found = std::find_if(
      kAdvertisingChannels.begin(), kAdvertisingChannels.end(),
      [rf_channel](const AdvertisingChannel& c) { return c.rf_channel == rf_channel; });
  return found == kAdvertisingChannels.end() ? nullptr : found;
}

// The bit-serial definitions above, eight steps at a time: advertisements are
// built and checked on every send and read, so the per-bit loops run once,
// at compile time, into byte tables.
constexpr std::array<std::uint8_t, 256> kReversedBits = [] {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = reverse_bits(static_cast<std::uint8_t>(i));
  return table;
}();

// The register after shifting in 8 bits from top byte `i` (the byte already
// XORed into bits 23..16).
constexpr std::array<std::uint32_t, 256> kCrcStep = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & kCrcTopBit) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
      crc &= kCrcMask;
    }
    table[i] = crc;
  }
  return table;
}();

// For each whitening register state: the 8 bits it XORs into the next byte
// (least significant first) and the state after them.
struct WhiteningStep {
  std::uint8_t mask;
  std::uint8_t next;
};

constexpr std::array<WhiteningStep, 256> kWhiteningStep = [] {
  std::array<WhiteningStep, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto state = static_cast<std::uint8_t>(i);
    std::uint8_t mask = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const bool out = state & 1u;
      state >>= 1;
      if (out) {
        state ^= kWhiteningFeedback;
        mask = static_cast<std::uint8_t>(mask | (1u << bit));
      }
    }
    table[i] = {mask, state};
  }
  return table;
}();

std::uint8_t reversed(std::uint8_t byte) { return kReversedBits[byte]; }

// Appends to a payload from an offset on; callers check that what they append fits.
class PayloadWriter {
 public:
  PayloadWriter(RadioPayload& payload, std::size_t offset) : payload_(payload), offset_(offset) {}

  void put(std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), payload_.begin() + offset_);
    offset_ += bytes.size();
  }
  std::size_t offset() const { return offset_; }

 private:
  RadioPayload& payload_;
  std::size_t offset_;
};

// Header, PDU payload and CRC; never more than the radio payload, whatever the length byte.
std::size_t packet_length(const RadioPayload& plain) {
  return std::min<std::size_t>(kHeaderSize + plain[kLengthOffset] + kCrcSize, kRadioPayloadSize);
}

}  // namespace

std::array<std::uint8_t, kCrcSize> crc24(std::span<const std::uint8_t> pdu) {
  // The register runs most significant bit first, so each byte, sent least significant bit
  // first, enters it bit-reversed.
  std::uint32_t crc = kCrcInit;
  for (const std::uint8_t byte : pdu) {
    crc = ((crc << 8) & kCrcMask) ^ kCrcStep[((crc >> 16) ^ reversed(byte)) & 0xFF];
  }
  // BLE sends the register's bit 23 first: in least-significant-bit-first bytes that is the
  // reversed top byte first.
  return {reversed(static_cast<std::uint8_t>(crc >> 16)),
          reversed(static_cast<std::uint8_t>(crc >> 8)), reversed(static_cast<std::uint8_t>(crc))};
}

void whiten(std::span<std::uint8_t> bytes, std::uint8_t seed) {
  std::uint8_t state = seed;
  for (std::uint8_t& byte : bytes) {
    const WhiteningStep& step = kWhiteningStep[state];
    byte ^= step.mask;
    state = step.next;
  }
}

std::uint8_t whitening_seed(std::uint8_t rf_channel) {
  const AdvertisingChannel* channel = find_channel(rf_channel);
  return (channel ? *channel : kAdvertisingChannels.front()).whitening_seed;
}

std::optional<std::uint8_t> next_advertising_channel(std::uint8_t rf_channel) {
  const AdvertisingChannel* channel = find_channel(rf_channel);
  if (!channel) return std::nullopt;
  const std::size_t next =
      (channel - kAdvertisingChannels.data() + 1) % kAdvertisingChannels.size();
  return kAdvertisingChannels[next].rf_channel;
}

// The seed holds the channel index in its low six bits.
constexpr std::uint8_t kSeedIndexMask = 0x3F;

std::optional<std::uint8_t> ble_channel_index(std::uint8_t rf_channel) {
  const AdvertisingChannel* channel = find_channel(rf_channel);
  if (!channel) return std::nullopt;
  return static_cast<std::uint8_t>(channel->whitening_seed & kSeedIndexMask);
}

std::optional<std::uint8_t> advertising_rf_channel(std::uint8_t ble_index) {
  for (const AdvertisingChannel& channel : kAdvertisingChannels) {
    if ((channel.whitening_seed & kSeedIndexMask) == ble_index) return channel.rf_channel;
  }
  return std::nullopt;
}

std::uint8_t tx_power_level(std::uint8_t pa_level) {
  return kTxPowerByPaLevel[pa_level % kTxPowerByPaLevel.size()];
}

void LocalName::assign(std::span<const std::uint8_t> utf8) {
  const std::size_t length = std::min(utf8.size(), kMaxLength);
  std::copy_n(utf8.begin(), length, structure_.begin() + 2);
  structure_[0] = static_cast<std::uint8_t>(length + 1);
}

std::span<const std::uint8_t> LocalName::bytes() const {
  if (!is_set()) return {};
  return std::span(structure_).subspan(2, structure_[0] - 1u);
}

std::span<const std::uint8_t> LocalName::structure() const {
  if (!is_set()) return {};
  return std::span(structure_).first(structure_[0] + 1u);
}

std::int8_t free_room(bool with_tx_power, const LocalName& name, std::size_t hint_length) {
  constexpr auto kLowest = std::numeric_limits<std::int8_t>::min();
  const std::size_t used = (with_tx_power ? kTxPowerStructureSize : 0) + name.structure().size();
  const auto room = static_cast<long long>(kMaxServiceDataLength) - static_cast<long long>(used);
  if (hint_length > static_cast<std::size_t>(room - kLowest)) return kLowest;
  return static_cast<std::int8_t>(room - static_cast<long long>(hint_length));
}

std::optional<RadioPayload> assemble_advertisement(const AdvertisementParts& parts) {
  RadioPayload plain{};
  plain[0] = kAdvNonconnIndRandomHeader;
  PayloadWriter writer(plain, kAdvAOffset);
  writer.put(parts.mac_address);
  writer.put(kFlagsStructure);
  if (parts.tx_power) {
    writer.put(std::array<std::uint8_t, kTxPowerStructureSize>{0x02, ad_type::kTxPowerLevel,
                                                               *parts.tx_power});
  }
  writer.put(parts.name.structure());

  const std::size_t header_room = writer.offset() - kHeaderSize;
  if (parts.service_data.size() > kMaxPduPayloadLength - header_room) return std::nullopt;
  writer.put(parts.service_data);

  const std::size_t pdu_length = writer.offset();
  plain[kLengthOffset] = static_cast<std::uint8_t>(pdu_length - kHeaderSize);
  writer.put(crc24(std::span(plain).first(pdu_length)));
  return plain;
}

RadioPayload prepare_for_air(const RadioPayload& plain, std::uint8_t rf_channel) {
  RadioPayload air = plain;
  const auto packet = std::span(air).first(packet_length(plain));
  whiten(packet, whitening_seed(rf_channel));
  std::transform(packet.begin(), packet.end(), packet.begin(), reversed);
  return air;
}

std::optional<RadioPayload> open_received(const RadioPayload& received, std::uint8_t rf_channel) {
  RadioPayload plain;
  std::transform(received.begin(), received.end(), plain.begin(), reversed);
  whiten(plain, whitening_seed(rf_channel));

  if (plain[kLengthOffset] > kMaxPduPayloadLength) return std::nullopt;
  const std::size_t pdu_length = kHeaderSize + plain[kLengthOffset];
  const auto expected = crc24(std::span(plain).first(pdu_length));
  if (!std::equal(expected.begin(), expected.end(), plain.begin() + pdu_length)) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace kavra::ble
