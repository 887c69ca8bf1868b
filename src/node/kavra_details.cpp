// Kavra diagnostics: printDetails, startCarrierWave, stopCarrierWave and rpd.
#include <cstdint>

#include "src/linux/standard_output.hpp"
#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/details.hpp"

namespace kavra_node {

namespace {

using kavra::radio::PaLevel;

// The output sink is a local that lives only as long as the call, so nothing may keep a reference
// to it. The lambda returns the result of the report, leaving call_member to turn it into the
// JavaScript outcome.
napi_value print_details(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(), [](KavraObject& self) {
    kavra::linux_io::StandardOutput out;
    return kavra::radio::print_details(self.driver, out);
  });
}

napi_value start_carrier_wave(napi_env env, napi_callback_info info) {
  // The converters after the lambda pair up with its parameters after self: the first JavaScript
  // argument becomes the PaLevel, the second the 8-bit channel. Reorder one list and the other
  // must follow.
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, PaLevel level, std::uint8_t channel) {
        return kavra::radio::start_carrier_wave(self.driver, level, channel);
      },
      arg::enumeration<PaLevel>, arg::u8);
}

napi_value stop_carrier_wave(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(), [](KavraObject& self) {
    return kavra::radio::stop_carrier_wave(self.driver);
  });
}

napi_value rpd(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::rpd(self.driver); });
}

// The functions above have internal linkage, so this list is what ties them to their JavaScript
// names. rpd is given a getter and no setter.
const RegisterMembers kDetailsMembers{kavra_class(),
                                      {
                                          method("printDetails", &print_details),
                                          accessor("rpd", &rpd),
                                          method("startCarrierWave", &start_carrier_wave),
                                          method("stopCarrierWave", &stop_carrier_wave),
                                      }};

}  // namespace

}  // namespace kavra_node
