#include "src/node/classes.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace kavra_node {

namespace {

// What the module keeps per JavaScript environment (the main thread and each
// worker that loads it), as its instance data: the constructors of its
// classes, for instances made from native code.
struct Environment {
  std::vector<std::pair<const ClassId*, napi_ref>> constructors;
};

void delete_environment(napi_env env, void* data, void* /*hint*/) {
  auto* environment = static_cast<Environment*>(data);
  for (const auto& [id, ref] : environment->constructors) napi_delete_reference(env, ref);
  delete environment;
}

Environment* environment(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<Environment*>(data);
}

thread_local bool g_constructing_from_native = false;

// The live native objects of the classes whose `this` is found by table, on
// this thread, with their classes. A plain pointer, trivially destructible,
// so that finalisers running while the thread ends still find it; the table
// is freed once it is empty.
thread_local constinit std::unordered_map<const void*, const ClassId*>* g_live = nullptr;

void remember_native(const void* native, const ClassId& id) {
  if (id.this_check != ThisCheck::ByTable) return;
  if (g_live == nullptr) g_live = new std::unordered_map<const void*, const ClassId*>;
  g_live->insert_or_assign(native, &id);
}

void forget_native(const void* native) noexcept {
  if (table_detail::last_found.native == native) table_detail::last_found = {};
  if (g_live == nullptr) return;
  g_live->erase(native);
  if (g_live->empty()) {
    delete g_live;
    g_live = nullptr;
  }
}

void finalize_native(napi_env env, void* native, void* hint) {
  const auto* id = static_cast<const ClassId*>(hint);
  forget_native(native);
  id->destroy(env, native, nullptr);
}

// Sets the flag for the lifetime of the guard.
class NativeConstruction {
 public:
  NativeConstruction() noexcept { g_constructing_from_native = true; }
  ~NativeConstruction() { g_constructing_from_native = false; }
  NativeConstruction(const NativeConstruction&) = delete;
  NativeConstruction& operator=(const NativeConstruction&) = delete;
};

JsError failure(napi_status status, std::string message) { return {status, std::move(message)}; }

}  // namespace

namespace table_detail {

thread_local constinit Found last_found{};

bool look_up(const void* native, const ClassId& id) noexcept {
  if (g_live == nullptr) return false;
  const auto found = g_live->find(native);
  if (found == g_live->end() || found->second != &id) return false;
  last_found = {native, &id};
  return true;
}

}  // namespace table_detail

JsResult<void> open_environment(napi_env env) {
  auto* data = new Environment;
  napi_status status = napi_set_instance_data(env, data, &delete_environment, nullptr);
  if (status != napi_ok) {
    delete_environment(env, data, nullptr);
    return failure(status, "Failed to keep the module's data for this environment");
  }
  return {};
}

JsResult<void> define_class(napi_env env, napi_value exports, const ClassDefinition& definition) {
  const ClassId& id = definition.id;
  std::vector<napi_property_descriptor> properties;
  properties.reserve(definition.members.size());
  for (const Member& member : definition.members) {
    properties.push_back(
        {member.name, nullptr, member.method, member.getter, member.setter, nullptr,
         static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
         nullptr});
  }

  Environment* data = environment(env);
  napi_value constructor;
  napi_value prototype;
  napi_ref ref = nullptr;
  napi_status status = data == nullptr ? napi_generic_failure : napi_ok;
  if (status == napi_ok) {
    status = napi_define_class(env, id.js_name, NAPI_AUTO_LENGTH, definition.constructor, nullptr,
                               0, nullptr, &constructor);
  }
  // The members go on the prototype afterwards rather than through
  // napi_define_class, whose methods carry a receiver signature: V8 would
  // refuse a foreign `this` with its own TypeError before the member's
  // frame could report it with the class's message and code.
  if (status == napi_ok)
    status = napi_get_named_property(env, constructor, "prototype", &prototype);
  if (status == napi_ok && !properties.empty()) {
    status = napi_define_properties(env, prototype, properties.size(), properties.data());
  }
  if (status == napi_ok) status = napi_set_named_property(env, exports, id.js_name, constructor);
  if (status == napi_ok) status = napi_create_reference(env, constructor, 1, &ref);
  if (status != napi_ok) {
    return failure(status, std::string("Failed to define class `") + id.js_name + "`");
  }
  data->constructors.emplace_back(&id, ref);
  return {};
}

bool constructing_from_native() noexcept { return g_constructing_from_native; }

napi_status unwrap_tagged(napi_env env, napi_value value, const ClassId& id,
                          void** native) noexcept {
  napi_status status = napi_unwrap(env, value, native);
  if (status != napi_ok) return status;
  bool matches = false;
  status = napi_check_object_type_tag(env, value, &id.tag, &matches);
  if (status != napi_ok) return status;
  // Another class of this module, or another module's object.
  return matches ? napi_ok : napi_invalid_arg;
}

JsResult<void> attach(napi_env env, napi_value object, const ClassId& id, void* native,
                      std::string_view message) {
  // Entered first: the finaliser erases it, and napi_wrap may fail only
  // before the finaliser is set.
  remember_native(native, id);
  auto* hint = const_cast<ClassId*>(&id);
  napi_status status = napi_wrap(env, object, native, &finalize_native, hint, nullptr);
  if (status != napi_ok) {
    finalize_native(env, native, hint);
    return failure(status, std::string(message));
  }
  // Wrapped but untagged, the object would be refused as an argument.
  status = napi_type_tag_object(env, object, &id.tag);
  if (status != napi_ok) return failure(status, std::string(message));
  return {};
}

JsResult<napi_value> create_instance(napi_env env, const ClassId& id, void* native) {
  const Environment* data = environment(env);
  napi_ref ref = nullptr;
  if (data != nullptr) {
    for (const auto& [defined, constructor_ref] : data->constructors) {
      if (defined == &id) ref = constructor_ref;
    }
  }
  if (ref == nullptr) {
    id.destroy(env, native, nullptr);
    return failure(napi_generic_failure,
                   std::string("Failed to get constructor of class `") + id.js_name + "`");
  }

  napi_value constructor = nullptr;
  napi_status status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok || constructor == nullptr) {
    id.destroy(env, native, nullptr);
    return failure(
        status == napi_ok ? napi_generic_failure : status,
        std::string("Failed to get constructor reference of class `") + id.type_path + "`");
  }

  napi_value object;
  {
    NativeConstruction guard;
    status = napi_new_instance(env, constructor, 0, nullptr, &object);
  }
  if (status != napi_ok) {
    id.destroy(env, native, nullptr);
    return failure(status, std::string("Failed to construct class `") + id.type_path + "`");
  }

  KAVRA_TRY(attach(env, object, id, native,
                   std::string("Failed to wrap native object of class `") + id.type_path + "`"));
  return object;
}

namespace frame {

napi_value fail(napi_env env, const JsError& error) noexcept {
  throw_error(env, error);
  return nullptr;
}

napi_value fail_arguments(napi_env env, napi_status status) noexcept {
  return fail(env, JsError{status, std::string(text::kCallInfo)});
}

napi_value fail_this(napi_env env, napi_status status, const ClassId& id) noexcept {
  return fail(env, JsError{status, std::string("Failed to unwrap exclusive reference of `") +
                                       id.js_name + "` type from napi value"});
}

JsResult<void> require_new(napi_env env, napi_callback_info info, const ClassId& id) {
  napi_value new_target = nullptr;
  const napi_status status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) return failure(status, std::string(text::kCallInfo));
  if (new_target == nullptr) {
    return failure(napi_function_expected, std::string("Class constructor ") + id.js_name +
                                               " cannot be invoked without 'new'");
  }
  return {};
}

}  // namespace frame

}  // namespace kavra_node
