#include "src/ble/services.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "src/ble/utf8.hpp"

namespace kavra::ble {
namespace {

// Offsets inside a service data structure, counted from its length byte.
constexpr std::size_t kAdLengthOffset = 0;
constexpr std::size_t kAdTypeOffset = 1;
constexpr std::size_t kServiceValueOffset = 4;  // the first byte after the UUID

constexpr std::uint8_t low_byte(std::uint16_t value) { return static_cast<std::uint8_t>(value); }
constexpr std::uint8_t high_byte(std::uint16_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}

// Battery Service: the level byte follows the UUID.
constexpr std::size_t kBatteryLevelOffset = kServiceValueOffset;

// Health Thermometer: a 24-bit mantissa, then the exponent byte.
constexpr std::size_t kMantissaOffset = kServiceValueOffset;
constexpr std::uint8_t kExponentMinus2 = 0xFE;
constexpr float kHundredths = 100.0f;
// The largest finite values of the IEEE 11073 FLOAT: 0x7FFFFF is NaN,
// 0x800000 NRes, 0x7FFFFE and 0x800002 the infinities and 0x800001 reserved.
constexpr std::int32_t kMantissaMax = 0x7FFFFD;
constexpr std::int32_t kMantissaMin = -0x7FFFFD;

// Eddystone-URL frame.
constexpr std::size_t kTxPowerAt0mOffset = 5;
constexpr std::size_t kUrlOffset = 6;
constexpr std::uint8_t kFrameTypeUrl = 0x10;
constexpr std::uint8_t kDefaultTxPowerAt0m = 0xE7;  // -25 dBm
// A URL frame's length byte counts type, UUID, frame type and TX power, then the URL bytes.
constexpr std::size_t kUrlFrameMinLength = kUrlOffset - 1;
constexpr std::size_t kUrlFrameMaxLength = UrlService::kSize - 1;

// Eddystone-URL scheme prefixes; the code is the index. The "www." forms come first, so they
// win over the bare schemes they start with.
constexpr std::array<std::string_view, 4> kUrlSchemes = {
    "http://www.",
    "https://www.",
    "http://",
    "https://",
};

// Eddystone-URL expansion codes; the code is the index. The forms with a trailing slash come
// before the bare ones, so they are preferred where both match.
constexpr std::array<std::string_view, 14> kUrlExpansions = {
    ".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
    ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov",
};

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The code of the first table entry that bytes start with.
template <std::size_t N>
std::optional<std::uint8_t> match_code(std::span<const std::uint8_t> bytes,
                                       const std::array<std::string_view, N>& table) {
  for (std::size_t code = 0; code < N; ++code) {
    if (starts_with(bytes, table[code])) return static_cast<std::uint8_t>(code);
  }
  return std::nullopt;
}

// One AD structure of a received advertisement: its length byte, type and data.
struct AdStructure {
  std::span<const std::uint8_t> bytes;

  std::uint8_t type() const { return bytes[kAdTypeOffset]; }
  std::span<const std::uint8_t> data() const { return bytes.subspan(kAdTypeOffset + 1); }
};

// A service's store filled from the start of a structure, zero where the structure is shorter.
template <class Service>
typename Service::Store store_from(const AdStructure& ad) {
  typename Service::Store store{};
  std::copy_n(ad.bytes.begin(), std::min(ad.bytes.size(), store.size()), store.begin());
  return store;
}

void decode_service_data(const AdStructure& ad, AdvertisementRecord& record) {
  const auto data = ad.data();
  if (data.size() < 2) return;  // no room for the UUID
  const auto uuid = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::size_t size = ad.bytes.size();
  switch (uuid) {
    case service_uuid::kBattery:
      if (size >= BatteryService::kSize) record.battery.emplace(store_from<BatteryService>(ad));
      break;
    case service_uuid::kHealthThermometer:
      if (size >= TemperatureService::kSize) {
        record.temperature.emplace(store_from<TemperatureService>(ad));
      }
      break;
    case service_uuid::kEddystone:
      record.url.emplace(store_from<UrlService>(ad));
      break;
    default:
      break;
  }
}

void decode_structure(const AdStructure& ad, AdvertisementRecord& record) {
  const auto data = ad.data();
  switch (ad.type()) {
    case ad_type::kShortenedLocalName:
    case ad_type::kCompleteLocalName:
      record.short_name =
          utf8::decode_lossy(data.first(std::min(data.size(), LocalName::kMaxLength)));
      break;
    case ad_type::kTxPowerLevel:
      if (!data.empty()) record.tx_power = static_cast<std::int8_t>(data[0]);
      break;
    case ad_type::kServiceData16:
      decode_service_data(ad, record);
      break;
    default:
      break;
  }
}

}  // namespace

BatteryService::BatteryService()
    : store_{kSize - 1, ad_type::kServiceData16, low_byte(service_uuid::kBattery),
             high_byte(service_uuid::kBattery), 0} {}

std::uint8_t BatteryService::level() const { return store_[kBatteryLevelOffset]; }

void BatteryService::set_level(std::uint8_t level) { store_[kBatteryLevelOffset] = level; }

TemperatureService::TemperatureService()
    : store_{kSize - 1,
             ad_type::kServiceData16,
             low_byte(service_uuid::kHealthThermometer),
             high_byte(service_uuid::kHealthThermometer),
             0,
             0,
             0,
             kExponentMinus2} {}

float TemperatureService::degrees() const {
  const std::uint32_t raw = store_[kMantissaOffset] | (store_[kMantissaOffset + 1] << 8) |
                            (static_cast<std::uint32_t>(store_[kMantissaOffset + 2]) << 16);
  // Sign-extend from bit 23.
  const std::int32_t mantissa = static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
  return static_cast<float>(mantissa) / kHundredths;
}

namespace {

// Hundredths of a degree in single precision, truncated toward zero and saturated to the
// mantissa's range.
std::int32_t mantissa_of(double degrees) {
  if (std::isnan(degrees)) return 0;
  // Far beyond the mantissa's range; also keeps the conversion to float within its range.
  constexpr double kBeyondRange = 1e7;
  if (degrees > kBeyondRange) return kMantissaMax;
  if (degrees < -kBeyondRange) return kMantissaMin;
  const float hundredths = static_cast<float>(degrees) * kHundredths;
  if (hundredths >= static_cast<float>(kMantissaMax)) return kMantissaMax;
  if (hundredths <= static_cast<float>(kMantissaMin)) return kMantissaMin;
  return static_cast<std::int32_t>(hundredths);
}

}  // namespace

void TemperatureService::set_degrees(double degrees) {
  const auto bits = static_cast<std::uint32_t>(mantissa_of(degrees));  // two's complement
  store_[kMantissaOffset] = static_cast<std::uint8_t>(bits);
  store_[kMantissaOffset + 1] = static_cast<std::uint8_t>(bits >> 8);
  store_[kMantissaOffset + 2] = static_cast<std::uint8_t>(bits >> 16);
}

UrlService::UrlService()
    : store_{0,
             ad_type::kServiceData16,
             low_byte(service_uuid::kEddystone),
             high_byte(service_uuid::kEddystone),
             kFrameTypeUrl,
             kDefaultTxPowerAt0m} {}

std::span<const std::uint8_t> UrlService::buffer() const {
  return std::span(store_).first(std::min<std::size_t>(store_[kAdLengthOffset], kSize - 1) + 1);
}

std::string UrlService::url() const {
  const std::size_t length = store_[kAdLengthOffset];
  if (length < kUrlFrameMinLength || length > kUrlFrameMaxLength) return {};
  auto encoded = std::span(store_).subspan(kUrlOffset, length - kUrlFrameMinLength);

  std::string url;
  if (!encoded.empty() && encoded[0] < kUrlSchemes.size()) {
    url = kUrlSchemes[encoded[0]];
    encoded = encoded.subspan(1);
  }
  for (const std::uint8_t byte : encoded) {
    if (byte < kUrlExpansions.size()) {
      url += kUrlExpansions[byte];
    } else {
      utf8::append(url, byte);  // Latin-1: U+0080 to U+00FF for the high bytes
    }
  }
  return url;
}

bool UrlService::set_url(std::span<const std::uint8_t> utf8) {
  // A scanner reads the first byte as the scheme code, whatever it is.
  const auto scheme = match_code(utf8, kUrlSchemes);
  if (!scheme) return false;
  std::size_t write = kUrlOffset;
  store_[write++] = *scheme;
  utf8 = utf8.subspan(kUrlSchemes[*scheme].size());
  while (!utf8.empty() && write < kSize) {
    if (const auto expansion = match_code(utf8, kUrlExpansions)) {
      store_[write++] = *expansion;
      utf8 = utf8.subspan(kUrlExpansions[*expansion].size());
    } else {
      const utf8::CodePoint character = utf8::next(utf8);
      store_[write++] = static_cast<std::uint8_t>(character.value);
      utf8 = utf8.subspan(character.length);
    }
  }
  store_[kAdLengthOffset] = static_cast<std::uint8_t>(write - 1);
  return true;
}

std::int8_t UrlService::tx_power_at_0m() const {
  return static_cast<std::int8_t>(store_[kTxPowerAt0mOffset]);
}

void UrlService::set_tx_power_at_0m(std::int8_t dbm) {
  store_[kTxPowerAt0mOffset] = static_cast<std::uint8_t>(dbm);
}

AdvertisementRecord decode_advertisement(const RadioPayload& plain) {
  AdvertisementRecord record;
  std::copy_n(plain.begin() + kAdvAOffset, kMacAddressSize, record.mac_address.begin());

  const std::size_t end =
      kHeaderSize + std::min<std::size_t>(plain[kLengthOffset], kMaxPduPayloadLength);
  std::size_t offset = kAdDataOffset;
  while (offset < end) {
    const std::uint8_t length = plain[offset];  // counts type and data
    const std::size_t size = length + 1u;
    // A structure may run into the CRC and the zero bytes after it, but not off the payload.
    if (length == 0 || offset + size > plain.size()) break;
    const AdStructure ad{std::span(plain).subspan(offset, size)};
    decode_structure(ad, record);
    offset += size;
  }
  return record;
}

}  // namespace kavra::ble
