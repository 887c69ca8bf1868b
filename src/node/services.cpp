#include "src/node/services.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"

namespace kavra_node::fake_ble {
namespace {

using kavra::ble::AdvertisementRecord;
using kavra::ble::BatteryService;
using kavra::ble::TemperatureService;
using kavra::ble::UrlService;

napi_value construct_battery(napi_env env, napi_callback_info info);
napi_value construct_temperature(napi_env env, napi_callback_info info);
napi_value construct_url(napi_env env, napi_callback_info info);
napi_value construct_ble_payload(napi_env env, napi_callback_info info);

ClassOf<BatteryService>& battery_service_class() {
  static ClassOf<BatteryService> def{
      "BatteryService", "kavra_node::fake_ble::services::BatteryService", &construct_battery};
  return def;
}

ClassOf<TemperatureService>& temperature_service_class() {
  static ClassOf<TemperatureService> def{"TemperatureService",
                                         "kavra_node::fake_ble::services::TemperatureService",
                                         &construct_temperature};
  return def;
}

ClassOf<UrlService>& url_service_class() {
  static ClassOf<UrlService> def{"UrlService", "kavra_node::fake_ble::services::UrlService",
                                 &construct_url};
  return def;
}

std::span<const std::uint8_t> utf8_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A new, independent service object holding a copy of a stored structure; null when absent.
template <class Service>
Expected<napi_value> service_value(napi_env env, const ClassOf<Service>& def,
                                   const std::optional<Service>& service) {
  if (!service) return null_value(env);
  return create_instance(env, def, std::make_unique<Service>(*service));
}

// --- BatteryService ---

napi_value construct_battery(napi_env env, napi_callback_info info) {
  return call_constructor(env, info, battery_service_class(),
                          [] { return std::make_unique<BatteryService>(); });
}

napi_value battery_buffer(napi_env env, napi_callback_info info) {
  return call_member(env, info, battery_service_class(),
                     [](BatteryService& self) { return self.buffer(); });
}

napi_value battery_data(napi_env env, napi_callback_info info) {
  return call_member(env, info, battery_service_class(),
                     [](BatteryService& self) { return self.level(); });
}

napi_value set_battery_data(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, battery_service_class(),
      [](BatteryService& self, std::uint8_t level) { self.set_level(level); }, arg::u8);
}

// --- TemperatureService ---

napi_value construct_temperature(napi_env env, napi_callback_info info) {
  return call_constructor(env, info, temperature_service_class(),
                          [] { return std::make_unique<TemperatureService>(); });
}

napi_value temperature_buffer(napi_env env, napi_callback_info info) {
  return call_member(env, info, temperature_service_class(),
                     [](TemperatureService& self) { return self.buffer(); });
}

napi_value temperature_data(napi_env env, napi_callback_info info) {
  return call_member(env, info, temperature_service_class(),
                     [](TemperatureService& self) { return self.degrees(); });
}

napi_value set_temperature_data(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, temperature_service_class(),
      [](TemperatureService& self, double degrees) { self.set_degrees(degrees); }, arg::f64);
}

// --- UrlService ---

napi_value construct_url(napi_env env, napi_callback_info info) {
  return call_constructor(env, info, url_service_class(),
                          [] { return std::make_unique<UrlService>(); });
}

napi_value url_buffer(napi_env env, napi_callback_info info) {
  return call_member(env, info, url_service_class(),
                     [](UrlService& self) { return self.buffer(); });
}

napi_value url_data(napi_env env, napi_callback_info info) {
  return call_member(env, info, url_service_class(), [](UrlService& self) { return self.url(); });
}

napi_value set_url_data(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, url_service_class(),
      [](UrlService& self, const std::string& url) { self.set_url(utf8_bytes(url)); }, arg::string);
}

napi_value url_pa_level(napi_env env, napi_callback_info info) {
  return call_member(env, info, url_service_class(),
                     [](UrlService& self) { return self.tx_power_at_0m(); });
}

napi_value set_url_pa_level(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, url_service_class(),
      [](UrlService& self, std::int8_t dbm) { self.set_tx_power_at_0m(dbm); }, arg::i8);
}

// --- BlePayload ---

// Only native code creates BlePayload objects (create_instance), from a checked advertisement.
napi_value construct_ble_payload(napi_env env, napi_callback_info info) {
  return call_constructor(
      env, info, ble_payload_class(), []() -> Expected<std::unique_ptr<AdvertisementRecord>> {
        return JsError{napi_generic_failure, "Class contains no `constructor`, can not new it!"};
      });
}

napi_value payload_battery_charge(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(), [](napi_env env, AdvertisementRecord& self) {
    return service_value(env, battery_service_class(), self.battery);
  });
}

napi_value payload_mac_address(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(),
                     [](AdvertisementRecord& self) { return self.mac_address; });
}

napi_value payload_short_name(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(),
                     [](AdvertisementRecord& self) { return self.short_name; });
}

napi_value payload_temperature(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(), [](napi_env env, AdvertisementRecord& self) {
    return service_value(env, temperature_service_class(), self.temperature);
  });
}

napi_value payload_tx_power(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(),
                     [](AdvertisementRecord& self) { return self.tx_power; });
}

napi_value payload_url(napi_env env, napi_callback_info info) {
  return call_member(env, info, ble_payload_class(), [](napi_env env, AdvertisementRecord& self) {
    return service_value(env, url_service_class(), self.url);
  });
}

const RegisterClass kRegisterBattery{battery_service_class()};
const RegisterMembers kBatteryMembers{battery_service_class(),
                                      {
                                          accessor("buffer", &battery_buffer),
                                          accessor("data", &battery_data, &set_battery_data),
                                      }};

const RegisterClass kRegisterTemperature{temperature_service_class()};
const RegisterMembers kTemperatureMembers{
    temperature_service_class(),
    {
        accessor("buffer", &temperature_buffer),
        accessor("data", &temperature_data, &set_temperature_data),
    }};

const RegisterClass kRegisterUrl{url_service_class()};
const RegisterMembers kUrlMembers{url_service_class(),
                                  {
                                      accessor("buffer", &url_buffer),
                                      accessor("data", &url_data, &set_url_data),
                                      accessor("paLevel", &url_pa_level, &set_url_pa_level),
                                  }};

const RegisterClass kRegisterBlePayload{ble_payload_class()};
const RegisterMembers kBlePayloadMembers{ble_payload_class(),
                                         {
                                             accessor("batteryCharge", &payload_battery_charge),
                                             accessor("macAddress", &payload_mac_address),
                                             accessor("shortName", &payload_short_name),
                                             accessor("temperature", &payload_temperature),
                                             accessor("txPower", &payload_tx_power),
                                             accessor("url", &payload_url),
                                         }};

}  // namespace

ClassOf<AdvertisementRecord>& ble_payload_class() {
  static ClassOf<AdvertisementRecord> def{
      "BlePayload", "kavra_node::fake_ble::services::BlePayload", &construct_ble_payload};
  return def;
}

Expected<napi_value> ble_payload_value(napi_env env, const AdvertisementRecord& record) {
  return create_instance(env, ble_payload_class(), std::make_unique<AdvertisementRecord>(record));
}

}  // namespace kavra_node::fake_ble
