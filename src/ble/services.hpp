// Service Data AD structures (16-bit UUID) that ride in advertisements, and the decoder of
// received advertisements. Each service keeps one complete AD structure in a fixed store, so
// its bytes can be handed to the advertiser as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/ble/packet.hpp"

namespace kavra::ble {

// 16-bit UUIDs (Bluetooth Assigned Numbers), sent least significant byte first.
namespace service_uuid {
inline constexpr std::uint16_t kHealthThermometer = 0x1809;
inline constexpr std::uint16_t kBattery = 0x180F;
inline constexpr std::uint16_t kEddystone = 0xFEAA;
}  // namespace service_uuid

// Battery Service data: one byte of charge level (not checked against 100).
class BatteryService {
 public:
  static constexpr std::size_t kSize = 5;
  using Store = std::array<std::uint8_t, kSize>;

  BatteryService();
  explicit BatteryService(const Store& store) : store_(store) {}

  std::span<const std::uint8_t> buffer() const { return store_; }
  std::uint8_t level() const;
  void set_level(std::uint8_t level);

 private:
  Store store_;
};

// Health Thermometer service data: an IEEE 11073 32-bit FLOAT with the fixed exponent -2, so
// the signed 24-bit mantissa counts hundredths of a degree.
class TemperatureService {
 public:
  static constexpr std::size_t kSize = 8;
  using Store = std::array<std::uint8_t, kSize>;

  TemperatureService();
  explicit TemperatureService(const Store& store) : store_(store) {}

  std::span<const std::uint8_t> buffer() const { return store_; }
  // The mantissa divided by 100 in single precision; the exponent byte is not read.
  float degrees() const;
  // Hundredths of the value in single precision, truncated toward zero and saturated to the
  // signed 24-bit range; NaN stores 0.
  void set_degrees(double degrees);

 private:
  Store store_;
};

// Eddystone-URL frame: a TX power at 0 m and a URL compressed with the Eddystone scheme and
// expansion codes into at most 12 bytes. The structure occupies store bytes 0 to L, L being
// byte 0; bytes beyond may hold leftovers of an earlier, longer URL.
class UrlService {
 public:
  static constexpr std::size_t kSize = 18;
  static constexpr std::size_t kMaxEncodedUrlLength = 12;
  using Store = std::array<std::uint8_t, kSize>;

  UrlService();
  explicit UrlService(const Store& store) : store_(store) {}

  // Store bytes 0 to L, never more than the store.
  std::span<const std::uint8_t> buffer() const;
  // The expanded URL as UTF-8; empty when L is not that of a URL frame (5 to 17).
  std::string url() const;
  // Encodes UTF-8 text: each character not covered by a code keeps the low 8 bits of its code
  // point, and an encoding longer than 12 bytes is cut after the 12th. False, with the store
  // unchanged, for text (the empty text included) that starts with none of the four schemes.
  [[nodiscard]] bool set_url(std::span<const std::uint8_t> utf8);
  std::int8_t tx_power_at_0m() const;
  void set_tx_power_at_0m(std::int8_t dbm);

 private:
  Store store_;
};

// What a received advertisement carried; absent fields were not found.
struct AdvertisementRecord {
  MacAddress mac_address{};
  std::optional<std::string> short_name;  // UTF-8, malformed sequences replaced by U+FFFD
  std::optional<std::int8_t> tx_power;
  std::optional<BatteryService> battery;
  std::optional<TemperatureService> temperature;
  std::optional<UrlService> url;
};

// Decodes a plain advertisement whose length byte (at most 27) and CRC were checked. The walk
// over the AD structures ends at a length byte of 0 or at a structure that would reach past
// the 32 bytes; what was found before stays. Structures too short for their fields are
// skipped, and a kind found twice keeps the later one.
AdvertisementRecord decode_advertisement(const RadioPayload& plain);

}  // namespace kavra::ble
