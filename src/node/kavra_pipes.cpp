// Kavra pipes and roles: openRxPipe, closeRxPipe, asRx, asTx and isRx.
#include <cstdint>
#include <optional>
#include <span>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/pipes.hpp"

namespace kavra_node {

namespace {

// The pipe arrives as a std::uint8_t and the address as a view of bytes. This function checks no
// narrower range: 200 fits the type and is passed on as it is, and the address goes on with
// whatever length it has.
napi_value open_rx_pipe(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::uint8_t pipe, ByteSpan address) {
        return kavra::radio::open_rx_pipe(self.driver, pipe, address);
      },
      arg::u8, arg::buffer);
}

napi_value close_rx_pipe(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::uint8_t pipe) {
        return kavra::radio::close_rx_pipe(self.driver, pipe);
      },
      arg::u8);
}

napi_value as_rx(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::as_rx(self.driver); });
}

// The address is optional, and leaving it out is different from passing an empty buffer: the first
// reaches the driver as nullopt, the second as a span of length 0.
napi_value as_tx(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::optional<ByteSpan> address) {
        // Rewraps the bytes as a read-only span without copying them. A 5-byte buffer gives a span
        // of 5 over the same memory, so it must not be used once that memory is gone.
        std::optional<std::span<const std::uint8_t>> tx_address;
        if (address) tx_address.emplace(address->data(), address->size());
        return kavra::radio::as_tx(self.driver, tx_address);
      },
      arg::optional(arg::buffer));
}

napi_value is_rx(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::is_rx(self.driver); });
}

// Runs during static initialisation, being a namespace-scope object. A new member needs an entry
// here as well as its function.
const RegisterMembers kPipeMembers{kavra_class(),
                                   {
                                       method("asRx", &as_rx),
                                       method("asTx", &as_tx),
                                       method("closeRxPipe", &close_rx_pipe),
                                       accessor("isRx", &is_rx),
                                       method("openRxPipe", &open_rx_pipe),
                                   }};

}  // namespace

}  // namespace kavra_node
