/*
 * Recognises BLE advertisements among air packets and rebuilds their link-layer bytes. The
 * channel, format, rate and address are checked first; then the payload is cut from the raw bits,
 * bit-reversed and de-whitened, and its length byte tells where the CRC lies. `out` is written
 * after the last check, so a refused packet leaves it untouched.
 */
#include "sim/preload/ble_view.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "src/ble/packet.hpp"

namespace kavra::sim::ble {
namespace {

using namespace kavra::ble;

constexpr std::size_t kPreambleBytes = 1;

// The pseudo-header's RF channel counts 2 MHz steps from 2402 MHz, which is
// RF_CH 2.
constexpr std::uint8_t kRfChOf2402Mhz = 2;
std::uint8_t le_rf_channel(std::uint8_t rf_ch) {
  // RF_CH 26 gives (26 - 2) / 2 = 12. A value below 2 would wrap, so the channel is checked first.
  return static_cast<std::uint8_t>((rf_ch - kRfChOf2402Mhz) / 2);
}

bool is_advertising_address(const AirPacket& p) {
  return std::equal(p.address.begin(), p.address.end(), kRadioAccessAddress.begin(),
                    kRadioAccessAddress.end());
}

}  // namespace

bool as_link_layer(const AirPacket& p, LinkLayerPacket& out) {
  const auto rf_ch = static_cast<std::uint8_t>(p.channel);
  if (!next_advertising_channel(rf_ch) || !p.shockburst || p.rate != Rate::Mbps1 ||
      !is_advertising_address(p)) {
    return false;
  }
  // The payload from the on-air bits, which show a bit the air flipped.
  constexpr std::size_t payload_at = kPreambleBytes + kAccessAddressLength;
  if (p.raw.size() < payload_at + kRadioPayloadSize) return false;
  RadioPayload pdu{};
  for (std::size_t i = 0; i < kRadioPayloadSize; ++i) pdu[i] = reverse_bits(p.raw[payload_at + i]);
  whiten(pdu, whitening_seed(rf_ch));
  const std::size_t pdu_length = kHeaderSize + pdu[kLengthOffset];
  // The length byte comes off the air and may claim more than the payload holds.
  if (pdu_length + kCrcSize > pdu.size()) return false;

  out.rf_channel = le_rf_channel(rf_ch);
  out.bytes.clear();
  for (std::size_t i = 0; i < kAccessAddressLength; ++i) {
    out.bytes.push_back(static_cast<std::uint8_t>(kAdvertisingAccessAddress >> (8 * i)));
  }
  out.bytes.insert(out.bytes.end(), pdu.begin(), pdu.begin() + pdu_length + kCrcSize);
  // A wrong CRC still returns true and is reported in crc_valid.
  const auto expected = crc24(std::span(pdu).first(pdu_length));
  out.crc_valid = std::equal(expected.begin(), expected.end(), pdu.begin() + pdu_length);
  return true;
}

}  // namespace kavra::sim::ble
