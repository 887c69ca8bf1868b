// Kavra receive path: available, availablePipe, read,
// getDynamicPayloadLength, flushRx, getFifoState and writeAckPayload.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/receive.hpp"

namespace kavra_node {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The lambda returns the driver call's result as it is; turning it into a JavaScript value is left
// to call_member.
napi_value available(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::available(self.driver); });
}

napi_value available_pipe(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](napi_env env, KavraObject& self) -> Expected<napi_value> {
                       const auto result = kavra::radio::available_pipe(self.driver);
                       // The error has to be handed on before value() is used, since a failed
                       // result holds no pipe to report.
                       if (!result.ok()) return radio_error(result.error());
                       return plain_object(env, Prop{"available", result.value().available},
                                           Prop{"pipe", result.value().pipe});
                     });
}

// The lambda's length parameter is filled by the one converter at the end, and it reaches the
// driver unchanged, still an optional, so the choice of size for an absent length is made in
// kavra::radio::read.
napi_value read(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](napi_env env, KavraObject& self,
         std::optional<std::uint8_t> length) -> Expected<napi_value> {
        // Left uninitialised: only the first count bytes are passed on, so a read of 5 bytes
        // exposes payload[0] to payload[4] and nothing of the indeterminate rest.
        std::array<std::uint8_t, kavra::radio::MAX_PAYLOAD> payload;
        const auto count = kavra::radio::read(self.driver, payload, length);
        if (!count.ok()) return radio_error(count.error());
        // Bytes is a view of the local array, which ends with this lambda, so nothing may hold on
        // to the span after the return.
        return buffer_value(env, Bytes(payload.data(), count.value()));
      },
      arg::optional(arg::u8));
}

napi_value get_dynamic_payload_length(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(), [](KavraObject& self) {
    return kavra::radio::dynamic_payload_length(self.driver);
  });
}

napi_value flush_rx(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::flush_rx(self.driver); });
}

// The argument is taken by truthiness, so a call with no argument passes about_tx as false.
napi_value get_fifo_state(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, bool about_tx) {
        return kavra::radio::fifo_state(self.driver, about_tx);
      },
      arg::truthy);
}

// Converters are listed in the order of the lambda's parameters after self: arg::u8 fills pipe and
// arg::buffer fills payload. Changing one list means changing the other.
napi_value write_ack_payload(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::uint8_t pipe, ByteSpan payload) {
        return kavra::radio::write_ack_payload(self.driver, pipe, payload);
      },
      arg::u8, arg::buffer);
}

// Nothing refers to this object again: its constructor adds the entries to the class while static
// objects are initialised. The order in the list is free, but a name may be used once in the whole
// class, including the lists in the other files.
const RegisterMembers kReceiveMembers{
    kavra_class(),
    {
        method("available", &available),
        method("availablePipe", &available_pipe),
        method("flushRx", &flush_rx),
        method("getDynamicPayloadLength", &get_dynamic_payload_length),
        method("getFifoState", &get_fifo_state),
        method("read", &read),
        method("writeAckPayload", &write_ack_payload),
    }};

}  // namespace

}  // namespace kavra_node
