// The JavaScript class FakeBle, a BLE advertiser and scanner on a Kavra's radio, and the
// function bleConfig, which returns the radio configuration it needs.
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/ble/advertiser.hpp"
#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/node/radio_config.hpp"
#include "src/node/registry.hpp"
#include "src/node/services.hpp"

namespace kavra_node::fake_ble {
namespace {

using kavra::ble::AdvertisementRecord;
using kavra::ble::Advertiser;

// The native object of a FakeBle. It holds a strong reference to the Kavra object whose
// driver it uses, so that the driver lives at least as long as this object.
class FakeBleObject {
 public:
  FakeBleObject(napi_env env, napi_ref radio_ref, KavraObject& radio) noexcept
      : env_(env), radio_ref_(radio_ref), radio_(radio) {}
  ~FakeBleObject() { napi_delete_reference(env_, radio_ref_); }

  FakeBleObject(const FakeBleObject&) = delete;
  FakeBleObject& operator=(const FakeBleObject&) = delete;

  kavra::radio::Driver& driver() noexcept { return radio_.driver; }
  Advertiser advertiser;

 private:
  napi_env env_;
  napi_ref radio_ref_;
  KavraObject& radio_;
};

napi_value construct_fake_ble(napi_env env, napi_callback_info info);

ClassOf<FakeBleObject>& fake_ble_class() {
  static ClassOf<FakeBleObject> def{"FakeBle", "kavra_node::fake_ble::FakeBle",
                                    &construct_fake_ble};
  return def;
}

constexpr const char* kNotAKavra =
    "Unwrap value [kavra_node::radio::interface::Kavra] from class "
    "Reference failed";

std::span<const std::uint8_t> utf8_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

napi_value construct_fake_ble(napi_env env, napi_callback_info info) {
  return call_constructor(
      env, info, fake_ble_class(),
      [](napi_env env,
         arg::InstanceOf<KavraObject> radio) -> Expected<std::unique_ptr<FakeBleObject>> {
        napi_ref ref = nullptr;
        const napi_status status = napi_create_reference(env, radio.object, 1, &ref);
        if (status != napi_ok) return JsError{status, "Failed to ref napi reference"};
        return std::make_unique<FakeBleObject>(env, ref, *radio.native);
      },
      arg::instance(kavra_class(), kNotAKavra));
}

napi_value hop_channel(napi_env env, napi_callback_info info) {
  return call_member(env, info, fake_ble_class(),
                     [](FakeBleObject& self) { return Advertiser::hop_channel(self.driver()); });
}

napi_value len_available(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, fake_ble_class(),
      [](FakeBleObject& self, ByteSpan hint) { return self.advertiser.len_available(hint.size()); },
      arg::byte_array);
}

napi_value mac_address(napi_env env, napi_callback_info info) {
  return call_member(env, info, fake_ble_class(), [](napi_env env, FakeBleObject& self) {
    return byte_array_value(env, self.advertiser.mac_address());
  });
}

napi_value set_mac_address(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, fake_ble_class(),
      [](FakeBleObject& self, ByteSpan address) -> Expected<void> {
        if (!self.advertiser.set_mac_address(address)) {
          return JsError{napi_invalid_arg,
                         "A MAC address needs 6 bytes, got " + std::to_string(address.size())};
        }
        return {};
      },
      arg::byte_array);
}

napi_value get_name(napi_env env, napi_callback_info info) {
  return call_member(env, info, fake_ble_class(),
                     [](FakeBleObject& self) { return self.advertiser.name(); });
}

napi_value set_name(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, fake_ble_class(),
      [](FakeBleObject& self, const std::string& name) {
        self.advertiser.set_name(utf8_bytes(name));
      },
      arg::string);
}

napi_value read_advertisement(napi_env env, napi_callback_info info) {
  return call_member(env, info, fake_ble_class(),
                     [](napi_env env, FakeBleObject& self) -> Expected<napi_value> {
                       auto received = Advertiser::read(self.driver());
                       if (!received) return radio_error(received.error());
                       const std::optional<AdvertisementRecord>& record = received.value();
                       if (!record) return null_value(env);
                       return ble_payload_value(env, *record);
                     });
}

napi_value send_advertisement(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, fake_ble_class(),
      [](FakeBleObject& self, ByteSpan service_data) {
        return self.advertiser.send(self.driver(), service_data);
      },
      arg::byte_array);
}

napi_value show_pa_level(napi_env env, napi_callback_info info) {
  return call_member(env, info, fake_ble_class(),
                     [](FakeBleObject& self) { return self.advertiser.show_pa_level(); });
}

napi_value set_show_pa_level(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, fake_ble_class(),
      [](FakeBleObject& self, bool show) { self.advertiser.set_show_pa_level(show); }, arg::truthy);
}

napi_value ble_config(napi_env env, napi_callback_info info) {
  return call_function(env, info, [](napi_env env) {
    return create_instance(
        env, radio::radio_config_class(),
        std::make_unique<kavra::radio::RadioConfig>(kavra::ble::ble_radio_config()));
  });
}

const RegisterClass kRegisterFakeBle{fake_ble_class()};
const RegisterMembers kFakeBleMembers{
    fake_ble_class(),
    {
        method("hopChannel", &hop_channel),
        method("lenAvailable", &len_available),
        accessor("macAddress", &mac_address, &set_mac_address),
        accessor("name", &get_name, &set_name),
        method("read", &read_advertisement),
        method("send", &send_advertisement),
        accessor("showPaLevel", &show_pa_level, &set_show_pa_level),
    }};
const RegisterFunction kRegisterBleConfig{"bleConfig", &ble_config};

}  // namespace
}  // namespace kavra_node::fake_ble
