// The one result type of every layer: a value of T, or an error of the
// layer's own type E (RadioError in the driver, OpenError in src/linux,
// JsError in src/node). Nothing below the JavaScript layer throws; each
// function returns a Result, and KAVRA_TRY passes its error on.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavra {

// Two forms, chosen by the types. Trivially copyable T and E (the driver's
// results: a byte, a flag, a small record, a 4-byte RadioError) are plain
// members, so that the Result is itself trivially copyable and returned in
// registers; T and E must then be default-constructible, and the one not
// held stays default. Any other pair (a file descriptor, a JsError with its
// message) is a std::variant, which constructs only the one it holds. T and
// E must be complete where the Result is named.
template <class T, class E,
          bool Plain = (std::is_void_v<T> ||
                        std::is_trivially_copyable_v<T>)&&std::is_trivially_copyable_v<E>>
class Result;

// Aligned to at least 4 bytes: a one-byte value with its flag would
// otherwise make a Result that GCC assembles in memory with byte stores and
// loads back with a wider load, a store-forwarding stall on every register
// read. (The members must be the class's own for GCC to keep it in
// registers: in a base class or a member struct, it goes through memory.)
template <class T, class E>
class [[nodiscard]] alignas(alignof(T) > 4 ? alignof(T) : 4) Result<T, E, true> {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Result(T value) noexcept : value_(value) {}                 // NOLINT
  constexpr Result(E error) noexcept : failed_(true), error_(error) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr const T& value() const& noexcept { return value_; }
  constexpr T& value() & noexcept { return value_; }
  constexpr T value() && noexcept { return value_; }
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E error() && noexcept { return error_; }

 private:
  // The value and the flag first: for a byte-sized T they share the first
  // two bytes, and a small E follows without padding.
  T value_{};
  bool failed_ = false;
  E error_{};
};

template <class T, class E>
class [[nodiscard]] Result<T, E, false> {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const T& value() const& noexcept { return *std::get_if<0>(&state_); }
  T& value() & noexcept { return *std::get_if<0>(&state_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

// Success or an error, in the same two forms.
template <class E>
class [[nodiscard]] alignas(4) Result<void, E, true> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() noexcept = default;
  constexpr Result(E error) noexcept : failed_(true), error_(error) {}  // NOLINT

  constexpr bool ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return ok(); }
  constexpr void value() const noexcept {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E error() && noexcept { return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

template <class E>
class [[nodiscard]] Result<void, E, false> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const noexcept {}
  const E& error() const& noexcept { return *error_; }
  E&& error() && noexcept { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <class R>
inline constexpr bool is_result_v = false;
template <class T, class E, bool Plain>
inline constexpr bool is_result_v<Result<T, E, Plain>> = true;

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
