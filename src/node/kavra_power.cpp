// Kavra bring-up and power: begin, powerUp, powerDown, power, cePin,
// isPlusVariant and txDelay.
#include <cstdint>
#include <optional>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/power.hpp"

namespace kavra_node {

namespace {

napi_value begin(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::begin(self.driver); });
}

// The wait is passed on still optional, so an omitted argument reaches the driver as nullopt while
// an explicit 0 reaches it as the value 0. Replacing nullopt with 0 here would erase that
// difference.
napi_value power_up(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::optional<std::uint32_t> wait_us) {
        return kavra::radio::power_up(self.driver, wait_us);
      },
      arg::optional(arg::u32));
}

napi_value power_down(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::power_down(self.driver); });
}

// Asks the driver on every read of the property; no copy of the state is kept here that set_power,
// power_up or power_down would have to update.
napi_value get_power(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::power(self.driver); });
}

// The value is taken by JavaScript truthiness, not as a strict boolean: 0, null and undefined give
// false, while a non-empty string such as "off" gives true. The driver's result is returned so
// that a failure is not lost.
napi_value set_power(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, bool on) { return kavra::radio::set_power(self.driver, on); },
      arg::truthy);
}

// Reports a failed write with the line's own description rather than as a
// driver error: the caller drives the pin directly and wants to know why.
napi_value ce_pin(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, bool high) -> Expected<void> {
        // Drives the line through the driver, but keeps the result here instead of returning it,
        // because only its os_errno is needed for the error below.
        const auto written = self.driver.set_ce(high);
        if (written.ok()) return {};
        // The text comes from the CE line object, which the hardware holds, and is built from the
        // errno of the failed write.
        return JsError{napi_generic_failure,
                       self.hardware->ce_line().write_error(written.error().os_errno)};
      },
      arg::truthy);
}

napi_value is_plus_variant(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::is_plus_variant(self.driver); });
}

napi_value get_tx_delay(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::tx_delay(self.driver); });
}

// The lambda returns nothing, unlike the one in set_power, so the driver call has no result to
// pass back.
napi_value set_tx_delay(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, std::uint32_t us) { kavra::radio::set_tx_delay(self.driver, us); },
      arg::u32);
}

// An accessor with two functions can be read and assigned, as power and txDelay are; isPlusVariant
// has the getter alone.
const RegisterMembers kPowerMembers{kavra_class(),
                                    {
                                        method("begin", &begin),
                                        method("cePin", &ce_pin),
                                        accessor("isPlusVariant", &is_plus_variant),
                                        accessor("power", &get_power, &set_power),
                                        method("powerDown", &power_down),
                                        method("powerUp", &power_up),
                                        accessor("txDelay", &get_tx_delay, &set_tx_delay),
                                    }};

}  // namespace

}  // namespace kavra_node
