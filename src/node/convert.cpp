#include "src/node/convert.hpp"

namespace kavra_node {

JsError number_error(napi_env env, napi_value value, napi_status status, std::string_view target) {
  std::string message = "Failed to convert napi value ";
  message += type_name_of(env, value);
  message += " into a number (";
  message += target;
  message += ")";
  return {status, std::move(message)};
}

namespace arg {

Expected<std::string> String::operator()(napi_env env, napi_value value) const {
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

Expected<ByteSpan> Buffer::operator()(napi_env env, napi_value value) const noexcept {
  // The call's arguments stay alive until it returns, so the Buffer is used
  // in place without a reference of its own. What a reference would refuse
  // (a value that is neither an object nor a symbol) is refused the same way.
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  if (status == napi_ok && type != napi_object && type != napi_function && type != napi_symbol &&
      type != napi_external) {
    status = napi_invalid_arg;
  }
  if (status != napi_ok) return JsError{status, "Failed to create reference from Buffer"};

  void* data = nullptr;
  std::size_t length = 0;
  bool is_buffer = false;
  status = napi_is_buffer(env, value, &is_buffer);
  if (status == napi_ok && !is_buffer) status = napi_invalid_arg;
  if (status == napi_ok) status = napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return JsError{status, "Failed to get Buffer pointer and length"};
  return ByteSpan(static_cast<std::uint8_t*>(data), length);
}

Expected<ByteSpan> ByteArray::operator()(napi_env env, napi_value value) const noexcept {
  napi_typedarray_type type;
  std::size_t length = 0;
  void* data = nullptr;
  const napi_status status =
      napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return JsError{status, "Get TypedArray info failed"};
  if (type != napi_uint8_array) {
    return JsError{napi_invalid_arg,
                   "Expected Uint8Array, got " + std::to_string(static_cast<int>(type))};
  }
  return ByteSpan(static_cast<std::uint8_t*>(data), length);
}

}  // namespace arg

napi_status unwrap_tagged(napi_env env, napi_value value, const ClassDef& def,
                          void** native) noexcept {
  napi_status status = napi_unwrap(env, value, native);
  if (status != napi_ok) return status;
  bool matches = false;
  status = napi_check_object_type_tag(env, value, &def.tag(), &matches);
  if (status != napi_ok) return status;
  // Another class of this module, or another module's object.
  return matches ? napi_ok : napi_invalid_arg;
}

JsError on_field(JsError error, std::string_view type, std::string_view field) {
  error.message += " on ";
  error.message += type;
  error.message += ".";
  error.message += field;
  return error;
}

Expected<void> get_field(napi_env env, napi_value object, const char* field, napi_value* value,
                         bool* present) {
  napi_value key;
  napi_status status = napi_create_string_utf8(env, field, NAPI_AUTO_LENGTH, &key);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to create property key with `") + field + "`"};
  }
  status = napi_get_property(env, object, key, value);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to get property with field `") + field + "`"};
  }
  napi_valuetype type;
  status = napi_typeof(env, *value, &type);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to get property with field `") + field + "`"};
  }
  *present = type != napi_undefined;
  return {};
}

namespace {

// Takes the status and the value in separate statements of the callers:
// the value may be read only after the call that sets it.
Expected<napi_value> checked(napi_status status, napi_value value, const char* what) {
  if (status != napi_ok) return creation_failed(status, what);
  return value;
}

}  // namespace

JsError creation_failed(napi_status status, const char* what) {
  return JsError{status, std::string("Failed to create ") + what};
}

Expected<napi_value> string_value(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  return checked(status, value, "a string");
}

Expected<napi_value> buffer_value(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value value = nullptr;
  void* copy = nullptr;
  const napi_status status =
      napi_create_buffer_copy(env, bytes.size(), bytes.data(), &copy, &value);
  return checked(status, value, "a Buffer");
}

Expected<napi_value> byte_array_value(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value array;
  if (const napi_status status = napi_create_array_with_length(env, bytes.size(), &array);
      status != napi_ok) {
    return JsError{status, "Failed to create napi Array"};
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

Expected<napi_value> status_flags_value(napi_env env, const kavra::radio::StatusFlags& flags) {
  return plain_object(env, Prop{"rxDr", flags.rx_dr}, Prop{"txDs", flags.tx_ds},
                      Prop{"txDf", flags.tx_df});
}

}  // namespace kavra_node
