// The JavaScript class RadioConfig, whose objects own a kavra::radio::RadioConfig
// record. Native code that makes a record (bleConfig) hands it to JavaScript
// with create_instance(env, kRadioConfig, std::move(record)).
#pragma once

#include "src/node/classes.hpp"
#include "src/radio/config.hpp"

namespace kavra_node {

inline constexpr ClassOf<kavra::radio::RadioConfig> kRadioConfig{
    "RadioConfig", "kavra_node::radio::config::RadioConfig"};

// An argument that must be a RadioConfig (withConfig).
inline constexpr auto kRadioConfigArg = &arg::instance<kRadioConfig, text::kNotARadioConfig>;

ClassDefinition radio_config_class();

}  // namespace kavra_node
