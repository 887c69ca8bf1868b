// The module's entry point: every registered class, the enumerations and
// every registered function, on the exports of each environment that loads it.
#include <node_api.h>

#include <string>

#include "src/node/enums.hpp"
#include "src/node/errors.hpp"
#include "src/node/registry.hpp"

namespace kavra_node {

namespace {

template <class E>
Expected<void> define_enumeration(napi_env env, napi_value exports) {
  using Traits = EnumTraits<E>;
  const std::string name(Traits::name);
  const std::string what = "Failed to define enumeration `" + name + "`";
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  for (const EnumMember& member : Traits::members) {
    napi_value value;
    if (status == napi_ok) status = napi_create_int32(env, member.value, &value);
    if (status == napi_ok) status = napi_set_named_property(env, object, member.name, value);
  }
  if (status == napi_ok) status = napi_set_named_property(env, exports, name.c_str(), object);
  if (status != napi_ok) return JsError{status, what};
  return {};
}

Expected<void> define_module(napi_env env, napi_value exports) {
  using namespace kavra::radio;
  if (auto done = define_classes(env, exports); !done) return done;
  if (auto done = define_enumeration<PaLevel>(env, exports); !done) return done;
  if (auto done = define_enumeration<DataRate>(env, exports); !done) return done;
  if (auto done = define_enumeration<CrcLength>(env, exports); !done) return done;
  if (auto done = define_enumeration<FifoState>(env, exports); !done) return done;
  return define_functions(env, exports);
}

}  // namespace

}  // namespace kavra_node

NAPI_MODULE_INIT() {
  auto defined = kavra_node::define_module(env, exports);
  if (!defined) {
    kavra_node::throw_error(env, defined.error());
    return nullptr;
  }
  return exports;
}
