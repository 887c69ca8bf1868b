// The JavaScript class RadioConfig, whose objects own a kavra::radio::RadioConfig
// record. Native code that makes a record (bleConfig) hands it to JavaScript
// with create_instance(env, radio_config_class(), std::move(record)).
#pragma once

#include "src/node/registry.hpp"
#include "src/radio/config.hpp"

namespace kavra_node::radio {

ClassOf<kavra::radio::RadioConfig>& radio_config_class();

// The refusal of an argument that is not a RadioConfig (withConfig).
inline constexpr const char* kNotARadioConfig =
    "Failed to recover `RadioConfig` type from napi value";

}  // namespace kavra_node::radio
