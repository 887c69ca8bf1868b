// Errors of the JavaScript layer as values. A JsError carries the Node-API
// status that becomes the `code` of the thrown Error and its message; only
// the call frame throws (throw_error), everything below it returns errors.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/radio/error.hpp"

namespace kavra_node {

struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
};

// A value of T or a JsError; Expected<void> is success or a JsError.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Expected(JsError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & noexcept { return *std::get_if<0>(&state_); }
  const T& value() const& noexcept { return *std::get_if<0>(&state_); }
  T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  JsError& error() & noexcept { return *std::get_if<1>(&state_); }
  JsError&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, JsError> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(JsError error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const noexcept {}
  JsError& error() & noexcept { return error_; }
  JsError&& error() && noexcept { return std::move(error_); }

 private:
  bool failed_ = false;
  JsError error_;
};

// The name of a Node-API status ("InvalidArg", "NumberExpected", ...), used
// as the `code` of thrown errors; "Unknown" for a value Node-API may add later.
std::string_view status_name(napi_status status) noexcept;

// The name of a JavaScript value type as used in messages ("Number", "Null", ...).
std::string_view type_name(napi_valuetype type) noexcept;

// The type name of value, "Unknown" when the host cannot tell.
std::string_view type_name_of(napi_env env, napi_value value) noexcept;

// A driver error as JavaScript sees it: its debug form, code "GenericFailure".
JsError radio_error(kavra::radio::RadioError error);

// Throws error as a JavaScript Error with error.status's name as its code.
// An exception already pending always wins: it propagates unchanged and
// error is dropped.
void throw_error(napi_env env, const JsError& error) noexcept;

}  // namespace kavra_node
