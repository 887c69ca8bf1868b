// Error kinds of the radio driver and the result type every driver operation
// returns. Driver operations never throw: each gives its value or one
// RadioError, and stops at the first failing transaction or CE write.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavra::radio {

enum class RadioError : std::uint8_t {
  Spi,               // an SPI message failed; the operating system's reason is not kept
  Gpo,               // a write of the CE line failed
  BinaryCorruption,  // the chip returned a value it cannot hold
  NotAsTxError,      // a payload was to be queued while in the receive role
  TxTimeout,         // the chip reported neither the end nor the failure of a transmission
};

// The text JavaScript sees as the message of the thrown Error.
constexpr std::string_view debug_form(RadioError error) noexcept {
  switch (error) {
    case RadioError::Spi:
      return "Spi(Other)";
    case RadioError::Gpo:
      return "Gpo(Other)";
    case RadioError::BinaryCorruption:
      return "BinaryCorruption";
    case RadioError::NotAsTxError:
      return "NotAsTxError";
    case RadioError::TxTimeout:
      return "Transmission timed out: the chip reported neither TX_DS nor MAX_RT";
  }
  return "Unknown";
}

// Either a value of T or a RadioError. T must be default-constructible, which
// every result of the driver (numbers, flags, small records) is.
//
// Aligned to at least 4 bytes: a Result of one byte would otherwise be three
// bytes, which GCC assembles in memory and loads back with a wider load (a
// store-forwarding stall on every register read).
template <class T>
class [[nodiscard]] alignas(alignof(T) > 4 ? alignof(T) : 4) Result {
 public:
  constexpr Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT
      : value_(std::move(value)) {}
  constexpr Result(RadioError error) noexcept : error_(error), failed_(true) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr const T& value() const& noexcept { return value_; }
  constexpr T& value() & noexcept { return value_; }
  constexpr T&& value() && noexcept { return std::move(value_); }
  constexpr RadioError error() const noexcept { return error_; }

 private:
  T value_{};
  RadioError error_{};
  bool failed_ = false;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  constexpr Result() noexcept = default;
  constexpr Result(RadioError error) noexcept : error_(error), failed_(true) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr void value() const noexcept {}
  constexpr RadioError error() const noexcept { return error_; }

 private:
  RadioError error_{};
  bool failed_ = false;
};

using Status = Result<void>;

// The success value of Status, for `return kOk;` at the end of an operation.
inline constexpr Status kOk{};

}  // namespace kavra::radio

// Evaluates expr (a Result or Status) and returns its error from the
// enclosing function, which must itself return a Result or Status.
#define KAVRA_TRY(expr)                                             \
  do {                                                              \
    if (auto kavra_try_result_ = (expr); !kavra_try_result_.ok()) { \
      return kavra_try_result_.error();                             \
    }                                                               \
  } while (false)
