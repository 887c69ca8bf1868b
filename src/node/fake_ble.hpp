// The JavaScript class FakeBle and the function bleConfig.
#pragma once

#include <node_api.h>

#include "src/node/classes.hpp"

namespace kavra_node {

ClassDefinition fake_ble_class();

// bleConfig(): a new RadioConfig holding the BLE radio configuration.
napi_value ble_config(napi_env env, napi_callback_info info);

}  // namespace kavra_node
