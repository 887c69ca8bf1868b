/*
 * Collects classes and functions from static registrars in process-wide lists, then defines them
 * on the exports of each environment. define_classes keeps every constructor in the environment's
 * instance data at its class's index, where create_instance_raw finds it to build a JavaScript
 * object for an existing native one. attach joins the two: it records the native in a thread-local
 * table, wraps it and tags the object, and finalize_native later undoes the record and deletes the
 * native. Registration must be finished before define_classes runs, because the constructor list
 * gets its size there.
 */
#include "src/node/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kavra_node {

namespace {

struct FunctionDef {
  // Stored as a bare pointer, so the text must live as long as the list, as a string literal does.
  const char* name;
  napi_callback callback;
};

// Function-local statics: registrars in other files may run first.
std::vector<ClassDef*>& classes() {
  // The list does not own its entries: a registered ClassDef must outlive each environment that
  // uses it, since wraps also carry its address as their hint.
  static std::vector<ClassDef*> list;
  return list;
}

std::vector<FunctionDef>& functions() {
  static std::vector<FunctionDef> list;
  return list;
}

// The constructors of this environment, indexed by ClassDef::index().
struct EnvironmentData {
  // A slot is null until define_class fills it. The references are strong, so a constructor
  // survives even if a script deletes it from exports.
  std::vector<napi_ref> constructors;
};

// Runs as the finaliser of the instance data, and also directly from define_classes when setup
// fails, so it has to accept a partly filled list.
void delete_environment_data(napi_env env, void* data, void* /*hint*/) {
  auto* environment = static_cast<EnvironmentData*>(data);
  for (napi_ref ref : environment->constructors) {
    // If the second of three classes fails before its reference is made, slot 0 is set and slots 1
    // and 2 are still null.
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  delete environment;
}

// 64-bit FNV-1a; the tag of a class is a hash of its type path under a salt
// of this module, so no two classes share one and no other module's objects
// carry ours.
constexpr std::uint64_t fnv1a(std::string_view text) {
  // The unsigned multiplication is meant to wrap modulo 2^64. Since the function is constexpr and
  // has no state, a type path gives the same tag on every run.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    // Without the cast a byte of 0x80 or more would be sign-extended where char is signed: 0xE9
    // would flip all the upper bits of the hash as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

constexpr std::uint64_t kTagSalt = 0x6b61767261a7c3d1ULL;

// Per thread, because each worker runs its own environment; an object being built in one thread
// must not change how a constructor behaves in another.
thread_local bool g_constructing_from_native = false;

// The live native objects of this thread's environment and their classes.
// A plain pointer, trivially destructible, so that finalisers running while
// the thread ends still find it; the table is freed once it is empty.
thread_local constinit std::unordered_map<const void*, const ClassDef*>* g_live_natives = nullptr;

void remember_native(const void* native, const ClassDef* def) {
  if (g_live_natives == nullptr)
    g_live_natives = new std::unordered_map<const void*, const ClassDef*>;
  // Replaces an existing entry, so an address that is used again always maps to the latest class.
  g_live_natives->insert_or_assign(native, def);
}

void forget_native(const void* native) noexcept {
  auto& last = registry_detail::last_native;
  // The one-entry cache has to go together with the table entry. Otherwise a later object at the
  // same address could be taken for the old class.
  if (last.native == native) last = {};
  if (g_live_natives == nullptr) return;
  g_live_natives->erase(native);
  if (g_live_natives->empty()) {
    delete g_live_natives;
    // Reset to null so that remember_native makes a new table and look_up_native does not follow a
    // freed pointer.
    g_live_natives = nullptr;
  }
}

// The hint is the ClassDef that attach gave to napi_wrap. The address is forgotten before the
// native is deleted, because once freed it may be handed out again.
void finalize_native(napi_env env, void* native, void* hint) {
  const auto* def = static_cast<const ClassDef*>(hint);
  forget_native(native);
  def->delete_native()(env, native, nullptr);
}

// Sets the flag for the lifetime of the guard.
class NativeConstruction {
 public:
  NativeConstruction() noexcept { g_constructing_from_native = true; }
  // Sets false and does not restore an earlier value, so guards must not be nested in one thread.
  ~NativeConstruction() { g_constructing_from_native = false; }
  NativeConstruction(const NativeConstruction&) = delete;
  NativeConstruction& operator=(const NativeConstruction&) = delete;
};

JsError failure(napi_status status, std::string message) { return {status, std::move(message)}; }

Expected<void> define_class(napi_env env, napi_value exports, const ClassDef& def,
                            EnvironmentData& environment) {
  // A copy, so that sorting leaves the shared ClassDef as it is for the next environment.
  std::vector<MemberDef> members = def.members();
  std::sort(members.begin(), members.end(), [](const MemberDef& a, const MemberDef& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  // Relies on the sort, which puts equal names side by side: read, available, read becomes
  // available, read, read, and the last two match.
  const auto duplicate = std::adjacent_find(
      members.begin(), members.end(),
      [](const MemberDef& a, const MemberDef& b) { return std::string_view(a.name) == b.name; });
  if (duplicate != members.end()) {
    return failure(napi_generic_failure, std::string("Member `") + duplicate->name +
                                             "` of class `" + def.js_name() +
                                             "` is registered twice");
  }

  std::vector<napi_property_descriptor> properties;
  properties.reserve(members.size());
  for (const MemberDef& member : members) {
    // An entry has either a method or a getter and setter, and the unused callbacks stay null.
    // Because of napi_enumerable the members show up in a for-in loop over an instance, unlike
    // those of a class written in JavaScript.
    properties.push_back(
        {member.name, nullptr, member.method, member.getter, member.setter, nullptr,
         static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
         nullptr});
  }

  const std::string what = std::string("Failed to define class `") + def.js_name() + "`";
  napi_value constructor;
  napi_value prototype;
  napi_status status = napi_define_class(env, def.js_name(), NAPI_AUTO_LENGTH, def.constructor(),
                                         nullptr, 0, nullptr, &constructor);
  // The members go on the prototype afterwards rather than through
  // napi_define_class, whose methods carry a receiver signature: V8 would
  // refuse a foreign `this` with its own TypeError before the member's
  // frame could report it with the class's message and code.
  if (status == napi_ok)
    status = napi_get_named_property(env, constructor, "prototype", &prototype);
  if (status == napi_ok && !properties.empty()) {
    status = napi_define_properties(env, prototype, properties.size(), properties.data());
  }
  if (status == napi_ok) status = napi_set_named_property(env, exports, def.js_name(), constructor);
  if (status == napi_ok) {
    // The index must lie inside constructors, which define_classes sizes from the class list
    // beforehand. The initial count of 1 makes the reference strong.
    status = napi_create_reference(env, constructor, 1, &environment.constructors[def.index()]);
  }
  if (status != napi_ok) return failure(status, what);
  return {};
}

}  // namespace

// The tag combines the hash of type_path, not of js_name, with the salt. Both names are kept as
// pointers and must outlive the definition.
ClassDef::ClassDef(const char* js_name, const char* type_path, napi_callback constructor,
                   napi_finalize delete_native)
    : js_name_(js_name),
      type_path_(type_path),
      constructor_(constructor),
      delete_native_(delete_native),
      tag_{fnv1a(type_path), kTagSalt},
      unwrap_error_{napi_invalid_arg, std::string("Failed to unwrap exclusive reference of `") +
                                          js_name + "` type from napi value"} {}

RegisterClass::RegisterClass(ClassDef& def) {
  // A second registration of the same definition is ignored, so the index it already has stays
  // valid.
  if (def.registered_) return;
  // Taken before push_back, so index_ equals the position in the list: the first class gets 0.
  def.index_ = classes().size();
  def.registered_ = true;
  classes().push_back(&def);
}

// Only appends to the definition, so several files can each add members to one class, in whatever
// order their static objects are set up. Duplicates are not noticed here but in define_class.
RegisterMembers::RegisterMembers(ClassDef& def, std::initializer_list<MemberDef> members) {
  for (const MemberDef& member : members) def.add(member);
}

RegisterFunction::RegisterFunction(const char* name, napi_callback callback) {
  functions().push_back({name, callback});
}

Expected<void> define_classes(napi_env env, napi_value exports) {
  auto environment = std::make_unique<EnvironmentData>();
  environment->constructors.assign(classes().size(), nullptr);
  for (const ClassDef* def : classes()) {
    if (auto defined = define_class(env, exports, *def, *environment); !defined) {
      // Releasing first hands the data to the cleanup function, which frees it. The unique_ptr
      // alone would free the list but leave the references made so far.
      delete_environment_data(env, environment.release(), nullptr);
      return defined;
    }
  }
  EnvironmentData* data = environment.release();
  // From success on, the environment owns data. Node-API holds one instance data pointer per
  // module and environment, and setting another would drop this one without calling its finaliser.
  const napi_status status = napi_set_instance_data(env, data, &delete_environment_data, nullptr);
  if (status != napi_ok) {
    // The finaliser was not installed, so the cleanup has to be called by hand.
    delete_environment_data(env, data, nullptr);
    return failure(status, "Failed to keep the class constructors of the module");
  }
  return {};
}

// Stops at the first failure; functions defined before it remain on exports, and the caller gets
// the error.
Expected<void> define_functions(napi_env env, napi_value exports) {
  for (const FunctionDef& function : functions()) {
    const std::string what = std::string("Failed to define function `") + function.name + "`";
    napi_value value;
    napi_status status = napi_create_function(env, function.name, NAPI_AUTO_LENGTH,
                                              function.callback, nullptr, &value);
    if (status == napi_ok) status = napi_set_named_property(env, exports, function.name, value);
    if (status != napi_ok) return failure(status, what);
  }
  return {};
}

bool constructing_from_native() noexcept { return g_constructing_from_native; }

namespace frame_detail {

Expected<void> require_new(napi_env env, napi_callback_info info, const ClassDef& def) {
  napi_value new_target = nullptr;
  const napi_status status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) return failure(status, "Failed to initialize napi function call.");
  // Node-API leaves new_target null for a plain call, which is how X() is told apart from new X().
  if (new_target == nullptr) {
    return failure(napi_function_expected, std::string("Class constructor ") + def.js_name() +
                                               " cannot be invoked without 'new'");
  }
  return {};
}

}  // namespace frame_detail

// Takes over native on every path, so a caller must not delete it after a failure.
Expected<void> attach(napi_env env, napi_value object, const ClassDef& def, void* native,
                      const char* message) {
  // Entered first: the finaliser erases it, and napi_wrap may fail only
  // before the finaliser is set.
  remember_native(native, &def);
  napi_status status =
      napi_wrap(env, object, native, &finalize_native, const_cast<ClassDef*>(&def), nullptr);
  if (status != napi_ok) {
    // No wrap exists, so no finaliser will ever come: the table entry and the native are removed
    // here.
    finalize_native(env, native, const_cast<ClassDef*>(&def));
    return failure(status, message);
  }
  // Wrapped but untagged, the object would be refused as an argument.
  status = napi_type_tag_object(env, object, &def.tag());
  // The wrap is already in place here, and its finaliser will delete native when the object is
  // collected. Deleting it now as well would free it twice.
  if (status != napi_ok) return failure(status, message);
  return {};
}

namespace registry_detail {

thread_local constinit LastNative last_native{};

// Returns the class of a live native of this thread, or null for an unknown address. Only a hit is
// stored in last_native, so a miss leaves the cache as it was.
const ClassDef* look_up_native(const void* native) noexcept {
  if (g_live_natives == nullptr) return nullptr;
  const auto found = g_live_natives->find(native);
  if (found == g_live_natives->end()) return nullptr;
  last_native = {native, found->second};
  return found->second;
}

}  // namespace registry_detail

// Owns native from the start: each early return below discards it, and after that attach takes
// over.
Expected<napi_value> create_instance_raw(napi_env env, const ClassDef& def, void* native) {
  const napi_finalize discard = def.delete_native();
  void* data = nullptr;
  // The status can be ignored because data starts as null, and a failed call ends in the null test
  // below.
  napi_get_instance_data(env, &data);
  auto* environment = static_cast<EnvironmentData*>(data);
  // The order matters: the index is compared with the size before it is used, and the slot is
  // looked at last.
  if (environment == nullptr || !def.registered() ||
      def.index() >= environment->constructors.size() ||
      environment->constructors[def.index()] == nullptr) {
    discard(env, native, nullptr);
    return failure(napi_generic_failure,
                   std::string("Failed to get constructor of class `") + def.js_name() + "`");
  }

  napi_value constructor;
  napi_status status =
      napi_get_reference_value(env, environment->constructors[def.index()], &constructor);
  // A reference whose value is gone reports napi_ok with a null value, so both are tested, and
  // napi_generic_failure stands in when the status itself shows no error.
  if (status != napi_ok || constructor == nullptr) {
    discard(env, native, nullptr);
    return failure(
        status == napi_ok ? napi_generic_failure : status,
        std::string("Failed to get constructor reference of class `") + def.type_path() + "`");
  }

  napi_value object;
  {
    // The flag covers just this call, during which the class's constructor callback runs and can
    // ask constructing_from_native(). It is cleared even when construction fails.
    NativeConstruction guard;
    status = napi_new_instance(env, constructor, 0, nullptr, &object);
  }
  if (status != napi_ok) {
    // The deleter is called directly, since native has not been entered in the live table yet.
    discard(env, native, nullptr);
    return failure(status, std::string("Failed to construct class `") + def.type_path() + "`");
  }

  const std::string message =
      std::string("Failed to wrap native object of class `") + def.type_path() + "`";
  // No discard here: attach has either deleted native already or left it to the finaliser of the
  // wrap.
  if (auto attached = attach(env, object, def, native, message.c_str()); !attached) {
    return std::move(attached).error();
  }
  return object;
}

}  // namespace kavra_node
