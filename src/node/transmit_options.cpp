/*
 * Reads the options of an asynchronous transmit call and makes the Promise that answers it.
 * transmit_signal yields the signal and signal_aborted reads its state; an error from either can
 * go to rejection, which also picks up an exception that a property getter left pending. Promises
 * settled at once share settled, while create_transmit_promise leaves the deferred to its caller.
 */
#include "src/node/transmit_options.hpp"

#include <string>

#include "src/node/convert.hpp"

namespace kavra_node {

namespace {

// A Promise made and settled by settle(deferred).
template <class Settle>
napi_value settled(napi_env env, Settle&& settle) {
  napi_deferred deferred;
  napi_value promise;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) {
    throw_error(env, JsError{napi_generic_failure, std::string(text::kPromise)});
    return nullptr;
  }
  settle(deferred);
  return promise;
}

}  // namespace

JsResult<napi_value> transmit_signal(napi_env env, napi_value options) {
  napi_valuetype type;
  if (napi_typeof(env, options, &type) != napi_ok) {
    return JsError{napi_generic_failure, std::string(text::kTransmitOptionsType)};
  }
  // A null napi_value is a success that means no signal, distinct from a JsError.
  if (type == napi_undefined || type == napi_null) return static_cast<napi_value>(nullptr);
  if (type != napi_object) {
    return JsError{napi_object_expected, "Failed to convert napi value " +
                                             std::string(type_name_of(env, options)) +
                                             " into TransmitOptions: an object was expected"};
  }
  napi_value signal;
  if (napi_get_named_property(env, options, "signal", &signal) != napi_ok ||
      napi_typeof(env, signal, &type) != napi_ok) {
    return JsError{napi_generic_failure, std::string(text::kTransmitOptionsType)};
  }
  // Only undefined counts as absent here: an empty object has no signal, while a signal of null is
  // refused below, unlike null options.
  if (type == napi_undefined) return static_cast<napi_value>(nullptr);
  if (type != napi_object) {
    return JsError{napi_object_expected, "Failed to convert napi value " +
                                             std::string(type_name_of(env, signal)) +
                                             " into an AbortSignal on TransmitOptions.signal"};
  }
  return signal;
}

JsResult<bool> signal_aborted(napi_env env, napi_value signal) {
  napi_value value;
  bool result = false;
  // Coercion makes a missing property false and a value such as 1 true. A getter that throws ends
  // the chain.
  if (napi_get_named_property(env, signal, "aborted", &value) != napi_ok ||
      napi_coerce_to_bool(env, value, &value) != napi_ok ||
      napi_get_value_bool(env, value, &result) != napi_ok) {
    return JsError{napi_generic_failure, std::string(text::kTransmitOptionsType)};
  }
  return result;
}

napi_value rejection(napi_env env, const JsError& error) {
  bool pending = false;
  napi_value exception;
  // The exception is cleared before the Promise is made, because most Node-API calls fail while
  // one is pending.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
    return rejected_with(env, exception);
  }
  napi_value value = error_value(env, error);
  // Rejecting needs a real value, so undefined stands in when no error object could be made.
  if (value == nullptr) napi_get_undefined(env, &value);
  return rejected_with(env, value);
}

napi_value rejected_with(napi_env env, napi_value value) {
  return settled(env, [&](napi_deferred deferred) { napi_reject_deferred(env, deferred, value); });
}

napi_value resolved_with(napi_env env, napi_value value) {
  return settled(env, [&](napi_deferred deferred) { napi_resolve_deferred(env, deferred, value); });
}

napi_value create_transmit_promise(napi_env env, napi_deferred* deferred) {
  napi_value promise;
  return napi_create_promise(env, deferred, &promise) == napi_ok ? promise : nullptr;
}

}  // namespace kavra_node
