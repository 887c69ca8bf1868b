// The frame every constructor, method, getter and setter runs through:
//
//   1. napi_get_cb_info for as many arguments as the member's converters
//      (missing ones are undefined, extra ones ignored);
//   2. for members, the native object of `this`, which must be an object of
//      the member's class (unwrapped, and its class looked up among the live
//      native objects of the module: see registry.hpp);
//   3. the arguments converted in order, stopping at the first error;
//   4. the operation (the body);
//   5. its result converted by to_js();
//   6. any error thrown by throw_error(), where a pending exception wins.
//
// Writing a member takes a few lines (see kavra_receive.cpp):
//
//   napi_value set_channel(napi_env env, napi_callback_info info) {
//     return call_member(env, info, kavra_class(), [](KavraObject& self, std::uint8_t channel) {
//       return kavra::radio::set_channel(self.driver, channel);
//     }, arg::u8);
//   }
//
// The body takes the native object and the converted arguments, optionally
// preceded by the napi_env (for results built with plain_object() or
// create_instance()). It returns anything to_js() converts, or nothing.
// Constructors use call_constructor(), whose body returns the new native
// object (std::unique_ptr<Native>, or Expected of one).
//
// The frame makes raw Node-API calls only and allocates nothing unless an
// error is thrown or a conversion of the member needs to.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "src/node/convert.hpp"
#include "src/node/errors.hpp"
#include "src/node/registry.hpp"

namespace kavra_node {

namespace frame_detail {

inline napi_value fail(napi_env env, const JsError& error) noexcept {
  throw_error(env, error);
  return nullptr;
}

inline napi_value finish(napi_env env, Expected<napi_value> result) noexcept {
  if (!result) return fail(env, result.error());
  return result.value();
}

template <std::size_t N>
struct Arguments {
  napi_value self = nullptr;
  napi_value values[N > 0 ? N : 1];
};

// A status rather than an Expected: every call passes here, and the error
// (with its message string) is made only when it fails.
template <std::size_t N>
inline napi_status get_arguments(napi_env env, napi_callback_info info,
                                 Arguments<N>& args) noexcept {
  std::size_t argc = N;
  return napi_get_cb_info(env, info, &argc, N > 0 ? args.values : nullptr, &args.self, nullptr);
}

[[gnu::cold, gnu::noinline]] inline napi_value fail_arguments(napi_env env,
                                                               napi_status status) noexcept {
  return fail(env, JsError{status, "Failed to initialize napi function call."});
}

// Converts values[0..] with convs in order, then calls done with the results.
template <class Done>
napi_value convert_then(napi_env /*env*/, const napi_value* /*values*/, Done&& done) {
  return done();
}

template <class Done, class Conv, class... Rest>
napi_value convert_then(napi_env env, const napi_value* values, Done&& done, const Conv& conv,
                        const Rest&... rest) {
  auto converted = conv(env, values[0]);
  if (!converted) return fail(env, converted.error());
  return convert_then(
      env, values + 1,
      [&](auto&&... later) {
        return done(std::move(converted).value(), std::forward<decltype(later)>(later)...);
      },
      rest...);
}

Expected<void> require_new(napi_env env, napi_callback_info info, const ClassDef& def);

// Runs body with the native object (when there is one) and the arguments,
// passing env first when the body asks for it, and converts what it returns.
template <class Body, class... Args>
napi_value run(napi_env env, Body& body, Args&&... args) {
  if constexpr (std::is_invocable_v<Body&, napi_env, Args&&...>) {
    using R = std::invoke_result_t<Body&, napi_env, Args&&...>;
    if constexpr (std::is_void_v<R>) {
      body(env, std::forward<Args>(args)...);
      return finish(env, undefined_value(env));
    } else {
      return finish(env, to_js(env, body(env, std::forward<Args>(args)...)));
    }
  } else {
    using R = std::invoke_result_t<Body&, Args&&...>;
    if constexpr (std::is_void_v<R>) {
      body(std::forward<Args>(args)...);
      return finish(env, undefined_value(env));
    } else {
      return finish(env, to_js(env, body(std::forward<Args>(args)...)));
    }
  }
}

}  // namespace frame_detail

// The native object of `this` for a member of def; the refusal is
// "Failed to unwrap exclusive reference of `Name` type from napi value" with
// the host's status, or InvalidArg when `this` is no object of the class.
template <class Native>
Expected<Native*> unwrap_this(napi_env env, napi_value self, const ClassOf<Native>& def) noexcept {
  void* native = nullptr;
  const napi_status status = unwrap_checked(env, self, def, &native);
  if (status != napi_ok) return JsError{status, def.unwrap_error().message};
  return static_cast<Native*>(native);
}

// A method, getter or setter of def: one converter per argument.
template <class Native, class Body, class... Convs>
napi_value call_member(napi_env env, napi_callback_info info, const ClassOf<Native>& def,
                       Body&& body, const Convs&... convs) {
  frame_detail::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame_detail::get_arguments(env, info, args);
      status != napi_ok) {
    return frame_detail::fail_arguments(env, status);
  }
  void* unwrapped = nullptr;
  if (const napi_status status = unwrap_checked(env, args.self, def, &unwrapped);
      status != napi_ok) {
    return frame_detail::fail(env, JsError{status, def.unwrap_error().message});
  }
  Native& native = *static_cast<Native*>(unwrapped);
  return frame_detail::convert_then(
      env, args.values,
      [&](auto&&... converted) {
        return frame_detail::run(env, body, native,
                                 std::forward<decltype(converted)>(converted)...);
      },
      convs...);
}

// The constructor of def. body gets the converted arguments (after env, if
// it asks for it) and returns the new native object, which is attached to
// `this` with def's tag and deleted when `this` is garbage-collected. While
// native code creates an instance (create_instance), no native object is
// made: the creator attaches its own.
template <class Native, class Body, class... Convs>
napi_value call_constructor(napi_env env, napi_callback_info info, const ClassOf<Native>& def,
                            Body&& body, const Convs&... convs) {
  frame_detail::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame_detail::get_arguments(env, info, args);
      status != napi_ok) {
    return frame_detail::fail_arguments(env, status);
  }
  if (constructing_from_native()) return args.self;
  // A class made by napi_define_class may be called as a plain function,
  // with `this` the global object or undefined; that must not be wrapped.
  if (auto construct_call = frame_detail::require_new(env, info, def); !construct_call) {
    return frame_detail::fail(env, construct_call.error());
  }
  return frame_detail::convert_then(
      env, args.values,
      [&](auto&&... converted) -> napi_value {
        auto made = [&] {
          if constexpr (std::is_invocable_v<Body&, napi_env, decltype(converted)...>) {
            return body(env, std::forward<decltype(converted)>(converted)...);
          } else {
            return body(std::forward<decltype(converted)>(converted)...);
          }
        }();
        std::unique_ptr<Native> record;
        if constexpr (is_expected_v<decltype(made)>) {
          if (!made) return frame_detail::fail(env, made.error());
          record = std::move(made).value();
        } else {
          record = std::move(made);
        }
        auto attached = attach(env, args.self, def, record.release(),
                               "Failed to initialize class `constructor`");
        if (!attached) return frame_detail::fail(env, attached.error());
        return args.self;
      },
      convs...);
}

// A free function on the exports: no `this` check.
template <class Body, class... Convs>
napi_value call_function(napi_env env, napi_callback_info info, Body&& body,
                         const Convs&... convs) {
  frame_detail::Arguments<sizeof...(Convs)> args;
  if (const napi_status status = frame_detail::get_arguments(env, info, args);
      status != napi_ok) {
    return frame_detail::fail_arguments(env, status);
  }
  return frame_detail::convert_then(
      env, args.values,
      [&](auto&&... converted) {
        return frame_detail::run(env, body, std::forward<decltype(converted)>(converted)...);
      },
      convs...);
}

}  // namespace kavra_node
