// Kavra status flags: update, getStatusFlags, setStatusFlags and
// clearStatusFlags.
#include <optional>

#include "src/node/convert.hpp"
#include "src/node/frame.hpp"
#include "src/node/kavra.hpp"
#include "src/radio/status.hpp"

namespace kavra_node {

namespace {

using kavra::radio::StatusFlags;

// A StatusFlags argument: missing, undefined or null stands for all three
// flags; in an object a missing (or undefined) field is false.
struct StatusFlagsArg {
  // Serves as the converter for both setStatusFlags and clearStatusFlags, which keeps their
  // reading of the argument the same.
  Expected<StatusFlags> operator()(napi_env env, napi_value value) const {
    napi_valuetype type;
    const napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) return JsError{status, "Failed to get the type of StatusFlags"};
    // Has to come before the loop, because undefined and null have no fields to read.
    if (type == napi_undefined || type == napi_null) return kavra::radio::ALL_STATUS_FLAGS;
    StatusFlags flags;
    // Each pair ties a JavaScript field name to the member it fills, so a new flag needs one more
    // pair here. The fields are read in this order, and the first one that fails ends the
    // conversion with its error.
    for (auto [field, flag] :
         {std::pair{"rxDr", &StatusFlags::rx_dr}, std::pair{"txDs", &StatusFlags::tx_ds},
          std::pair{"txDf", &StatusFlags::tx_df}}) {
      auto read = read_field(env, value, "StatusFlags", field, arg::strict_bool);
      if (!read) return std::move(read).error();
      // Each of the three members is assigned here, whatever StatusFlags starts with: {rxDr: true}
      // gives rx_dr true and tx_ds and tx_df false.
      flags.*flag = read.value().value_or(false);
    }
    return flags;
  }
};

napi_value update(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::update(self.driver); });
}

napi_value get_status_flags(napi_env env, napi_callback_info info) {
  return call_member(env, info, kavra_class(),
                     [](KavraObject& self) { return kavra::radio::status_flags(self.driver); });
}

// An empty object is not the same as no argument: setStatusFlags({}) passes three false flags,
// while setStatusFlags() passes ALL_STATUS_FLAGS.
napi_value set_status_flags(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, StatusFlags irq_sources) {
        return kavra::radio::set_status_flags(self.driver, irq_sources);
      },
      StatusFlagsArg{});
}

// Called without an argument it passes ALL_STATUS_FLAGS to the driver; to name a single flag the
// caller gives an object such as {txDs: true}.
napi_value clear_status_flags(napi_env env, napi_callback_info info) {
  return call_member(
      env, info, kavra_class(),
      [](KavraObject& self, StatusFlags flags) {
        return kavra::radio::clear_status_flags(self.driver, flags);
      },
      StatusFlagsArg{});
}

// Adds these entries to the class that the receive, RF and transmit lists also extend, so a name
// must not occur in two of them.
const RegisterMembers kStatusMembers{kavra_class(),
                                     {
                                         method("clearStatusFlags", &clear_status_flags),
                                         method("getStatusFlags", &get_status_flags),
                                         method("setStatusFlags", &set_status_flags),
                                         method("update", &update),
                                     }};

}  // namespace

}  // namespace kavra_node
