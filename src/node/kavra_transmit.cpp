// Kavra transmit path: send, write (with its WriteConfig), resend, rewrite,
// flushTx and getLastArc.
#include <cstdint>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/transmit.hpp"

namespace kavra_node {

namespace {

// The options of write(); a missing object means both defaults.
struct WriteConfig {
  bool ask_no_ack = false;
  // These initialisers are the only place the defaults are set; StatusFlagsArg, by contrast,
  // treats a missing field as false.
  bool start_tx = true;
};

// Produces the defaults for undefined and null, and otherwise reads two fields that must each be
// absent or pass arg::strict_bool.
struct WriteConfigArg {
  Expected<WriteConfig> operator()(napi_env env, napi_value value) const {
    WriteConfig config;
    napi_valuetype type;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return JsError{status, "Failed to get the type of WriteConfig"};
    if (type == napi_undefined || type == napi_null) return config;
    // Reading a field may run a getter of the caller's object. askNoAck comes first, and an error
    // there returns before startTx is touched.
    auto ask_no_ack = read_field(env, value, "WriteConfig", "askNoAck", arg::strict_bool);
    if (!ask_no_ack) return std::move(ask_no_ack).error();
    auto start_tx = read_field(env, value, "WriteConfig", "startTx", arg::strict_bool);
    if (!start_tx) return std::move(start_tx).error();
    // An absent field keeps the default already in config: {askNoAck: true} gives true and true,
    // and {startTx: false} gives false and false.
    config.ask_no_ack = ask_no_ack.value().value_or(config.ask_no_ack);
    config.start_tx = start_tx.value().value_or(config.start_tx);
    return config;
  }
};

// write()'s payload: checked as a Buffer before the WriteConfig is read, and
// looked up again afterwards, because the option getters run JavaScript that
// may detach or drop the Buffer's memory.
struct CheckedBuffer {
  // The handle is kept instead of a pointer to the bytes. It is valid only while the native call
  // that received it is running, so a CheckedBuffer must not be stored.
  napi_value value;
  // A second lookup that fails yields an empty span, not an error, so the caller then works with
  // zero bytes.
  ByteSpan bytes(napi_env env) const {
    auto again = arg::buffer(env, value);
    return again ? again.value() : ByteSpan{};
  }
};

struct CheckedBufferArg {
  Expected<CheckedBuffer> operator()(napi_env env, napi_value value) const {
    // Only the outcome of this lookup counts; its span is dropped, because it could be out of date
    // by the time the body runs.
    auto checked = arg::buffer(env, value);
    if (!checked) return std::move(checked).error();
    return CheckedBuffer{value};
  }
};

// The payload can be taken as a ByteSpan directly, since converting the flag by truthiness runs no
// JavaScript that could disturb the Buffer. An options object here would need the CheckedBuffer
// treatment that write uses.
napi_value send(napi_env env, napi_callback_info info) {
  // undefined and null are false by truthiness, as a missing flag is.
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, ByteSpan payload, bool ask_no_ack) {
        return kavra::radio::send(self.driver, payload, ask_no_ack);
      },
      arg::buffer, arg::truthy);
}

napi_value write(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](napi_env env, KavraObject& self, CheckedBuffer payload, WriteConfig config) {
        // Must stay in the body, after both converters have finished, and right before the driver
        // call, so that no JavaScript runs between the lookup and the use of the bytes.
        const ByteSpan bytes = payload.bytes(env);
        return kavra::radio::write(self.driver, bytes, config.ask_no_ack, config.start_tx);
      },
      CheckedBufferArg{}, WriteConfigArg{});
}

// Like rewrite below, it takes no payload, so no Buffer is looked up and only the driver's state
// is involved.
napi_value resend(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::resend(self.driver); });
}

napi_value rewrite(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::rewrite(self.driver); });
}

napi_value flush_tx(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::flush_tx(self.driver); });
}

napi_value get_last_arc(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::last_arc(self.driver); });
}

// The constructor of this object does the work, as in the other member lists: it adds the six
// entries to the shared class definition.
const RegisterMembers kTransmitMembers{kavra_class(),
                                       {
                                           method("flushTx", &flush_tx),
                                           method("getLastArc", &get_last_arc),
                                           method("resend", &resend),
                                           method("rewrite", &rewrite),
                                           method("send", &send),
                                           method("write", &write),
                                       }};

}  // namespace

}  // namespace kavra_node
