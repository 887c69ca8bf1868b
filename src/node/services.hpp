// The BLE service data classes (BatteryService, TemperatureService, UrlService) and BlePayload,
// the decoded form of a received advertisement.
#pragma once

#include <node_api.h>

#include "src/ble/services.hpp"
#include "src/node/errors.hpp"
#include "src/node/registry.hpp"

namespace kavra_node::fake_ble {

ClassOf<kavra::ble::AdvertisementRecord>& ble_payload_class();

// A new BlePayload object holding record.
Expected<napi_value> ble_payload_value(napi_env env, const kavra::ble::AdvertisementRecord& record);

}  // namespace kavra_node::fake_ble
