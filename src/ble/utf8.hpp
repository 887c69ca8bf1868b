// UTF-8 helpers for the byte strings that travel inside advertisements: device names and
// URLs are cut at byte limits, so they may end in the middle of a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kavra::ble::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read from the front of a byte sequence. `length` is the number of bytes it
// occupies (at least 1 while bytes remain); a malformed sequence reads as U+FFFD spanning its
// longest valid-looking start, so that decoding always advances.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

CodePoint next(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of one code point (at most U+10FFFF, no surrogates expected).
void append(std::string& out, char32_t code_point);

// Decodes bytes as UTF-8, replacing each malformed sequence with U+FFFD, and returns valid UTF-8.
std::string decode_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kavra::ble::utf8
