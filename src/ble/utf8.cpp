/*
 * Reads and writes UTF-8 one character at a time, keeping no state between calls. Classifying the
 * lead byte gives next() the length and second-byte bounds it checks while gathering value bits.
 * decode_lossy() passes each result to append() and moves on by the reported length, so malformed
 * input yields replacement characters, not an error.
 */
#include "src/ble/utf8.hpp"

namespace kavra::ble::utf8 {
namespace {

constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The lead byte fixes the sequence length and the bounds of the second byte; these bounds
// exclude overlong forms, surrogates and code points above U+10FFFF.
struct LeadByte {
  std::size_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
  char32_t payload_bits;
};

constexpr LeadByte classify(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0, lead};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF, lead & 0x1Fu};
  if (lead == 0xE0) return {3, 0xA0, 0xBF, lead & 0x0Fu};
  // Must be tested before the 0xE1 to 0xEF range below, which would let surrogates through.
  if (lead == 0xED) return {3, 0x80, 0x9F, lead & 0x0Fu};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF, lead & 0x0Fu};
  if (lead == 0xF0) return {4, 0x90, 0xBF, lead & 0x07u};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF, lead & 0x07u};
  if (lead == 0xF4) return {4, 0x80, 0x8F, lead & 0x07u};
  // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward start no character; length 0 tells next()
  // so.
  return {0, 0, 0, 0};
}

}  // namespace

CodePoint next(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {kReplacementCharacter, 0};
  const LeadByte lead = classify(bytes[0]);
  if (lead.length == 0) return {kReplacementCharacter, 1};
  char32_t value = lead.payload_bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i >= bytes.size()) return {kReplacementCharacter, i};
    const std::uint8_t byte = bytes[i];
    const bool in_range =
        i == 1 ? (byte >= lead.second_min && byte <= lead.second_max) : is_continuation(byte);
    // The offending byte is not counted, so it is read again as a lead: E2 41 gives U+FFFD, then
    // "A".
    if (!in_range) return {kReplacementCharacter, i};
    // E2 82 AC builds 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (byte & 0x3Fu);
  }
  return {value, lead.length};
}

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a starting size: one malformed byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const CodePoint cp = next(bytes);
    append(out, cp.value);
    bytes = bytes.subspan(cp.length);
  }
  return out;
}

}  // namespace kavra::ble::utf8
