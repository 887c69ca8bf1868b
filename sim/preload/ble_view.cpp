#include "sim/preload/ble_view.hpp"

#include <array>
#include <cstddef>

namespace kavra::sim::ble {
namespace {

constexpr int ACCESS_ADDRESS_BYTES = 4;
constexpr int PREAMBLE_BYTES = 1;
constexpr int CHIP_PAYLOAD_BYTES = 32;  // the static payload of the BLE mode
constexpr int HEADER_BYTES = 2;         // PDU header: type and flags, length
constexpr int CRC_BYTES = 3;
constexpr int LENGTH_OFFSET = 1;
constexpr std::uint32_t CRC_POLY = 0x00065B;   // x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1
constexpr std::uint8_t WHITENING_TAPS = 0x44;  // x^7 + x^4 + 1, shifted right

// Advertising channels: the transceiver's RF_CH, the BLE channel index (the
// whitening seed is 0x40 | index) and the pseudo-header's RF channel.
struct AdvertisingChannel {
  int rf_ch;
  std::uint8_t index;
  std::uint8_t rf_channel;
};
constexpr std::array<AdvertisingChannel, 3> ADVERTISING_CHANNELS{{
    {2, 37, 0},    // 2402 MHz
    {26, 38, 12},  // 2426 MHz
    {80, 39, 39},  // 2480 MHz
}};
constexpr std::uint8_t WHITENING_SEED_BIT = 0x40;

// The access address as the transceiver's address register holds it: least
// significant byte first, every byte bit-reversed, since the chip sends
// most significant bit first and BLE least significant bit first.
constexpr std::array<std::uint8_t, ACCESS_ADDRESS_BYTES> CHIP_ACCESS_ADDRESS{0x71, 0x91, 0x7D,
                                                                             0x6B};

std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out | (((b >> i) & 1U) << (7 - i)));
  return out;
}

const AdvertisingChannel* advertising_channel(int rf_ch) {
  for (const AdvertisingChannel& c : ADVERTISING_CHANNELS) {
    if (c.rf_ch == rf_ch) return &c;
  }
  return nullptr;
}

// BLE data whitening on least-significant-bit-first bytes; its own inverse.
void dewhiten(std::uint8_t* bytes, std::size_t length, std::uint8_t channel_index) {
  std::uint8_t state = WHITENING_SEED_BIT | channel_index;
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool out = state & 1U;
      state = static_cast<std::uint8_t>(state >> 1);
      if (out) {
        state ^= WHITENING_TAPS;
        bytes[i] ^= static_cast<std::uint8_t>(1U << bit);
      }
    }
  }
}

bool is_advertising_address(const AirPacket& p) {
  if (p.address.size() != CHIP_ACCESS_ADDRESS.size()) return false;
  for (std::size_t i = 0; i < CHIP_ACCESS_ADDRESS.size(); ++i) {
    if (p.address[i] != CHIP_ACCESS_ADDRESS[i]) return false;
  }
  return true;
}

}  // namespace

void crc24(const std::uint8_t* bytes, std::size_t length, std::uint8_t out[3]) {
  std::uint32_t state = CRC_INIT;
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      const std::uint32_t feedback = ((state >> 23) ^ (bytes[i] >> bit)) & 1U;
      state = (state << 1) & 0xFFFFFF;
      if (feedback) state ^= CRC_POLY;
    }
  }
  // The register's bit 23 goes on air first: each output byte reversed.
  out[0] = reverse_bits(static_cast<std::uint8_t>(state >> 16));
  out[1] = reverse_bits(static_cast<std::uint8_t>(state >> 8));
  out[2] = reverse_bits(static_cast<std::uint8_t>(state));
}

bool as_link_layer(const AirPacket& p, LinkLayerPacket& out) {
  const AdvertisingChannel* channel = advertising_channel(p.channel);
  if (channel == nullptr || !p.shockburst || p.rate != Rate::Mbps1 || !is_advertising_address(p)) {
    return false;
  }
  // The payload from the on-air bits, which show a bit the air flipped.
  constexpr std::size_t payload_at = PREAMBLE_BYTES + ACCESS_ADDRESS_BYTES;
  if (p.raw.size() < payload_at + CHIP_PAYLOAD_BYTES) return false;
  std::array<std::uint8_t, CHIP_PAYLOAD_BYTES> pdu{};
  for (int i = 0; i < CHIP_PAYLOAD_BYTES; ++i) pdu[i] = reverse_bits(p.raw[payload_at + i]);
  dewhiten(pdu.data(), pdu.size(), channel->index);
  const std::size_t pdu_length = HEADER_BYTES + pdu[LENGTH_OFFSET];
  if (pdu_length + CRC_BYTES > pdu.size()) return false;

  out.rf_channel = channel->rf_channel;
  out.bytes.clear();
  for (int i = 0; i < ACCESS_ADDRESS_BYTES; ++i) {
    out.bytes.push_back(static_cast<std::uint8_t>(ADVERTISING_ACCESS_ADDRESS >> (8 * i)));
  }
  out.bytes.insert(out.bytes.end(), pdu.begin(), pdu.begin() + pdu_length + CRC_BYTES);
  std::uint8_t expected[CRC_BYTES];
  crc24(pdu.data(), pdu_length, expected);
  out.crc_valid = expected[0] == pdu[pdu_length] && expected[1] == pdu[pdu_length + 1] &&
                  expected[2] == pdu[pdu_length + 2];
  return true;
}

}  // namespace kavra::sim::ble
