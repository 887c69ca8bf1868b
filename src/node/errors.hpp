// Errors of the JavaScript layer as values. A JsError carries the Node-API
// status that becomes the `code` of the thrown Error, its message and, where
// the operating system gave a reason, its errno and system call; only the
// call frame throws (throw_error), everything below it returns errors.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "src/linux/open_error.hpp"
#include "src/radio/error.hpp"
#include "src/radio/result.hpp"

namespace kavra_node {

struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
  // The operating system's reason, thrown as `errno` (negated, as Node.js
  // does) and `syscall`; 0 and null when there is none.
  int os_errno = 0;
  const char* syscall = nullptr;
  // A code of the module's own instead of the status's name ("Busy").
  const char* code = nullptr;
  // The file the system call was about, thrown as `path` with `errno`; empty
  // when there is none.
  std::string path = {};
};

// A value of T or a JsError.
template <class T>
using JsResult = kavra::Result<T, JsError>;

// The fixed texts of the layer's messages, in one place. Messages that name
// a value, a class or a field are built from them where they arise.
namespace text {
inline constexpr std::string_view kCallInfo = "Failed to initialize napi function call.";
inline constexpr std::string_view kU8 = "Failed to convert u32 to u8";
inline constexpr std::string_view kI8 = "Failed to convert i32 to i8";
inline constexpr std::string_view kTruthy = "Failed to convert napi value into bool";
inline constexpr std::string_view kStrictBool =
    "Failed to convert napi value into bool: a Boolean was expected";
inline constexpr std::string_view kBufferReference = "Failed to create reference from Buffer";
inline constexpr std::string_view kBufferInfo = "Failed to get Buffer pointer and length";
inline constexpr std::string_view kEmptyPayload =
    "The payload is empty (or its Buffer detached): there is nothing to send";
inline constexpr std::string_view kUrlScheme =
    "A URL must start with http://www., https://www., http:// or https://";
inline constexpr std::string_view kTypedArrayInfo = "Get TypedArray info failed";
inline constexpr std::string_view kOptionalType = "Failed to get the type of an optional argument";
inline constexpr std::string_view kHardwareConfigType = "Failed to get the type of HardwareConfig";
inline constexpr std::string_view kWriteConfigType = "Failed to get the type of WriteConfig";
inline constexpr std::string_view kStatusFlagsType = "Failed to get the type of StatusFlags";
inline constexpr std::string_view kNotARadioConfig =
    "Failed to recover `RadioConfig` type from napi value";
inline constexpr std::string_view kNotAKavra =
    "Unwrap value [kavra_node::radio::interface::Kavra] from class Reference failed";
inline constexpr std::string_view kClosed =
    "The radio is closed: close() released its devices, open a new Kavra to use it again";
inline constexpr std::string_view kCleanupHook =
    "Failed to arrange for the radio to be released when its environment ends";
inline constexpr std::string_view kIrqIsCe =
    "HardwareConfig.irqPin is the CE pin: the IRQ output needs a line of its own";
inline constexpr std::string_view kBusy =
    "The radio is busy: an asynchronous transmission is pending; await it first";
inline constexpr std::string_view kAbortListener =
    "Failed to listen for the AbortSignal's abort event";
inline constexpr std::string_view kTransmitOptionsType =
    "Failed to get the type of TransmitOptions";
inline constexpr std::string_view kPromise = "Failed to create a Promise";
inline constexpr std::string_view kAsyncHandles =
    "Failed to set up the event loop's watch of the radio";
inline constexpr std::string_view kReference = "Failed to ref napi reference";
inline constexpr std::string_view kNoConstructor =
    "Class contains no `constructor`, can not new it!";
inline constexpr std::string_view kAttach = "Failed to initialize class `constructor`";
inline constexpr std::string_view kArray = "Failed to create napi Array";
inline constexpr std::string_view kResultObject = "Failed to create a result object";
}  // namespace text

// The name of a Node-API status ("InvalidArg", "NumberExpected", ...), used
// as the `code` of thrown errors; "Unknown" for a value Node-API may add later.
std::string_view status_name(napi_status status) noexcept;

// The type name of value as used in messages ("Number", "Null", ...),
// "Unknown" when the host cannot tell.
std::string_view type_name_of(napi_env env, napi_value value) noexcept;

// A driver error as JavaScript sees it: its debug form, code "GenericFailure",
// and the errno of a failed SPI message or CE write.
JsError radio_error(const kavra::radio::RadioError& error);

// A failure to open the devices: "InvalidArg" for a device or pin the caller
// named wrongly, "GenericFailure" for anything else.
JsError open_error(kavra::linux_io::OpenError&& error);

// error as a JavaScript Error object, as throw_error() would throw it (for
// the rejection of a Promise); null when not even that can be made.
napi_value error_value(napi_env env, const JsError& error) noexcept;

// Throws error as a JavaScript Error with error.status's name as its code.
// An exception already pending always wins: it propagates unchanged and
// error is dropped.
void throw_error(napi_env env, const JsError& error) noexcept;

}  // namespace kavra_node
