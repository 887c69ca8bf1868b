// The module's entry point: the classes, the enumerations and bleConfig, on
// the exports of each environment that loads it.
#include <node_api.h>

#include <string>

#include "src/node/classes.hpp"
#include "src/node/devices.hpp"
#include "src/node/enums.hpp"
#include "src/node/errors.hpp"
#include "src/node/fake_ble.hpp"
#include "src/node/kavra.hpp"
#include "src/node/radio_config.hpp"
#include "src/node/services.hpp"

namespace kavra_node {

namespace {

// Builds a plain object that maps member names to int32 values and puts it on exports under the
// name from EnumTraits<E>. An enumeration type needs an EnumTraits specialisation before it can be
// used here.
template <class E>
JsResult<void> define_enumeration(napi_env env, napi_value exports) {
  using Traits = EnumTraits<E>;
  // Copied into a std::string because c_str() below needs a terminated text, and the error message
  // uses the name too.
  const std::string name(Traits::name);
  napi_value object;
  // From here on status keeps the first failure: each later call is skipped once it is not
  // napi_ok, so value is not used unless it was set.
  napi_status status = napi_create_object(env, &object);
  for (const EnumMember& member : Traits::members) {
    napi_value value;
    if (status == napi_ok) status = napi_create_int32(env, member.value, &value);
    if (status == napi_ok) status = napi_set_named_property(env, object, member.name, value);
  }
  // The object is exported only after its members are in place, so a failure in the loop leaves no
  // half-filled enumeration on exports.
  if (status == napi_ok) status = napi_set_named_property(env, exports, name.c_str(), object);
  if (status != napi_ok) return JsError{status, "Failed to define enumeration `" + name + "`"};
  return {};
}

JsResult<void> define_function(napi_env env, napi_value exports, const char* name,
                               napi_callback callback) {
  napi_value value;
  // The name is given twice, here as the function's own name property and below as the key on
  // exports.
  napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &value);
  if (status == napi_ok) status = napi_set_named_property(env, exports, name, value);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to define function `") + name + "`"};
  }
  return {};
}

// A function for the package's own JavaScript (lib/), kept out of the
// exports' keys: not enumerable, so the package's names stay its API's.
JsResult<void> define_internal(napi_env env, napi_value exports, const char* name,
                               napi_callback callback) {
  const napi_property_descriptor property{name,    nullptr, callback,     nullptr,
                                          nullptr, nullptr, napi_default, nullptr};
  const napi_status status = napi_define_properties(env, exports, 1, &property);
  if (status != napi_ok) {
    return JsError{status, std::string("Failed to define function `") + name + "`"};
  }
  return {};
}

JsResult<void> define_module(napi_env env, napi_value exports) {
  using namespace kavra::radio;
  KAVRA_TRY(open_environment(env));
  // In the order the exports have always had.
  for (const ClassDefinition& definition :
       {fake_ble_class(), kavra_class(), radio_config_class(), battery_service_class(),
        temperature_service_class(), url_service_class(), ble_payload_class()}) {
    KAVRA_TRY(define_class(env, exports, definition));
  }
  KAVRA_TRY(define_enumeration<PaLevel>(env, exports));
  KAVRA_TRY(define_enumeration<DataRate>(env, exports));
  KAVRA_TRY(define_enumeration<CrcLength>(env, exports));
  KAVRA_TRY(define_enumeration<FifoState>(env, exports));
  KAVRA_TRY(define_function(env, exports, "bleConfig", &ble_config));
  return define_internal(env, exports, "gpioChipReport", &gpio_chip_report);
}

}  // namespace

}  // namespace kavra_node

// The macro supplies env and exports. The body runs once for each environment that loads the
// module, such as the main thread and a worker, so what it sets up must belong to env.
NAPI_MODULE_INIT() {
  auto defined = kavra_node::define_module(env, exports);
  if (!defined) {
    kavra_node::throw_error(env, defined.error());
    // The exception is already pending at this point, so loading fails with it and the null return
    // value is not used as the exports.
    return nullptr;
  }
  return exports;
}
