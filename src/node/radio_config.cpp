// RadioConfig: every member edits the record only; nothing here touches a chip.
#include "src/node/radio_config.hpp"

#include <cstdint>
#include <memory>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"

namespace kavra_node::radio {
namespace {

using kavra::radio::CrcLength;
using kavra::radio::DataRate;
using kavra::radio::PaLevel;
using Record = kavra::radio::RadioConfig;

napi_value construct(napi_env env, napi_callback_info info) {
  return call_constructor(env, info, radio_config_class(),
                          [] { return std::make_unique<Record>(); });
}

// A getter returning a record's value, and a setter storing a converted one.
template <auto Get>
napi_value get(napi_env env, napi_callback_info info) {
  return call_member(env, info, radio_config_class(), [](Record& self) { return (self.*Get)(); });
}

template <auto Set, auto Conv>
napi_value set(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(), [](Record& self, auto value) { (self.*Set)(value); }, Conv);
}

template <auto Get, auto Set, auto Conv>
constexpr MemberDef property(const char* name) {
  return accessor(name, &get<Get>, &set<Set, Conv>);
}

napi_value tx_address(napi_env env, napi_callback_info info) {
  return call_member(env, info, radio_config_class(),
                     [](Record& self) { return self.tx_address(); });
}

napi_value set_tx_address(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, ByteSpan address) { self.set_tx_address(address.data(), address.size()); },
      arg::buffer);
}

napi_value get_rx_address(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, std::uint8_t pipe) { return self.rx_address(pipe); }, arg::u8);
}

napi_value set_rx_address(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, std::uint8_t pipe, ByteSpan address) {
        self.set_rx_address(pipe, address.data(), address.size());
      },
      arg::u8, arg::buffer);
}

napi_value close_rx_pipe(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, std::uint8_t pipe) { self.close_rx_pipe(pipe); }, arg::u8);
}

napi_value is_rx_pipe_enabled(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, std::uint8_t pipe) { return self.is_rx_pipe_enabled(pipe); }, arg::u8);
}

napi_value set_auto_retries(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, radio_config_class(),
      [](Record& self, std::uint8_t delay, std::uint8_t count) {
        self.set_auto_retries(delay, count);
      },
      arg::u8, arg::u8);
}

const RegisterClass kRegisterRadioConfig{radio_config_class()};

const RegisterMembers kRadioConfigMembers{
    radio_config_class(),
    {
        property<&Record::ack_payloads, &Record::set_ack_payloads, arg::truthy>("ackPayloads"),
        property<&Record::address_length, &Record::set_address_length, arg::u8>("addressLength"),
        property<&Record::ask_no_ack, &Record::set_ask_no_ack, arg::truthy>("askNoAck"),
        property<&Record::auto_ack, &Record::set_auto_ack, arg::u8>("autoAck"),
        accessor("autoRetryCount", &get<&Record::auto_retry_count>),
        accessor("autoRetryDelay", &get<&Record::auto_retry_delay>),
        property<&Record::channel, &Record::set_channel, arg::u8>("channel"),
        method("closeRxPipe", &close_rx_pipe),
        property<&Record::crc_length, &Record::set_crc_length, arg::enumeration<CrcLength>>(
            "crcLength"),
        property<&Record::data_rate, &Record::set_data_rate, arg::enumeration<DataRate>>(
            "dataRate"),
        property<&Record::dynamic_payloads, &Record::set_dynamic_payloads, arg::truthy>(
            "dynamicPayloads"),
        method("getRxAddress", &get_rx_address),
        method("isRxPipeEnabled", &is_rx_pipe_enabled),
        property<&Record::lna_enable, &Record::set_lna_enable, arg::truthy>("lnaEnable"),
        property<&Record::pa_level, &Record::set_pa_level, arg::enumeration<PaLevel>>("paLevel"),
        property<&Record::payload_length, &Record::set_payload_length, arg::u8>("payloadLength"),
        property<&Record::rx_dr, &Record::set_rx_dr, arg::truthy>("rxDr"),
        method("setAutoRetries", &set_auto_retries),
        method("setRxAddress", &set_rx_address),
        accessor("txAddress", &tx_address, &set_tx_address),
        property<&Record::tx_df, &Record::set_tx_df, arg::truthy>("txDf"),
        property<&Record::tx_ds, &Record::set_tx_ds, arg::truthy>("txDs"),
    }};

}  // namespace

ClassOf<Record>& radio_config_class() {
  static ClassOf<Record> def{"RadioConfig", "kavra_node::radio::config::RadioConfig", &construct};
  return def;
}

}  // namespace kavra_node::radio
