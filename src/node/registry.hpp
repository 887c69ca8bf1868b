// What the module defines, gathered from the files that define it.
//
// Extension points: a file adds to the module by itself, with static
// registrar objects, and no shared file is edited.
//
// A whole class (e.g. services.cpp):
//
//   ClassOf<BatteryRecord>& battery_service_class() {
//     static ClassOf<BatteryRecord> def{"BatteryService",
//         "kavra_node::fake_ble::services::BatteryService", &construct_battery};
//     return def;
//   }
//   const RegisterClass kRegisterBattery{battery_service_class()};
//
// Members of a class, from the class's file or from any other file (e.g.
// kavra_rf.cpp adds to Kavra, whose definition kavra.hpp declares):
//
//   const RegisterMembers kRf{kavra_class(), {
//       accessor("channel", &get_channel, &set_channel),
//       method("setLna", &set_lna),
//   }};
//
// A free function on the exports (e.g. fake_ble.cpp):
//
//   const RegisterFunction kBleConfig{"bleConfig", &ble_config};
//
// module.cpp defines every registered class with its members sorted by name,
// then the enumerations, then the functions. Registration runs during static
// initialisation; the accessor functions above are function-local statics so
// that it does not depend on the order of files. The callbacks themselves are
// written with the helpers of frame.hpp.
//
// Each class has its own Node-API type tag, derived from its type path; every
// object a class wraps carries it, and class-typed arguments are checked
// against it. The native object of `this` is checked on every member call,
// where napi_check_object_type_tag would cost more than the rest of the call
// (it sets up an exception scope and reads a BigInt): the module also keeps,
// per thread, which class each of its live native objects belongs to, and
// the frame looks the unwrapped pointer up there. Both checks refuse another
// module's objects and an object of another class of this module alike.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "src/node/errors.hpp"

namespace kavra_node {

// One property of a class: a method, or an accessor (getter with an optional
// setter).
struct MemberDef {
  const char* name = nullptr;
  napi_callback method = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
};

constexpr MemberDef method(const char* name, napi_callback callback) {
  return {name, callback, nullptr, nullptr};
}

constexpr MemberDef accessor(const char* name, napi_callback getter,
                             napi_callback setter = nullptr) {
  return {name, nullptr, getter, setter};
}

// A JavaScript class of the module.
class ClassDef {
 public:
  // js_name: the name on the exports; type_path: the name used in messages
  // of instance creation (e.g. "kavra_node::radio::config::RadioConfig").
  ClassDef(const char* js_name, const char* type_path, napi_callback constructor,
           napi_finalize delete_native);
  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  const char* js_name() const noexcept { return js_name_; }
  const char* type_path() const noexcept { return type_path_; }
  napi_callback constructor() const noexcept { return constructor_; }
  const napi_type_tag& tag() const noexcept { return tag_; }
  const std::vector<MemberDef>& members() const noexcept { return members_; }
  // Deletes a native object of this class.
  napi_finalize delete_native() const noexcept { return delete_native_; }

  // Position in the per-environment table of constructors; set by RegisterClass.
  std::size_t index() const noexcept { return index_; }
  bool registered() const noexcept { return registered_; }

  void add(const MemberDef& member) { members_.push_back(member); }

  // "Failed to unwrap exclusive reference of `Name` type from napi value",
  // the refusal of a `this` that is not an object of this class.
  const JsError& unwrap_error() const noexcept { return unwrap_error_; }

 private:
  friend class RegisterClass;

  const char* js_name_;
  const char* type_path_;
  napi_callback constructor_;
  napi_finalize delete_native_;
  napi_type_tag tag_;
  std::vector<MemberDef> members_;
  std::size_t index_ = 0;
  bool registered_ = false;
  JsError unwrap_error_;
};

template <class Native>
void delete_native(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Native*>(data);
}

// A class whose objects wrap a Native (owned by the JavaScript object).
template <class Native>
class ClassOf : public ClassDef {
 public:
  ClassOf(const char* js_name, const char* type_path, napi_callback constructor)
      : ClassDef(js_name, type_path, constructor, &kavra_node::delete_native<Native>) {}
};

class RegisterClass {
 public:
  explicit RegisterClass(ClassDef& def);
};

class RegisterMembers {
 public:
  RegisterMembers(ClassDef& def, std::initializer_list<MemberDef> members);
};

class RegisterFunction {
 public:
  RegisterFunction(const char* name, napi_callback callback);
};

// Defines every registered class on exports, with its members sorted by
// name, and keeps the class constructors for this environment in the
// module's instance data (napi_set_instance_data), which is the registry's
// alone.
Expected<void> define_classes(napi_env env, napi_value exports);

// Defines every registered function on exports.
Expected<void> define_functions(napi_env env, napi_value exports);

// True while native code constructs an object through its JavaScript
// constructor (create_instance): the constructor then makes no record of its
// own, as the caller attaches one.
bool constructing_from_native() noexcept;

// Attaches native, a native object of def's class, to object (napi_wrap,
// deleted when object is garbage-collected) and tags object with def's tag.
// On failure native is deleted (or left to the finaliser, once wrapped) and
// the error carries the host's status and `message`.
Expected<void> attach(napi_env env, napi_value object, const ClassDef& def, void* native,
                      const char* message);

namespace registry_detail {
// The native object last looked up on this thread and its class: member
// calls come in runs on one object.
struct LastNative {
  const void* native = nullptr;
  const ClassDef* def = nullptr;
};
extern thread_local constinit LastNative last_native;
const ClassDef* look_up_native(const void* native) noexcept;
}  // namespace registry_detail

// The class of a live native object attached by this module on this thread,
// or nullptr for any other pointer.
inline const ClassDef* class_of_native(const void* native) noexcept {
  const registry_detail::LastNative& last = registry_detail::last_native;
  if (native == last.native) return last.def;
  return registry_detail::look_up_native(native);
}

// A new object of the registered class def holding native (owned by it from
// then on), as if made by its constructor: instanceof holds and every
// member works.
Expected<napi_value> create_instance_raw(napi_env env, const ClassDef& def, void* native);

template <class Native>
Expected<napi_value> create_instance(napi_env env, const ClassOf<Native>& def,
                                     std::unique_ptr<Native> record) {
  return create_instance_raw(env, def, record.release());
}

}  // namespace kavra_node
