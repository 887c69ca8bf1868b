// Kavra.withConfig(config): writes a whole RadioConfig record to the chip.
#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/node/radio_config.hpp"
#include "src/radio/config.hpp"

namespace kavra_node {

namespace {

napi_value with_config(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, arg::InstanceOf<kavra::radio::RadioConfig> config) {
        // The record is used in place; the driver keeps no reference to it.
        return kavra::radio::with_config(self.driver, *config.native);
      },
      arg::instance(radio::radio_config_class(), radio::kNotARadioConfig));
}

const RegisterMembers kConfigMembers{kavra_class(), {method("withConfig", &with_config)}};

}  // namespace

}  // namespace kavra_node
