// RadioConfig: every member edits the record only; nothing here touches a chip.
#include "src/node/radio_config.hpp"

#include <cstdint>
#include <memory>

namespace kavra_node {

namespace {

using kavra::radio::CrcLength;
using kavra::radio::DataRate;
using kavra::radio::PaLevel;
using Record = kavra::radio::RadioConfig;

// The callback behind new RadioConfig(): it supplies a factory that makes a default Record and
// reads no arguments. The unique_ptr passes ownership on to call_constructor.
napi_value construct(napi_env env, napi_callback_info info) {
  return call_constructor<kRadioConfig>(env, info, [] { return std::make_unique<Record>(); });
}

// A member that calls one of the record's own members with the converted
// arguments.
template <auto Function, auto... Convs>
napi_value rec(napi_env env, napi_callback_info info) {
  // Function is a pointer to a member of Record, so the call goes through self, and one template
  // covers getters, setters and methods. Convs must match the member's parameters: setAutoRetries,
  // with arg::u8 twice, becomes self.set_auto_retries(a, b).
  return call_member<kRadioConfig, Convs...>(
      env, info, [](Record& self, auto... args) { return (self.*Function)(args...); });
}

// A member written below, on the record.
template <auto Function, auto... Convs>
napi_value own(napi_env env, napi_callback_info info) {
  // For free functions that take the Record as their first parameter, where rec needs a pointer to
  // a member.
  return call_member<kRadioConfig, Convs...>(env, info, body_of<Function>);
}

// The record's members that take an address, with the bytes of a Buffer.
void set_tx_address(Record& self, ByteSpan address) {
  // The converter yields one ByteSpan where the record's member wants a pointer and a size, so
  // this cannot go through rec. The length is passed along unchecked by this function, which
  // leaves its judgement to the record.
  self.set_tx_address(address.data(), address.size());
}

void set_rx_address(Record& self, std::uint8_t pipe, ByteSpan address) {
  self.set_rx_address(pipe, address.data(), address.size());
}

// Entries stand in name order, which the assertion below the table enforces. autoRetryCount and
// autoRetryDelay have a getter only; setAutoRetries takes its two numbers in one call. autoAck is
// written through arg::u8 while flags such as askNoAck use arg::truthy, so its setter receives a
// number and not a boolean. txAddress mixes both templates: it is read straight from the record
// and written through own.
constexpr Member kMembers[] = {
    accessor("ackPayloads", rec<&Record::ack_payloads>,
             rec<&Record::set_ack_payloads, arg::truthy>),
    accessor("addressLength", rec<&Record::address_length>,
             rec<&Record::set_address_length, arg::u8>),
    accessor("askNoAck", rec<&Record::ask_no_ack>, rec<&Record::set_ask_no_ack, arg::truthy>),
    accessor("autoAck", rec<&Record::auto_ack>, rec<&Record::set_auto_ack, arg::u8>),
    accessor("autoRetryCount", rec<&Record::auto_retry_count>),
    accessor("autoRetryDelay", rec<&Record::auto_retry_delay>),
    accessor("channel", rec<&Record::channel>, rec<&Record::set_channel, arg::u8>),
    method("closeRxPipe", rec<&Record::close_rx_pipe, arg::u8>),
    accessor("crcLength", rec<&Record::crc_length>,
             rec<&Record::set_crc_length, arg::enumeration<CrcLength>>),
    accessor("dataRate", rec<&Record::data_rate>,
             rec<&Record::set_data_rate, arg::enumeration<DataRate>>),
    accessor("dynamicPayloads", rec<&Record::dynamic_payloads>,
             rec<&Record::set_dynamic_payloads, arg::truthy>),
    method("getRxAddress", rec<&Record::rx_address, arg::u8>),
    method("isRxPipeEnabled", rec<&Record::is_rx_pipe_enabled, arg::u8>),
    accessor("lnaEnable", rec<&Record::lna_enable>, rec<&Record::set_lna_enable, arg::truthy>),
    accessor("paLevel", rec<&Record::pa_level>,
             rec<&Record::set_pa_level, arg::enumeration<PaLevel>>),
    accessor("payloadLength", rec<&Record::payload_length>,
             rec<&Record::set_payload_length, arg::u8>),
    accessor("rxDr", rec<&Record::rx_dr>, rec<&Record::set_rx_dr, arg::truthy>),
    method("setAutoRetries", rec<&Record::set_auto_retries, arg::u8, arg::u8>),
    method("setRxAddress", own<&set_rx_address, arg::u8, arg::buffer>),
    accessor("txAddress", rec<&Record::tx_address>, own<&set_tx_address, arg::buffer>),
    accessor("txDf", rec<&Record::tx_df>, rec<&Record::set_tx_df, arg::truthy>),
    accessor("txDs", rec<&Record::tx_ds>, rec<&Record::set_tx_ds, arg::truthy>),
};
// Stops the build if a new entry is put in the wrong place; txDf, for example, has to stand before
// txDs.
static_assert(in_name_order(kMembers));

}  // namespace

// The definition joins the class constant, the constructor callback and the member table. kMembers
// has static storage, so it stays valid after this function returns.
ClassDefinition radio_config_class() { return {kRadioConfig, &construct, kMembers}; }

}  // namespace kavra_node
