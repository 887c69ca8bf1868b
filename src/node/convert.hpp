// Conversions between JavaScript values and native values.
//
// Argument converters (namespace arg) are functions
// `JsResult<T> (napi_env, napi_value)`, named in a member's table entry
// (classes.hpp) and applied in order by the call frame:
//
//   arg::u8, arg::u32                      numbers, fractions truncated; a value
//                                          out of range (negative, 2^32 or
//                                          more, non-finite) is refused, never
//                                          wrapped
//   arg::i32, arg::i8                      numbers by Node-API's integer rules
//   arg::f64                               numbers
//   arg::string                            UTF-8 text (std::string)
//   arg::truthy                            any value, by JavaScript truthiness
//   arg::strict_bool                       a real boolean (fields of plain objects)
//   arg::buffer                            a Node.js Buffer (any Uint8Array), used in place
//   arg::payload                           the same, refused when empty (or detached)
//                                          or longer than 32 bytes
//   arg::byte_array                        a Uint8Array (a Buffer is one), in place
//   arg::enumeration<E>                    a member of one of the enumerations
//   arg::optional<conv>                    undefined or null is absent
//
// FieldReader reads the fields of a plain object (undefined is absent, the
// field's messages end with " on Type.field"). to_js() turns a member's
// result into a JavaScript value.
//
// Nothing here allocates unless a conversion fails, a string is converted or
// a new Buffer is made.
#pragma once

#include <node_api.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/node/enums.hpp"
#include "src/node/errors.hpp"
#include "src/radio/error.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/types.hpp"

namespace kavra_node {

// Bytes of a Buffer or Uint8Array argument, valid for the duration of the call.
using ByteSpan = std::span<std::uint8_t>;

// The message of a failed number conversion, e.g. "Failed to convert napi
// value String into a number (u32)".
JsError number_error(napi_env env, napi_value value, napi_status status, std::string_view target);

// The value type a converter produces.
template <class Conv>
using converted_t = typename std::invoke_result_t<const Conv&, napi_env, napi_value>::value_type;

namespace arg {

// The refusal of a number that has no value in target's range, e.g.
// "Failed to convert -1 to u32: expected an integer from 0 to 4294967295".
[[gnu::cold]] JsError range_error(double number, std::string_view target, std::uint32_t most);

// A number truncated toward zero, as the integer conversion did; absent for
// a non-finite number and for one whose integer part is negative or beyond
// most.
inline std::optional<std::uint32_t> unsigned_in_range(double number, std::uint32_t most) {
  // NaN fails both comparisons; -0.5 truncates to 0 and is taken.
  if (!(number > -1.0 && number < static_cast<double>(most) + 1.0)) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

inline JsResult<std::uint32_t> u32(napi_env env, napi_value value) {
  double number;
  const napi_status status = napi_get_value_double(env, value, &number);
  if (status != napi_ok) return number_error(env, value, status, "u32");
  const auto result = unsigned_in_range(number, 0xFFFFFFFFu);
  if (!result) [[unlikely]]
    return range_error(number, "u32", 0xFFFFFFFFu);
  return *result;
}

inline JsResult<std::uint8_t> u8(napi_env env, napi_value value) {
  double number;
  const napi_status status = napi_get_value_double(env, value, &number);
  if (status != napi_ok) return number_error(env, value, status, "u32");
  const auto result = unsigned_in_range(number, 0xFF);
  if (!result) [[unlikely]] {
    if (number != number || number == HUGE_VAL || number == -HUGE_VAL) {
      return range_error(number, "u8", 0xFF);
    }
    return JsError{napi_generic_failure, std::string(text::kU8)};
  }
  return static_cast<std::uint8_t>(*result);
}

inline JsResult<std::int32_t> i32(napi_env env, napi_value value) {
  std::int32_t result;
  const napi_status status = napi_get_value_int32(env, value, &result);
  if (status != napi_ok) return number_error(env, value, status, "i32");
  return result;
}

inline JsResult<std::int8_t> i8(napi_env env, napi_value value) {
  const std::int32_t wide = KAVRA_TRY(i32(env, value));
  if (wide < -128 || wide > 127) return JsError{napi_generic_failure, std::string(text::kI8)};
  return static_cast<std::int8_t>(wide);
}

inline JsResult<double> f64(napi_env env, napi_value value) {
  double result;
  const napi_status status = napi_get_value_double(env, value, &result);
  if (status != napi_ok) return number_error(env, value, status, "f64");
  return result;
}

JsResult<std::string> string(napi_env env, napi_value value);

inline JsResult<bool> truthy(napi_env env, napi_value value) {
  napi_value coerced;
  bool result = false;
  napi_status status = napi_coerce_to_bool(env, value, &coerced);
  if (status == napi_ok) status = napi_get_value_bool(env, coerced, &result);
  if (status != napi_ok) return JsError{status, std::string(text::kTruthy)};
  return result;
}

inline JsResult<bool> strict_bool(napi_env env, napi_value value) {
  bool result = false;
  const napi_status status = napi_get_value_bool(env, value, &result);
  if (status != napi_ok) return JsError{status, std::string(text::kStrictBool)};
  return result;
}

JsResult<ByteSpan> buffer(napi_env env, napi_value value);
JsResult<ByteSpan> payload(napi_env env, napi_value value);
JsResult<ByteSpan> byte_array(napi_env env, napi_value value);

template <class E>
JsResult<E> enumeration(napi_env env, napi_value value) {
  using Traits = EnumTraits<E>;
  auto number = i32(env, value);
  if (!number) {
    const JsError& cause = number.error();
    return JsError{cause.status, "Failed to convert napi value into enum `" +
                                     std::string(Traits::name) + "`. " +
                                     std::string(status_name(cause.status)) + ", " + cause.message};
  }
  for (const EnumMember& member : Traits::members) {
    if (member.value == number.value()) return static_cast<E>(member.value);
  }
  return JsError{napi_invalid_arg, "value `" + std::to_string(number.value()) +
                                       "` does not match any variant of enum `" +
                                       std::string(Traits::name) + "`"};
}

// Undefined and null are absent; anything else goes through Conv.
template <auto Conv>
JsResult<std::optional<converted_t<decltype(Conv)>>> optional(napi_env env, napi_value value) {
  using Value = converted_t<decltype(Conv)>;
  napi_valuetype type;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return JsError{status, std::string(text::kOptionalType)};
  if (type == napi_undefined || type == napi_null) return std::optional<Value>{};
  return std::optional<Value>{KAVRA_TRY(Conv(env, value))};
}

}  // namespace arg

// ---- Plain objects ----

// Reads fields of a plain object of one type (e.g. "HardwareConfig"). Each
// field's property is read and its type asked; undefined is absent, any
// other value (null included) goes through the field's converter. Every
// error ends with " on Type.field" and keeps its status.
class FieldReader {
 public:
  FieldReader(napi_env env, napi_value object, const char* type) noexcept
      : env_(env), object_(object), type_(type) {}

  template <class Conv>
  JsResult<std::optional<converted_t<Conv>>> read(const char* field, const Conv& conv) {
    napi_value value = nullptr;
    const JsResult<bool> present = get(field, &value);
    if (!present) return on_field(present.error(), field);
    if (!present.value()) return std::optional<converted_t<Conv>>{};
    auto converted = conv(env_, value);
    if (!converted) return on_field(converted.error(), field);
    return std::optional<converted_t<Conv>>{std::move(converted).value()};
  }

 private:
  // The property of field: whether it is defined, with *value set.
  JsResult<bool> get(const char* field, napi_value* value);
  JsError on_field(const JsError& error, const char* field) const;

  napi_env env_;
  napi_value object_;
  const char* type_;
};

// ---- Results ----

// The refusal "Failed to create <what>" with the host's status.
[[gnu::cold]] JsError creation_failed(napi_status status, const char* what);

// A value made by make(&value), a Node-API call; inline, as the plain
// results are made on every call of most members.
template <class Make>
JsResult<napi_value> made(const char* what, Make&& make) {
  napi_value value = nullptr;
  const napi_status status = make(&value);
  if (status != napi_ok) return creation_failed(status, what);
  return value;
}

inline JsResult<napi_value> undefined_value(napi_env env) {
  return made("undefined", [&](napi_value* v) { return napi_get_undefined(env, v); });
}

inline JsResult<napi_value> null_value(napi_env env) {
  return made("null", [&](napi_value* v) { return napi_get_null(env, v); });
}

JsResult<napi_value> string_value(napi_env env, std::string_view value);
// A new Buffer holding a copy of bytes; owned by JavaScript from then on.
JsResult<napi_value> buffer_value(napi_env env, std::span<const std::uint8_t> bytes);
// A new Array of numbers, e.g. a MAC address.
JsResult<napi_value> byte_array_value(napi_env env, std::span<const std::uint8_t> bytes);
JsResult<napi_value> status_flags_value(napi_env env, const kavra::radio::StatusFlags& flags);
JsResult<napi_value> pipe_value(napi_env env, const kavra::radio::PipeAvailability& pipe);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The JavaScript value of a member's result:
//   Result<T, RadioError>  a RadioError becomes its debug form, "GenericFailure"
//   JsResult<T>            its error, or the value converted
//   napi_value             itself
//   bool                   true or false
//   unsigned integers      number (napi_create_uint32)
//   signed integers, enums number (napi_create_int32)
//   float, double          number (napi_create_double)
//   strings                string from UTF-8
//   std::optional<T>       null when absent
//   byte spans, std::array of bytes   a new Buffer
//   StatusFlags            { rxDr, txDs, txDf }
//   PipeAvailability       { available, pipe }
template <class T>
JsResult<napi_value> to_js(napi_env env, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (kavra::is_result_v<V>) {
    if (!value.ok()) {
      if constexpr (std::is_same_v<typename V::error_type, JsError>) {
        return std::forward<T>(value).error();
      } else {
        return radio_error(value.error());
      }
    }
    if constexpr (std::is_void_v<typename V::value_type>) {
      return undefined_value(env);
    } else {
      return to_js(env, std::forward<T>(value).value());
    }
  } else if constexpr (std::is_same_v<V, napi_value>) {
    return value;
  } else if constexpr (std::is_same_v<V, bool>) {
    return made("a boolean", [&](napi_value* v) { return napi_get_boolean(env, value, v); });
  } else if constexpr (std::is_enum_v<V>) {
    const auto number = static_cast<std::int32_t>(value);
    return made("a number", [&](napi_value* v) { return napi_create_int32(env, number, v); });
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(sizeof(V) <= 4, "a 64-bit result has no exact JavaScript number");
    return made("a number", [&](napi_value* v) {
      if constexpr (std::is_unsigned_v<V>)
        return napi_create_uint32(env, value, v);
      else
        return napi_create_int32(env, value, v);
    });
  } else if constexpr (std::is_floating_point_v<V>) {
    const auto number = static_cast<double>(value);
    return made("a number", [&](napi_value* v) { return napi_create_double(env, number, v); });
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return string_value(env, std::string_view(value));
  } else if constexpr (is_optional_v<V>) {
    if (!value.has_value()) return null_value(env);
    return to_js(env, *std::forward<T>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::span<const std::uint8_t>>) {
    return buffer_value(env, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_same_v<V, kavra::radio::StatusFlags>) {
    return status_flags_value(env, value);
  } else if constexpr (std::is_same_v<V, kavra::radio::PipeAvailability>) {
    return pipe_value(env, value);
  } else {
    static_assert(sizeof(V) == 0, "no JavaScript conversion for this result type");
  }
}

}  // namespace kavra_node
