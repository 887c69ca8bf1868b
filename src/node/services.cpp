/*
 * Exposes the battery, temperature and URL service data and a decoded advertisement to JavaScript.
 * Each class is a constant that the callback templates take as a template argument, so one
 * template yields a separate callback for each member. A call goes through call_member, which
 * hands the native object and the converted arguments to a small function here, and the member
 * tables tie those callbacks to property names. Services can be built and edited from JavaScript,
 * while a payload comes from ble_payload_value and hands out copies of its parts.
 */
#include "src/node/services.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavra_node {

namespace {

using kavra::ble::AdvertisementRecord;
using kavra::ble::BatteryService;
using kavra::ble::TemperatureService;
using kavra::ble::UrlService;

// The templates below take these constants by reference, which requires static storage, and find
// the wrapped type through their native_type.
constexpr ClassOf<BatteryService> kBattery{"BatteryService",
                                           "kavra_node::fake_ble::services::BatteryService"};
constexpr ClassOf<TemperatureService> kTemperature{
    "TemperatureService", "kavra_node::fake_ble::services::TemperatureService"};
constexpr ClassOf<UrlService> kUrl{"UrlService", "kavra_node::fake_ble::services::UrlService"};
constexpr ClassOf<AdvertisementRecord> kBlePayload{"BlePayload",
                                                   "kavra_node::fake_ble::services::BlePayload"};

// A member that calls one of the native object's own members with the
// converted arguments.
template <const auto& Class, auto Function, auto... Convs>
napi_value mem(napi_env env, napi_callback_info info) {
  using Native = typename std::remove_cvref_t<decltype(Class)>::native_type;
  // Convs follows the order of Function's parameters, one converter for each. A getter lists none,
  // so its call becomes (self.*Function)().
  return call_member<Class, Convs...>(
      env, info, [](Native& self, auto... args) { return (self.*Function)(args...); });
}

// A member written below, on the native object.
template <const auto& Class, auto Function, auto... Convs>
napi_value own(napi_env env, napi_callback_info info) {
  return call_member<Class, Convs...>(env, info, body_of<Function>);
}

template <const auto& Class>
napi_value construct(napi_env env, napi_callback_info info) {
  using Native = typename std::remove_cvref_t<decltype(Class)>::native_type;
  // The factory passes nothing to Native, so the new service starts with its default values and is
  // filled through the setters.
  return call_constructor<Class>(env, info, [] { return std::make_unique<Native>(); });
}

// The span views text's own buffer, so text must outlive it. Its size counts bytes, not
// characters: the single letter é in UTF-8 gives 2.
std::span<const std::uint8_t> utf8_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns a false from the native setter into an invalid-argument error; the data setter of
// UrlService therefore goes through own, not mem.
JsResult<void> set_url(UrlService& self, const std::string& url) {
  if (self.set_url(utf8_bytes(url))) return {};
  return JsError{napi_invalid_arg, std::string(text::kUrlScheme)};
}

// A new, independent service object holding a copy of a received one; null when absent.
template <const auto& Class, auto Field>
napi_value service(napi_env env, napi_callback_info info) {
  // Each read copies again: editing the returned object leaves the record unchanged, and two reads
  // of one property give two different objects.
  return call_member<kBlePayload>(
      env, info, [](napi_env env, AdvertisementRecord& self) -> JsResult<napi_value> {
        const auto& received = self.*Field;
        if (!received) return null_value(env);
        using Service = std::remove_cvref_t<decltype(*received)>;
        return create_instance(env, Class, std::make_unique<Service>(*received));
      });
}

template <auto Field>
napi_value field(napi_env env, napi_callback_info info) {
  // The lambda returns by value, so the field is copied out of the record before it is converted.
  return call_member<kBlePayload>(env, info, [](AdvertisementRecord& self) { return self.*Field; });
}

// Only native code creates BlePayload objects (create_instance), from a checked advertisement.
napi_value construct_ble_payload(napi_env env, napi_callback_info info) {
  // The return type is spelled out because the only return gives a JsError, from which the record
  // type could not be deduced.
  return call_constructor<kBlePayload>(
      env, info, []() -> JsResult<std::unique_ptr<AdvertisementRecord>> {
        return JsError{napi_generic_failure, std::string(text::kNoConstructor)};
      });
}

constexpr Member kBatteryMembers[] = {
    accessor("buffer", mem<kBattery, &BatteryService::buffer>),
    accessor("data", mem<kBattery, &BatteryService::level>,
             mem<kBattery, &BatteryService::set_level, arg::u8>),
};

constexpr Member kTemperatureMembers[] = {
    accessor("buffer", mem<kTemperature, &TemperatureService::buffer>),
    accessor("data", mem<kTemperature, &TemperatureService::degrees>,
             mem<kTemperature, &TemperatureService::set_degrees, arg::f64>),
};

constexpr Member kUrlMembers[] = {
    accessor("buffer", mem<kUrl, &UrlService::buffer>),
    accessor("data", mem<kUrl, &UrlService::url>, own<kUrl, &set_url, arg::string>),
    accessor("paLevel", mem<kUrl, &UrlService::tx_power_at_0m>,
             mem<kUrl, &UrlService::set_tx_power_at_0m, arg::i8>),
};

// No accessor here has a setter, so JavaScript cannot assign to the properties of a payload.
constexpr Member kBlePayloadMembers[] = {
    accessor("batteryCharge", service<kBattery, &AdvertisementRecord::battery>),
    accessor("macAddress", field<&AdvertisementRecord::mac_address>),
    accessor("shortName", field<&AdvertisementRecord::short_name>),
    accessor("temperature", service<kTemperature, &AdvertisementRecord::temperature>),
    accessor("txPower", field<&AdvertisementRecord::tx_power>),
    accessor("url", service<kUrl, &AdvertisementRecord::url>),
};

// A member added out of order stops the build here, for example url placed before txPower.
static_assert(in_name_order(kBatteryMembers) && in_name_order(kTemperatureMembers) &&
              in_name_order(kUrlMembers) && in_name_order(kBlePayloadMembers));

}  // namespace

ClassDefinition battery_service_class() {
  return {kBattery, &construct<kBattery>, kBatteryMembers};
}

ClassDefinition temperature_service_class() {
  return {kTemperature, &construct<kTemperature>, kTemperatureMembers};
}

ClassDefinition url_service_class() { return {kUrl, &construct<kUrl>, kUrlMembers}; }

ClassDefinition ble_payload_class() {
  return {kBlePayload, &construct_ble_payload, kBlePayloadMembers};
}

// The copy lets the caller's record go away while JavaScript still holds the object.
JsResult<napi_value> ble_payload_value(napi_env env, const AdvertisementRecord& record) {
  return create_instance(env, kBlePayload, std::make_unique<AdvertisementRecord>(record));
}

}  // namespace kavra_node
