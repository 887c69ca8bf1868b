// The errors of the radio driver and the result type every driver operation
// returns. Driver operations never throw: each gives its value or one
// RadioError, and stops at the first failing transaction or CE write.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "src/radio/result.hpp"

namespace kavra::radio {

// Trivially copyable and 4 bytes, so that a Result of a byte or a flag is
// returned in one register.
struct RadioError {
  enum class Kind : std::uint8_t {
    Spi,               // an SPI message failed
    Gpo,               // a write of the CE line failed
    BinaryCorruption,  // the chip returned a value it cannot hold
    NotAsTxError,      // a payload was to be queued while in the receive role
    TxTimeout,         // the chip reported neither the end nor the failure of a transmission
    NoKbps250,         // 250 kbps was asked of the older chip, which has no such data rate
  };

  Kind kind = Kind::Spi;
  // The operating system's reason (an errno; Linux's are below 4096), or 0
  // where the hardware gave none.
  std::uint16_t os_errno = 0;

  static constexpr RadioError spi(int error_number) noexcept {
    return {Kind::Spi, static_cast<std::uint16_t>(error_number)};
  }
  static constexpr RadioError gpo(int error_number) noexcept {
    return {Kind::Gpo, static_cast<std::uint16_t>(error_number)};
  }
  static constexpr RadioError binary_corruption() noexcept { return {Kind::BinaryCorruption, 0}; }
  static constexpr RadioError not_as_tx() noexcept { return {Kind::NotAsTxError, 0}; }
  static constexpr RadioError tx_timeout() noexcept { return {Kind::TxTimeout, 0}; }
  static constexpr RadioError no_kbps250() noexcept { return {Kind::NoKbps250, 0}; }
};

// The text JavaScript sees as the message of the thrown Error.
constexpr std::string_view debug_form(RadioError error) noexcept {
  switch (error.kind) {
    case RadioError::Kind::Spi:
      return "Spi(Other)";
    case RadioError::Kind::Gpo:
      return "Gpo(Other)";
    case RadioError::Kind::BinaryCorruption:
      return "BinaryCorruption";
    case RadioError::Kind::NotAsTxError:
      return "NotAsTxError";
    case RadioError::Kind::TxTimeout:
      return "Transmission timed out: the chip reported neither TX_DS nor MAX_RT";
    case RadioError::Kind::NoKbps250:
      return "The nKavraL01 has no 250 kbps data rate (the nKavraL01+ has): the data rate is "
             "unchanged";
  }
  return "Unknown";
}

// A value of T or a RadioError; T is default-constructible, as every result
// of the driver (numbers, flags, small records) is.
template <class T>
using Result = kavra::Result<T, RadioError>;

using Status = Result<void>;

// The success value of Status, for `return kOk;` at the end of an operation.
inline constexpr Status kOk{};

static_assert(sizeof(RadioError) == 4);
static_assert(sizeof(Result<std::uint8_t>) <= 8 && sizeof(Status) <= 8);
static_assert(std::is_trivially_copyable_v<Result<std::uint8_t>> &&
              std::is_trivially_copyable_v<Status>);

}  // namespace kavra::radio
