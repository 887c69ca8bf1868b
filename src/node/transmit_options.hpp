// What every asynchronous transmit member shares: its TransmitOptions (the
// AbortSignal) and the Promises it returns when it settles at once.
//
// These are the same rules as the radio's own sendAsync and resendAsync
// (undefined or null options mean none; every failure is a rejection, a
// pending exception winning), in one place for the members outside
// kavra.cpp.
#pragma once

#include <node_api.h>

#include "src/node/errors.hpp"

namespace kavra_node {

// The signal of a TransmitOptions, null when there is none.
JsResult<napi_value> transmit_signal(napi_env env, napi_value options);

// signal.aborted, read as a truth value.
JsResult<bool> signal_aborted(napi_env env, napi_value signal);

// A Promise settled at once: rejected with error (or, when an exception is
// pending, with that exception, cleared), rejected with value, resolved
// with value. Null, with an exception thrown, when no Promise can be made.
napi_value rejection(napi_env env, const JsError& error);
napi_value rejected_with(napi_env env, napi_value value);
napi_value resolved_with(napi_env env, napi_value value);

// The Promise of a queued transmission. A function of its own that the leak
// checker's suppressions name: a Promise still pending when its environment
// is torn down cannot be settled any more, and Node-API frees a
// napi_deferred only when it is.
[[gnu::noinline]] napi_value create_transmit_promise(napi_env env, napi_deferred* deferred);

}  // namespace kavra_node
