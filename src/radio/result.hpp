// The one result type of every layer: a value of T, or an error of the
// layer's own type E (RadioError in the driver, OpenError in src/linux,
// JsError in src/node). Nothing below the JavaScript layer throws; each
// function returns a Result, and KAVRA_TRY passes its error on.
#pragma once

#include <type_traits>
#include <utility>

namespace kavra {

// T and E must be default-constructible (the unused one stays default).
// The members are plain, so a Result of trivially copyable T and E is itself
// trivially copyable: the driver's results (a byte, a flag, a small record
// with a 4-byte RadioError) are returned in one register.
//
// Aligned to at least 4 bytes: a one-byte value with its flag would
// otherwise make a Result that GCC assembles in memory with byte stores and
// loads back with a wider load, a store-forwarding stall on every register
// read.
template <class T, class E>
class [[nodiscard]] alignas(alignof(T) > 4 ? alignof(T) : 4) Result {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Result() = default;
  constexpr Result(T value) : value_(std::move(value)) {}                 // NOLINT
  constexpr Result(E error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr const T& value() const& noexcept { return value_; }
  constexpr T& value() & noexcept { return value_; }
  constexpr T&& value() && noexcept { return std::move(value_); }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  // The value and the flag first: for a byte-sized T they share the first
  // two bytes, and a small E follows without padding.
  T value_{};
  bool failed_ = false;
  E error_{};
};

// Success or an error: Result<void, E>.
template <class E>
class [[nodiscard]] alignas(4) Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() = default;
  constexpr Result(E error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr void value() const noexcept {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

template <class R>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

}  // namespace kavra

// The one way a Result is passed on: evaluates expr (a Result); on an error
// returns that error from the enclosing function, whose own Result has the
// same error type; otherwise the whole expression is the value (nothing for
// Result<void, E>):
//
//   const std::uint8_t value = KAVRA_TRY(driver.read_register(reg::RF_SETUP));
//   KAVRA_TRY(driver.write_register(reg::RF_CH, channel));
//
// A statement expression, which GCC and Clang both provide: C++ has no
// operator that returns from the enclosing function.
#define KAVRA_TRY(expr)                                                                   \
  ({                                                                                      \
    auto&& kavra_try_result_ = (expr);                                                    \
    static_assert(::kavra::is_result_v<std::remove_cvref_t<decltype(kavra_try_result_)>>, \
                  "KAVRA_TRY takes a Result");                                            \
    if (!kavra_try_result_.ok()) return std::move(kavra_try_result_).error();             \
    std::move(kavra_try_result_).value();                                                 \
  })
