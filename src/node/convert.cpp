#include "src/node/convert.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kavra_node {

JsError number_error(napi_env env, napi_value value, napi_status status, std::string_view target) {
  std::string message = "Failed to convert napi value ";
  message += type_name_of(env, value);
  message += " into a number (";
  message += target;
  message += ")";
  return {status, std::move(message)};
}

JsError arg::range_error(double number, std::string_view target, std::uint32_t most) {
  std::string shown;
  if (number != number) {
    shown = "NaN";
  } else if (number == HUGE_VAL || number == -HUGE_VAL) {
    shown = number > 0 ? "Infinity" : "-Infinity";
  } else {
    // The shortest form that reads back as the same number. (std::to_chars
    // of a double would do it, but needs the libstdc++ of GCC 11, newer than
    // the oldest systems the prebuilt add-on runs on.)
    // Whole numbers below 1e21 in full, as JavaScript writes them.
    std::array<char, 32> digits{};
    if (number == std::trunc(number) && std::fabs(number) < 1e21) {
      std::snprintf(digits.data(), digits.size(), "%.0f", number);
    } else {
      for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(digits.data(), digits.size(), "%.*g", precision, number);
        if (std::strtod(digits.data(), nullptr) == number) break;
      }
    }
    shown = digits.data();
  }
  return {napi_invalid_arg, "Failed to convert " + shown + " to " + std::string(target) +
                                ": expected an integer from 0 to " + std::to_string(most)};
}

namespace arg {

JsResult<std::string> string(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string text(length, '\0');
    // The host writes a terminating NUL, so it is given room for one.
    status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
    if (status == napi_ok) {
      text.resize(length);
      return text;
    }
  }
  return JsError{status, "Failed to convert napi value " + std::string(type_name_of(env, value)) +
                             " into a string"};
}

JsResult<ByteSpan> buffer(napi_env env, napi_value value) {
  // The call's arguments stay alive until it returns, so the Buffer is used
  // in place without a reference of its own. What a reference would refuse
  // (a value that is neither an object nor a symbol) is refused the same way.
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  if (status == napi_ok && type != napi_object && type != napi_function && type != napi_symbol &&
      type != napi_external) {
    status = napi_invalid_arg;
  }
  if (status != napi_ok) return JsError{status, std::string(text::kBufferReference)};

  // A Buffer is a Uint8Array; other views (a Float64Array, a DataView)
  // carry no bytes of a payload and are refused as non-Buffers.
  void* data = nullptr;
  std::size_t length = 0;
  bool is_typed_array = false;
  napi_typedarray_type view = napi_int8_array;
  status = napi_is_typedarray(env, value, &is_typed_array);
  if (status == napi_ok && !is_typed_array) status = napi_invalid_arg;
  if (status == napi_ok) {
    status = napi_get_typedarray_info(env, value, &view, &length, &data, nullptr, nullptr);
  }
  if (status == napi_ok && view != napi_uint8_array) status = napi_invalid_arg;
  if (status != napi_ok) return JsError{status, std::string(text::kBufferInfo)};
  return ByteSpan(static_cast<std::uint8_t*>(data), length);
}

JsResult<ByteSpan> payload(napi_env env, napi_value value) {
  const ByteSpan bytes = KAVRA_TRY(buffer(env, value));
  // A detached Buffer has no bytes left either.
  if (bytes.empty()) return JsError{napi_invalid_arg, std::string(text::kEmptyPayload)};
  // The chip takes at most 32 bytes; cut, the rest would be lost unseen.
  if (bytes.size() > kavra::radio::MAX_PAYLOAD) {
    return JsError{napi_invalid_arg, "The payload has " + std::to_string(bytes.size()) +
                                         " bytes: the chip sends at most 32 in one payload"};
  }
  return bytes;
}

JsResult<ByteSpan> byte_array(napi_env env, napi_value value) {
  napi_typedarray_type type;
  std::size_t length = 0;
  void* data = nullptr;
  const napi_status status =
      napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return JsError{status, std::string(text::kTypedArrayInfo)};
  if (type != napi_uint8_array) {
    return JsError{napi_invalid_arg,
                   "Expected Uint8Array, got " + std::to_string(static_cast<int>(type))};
  }
  return ByteSpan(static_cast<std::uint8_t*>(data), length);
}

}  // namespace arg

// The key is looked up as the engine's own (internalized) string of the
// name, which the engine already holds, so no key string is made per call.
// Keys made once and held would need references to strings (Node-API 10,
// Node.js 22) or, on Node.js 18 and 20, an Array that holds them, and
// reading them from that costs more than the lookup. The share of write()'s
// options in a write() call, in baseline getters (Node.js 20, the median of
// 41 rounds, as bench/binding.js measures): 7.1 with a key string made per
// field and call, 4.9 with the keys held by a referenced Array, 4.2 here.
JsResult<bool> FieldReader::get(const char* field, napi_value* value) {
  napi_status status = napi_get_named_property(env_, object_, field, value);
  napi_valuetype type = napi_undefined;
  if (status == napi_ok) status = napi_typeof(env_, *value, &type);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to get property with field `") + field + "`"};
  }
  return type != napi_undefined;
}

JsError FieldReader::on_field(const JsError& error, const char* field) const {
  JsError suffixed = error;
  suffixed.message += " on ";
  suffixed.message += type_;
  suffixed.message += ".";
  suffixed.message += field;
  return suffixed;
}

JsError creation_failed(napi_status status, const char* what) {
  return JsError{status, std::string("Failed to create ") + what};
}

JsResult<napi_value> string_value(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  if (status != napi_ok) return creation_failed(status, "a string");
  return value;
}

JsResult<napi_value> buffer_value(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value value = nullptr;
  void* copy = nullptr;
  const napi_status status =
      napi_create_buffer_copy(env, bytes.size(), bytes.data(), &copy, &value);
  if (status != napi_ok) return creation_failed(status, "a Buffer");
  return value;
}

JsResult<napi_value> byte_array_value(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value array;
  if (const napi_status status = napi_create_array_with_length(env, bytes.size(), &array);
      status != napi_ok) {
    return JsError{status, std::string(text::kArray)};
  }
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    napi_value element;
    napi_status status = napi_create_uint32(env, bytes[index], &element);
    if (status == napi_ok) {
      status = napi_set_element(env, array, static_cast<std::uint32_t>(index), element);
    }
    if (status != napi_ok) {
      return JsError{status, "Failed to set element with index `" + std::to_string(index) + "`"};
    }
  }
  return array;
}

namespace {

// A new plain object with the given boolean or number properties.
template <class... T>
JsResult<napi_value> plain_object(napi_env env, std::pair<const char*, T>... properties) {
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return JsError{status, std::string(text::kResultObject)};
  JsResult<void> failure;
  const auto set = [&](const char* name, auto native) {
    if (!failure) return;
    auto converted = to_js(env, native);
    if (!converted) {
      failure = std::move(converted).error();
      return;
    }
    status = napi_set_named_property(env, object, name, converted.value());
    if (status != napi_ok) {
      failure = JsError{status, std::string("Failed to set property `") + name + "`"};
    }
  };
  (set(properties.first, properties.second), ...);
  if (!failure) return std::move(failure).error();
  return object;
}

}  // namespace

JsResult<napi_value> status_flags_value(napi_env env, const kavra::radio::StatusFlags& flags) {
  return plain_object(env, std::pair{"rxDr", flags.rx_dr}, std::pair{"txDs", flags.tx_ds},
                      std::pair{"txDf", flags.tx_df});
}

JsResult<napi_value> pipe_value(napi_env env, const kavra::radio::PipeAvailability& pipe) {
  return plain_object(env, std::pair{"available", pipe.available}, std::pair{"pipe", pipe.pipe});
}

}  // namespace kavra_node
