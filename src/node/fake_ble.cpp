// The JavaScript class FakeBle, a BLE advertiser and scanner on a Kavra's radio, and the
// function bleConfig, which returns the radio configuration it needs.
#include "src/node/fake_ble.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/ble/advertiser.hpp"
#include "src/node/kavra.hpp"
#include "src/node/radio_config.hpp"
#include "src/node/services.hpp"
#include "src/radio/rf.hpp"

namespace kavra_node {

namespace {

using kavra::ble::AdvertisementRecord;
using kavra::ble::Advertiser;
using kavra::ble::RadioPayload;

// The native object of a FakeBle. The FakeBle's JavaScript object keeps the
// Kavra whose driver it uses (a property, see keep_radio), so that the driver
// lives at least as long as this object; the reference here is weak.
class FakeBleObject {
 public:
  FakeBleObject(napi_env env, napi_ref radio_ref, KavraObject& radio) noexcept
      : env_(env), radio_ref_(radio_ref), radio_(radio) {}
  ~FakeBleObject() { napi_delete_reference(env_, radio_ref_); }

  FakeBleObject(const FakeBleObject&) = delete;
  FakeBleObject& operator=(const FakeBleObject&) = delete;

  // Only while the radio is open (every member checks it first).
  kavra::radio::Driver& driver() noexcept { return radio_.driver(); }
  KavraObject& radio() noexcept { return radio_; }
  // The Kavra object itself; null when the reference cannot be read.
  napi_value radio_object(napi_env env) const noexcept {
    napi_value object = nullptr;
    return napi_get_reference_value(env, radio_ref_, &object) == napi_ok ? object : nullptr;
  }
  Advertiser advertiser;

 private:
  napi_env env_;
  napi_ref radio_ref_;
  KavraObject& radio_;
};

// `this` of a FakeBle member is found by table (see ThisCheck).
constexpr ClassOf<FakeBleObject> kFakeBle{"FakeBle", "kavra_node::fake_ble::FakeBle",
                                          ThisCheck::ByTable};

// A member written below, on the FakeBle object; refused once its radio is
// closed, as the radio's own members are.
template <auto Function, auto... Convs>
napi_value own(napi_env env, napi_callback_info info) {
  return call_member<kFakeBle, Convs...>(
      env, info, [](napi_env env, FakeBleObject& self, auto&&... args) {
        return if_open(env, self.radio(),
                       [&] { return frame::invoke(env, body_of<Function>, self, args...); });
      });
}

std::span<const std::uint8_t> utf8_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The FakeBle keeps its Kavra alive as a property under a symbol of its
// own (read-only, not enumerable, not configurable), which the garbage
// collector traces: a strong reference would be a root, so a Kavra that in
// turn holds its FakeBle (a listener, a property) would never be collected.
// Without the property the reference becomes strong.
void keep_radio(napi_env env, napi_callback_info info, napi_value ble, napi_ref ref) {
  size_t argc = 1;
  napi_value radio = nullptr;
  napi_value description;
  napi_value key;
  if (napi_get_cb_info(env, info, &argc, &radio, nullptr, nullptr) == napi_ok && argc >= 1 &&
      napi_create_string_utf8(env, "kavra.radio", NAPI_AUTO_LENGTH, &description) == napi_ok &&
      napi_create_symbol(env, description, &key) == napi_ok) {
    const napi_property_descriptor link{nullptr, key,   nullptr,      nullptr,
                                        nullptr, radio, napi_default, nullptr};
    if (napi_define_properties(env, ble, 1, &link) == napi_ok) return;
  }
  napi_reference_ref(env, ref, nullptr);
}

napi_value construct(napi_env env, napi_callback_info info) {
  napi_ref made_ref = nullptr;
  napi_value made = call_constructor<kFakeBle, arg::instance<kKavra, text::kNotAKavra>>(
      env, info,
      [&made_ref](napi_env env,
                  InstanceOf<KavraObject> radio) -> JsResult<std::unique_ptr<FakeBleObject>> {
        if (radio.native->closed()) return closed_error();
        napi_ref ref = nullptr;
        const napi_status status = napi_create_reference(env, radio.object, 0, &ref);
        if (status != napi_ok) return JsError{status, std::string(text::kReference)};
        made_ref = ref;
        return std::make_unique<FakeBleObject>(env, ref, *radio.native);
      });
  if (made != nullptr && made_ref != nullptr) keep_radio(env, info, made, made_ref);
  return made;
}

kavra::radio::Status hop_channel(FakeBleObject& self) {
  return Advertiser::hop_channel(self.driver());
}

std::int8_t len_available(const FakeBleObject& self, ByteSpan hint) {
  return self.advertiser.len_available(hint.size());
}

JsResult<napi_value> mac_address(napi_env env, const FakeBleObject& self) {
  return byte_array_value(env, self.advertiser.mac_address());
}

JsResult<void> set_mac_address(FakeBleObject& self, ByteSpan address) {
  if (self.advertiser.set_mac_address(address)) return {};
  return JsError{napi_invalid_arg,
                 "A MAC address needs 6 bytes, got " + std::to_string(address.size())};
}

std::optional<std::string> name(const FakeBleObject& self) { return self.advertiser.name(); }

void set_name(FakeBleObject& self, const std::string& name) {
  self.advertiser.set_name(utf8_bytes(name));
}

JsResult<napi_value> read(napi_env env, FakeBleObject& self) {
  auto received = Advertiser::read(self.driver());
  if (!received) return radio_error(received.error());
  const std::optional<AdvertisementRecord>& record = received.value();
  if (!record) return null_value(env);
  return ble_payload_value(env, *record);
}

kavra::radio::Result<bool> send(FakeBleObject& self, ByteSpan service_data) {
  return self.advertiser.send(self.driver(), service_data);
}

// The BLE channel index of the radio's channel; null on a channel that is
// not an advertising channel.
kavra::radio::Result<std::optional<std::uint8_t>> ble_channel(FakeBleObject& self) {
  return kavra::ble::ble_channel_index(KAVRA_TRY(kavra::radio::channel(self.driver())));
}

JsResult<napi_value> decode_bytes(napi_env env, const ByteSpan& data, std::uint8_t rf_channel) {
  // As read() takes a payload: 32 bytes, zero after a shorter one.
  RadioPayload received{};
  std::copy_n(data.begin(), std::min(data.size(), received.size()), received.begin());
  const std::optional<AdvertisementRecord> record = Advertiser::decode(received, rf_channel);
  if (!record) return null_value(env);
  return ble_payload_value(env, *record);
}

// decode(data, channel?): a received payload decoded with the whitening of
// BLE channel 37, 38 or 39; without a channel, the one the radio is on (one
// RF_CH read, refused as every member is on a busy radio). With a channel it
// is byte work only, allowed while a transmission is pending. Refused on a
// closed radio, as every member is.
napi_value decode(napi_env env, napi_callback_info info) {
  return call_member<kFakeBle, arg::byte_array, arg::optional<arg::u8>>(
      env, info,
      [](napi_env env, FakeBleObject& self, const ByteSpan& data,
         std::optional<std::uint8_t> channel) -> JsResult<napi_value> {
        if (self.radio().closed()) [[unlikely]]
          return closed_error();
        if (channel) {
          const auto rf_channel = kavra::ble::advertising_rf_channel(*channel);
          if (!rf_channel) {
            return JsError{napi_invalid_arg, "A BLE advertising channel is 37, 38 or 39, got " +
                                                 std::to_string(*channel)};
          }
          return decode_bytes(env, data, *rf_channel);
        }
        return if_open(env, self.radio(), [&]() -> JsResult<napi_value> {
          const auto rf_channel = kavra::radio::channel(self.driver());
          if (!rf_channel) return radio_error(rf_channel.error());
          return decode_bytes(env, data, rf_channel.value());
        });
      });
}

// The Kavra this FakeBle uses; allowed while a transmission is pending (it
// touches nothing), refused on a closed radio as every member is.
napi_value radio_getter(napi_env env, napi_callback_info info) {
  return call_member<kFakeBle>(
      env, info, [](napi_env env, FakeBleObject& self) -> JsResult<napi_value> {
        if (self.radio().closed()) [[unlikely]]
          return closed_error();
        napi_value object = self.radio_object(env);
        if (object == nullptr) return JsError{napi_generic_failure, std::string(text::kReference)};
        return object;
      });
}

// __build(serviceData, into): the advertisement send() would build, into
// the first 32 bytes of `into` (a Uint8Array), for lib/fake-ble-async.js to
// queue with the radio's sendAsync; false when it does not fit. The channel
// and PA level are read from the chip, as send() reads them, also while a
// transmission is pending (they cannot change meanwhile).
napi_value build(napi_env env, napi_callback_info info) {
  return call_member<kFakeBle, arg::byte_array, arg::byte_array>(
      env, info,
      [](napi_env env, FakeBleObject& self, const ByteSpan& data,
         const ByteSpan& into) -> JsResult<napi_value> {
        if (self.radio().closed()) [[unlikely]]
          return closed_error();
        const auto built = self.advertiser.build(self.driver(), data);
        if (!built) return radio_error(built.error());
        if (!built.value()) return to_js(env, false);
        if (into.size() < built.value()->size()) {
          return JsError{napi_invalid_arg, std::string(text::kBufferInfo)};
        }
        std::copy(built.value()->begin(), built.value()->end(), into.begin());
        return to_js(env, true);
      });
}

bool show_pa_level(const FakeBleObject& self) { return self.advertiser.show_pa_level(); }

void set_show_pa_level(FakeBleObject& self, bool show) { self.advertiser.set_show_pa_level(show); }

constexpr Member kMembers[] = {
    method("__build", &build),
    accessor("channel", own<&ble_channel>),
    method("decode", &decode),
    method("hopChannel", own<&hop_channel>),
    method("lenAvailable", own<&len_available, arg::byte_array>),
    accessor("macAddress", own<&mac_address>, own<&set_mac_address, arg::byte_array>),
    accessor("name", own<&name>, own<&set_name, arg::string>),
    accessor("radio", &radio_getter),
    method("read", own<&read>),
    method("send", own<&send, arg::byte_array>),
    accessor("showPaLevel", own<&show_pa_level>, own<&set_show_pa_level, arg::truthy>),
};
static_assert(in_name_order(kMembers));

}  // namespace

ClassDefinition fake_ble_class() { return {kFakeBle, &construct, kMembers}; }

napi_value ble_config(napi_env env, napi_callback_info info) {
  return call_function(env, info, [](napi_env env) {
    return create_instance(
        env, kRadioConfig,
        std::make_unique<kavra::radio::RadioConfig>(kavra::ble::ble_radio_config()));
  });
}

}  // namespace kavra_node
