// The module's classes and the frame every member call runs through.
//
// A class is its identity (ClassOf<Native>: the JavaScript name, the type
// path used in messages, the type tag of its objects) and one table of
// members in name order, each entry made from an operation and the
// converters of its arguments (kavra.cpp):
//
//   constexpr Member kMembers[] = {
//       accessor("channel", op<&channel>, op<&set_channel, arg::u8>),
//       method("flushRx", op<&flush_rx>),
//       ...
//   };
//
// where op<> is the class file's own two-line template that calls
// call_member() with the native object's part the operation takes. The
// frame (call_member) is:
//
//   1. napi_get_cb_info for as many arguments as the member has converters
//      (missing ones are undefined, extra ones ignored);
//   2. the native object of `this`, which must be an object of the class;
//   3. the arguments converted in order, stopping at the first error;
//   4. the operation;
//   5. its result converted by to_js();
//   6. any error thrown by throw_error(), where a pending exception wins.
//
// The frame makes raw Node-API calls only and allocates nothing unless an
// error is thrown or a conversion of the member needs to.
//
// Why raw Node-API and not node-addon-api, measured with bench/binding.js
// (Node.js 20, thread CPU time, ratios against a raw getter that only
// unwraps, in the same run): a node-addon-api ObjectWrap accessor costs
// 1.07x, its one-number method 1.65x against 1.36x for the same raw method;
// and ObjectWrap checks `this` only through V8's receiver signature, whose
// refusal is V8's own TypeError, not the module's message and code. The
// class check, the message texts and the pending-exception rule would be
// written by hand around it all the same.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/node/convert.hpp"
#include "src/node/errors.hpp"

namespace kavra_node {

// ---- Classes ----

// One property of a class's prototype: a method, or a getter with an
// optional setter.
struct Member {
  const char* name;
  napi_callback method;
  napi_callback getter;
  napi_callback setter;
};

constexpr Member method(const char* name, napi_callback callback) {
  return {name, callback, nullptr, nullptr};
}

constexpr Member accessor(const char* name, napi_callback getter, napi_callback setter = nullptr) {
  return {name, nullptr, getter, setter};
}

// Members are defined in name order; a table must be written in it.
constexpr bool in_name_order(std::span<const Member> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(std::string_view(members[i - 1].name) < std::string_view(members[i].name))) return false;
  }
  return true;
}

// The tag of a class: a 64-bit FNV-1a hash of its type path under a salt of
// this module, so that no two classes share one and no other module's
// objects carry ours.
constexpr napi_type_tag tag_of(std::string_view type_path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : type_path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return {hash, 0x6b61767261a7c3d1ULL};
}

// How `this` is found to be an object of the class (step 2 of the frame).
// By its type tag (napi_check_object_type_tag), except where the benchmark
// budgets a member's whole cost: napi_check_object_type_tag costs more than
// the rest of a getter (it sets up an exception scope and reads a BigInt;
// bench/binding.js measured a getter at 1.85x the untagged one), so Kavra
// (getters budgeted at 1.15x and 1.3x of a bare getter) and FakeBle (send's
// own work at 2x, 1.8x with the tag) find `this` in a per-thread table of
// their live native objects instead (2 ns). Both refuse another module's
// objects and an object of another class of this module alike.
enum class ThisCheck : std::uint8_t { ByTag, ByTable };

struct ClassId {
  const char* js_name;    // the name on the exports
  const char* type_path;  // the name in messages of instance creation
  napi_type_tag tag;
  ThisCheck this_check;
  napi_finalize destroy;  // deletes a native object of the class
};

template <class Native>
void destroy_native(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Native*>(data);
}

// A class whose objects own a Native.
template <class Native>
struct ClassOf : ClassId {
  using native_type = Native;
  constexpr ClassOf(const char* js_name, const char* type_path,
                    ThisCheck this_check = ThisCheck::ByTag)
      : ClassId{js_name, type_path, tag_of(type_path), this_check, &destroy_native<Native>} {}
};

struct ClassDefinition {
  const ClassId& id;
  napi_callback constructor;
  std::span<const Member> members;
};

// Sets up what the module keeps for this environment; first, when the module
// is loaded.
JsResult<void> open_environment(napi_env env);

// Defines the class on exports (its members on the prototype) and keeps its
// constructor for this environment, for create_instance.
JsResult<void> define_class(napi_env env, napi_value exports, const ClassDefinition& definition);

// Attaches native, a native object of id's class, to object (napi_wrap,
// destroyed when object is garbage-collected) and tags object. On failure
// native is destroyed (or left to the finaliser, once wrapped) and the error
// carries the host's status and message.
JsResult<void> attach(napi_env env, napi_value object, const ClassId& id, void* native,
                      std::string_view message);

// A new object of the class holding native (owned by it from then on), as if
// made by its constructor: instanceof holds and every member works.
JsResult<napi_value> create_instance(napi_env env, const ClassId& id, void* native);

template <class Native>
JsResult<napi_value> create_instance(napi_env env, const ClassOf<Native>& id,
                                     std::unique_ptr<Native> native) {
  return create_instance(env, static_cast<const ClassId&>(id), native.release());
}

// True while native code constructs an object through its JavaScript
// constructor (create_instance): the constructor then makes no native object
// of its own, as the creator attaches one.
bool constructing_from_native() noexcept;

// ---- The check of `this` and of class-typed arguments ----

// value's native object, checked with id's type tag: the host's status, or
// InvalidArg when value is no object of the class.
napi_status unwrap_tagged(napi_env env, napi_value value, const ClassId& id,
                          void** native) noexcept;

namespace table_detail {
// The native object last found on this thread, and its class: member calls
// come in runs on one object.
struct Found {
  const void* native = nullptr;
  const ClassId* id = nullptr;
};
extern thread_local constinit Found last_found;
bool look_up(const void* native, const ClassId& id) noexcept;
}  // namespace table_detail

template <const auto& Class>
[[gnu::always_inline]] inline napi_status unwrap_this(napi_env env, napi_value self,
                                                      void** native) noexcept {
  if constexpr (Class.this_check == ThisCheck::ByTable) {
    const napi_status status = napi_unwrap(env, self, native);
    if (status != napi_ok) return status;
    const table_detail::Found& last = table_detail::last_found;
    if (*native == last.native && last.id == &Class) return napi_ok;
    return table_detail::look_up(*native, Class) ? napi_ok : napi_invalid_arg;
  } else {
    return unwrap_tagged(env, self, Class, native);
  }
}

// An argument that must be an object of Class, with the refusal's message;
// its status is the host's, or InvalidArg when the object carries no native
// object of the class.
template <class Native>
struct InstanceOf {
  napi_value object;
  Native* native;
  // An operation that takes the native object gets it in place.
  operator Native&() const noexcept { return *native; }  // NOLINT
};

namespace arg {
template <const auto& Class, const std::string_view& Message>
JsResult<InstanceOf<typename std::remove_cvref_t<decltype(Class)>::native_type>> instance(
    napi_env env, napi_value value) {
  using Native = typename std::remove_cvref_t<decltype(Class)>::native_type;
  void* native = nullptr;
  const napi_status status = unwrap_tagged(env, value, Class, &native);
  if (status != napi_ok) return JsError{status, std::string(Message)};
  return InstanceOf<Native>{value, static_cast<Native*>(native)};
}
}  // namespace arg

// ---- The frame ----

namespace frame {

napi_value fail(napi_env env, const JsError& error) noexcept;
[[gnu::cold, gnu::noinline]] napi_value fail_arguments(napi_env env, napi_status status) noexcept;
[[gnu::cold, gnu::noinline]] napi_value fail_this(napi_env env, napi_status status,
                                                  const ClassId& id) noexcept;
// Refuses a constructor called without new.
JsResult<void> require_new(napi_env env, napi_callback_info info, const ClassId& id);

template <std::size_t N>
struct Arguments {
  napi_value self = nullptr;
  napi_value values[N > 0 ? N : 1];
};

// A status rather than a JsResult: every call passes here, and the error
// (with its message string) is made only when it fails.
template <std::size_t N>
napi_status get_arguments(napi_env env, napi_callback_info info, Arguments<N>& args) noexcept {
  std::size_t argc = N;
  return napi_get_cb_info(env, info, &argc, N > 0 ? args.values : nullptr, &args.self, nullptr);
}

// Converts values[0..] with Convs in order, then calls done with the
// results. The converters are template arguments, so that each is called
// directly and may be inlined.
template <class Done>
napi_value convert_then(napi_env /*env*/, const napi_value* /*values*/, Done&& done) {
  return done();
}

template <auto Conv, auto... Rest, class Done>
napi_value convert_then(napi_env env, const napi_value* values, Done&& done) {
  auto converted = Conv(env, values[0]);
  if (!converted) return fail(env, converted.error());
  return convert_then<Rest...>(env, values + 1, [&](auto&&... later) {
    return done(std::move(converted).value(), std::forward<decltype(later)>(later)...);
  });
}

// Calls body with the arguments, env first when it asks for it.
template <class Body, class... Args>
decltype(auto) invoke(napi_env env, Body& body, Args&&... args) {
  if constexpr (std::is_invocable_v<Body&, napi_env, Args&&...>) {
    return body(env, std::forward<Args>(args)...);
  } else {
    return body(std::forward<Args>(args)...);
  }
}

inline napi_value finish(napi_env env, const JsResult<napi_value>& result) noexcept {
  if (!result) return fail(env, result.error());
  return result.value();
}

// Runs body and converts what it returns; nothing is undefined.
template <class Body, class... Args>
napi_value run(napi_env env, Body& body, Args&&... args) {
  if constexpr (std::is_void_v<decltype(invoke(env, body, std::forward<Args>(args)...))>) {
    invoke(env, body, std::forward<Args>(args)...);
    return finish(env, undefined_value(env));
  } else {
    return finish(env, to_js(env, invoke(env, body, std::forward<Args>(args)...)));
  }
}

}  // namespace frame

// Function as the body of a member: called directly, so that the compiler
// may inline it (a function pointer passed as an argument is called
// through).
template <auto Function>
inline constexpr auto body_of =
    [](auto&&... args) -> decltype(Function(std::forward<decltype(args)>(args)...)) {
  return Function(std::forward<decltype(args)>(args)...);
};

// A method, getter or setter of Class: body takes the native object and the
// arguments converted by convs (after env, if it asks for it) and returns
// anything to_js() converts, or nothing.
//
// Flattened: every member's conversions and result are inlined into its own
// callback, as they were when each group of members had a file of its own.
// Left to itself, GCC keeps a conversion or a result that many members of
// one table share out of line, each its own call with its JsResult through
// memory.
template <const auto& Class, auto... Convs, class Body>
[[gnu::flatten]] napi_value call_member(napi_env env, napi_callback_info info, Body&& body) {
  using Native = typename std::remove_cvref_t<decltype(Class)>::native_type;
  frame::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame::get_arguments(env, info, args); status != napi_ok) {
    return frame::fail_arguments(env, status);
  }
  void* unwrapped = nullptr;
  if (const napi_status status = unwrap_this<Class>(env, args.self, &unwrapped);
      status != napi_ok) {
    return frame::fail_this(env, status, Class);
  }
  Native& native = *static_cast<Native*>(unwrapped);
  return frame::convert_then<Convs...>(env, args.values, [&](auto&&... converted) {
    return frame::run(env, body, native, std::forward<decltype(converted)>(converted)...);
  });
}

// The constructor of Class. body gets the converted arguments (after env, if
// it asks for it) and returns the new native object (a std::unique_ptr, or a
// JsResult of one), which is attached to `this`. While native code creates
// an instance (create_instance), no native object is made: the creator
// attaches its own.
template <const auto& Class, auto... Convs, class Body>
napi_value call_constructor(napi_env env, napi_callback_info info, Body&& body) {
  frame::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame::get_arguments(env, info, args); status != napi_ok) {
    return frame::fail_arguments(env, status);
  }
  if (constructing_from_native()) return args.self;
  // A class made by napi_define_class may be called as a plain function,
  // with `this` the global object or undefined; that must not be wrapped.
  if (auto construct_call = frame::require_new(env, info, Class); !construct_call) {
    return frame::fail(env, construct_call.error());
  }
  return frame::convert_then<Convs...>(env, args.values, [&](auto&&... converted) -> napi_value {
    auto made = frame::invoke(env, body, std::forward<decltype(converted)>(converted)...);
    if constexpr (kavra::is_result_v<decltype(made)>) {
      if (!made) return frame::fail(env, made.error());
    }
    void* native = [&] {
      if constexpr (kavra::is_result_v<decltype(made)>) {
        return std::move(made).value().release();
      } else {
        return made.release();
      }
    }();
    auto attached = attach(env, args.self, Class, native, text::kAttach);
    if (!attached) return frame::fail(env, attached.error());
    return args.self;
  });
}

// A free function on the exports: no `this`.
template <auto... Convs, class Body>
napi_value call_function(napi_env env, napi_callback_info info, Body&& body) {
  frame::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame::get_arguments(env, info, args); status != napi_ok) {
    return frame::fail_arguments(env, status);
  }
  return frame::convert_then<Convs...>(env, args.values, [&](auto&&... converted) {
    return frame::run(env, body, std::forward<decltype(converted)>(converted)...);
  });
}

}  // namespace kavra_node
