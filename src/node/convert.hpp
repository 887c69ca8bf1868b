// Conversions between JavaScript values and native values.
//
// Argument converters (namespace arg) are function objects
// `Expected<T> operator()(napi_env, napi_value) const`; the call frame
// (frame.hpp) applies them in order and stops at the first error:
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
//   arg::instance(def, message)            an object of one of the module's classes
//
// read_field() reads one field of a plain object (undefined is absent, the
// field's messages end with " on Type.field"). to_js() turns a member's
// result into a JavaScript value; plain_object() builds a result object.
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
#include <vector>

#include "src/node/enums.hpp"
#include "src/node/errors.hpp"
#include "src/node/registry.hpp"
#include "src/radio/error.hpp"
#include "src/radio/types.hpp"

namespace kavra_node {

// Bytes of a Buffer or Uint8Array argument, valid for the duration of the call.
using ByteSpan = std::span<std::uint8_t>;

// The message of a failed number conversion, e.g. "Failed to convert napi
// value String into a number (u32)".
JsError number_error(napi_env env, napi_value value, napi_status status, std::string_view target);

template <class T>
struct ExpectedValue;
template <class T>
struct ExpectedValue<Expected<T>> {
  using type = T;
};

// The value type a converter produces.
template <class Conv>
using converted_t =
    typename ExpectedValue<std::invoke_result_t<const Conv&, napi_env, napi_value>>::type;

namespace arg {

struct U32 {
  Expected<std::uint32_t> operator()(napi_env env, napi_value value) const noexcept {
    std::uint32_t result;
    const napi_status status = napi_get_value_uint32(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "u32");
    return result;
  }
};

struct U8 {
  Expected<std::uint8_t> operator()(napi_env env, napi_value value) const noexcept {
    auto wide = U32{}(env, value);
    if (!wide) return std::move(wide).error();
    // -1 arrives here as 4294967295 and is refused like 300.
    if (wide.value() > 0xFF) return JsError{napi_generic_failure, "Failed to convert u32 to u8"};
    return static_cast<std::uint8_t>(wide.value());
  }
};

struct I32 {
  Expected<std::int32_t> operator()(napi_env env, napi_value value) const noexcept {
    std::int32_t result;
    const napi_status status = napi_get_value_int32(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "i32");
    return result;
  }
};

struct I8 {
  Expected<std::int8_t> operator()(napi_env env, napi_value value) const noexcept {
    auto wide = I32{}(env, value);
    if (!wide) return std::move(wide).error();
    if (wide.value() < -128 || wide.value() > 127) {
      return JsError{napi_generic_failure, "Failed to convert i32 to i8"};
    }
    return static_cast<std::int8_t>(wide.value());
  }
};

struct F64 {
  Expected<double> operator()(napi_env env, napi_value value) const noexcept {
    double result;
    const napi_status status = napi_get_value_double(env, value, &result);
    if (status != napi_ok) return number_error(env, value, status, "f64");
    return result;
  }
};

struct String {
  Expected<std::string> operator()(napi_env env, napi_value value) const;
};

struct Truthy {
  Expected<bool> operator()(napi_env env, napi_value value) const noexcept {
    napi_value coerced;
    bool result = false;
    napi_status status = napi_coerce_to_bool(env, value, &coerced);
    if (status == napi_ok) status = napi_get_value_bool(env, coerced, &result);
    if (status != napi_ok) return JsError{status, "Failed to convert napi value into bool"};
    return result;
  }
};

struct StrictBool {
  Expected<bool> operator()(napi_env env, napi_value value) const noexcept {
    bool result = false;
    const napi_status status = napi_get_value_bool(env, value, &result);
    if (status != napi_ok) {
      return JsError{status, "Failed to convert napi value into bool: a Boolean was expected"};
    }
    return result;
  }
};

struct Buffer {
  Expected<ByteSpan> operator()(napi_env env, napi_value value) const noexcept;
};

struct ByteArray {
  Expected<ByteSpan> operator()(napi_env env, napi_value value) const noexcept;
};

template <class E>
struct Enumeration {
  Expected<E> operator()(napi_env env, napi_value value) const {
    using Traits = EnumTraits<E>;
    auto number = I32{}(env, value);
    if (!number) {
      JsError& cause = number.error();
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
  Expected<std::optional<converted_t<Conv>>> operator()(napi_env env, napi_value value) const {
    using Value = converted_t<Conv>;
    napi_valuetype type;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return JsError{status, "Failed to get the type of an optional argument"};
    if (type == napi_undefined || type == napi_null) return std::optional<Value>{};
    auto converted = conv(env, value);
    if (!converted) return std::move(converted).error();
    return std::optional<Value>{std::move(converted).value()};
  }
};

// An object of one of the module's classes, found as `this` is: wrapped by
// this module and tagged with the class's tag.
template <class Native>
struct InstanceOf {
  napi_value object;
  Native* native;
};

template <class Native>
struct Instance {
  const ClassOf<Native>* def;
  // The refusal's message; its status is the host's, or InvalidArg when
  // the object carries no native object of the class.
  const char* message;
  Expected<InstanceOf<Native>> operator()(napi_env env, napi_value value) const;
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

template <class Native>
constexpr Instance<Native> instance(const ClassOf<Native>& def, const char* message) {
  return {&def, message};
}

}  // namespace arg

// The native object of a class attached to value, checked with def's type
// tag: the host's status, or InvalidArg when value is no object of def.
napi_status unwrap_tagged(napi_env env, napi_value value, const ClassDef& def,
                          void** native) noexcept;

// The same check by the table of live native objects, for `this` on every
// member call.
inline napi_status unwrap_checked(napi_env env, napi_value value, const ClassDef& def,
                                  void** native) noexcept {
  const napi_status status = napi_unwrap(env, value, native);
  if (status != napi_ok) return status;
  return class_of_native(*native) == &def ? napi_ok : napi_invalid_arg;
}

template <class Native>
Expected<arg::InstanceOf<Native>> arg::Instance<Native>::operator()(napi_env env,
                                                                    napi_value value) const {
  void* native = nullptr;
  const napi_status status = unwrap_tagged(env, value, *def, &native);
  if (status != napi_ok) return JsError{status, message};
  return arg::InstanceOf<Native>{value, static_cast<Native*>(native)};
}

// Adds " on Type.field" to a field's error, keeping its status.
JsError on_field(JsError error, std::string_view type, std::string_view field);

// Looks up object[field]: napi_ok with *value set, or the error (without
// the field suffix). *present is false when the property is undefined.
Expected<void> get_field(napi_env env, napi_value object, const char* field, napi_value* value,
                         bool* present);

// Reads object.field of a plain object of the given type (e.g.
// "HardwareConfig"): absent when undefined, otherwise converted by conv
// (null included). Every error ends with " on Type.field".
template <class Conv>
Expected<std::optional<converted_t<Conv>>> read_field(napi_env env, napi_value object,
                                                      const char* type, const char* field,
                                                      const Conv& conv) {
  using Value = converted_t<Conv>;
  napi_value value = nullptr;
  bool present = false;
  if (auto found = get_field(env, object, field, &value, &present); !found) {
    return on_field(std::move(found).error(), type, field);
  }
  if (!present) return std::optional<Value>{};
  auto converted = conv(env, value);
  if (!converted) return on_field(std::move(converted).error(), type, field);
  return std::optional<Value>{std::move(converted).value()};
}

// ---- Results ----

// A named property of a result object, for plain_object().
template <class T>
struct Prop {
  const char* name;
  T value;
};
template <class T>
Prop(const char*, T) -> Prop<T>;

template <class T>
Expected<napi_value> to_js(napi_env env, T&& value);

// A new plain object with the given properties, e.g.
// plain_object(env, Prop{"available", true}, Prop{"pipe", pipe}).
template <class... T>
Expected<napi_value> plain_object(napi_env env, Prop<T>... props) {
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return JsError{status, "Failed to create a result object"};
  JsError failure;
  bool failed = false;
  auto set = [&](auto& prop) {
    if (failed) return;
    auto converted = to_js(env, std::move(prop.value));
    if (!converted) {
      failure = std::move(converted).error();
      failed = true;
      return;
    }
    const napi_status set_status =
        napi_set_named_property(env, object, prop.name, converted.value());
    if (set_status != napi_ok) {
      failure = {set_status, std::string("Failed to set property `") + prop.name + "`"};
      failed = true;
    }
  };
  (set(props), ...);
  if (failed) return failure;
  return object;
}

// The refusal "Failed to create <what>" with the host's status.
[[gnu::cold]] JsError creation_failed(napi_status status, const char* what);

// The plain results are made on every call of most members: inline, with
// the error built out of line.
inline Expected<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_undefined(env, &value);
  if (status != napi_ok) return creation_failed(status, "undefined");
  return value;
}

inline Expected<napi_value> null_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  if (status != napi_ok) return creation_failed(status, "null");
  return value;
}

inline Expected<napi_value> boolean_value(napi_env env, bool flag) {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  if (status != napi_ok) return creation_failed(status, "a boolean");
  return value;
}

inline Expected<napi_value> uint32_value(napi_env env, std::uint32_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_uint32(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
}

inline Expected<napi_value> int32_value(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_int32(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
}

inline Expected<napi_value> double_value(napi_env env, double number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, number, &value);
  if (status != napi_ok) return creation_failed(status, "a number");
  return value;
}
Expected<napi_value> string_value(napi_env env, std::string_view value);
// A new Buffer holding a copy of bytes; owned by JavaScript from then on.
Expected<napi_value> buffer_value(napi_env env, std::span<const std::uint8_t> bytes);
// A new Array of numbers, e.g. a MAC address.
Expected<napi_value> byte_array_value(napi_env env, std::span<const std::uint8_t> bytes);
Expected<napi_value> status_flags_value(napi_env env, const kavra::radio::StatusFlags& flags);

template <class T>
inline constexpr bool is_expected_v = false;
template <class T>
inline constexpr bool is_expected_v<Expected<T>> = true;
template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<kavra::Result<T, kavra::radio::RadioError>> = true;
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The JavaScript value of a member's result:
//   Status / Result<T>     a RadioError becomes its debug form, "GenericFailure"
//   Expected<T>            its error, or the value converted
//   napi_value             itself
//   bool                   true or false
//   unsigned integers      number (napi_create_uint32)
//   signed integers, enums number (napi_create_int32)
//   float, double          number (napi_create_double)
//   strings                string from UTF-8
//   std::optional<T>       null when absent
//   byte spans, vectors, std::array of bytes   a new Buffer
//   StatusFlags            { rxDr, txDs, txDf }
template <class T>
Expected<napi_value> to_js(napi_env env, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, kavra::radio::Status>) {
    if (!value.ok()) return radio_error(value.error());
    return undefined_value(env);
  } else if constexpr (is_result_v<V>) {
    if (!value.ok()) return radio_error(value.error());
    return to_js(env, std::forward<T>(value).value());
  } else if constexpr (is_expected_v<V>) {
    if (!value.ok()) return std::forward<T>(value).error();
    if constexpr (std::is_void_v<decltype(value.value())>) {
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
  } else {
    static_assert(sizeof(V) == 0, "no JavaScript conversion for this result type");
  }
}

}  // namespace kavra_node
