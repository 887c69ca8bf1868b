// The binding probe: the ways the module could bind a member, each with the
// body of the baseline add-on's getter (the native object's number back),
// so that bench/binding.js can set them side by side:
//
//   AddonApi     a node-addon-api ObjectWrap accessor and method, written the
//                way that library is meant to be used
//   Raw          raw Node-API, `this` only unwrapped, as ObjectWrap does
//   RawTagged    raw Node-API, `this` checked with napi_check_object_type_tag
//   RawTable     raw Node-API, `this` checked against a per-thread table of
//                the live native objects (the module's cheaper path)
//
// and three ways to read the two boolean fields of an options object:
//
//   readKeysPerCall(o)  a key string made per field and call
//                       (napi_create_string_utf8, napi_get_property)
//   readNamed(o)        napi_get_named_property
//   readHeldKeys(o)     keys made once, held by a reference to an array
//   readHeldInternalizedKeys(o)
//                       the same with the engine's own (internalized) strings
//
// plus stringReference(), the status of napi_create_reference on a string
// (refused before Node-API 10).
#include <napi.h>

#include <cstdint>
#include <unordered_set>

namespace {

constexpr std::uint32_t kValue = 0x4B;

// ---- node-addon-api ----

class AddonApiObject : public Napi::ObjectWrap<AddonApiObject> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "AddonApi",
                       {InstanceAccessor<&AddonApiObject::Value>("value"),
                        InstanceMethod<&AddonApiObject::Set>("set")});
  }
  explicit AddonApiObject(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<AddonApiObject>(info) {}

 private:
  Napi::Value Value(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), value_);
  }
  Napi::Value Set(const Napi::CallbackInfo& info) {
    if (!info[0].IsNumber()) {
      Napi::TypeError::New(info.Env(), "a number").ThrowAsJavaScriptException();
      return info.Env().Undefined();
    }
    value_ = info[0].As<Napi::Number>().Uint32Value();
    return info.Env().Undefined();
  }
  std::uint32_t value_ = kValue;
};

// ---- Raw Node-API ----

struct RawObject {
  std::uint32_t value = kValue;
};

constexpr napi_type_tag kTag{0x6b61767261a7c3d1ULL, 0x70726f6265000001ULL};

thread_local std::unordered_set<const void*>* g_live = nullptr;
thread_local const void* g_last = nullptr;

bool live(const void* native) {
  if (native == g_last) return true;
  if (g_live == nullptr || g_live->count(native) == 0) return false;
  g_last = native;
  return true;
}

napi_value refuse(napi_env env) {
  napi_throw_type_error(env, nullptr, "wrong this");
  return nullptr;
}

napi_value number(napi_env env, std::uint32_t value) {
  napi_value result = nullptr;
  napi_create_uint32(env, value, &result);
  return result;
}

enum class Check { None, Tag, Table };

template <Check How>
RawObject* unwrap_this(napi_env env, napi_callback_info info, std::size_t argc, napi_value* argv) {
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, &argc, argv, &self, nullptr) != napi_ok) return nullptr;
  void* native = nullptr;
  if (napi_unwrap(env, self, &native) != napi_ok) return nullptr;
  if constexpr (How == Check::Tag) {
    bool matches = false;
    if (napi_check_object_type_tag(env, self, &kTag, &matches) != napi_ok || !matches) {
      return nullptr;
    }
  } else if constexpr (How == Check::Table) {
    if (!live(native)) return nullptr;
  }
  return static_cast<RawObject*>(native);
}

template <Check How>
napi_value raw_get(napi_env env, napi_callback_info info) {
  RawObject* self = unwrap_this<How>(env, info, 0, nullptr);
  if (self == nullptr) return refuse(env);
  return number(env, self->value);
}

template <Check How>
napi_value raw_set(napi_env env, napi_callback_info info) {
  napi_value arg = nullptr;
  RawObject* self = unwrap_this<How>(env, info, 1, &arg);
  std::uint32_t value = 0;
  if (self == nullptr || napi_get_value_uint32(env, arg, &value) != napi_ok) return refuse(env);
  self->value = value;
  return nullptr;
}

void delete_raw(napi_env /*env*/, void* data, void* /*hint*/) {
  if (g_live != nullptr) g_live->erase(data);
  if (g_last == data) g_last = nullptr;
  delete static_cast<RawObject*>(data);
}

napi_value construct_raw(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
  auto* native = new RawObject;
  if (g_live == nullptr) g_live = new std::unordered_set<const void*>;
  g_live->insert(native);
  if (napi_wrap(env, self, native, &delete_raw, nullptr, nullptr) != napi_ok ||
      napi_type_tag_object(env, self, &kTag) != napi_ok) {
    return refuse(env);
  }
  return self;
}

// Members on the prototype, as the module puts its own there.
template <Check How>
napi_value define_raw(napi_env env, const char* name) {
  napi_value constructor = nullptr;
  napi_value prototype = nullptr;
  napi_define_class(env, name, NAPI_AUTO_LENGTH, &construct_raw, nullptr, 0, nullptr, &constructor);
  napi_get_named_property(env, constructor, "prototype", &prototype);
  const auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor members[] = {
      {"value", nullptr, nullptr, &raw_get<How>, nullptr, nullptr, attributes, nullptr},
      {"set", nullptr, &raw_set<How>, nullptr, nullptr, nullptr, attributes, nullptr},
  };
  napi_define_properties(env, prototype, 2, members);
  return constructor;
}

// ---- Options objects ----

constexpr const char* kFields[] = {"askNoAck", "startTx"};

// The fields as booleans: bit 0 askNoAck, bit 1 startTx; a field that is
// not a boolean counts as absent here.
napi_value flags(napi_env env, const bool (&values)[2]) {
  return number(env, (values[0] ? 1U : 0U) | (values[1] ? 2U : 0U));
}

bool to_flag(napi_env env, napi_value value) {
  napi_valuetype type;
  bool flag = false;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_boolean) return false;
  napi_get_value_bool(env, value, &flag);
  return flag;
}

napi_value first_argument(napi_env env, napi_callback_info info) {
  napi_value arg = nullptr;
  std::size_t argc = 1;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  return arg;
}

napi_value read_keys_per_call(napi_env env, napi_callback_info info) {
  napi_value object = first_argument(env, info);
  bool values[2] = {};
  for (int i = 0; i < 2; ++i) {
    napi_value key = nullptr;
    napi_value value = nullptr;
    napi_create_string_utf8(env, kFields[i], NAPI_AUTO_LENGTH, &key);
    if (napi_get_property(env, object, key, &value) != napi_ok) return nullptr;
    values[i] = to_flag(env, value);
  }
  return flags(env, values);
}

napi_value read_named(napi_env env, napi_callback_info info) {
  napi_value object = first_argument(env, info);
  bool values[2] = {};
  for (int i = 0; i < 2; ++i) {
    napi_value value = nullptr;
    if (napi_get_named_property(env, object, kFields[i], &value) != napi_ok) return nullptr;
    values[i] = to_flag(env, value);
  }
  return flags(env, values);
}

// The probe runs on the main thread only.
napi_ref g_keys = nullptr;
napi_ref g_internalized_keys = nullptr;

template <napi_ref* Keys>
napi_value read_held_keys(napi_env env, napi_callback_info info) {
  napi_value object = first_argument(env, info);
  napi_value keys = nullptr;
  if (napi_get_reference_value(env, *Keys, &keys) != napi_ok) return nullptr;
  bool values[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    napi_value key = nullptr;
    napi_value value = nullptr;
    napi_get_element(env, keys, i, &key);
    if (napi_get_property(env, object, key, &value) != napi_ok) return nullptr;
    values[i] = to_flag(env, value);
  }
  return flags(env, values);
}

napi_status hold_keys(napi_env env) {
  napi_value keys = nullptr;
  napi_status status = napi_create_array_with_length(env, 2, &keys);
  for (std::uint32_t i = 0; status == napi_ok && i < 2; ++i) {
    napi_value key = nullptr;
    status = napi_create_string_utf8(env, kFields[i], NAPI_AUTO_LENGTH, &key);
    if (status == napi_ok) status = napi_set_element(env, keys, i, key);
  }
  if (status == napi_ok) status = napi_create_reference(env, keys, 1, &g_keys);
  // The same keys as the engine's own (internalized) strings: the names of
  // properties set by name.
  napi_value named = nullptr;
  napi_value names = nullptr;
  if (status == napi_ok) status = napi_create_object(env, &named);
  for (const char* field : kFields) {
    napi_value zero = nullptr;
    if (status == napi_ok) status = napi_create_uint32(env, 0, &zero);
    if (status == napi_ok) status = napi_set_named_property(env, named, field, zero);
  }
  if (status == napi_ok) status = napi_get_property_names(env, named, &names);
  if (status == napi_ok) status = napi_create_reference(env, names, 1, &g_internalized_keys);
  return status;
}

// The status napi_create_reference gives for a string: napi_ok (0) where
// references to every value are allowed, napi_invalid_arg (1) before.
napi_value string_reference(napi_env env, napi_callback_info /*info*/) {
  napi_value key = nullptr;
  napi_ref ref = nullptr;
  napi_create_string_utf8(env, kFields[0], NAPI_AUTO_LENGTH, &key);
  const napi_status status = napi_create_reference(env, key, 1, &ref);
  if (status == napi_ok) napi_delete_reference(env, ref);
  return number(env, static_cast<std::uint32_t>(status));
}

void set_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("AddonApi", AddonApiObject::Define(env));
  napi_set_named_property(env, exports, "Raw", define_raw<Check::None>(env, "Raw"));
  napi_set_named_property(env, exports, "RawTagged", define_raw<Check::Tag>(env, "RawTagged"));
  napi_set_named_property(env, exports, "RawTable", define_raw<Check::Table>(env, "RawTable"));
  hold_keys(env);
  set_function(env, exports, "readKeysPerCall", &read_keys_per_call);
  set_function(env, exports, "readNamed", &read_named);
  set_function(env, exports, "readHeldKeys", &read_held_keys<&g_keys>);
  set_function(env, exports, "readHeldInternalizedKeys", &read_held_keys<&g_internalized_keys>);
  set_function(env, exports, "stringReference", &string_reference);
  return exports;
}

}  // namespace

NODE_API_MODULE(NODE_GYP_MODULE_NAME, init)
