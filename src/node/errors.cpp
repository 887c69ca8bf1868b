/*
 * Turns native failures into JavaScript Errors. radio_error and open_error reduce the radio's and
 * the Linux layer's errors to a JsError, error_value builds an Error object from it, and
 * throw_error raises that object unless an exception is already pending. status_name supplies the
 * Error's code when the JsError carries none of its own.
 */
#include "src/node/errors.hpp"

#include <array>
#include <utility>

#include "src/linux/linux_hardware.hpp"

namespace kavra_node {

namespace {

// In the order of Node-API's status values.
constexpr std::array<std::string_view, 23> kStatusNames{
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// In the order of Node-API's value types.
constexpr std::array<std::string_view, 9> kTypeNames{
    "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function", "External",
};

// Sets error.errno (negative, libuv's convention, so that
// util.getSystemErrorName names it), error.syscall and error.path, as
// Node.js does for its own system errors.
void add_system_reason(napi_env env, napi_value js_error, const JsError& error) noexcept {
  napi_value number;
  napi_value syscall;
  napi_value path;
  // An os_errno of 2 becomes errno -2. A property whose value cannot be created is left out, and
  // the others are still tried.
  if (napi_create_int32(env, -error.os_errno, &number) == napi_ok) {
    napi_set_named_property(env, js_error, "errno", number);
  }
  if (error.syscall != nullptr &&
      napi_create_string_utf8(env, error.syscall, NAPI_AUTO_LENGTH, &syscall) == napi_ok) {
    napi_set_named_property(env, js_error, "syscall", syscall);
  }
  if (!error.path.empty() &&
      napi_create_string_utf8(env, error.path.data(), error.path.size(), &path) == napi_ok) {
    napi_set_named_property(env, js_error, "path", path);
  }
}

}  // namespace

// The status is the index into the table, so napi_generic_failure, 9, gives "GenericFailure"; a
// status past the last entry gives "Unknown".
std::string_view status_name(napi_status status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

// A BigInt has type 9, one past the last of the nine names, and so gives "Unknown".
std::string_view type_name_of(napi_env env, napi_value value) noexcept {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  const auto index = static_cast<std::size_t>(type);
  return index < kTypeNames.size() ? kTypeNames[index] : "Unknown";
}

JsError radio_error(const kavra::radio::RadioError& error) {
  // A setting the chip cannot take is the caller's to change, not a fault.
  const napi_status status = error.kind == kavra::radio::RadioError::Kind::NoKbps250
                                 ? napi_invalid_arg
                                 : napi_generic_failure;
  // syscall is set only along with an errno, as error_value ignores it otherwise.
  return {status, std::string(kavra::radio::debug_form(error)), error.os_errno,
          error.os_errno != 0 ? kavra::linux_io::kPrimitiveSyscall : nullptr};
}

// Moves message and path out of error, so the caller must not rely on them afterwards. With no
// code set, the thrown Error's code is the status name, "InvalidArg" or "GenericFailure".
JsError open_error(kavra::linux_io::OpenError&& error) {
  using Kind = kavra::linux_io::OpenError::Kind;
  const napi_status status =
      error.kind == Kind::InvalidArgument ? napi_invalid_arg : napi_generic_failure;
  return {status,  std::move(error.message), error.os_errno, error.syscall,
          nullptr, std::move(error.path)};
}

// Returns null when one of the strings or the Error itself cannot be created, which throw_error
// checks to choose its fallback. A code set on the error takes precedence over the status name.
napi_value error_value(napi_env env, const JsError& error) noexcept {
  const std::string_view code_text =
      error.code != nullptr ? std::string_view(error.code) : status_name(error.status);
  napi_value code;
  napi_value message;
  napi_value js_error;
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) !=
          napi_ok ||
      napi_create_error(env, code, message, &js_error) != napi_ok) {
    return nullptr;
  }
  // Zero means there is no system reason, and syscall and path are then left off even if set.
  if (error.os_errno != 0) add_system_reason(env, js_error, error);
  return js_error;
}

void throw_error(napi_env env, const JsError& error) noexcept {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    // Taking the exception and throwing it again keeps it exactly as it was.
    napi_value exception;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  napi_value js_error = error_value(env, error);
  if (js_error == nullptr) {
    // Out of memory or a terminating environment: nothing better can be thrown.
    const std::string code(error.code != nullptr ? std::string_view(error.code)
                                                 : status_name(error.status));
    // This call takes null-terminated text, hence the copy of the view into code. errno, syscall
    // and path are not carried on this route.
    napi_throw_error(env, code.c_str(), error.message.c_str());
    return;
  }
  napi_throw(env, js_error);
}

}  // namespace kavra_node
