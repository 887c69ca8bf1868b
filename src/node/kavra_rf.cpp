// Kavra RF settings: channel, data rate, power level, LNA, CRC, address
// width, retries, automatic acknowledgement, dynamic and acknowledgement
// payloads, the no-acknowledgement permission and the payload length.
#include <cstdint>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/rf.hpp"

namespace kavra_node {

namespace {

using kavra::radio::CrcLength;
using kavra::radio::DataRate;
using kavra::radio::Driver;
using kavra::radio::PaLevel;

// A member that runs one driver operation on the converted arguments.
template <auto Operation, auto... Convs>
napi_value operation(napi_env env, napi_callback_info info) {
  // Operation is a template argument, so each instantiation is a plain function whose address fits
  // a napi_callback, and the lambda needs no capture. With no Convs the driver is the sole
  // argument, which is how the getters are made; setAutoRetries, with arg::u8 twice, becomes
  // Operation(self.driver, a, b).
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, auto... args) { return Operation(self.driver, args...); }, Convs...);
}

// The cached getters take a const Driver.
template <bool (*Get)(const Driver&) noexcept>
napi_value cached(napi_env env, napi_callback_info info) {
  // Get must return bool and be noexcept to match the template parameter, so this path has no
  // error result to pass on. A getter that returns an error type has to go through operation
  // instead.
  return call_member(env, info, kavra_class(), [](KavraObject& self) { return Get(self.driver); });
}

// An accessor pairs two separate instantiations, one to read and one to write, and only
// ackPayloads and dynamicPayloads read through cached. The converters after an operation must
// match its parameters behind the driver in number and order: setAutoAckPipe takes the pipe as
// arg::u8 first and the switch as arg::truthy second. The enumeration setters name their type in
// arg::enumeration, so the operation receives a typed value and not a bare number.
const RegisterMembers kRfMembers{
    kavra_class(),
    {
        accessor("ackPayloads", &cached<&kavra::radio::ack_payloads>,
                 &operation<&kavra::radio::set_ack_payloads, arg::truthy>),
        accessor("addressLength", &operation<&kavra::radio::address_length>,
                 &operation<&kavra::radio::set_address_length, arg::u8>),
        method("allowAskNoAck", &operation<&kavra::radio::allow_ask_no_ack, arg::truthy>),
        accessor("channel", &operation<&kavra::radio::channel>,
                 &operation<&kavra::radio::set_channel, arg::u8>),
        accessor("crcLength", &operation<&kavra::radio::crc_length>,
                 &operation<&kavra::radio::set_crc_length, arg::enumeration<CrcLength>>),
        accessor("dataRate", &operation<&kavra::radio::data_rate>,
                 &operation<&kavra::radio::set_data_rate, arg::enumeration<DataRate>>),
        accessor("dynamicPayloads", &cached<&kavra::radio::dynamic_payloads>,
                 &operation<&kavra::radio::set_dynamic_payloads, arg::truthy>),
        accessor("paLevel", &operation<&kavra::radio::pa_level>,
                 &operation<&kavra::radio::set_pa_level, arg::enumeration<PaLevel>>),
        accessor("payloadLength", &operation<&kavra::radio::payload_length>,
                 &operation<&kavra::radio::set_payload_length, arg::u8>),
        method("setAutoAck", &operation<&kavra::radio::set_auto_ack, arg::truthy>),
        method("setAutoAckPipe",
               &operation<&kavra::radio::set_auto_ack_pipe, arg::u8, arg::truthy>),
        method("setAutoRetries", &operation<&kavra::radio::set_auto_retries, arg::u8, arg::u8>),
        method("setLna", &operation<&kavra::radio::set_lna, arg::truthy>),
    }};

}  // namespace

}  // namespace kavra_node
