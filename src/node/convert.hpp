// Conversions between JavaScript values and native values.
//
// Argument converters (namespace arg) are constant function objects
// `JsResult<T> operator()(napi_env, napi_value) const`, named in a member's
// table entry (classes.hpp) and applied in order by the call frame:
//
//   arg::u8, arg::u32, arg::i32, arg::i8   numbers by Node-API's integer rules
//   arg::f64                               numbers
//   arg::string                            UTF-8 text (std::string)
//   arg::truthy                            any value, by JavaScript truthiness
//   arg::strict_bool                       a real boolean (fields of plain objects)
//   arg::buffer                            a Node.js Buffer, used in place
//   arg::byte_array                        a Uint8Array (a Buffer is one), in place
//   arg::enumeration<E>                    a member of one of the enumerations
//   arg::optional(conv)                    undefined or null is absent
//
// FieldReader reads the fields of a plain object (undefined is absent, the
// field's messages end with " on Type.field"). to_js() turns a member's
// result into a JavaScript value.
//
// Nothing here allocates unless a conversion fails, a string is converted or
// a new Buffer is made.
#pragma once

#include <node_api.h>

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

struct U32 {
  JsResult<std::uint32_t> operator()(napi_env env, napi_value value) const {
    std::uint32_t result;
    const napi_status status = napi_get_value_uint32(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "u32");
    return result;
  }
};

struct U8 {
  JsResult<std::uint8_t> operator()(napi_env env, napi_value value) const {
    // -1 arrives here as 4294967295 and is refused like 300.
    const std::uint32_t wide = KAVRA_TRY(U32{}(env, value));
    if (wide > 0xFF) return JsError{napi_generic_failure, std::string(text::kU8)};
    return static_cast<std::uint8_t>(wide);
  }
};

struct I32 {
  JsResult<std::int32_t> operator()(napi_env env, napi_value value) const {
    std::int32_t result;
    const napi_status status = napi_get_value_int32(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "i32");
    return result;
  }
};

struct I8 {
  JsResult<std::int8_t> operator()(napi_env env, napi_value value) const {
    const std::int32_t wide = KAVRA_TRY(I32{}(env, value));
    if (wide < -128 || wide > 127) return JsError{napi_generic_failure, std::string(text::kI8)};
    return static_cast<std::int8_t>(wide);
  }
};

struct F64 {
  JsResult<double> operator()(napi_env env, napi_value value) const {
    double result;
    const napi_status status = napi_get_value_double(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "f64");
    return result;
  }
};

struct String {
  JsResult<std::string> operator()(napi_env env, napi_value value) const;
};

struct Truthy {
  JsResult<bool> operator()(napi_env env, napi_value value) const {
    napi_value coerced;
    bool result = false;
    napi_status status = napi_coerce_to_bool(env, value, &coerced);
    if (status == napi_ok) status = napi_get_value_bool(env, coerced, &result);
    if (status != napi_ok) return JsError{status, std::string(text::kTruthy)};
    return result;
  }
};

struct StrictBool {
  JsResult<bool> operator()(napi_env env, napi_value value) const {
    bool result = false;
    const napi_status status = napi_get_value_bool(env, value, &result);
    if (status != napi_ok) return JsError{status, std::string(text::kStrictBool)};
    return result;
  }
};

struct Buffer {
  JsResult<ByteSpan> operator()(napi_env env, napi_value value) const;
};

struct ByteArray {
  JsResult<ByteSpan> operator()(napi_env env, napi_value value) const;
};

template <class E>
struct Enumeration {
  JsResult<E> operator()(napi_env env, napi_value value) const {
    using Traits = EnumTraits<E>;
    auto number = I32{}(env, value);
    if (!number) {
      const JsError& cause = number.error();
      return JsError{cause.status,
                     "Failed to convert napi value into enum `" + std::string(Traits::name) +
                         "`. " + std::string(status_name(cause.status)) + ", " + cause.message};
    }
    for (const EnumMember& member : Traits::members) {
      if (member.value == number.value()) return static_cast<E>(member.value);
    }
    return JsError{napi_invalid_arg, "value `" + std::to_string(number.value()) +
                                         "` does not match any variant of enum `" +
                                         std::string(Traits::name) + "`"};
  }
};

// Undefined and null are absent; anything else goes through Conv.
template <class Conv>
struct Optional {
  Conv conv;
  JsResult<std::optional<converted_t<Conv>>> operator()(napi_env env, napi_value value) const {
    napi_valuetype type;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return JsError{status, std::string(text::kOptionalType)};
    if (type == napi_undefined || type == napi_null) return std::optional<converted_t<Conv>>{};
    return std::optional<converted_t<Conv>>{KAVRA_TRY(conv(env, value))};
  }
};

inline constexpr U8 u8{};
inline constexpr U32 u32{};
inline constexpr I32 i32{};
inline constexpr I8 i8{};
inline constexpr F64 f64{};
inline constexpr String string{};
inline constexpr Truthy truthy{};
inline constexpr StrictBool strict_bool{};
inline constexpr Buffer buffer{};
inline constexpr ByteArray byte_array{};
template <class E>
inline constexpr Enumeration<E> enumeration{};

template <class Conv>
constexpr Optional<Conv> optional(Conv conv) {
  return {conv};
}

}  // namespace arg

// ---- Plain objects ----

// The fields of the plain objects the module reads. Their property keys are
// made once per environment (see FieldReader).
enum class Field : std::uint8_t {
  DevGpioChip,
  DevSpiBus,
  SpiSpeed,
  AskNoAck,
  StartTx,
  RxDr,
  TxDs,
  TxDf,
};
inline constexpr const char* kFieldNames[] = {
    "devGpioChip", "devSpiBus", "spiSpeed", "askNoAck", "startTx", "rxDr", "txDs", "txDf",
};

// The property keys of every Field, made when the module is loaded into an
// environment: the engine's own strings, so that a lookup needs no new
// string. Made by module.cpp; null before.
napi_status make_field_keys(napi_env env, napi_ref* keys);

// Reads fields of a plain object of one type (e.g. "HardwareConfig"). Each
// field's property is read and its type asked; undefined is absent, any
// other value (null included) goes through the field's converter. Every
// error ends with " on Type.field" and keeps its status.
class FieldReader {
 public:
  FieldReader(napi_env env, napi_value object, const char* type) noexcept
      : env_(env), object_(object), type_(type) {}

  template <class Conv>
  JsResult<std::optional<converted_t<Conv>>> read(Field field, const Conv& conv) {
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
  JsResult<bool> get(Field field, napi_value* value);
  JsError on_field(const JsError& error, Field field) const;

  napi_env env_;
  napi_value object_;
  const char* type_;
  napi_value keys_ = nullptr;  // fetched at the first field
};

// ---- Results ----

// The refusal "Failed to create <what>" with the host's status.
[[gnu::cold]] JsError creation_failed(napi_status status, const char* what);

// The plain results are made on every call of most members: inline, with
// the error built out of line.
inline JsResult<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_undefined(env, &value);
  if (status != napi_ok) return creation_failed(status, "undefined");
  return value;
}

inline JsResult<napi_value> null_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  if (status != napi_ok) return creation_failed(status, "null");
  return value;
}

inline JsResult<napi_value> boolean_value(napi_env env, bool flag) {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  if (status != napi_ok) return creation_failed(status, "a boolean");
  return value;
}

inline JsResult<napi_value> uint32_value(napi_env env, std::uint32_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_uint32(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
}

inline JsResult<napi_value> int32_value(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_int32(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
}

inline JsResult<napi_value> double_value(napi_env env, double number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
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
    return boolean_value(env, value);
  } else if constexpr (std::is_enum_v<V>) {
    return int32_value(env, static_cast<std::int32_t>(value));
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    static_assert(sizeof(V) <= 4, "a 64-bit result has no exact JavaScript number");
    return uint32_value(env, value);
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(sizeof(V) <= 4, "a 64-bit result has no exact JavaScript number");
    return int32_value(env, value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return double_value(env, static_cast<double>(value));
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
