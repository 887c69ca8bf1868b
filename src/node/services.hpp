// The BLE service data classes (BatteryService, TemperatureService, UrlService) and BlePayload,
// the decoded form of a received advertisement.
#pragma once

#include <node_api.h>

#include "src/ble/services.hpp"
#include "src/node/classes.hpp"

namespace kavra_node {

ClassDefinition battery_service_class();
ClassDefinition temperature_service_class();
ClassDefinition url_service_class();
ClassDefinition ble_payload_class();

// A new BlePayload object holding a copy of record.
JsResult<napi_value> ble_payload_value(napi_env env, const kavra::ble::AdvertisementRecord& record);

}  // namespace kavra_node
