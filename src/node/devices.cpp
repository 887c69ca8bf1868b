/*
 * Builds the JavaScript object that describes one GPIO chip. The path argument goes to
 * describe_gpio_chip, and the native report that comes back is copied field by field into new
 * objects, with an array for the held lines. Each step hands back a JsResult, so the first failure
 * ends the work and no half-filled object is returned.
 */
#include "src/node/devices.hpp"

#include <string>
#include <utility>

#include "src/linux/gpio.hpp"
#include "src/node/classes.hpp"
#include "src/node/convert.hpp"
#include "src/node/errors.hpp"

namespace kavra_node {

namespace {

// Sets the named properties of object from (name, value) pairs, stopping at
// the first failure.
class Properties {
 public:
  Properties(napi_env env, napi_value object) : env_(env), object_(object) {}

  template <class T>
  Properties& set(const char* name, T&& value) {
    // failure_ starts out as success and keeps the first error, so once one property fails the
    // rest of the chain does nothing.
    if (!failure_) return *this;
    auto converted = to_js(env_, std::forward<T>(value));
    if (!converted) {
      failure_ = std::move(converted).error();
      return *this;
    }
    const napi_status status = napi_set_named_property(env_, object_, name, converted.value());
    if (status != napi_ok) {
      failure_ = JsError{status, std::string("Failed to set property `") + name + "`"};
    }
    return *this;
  }

  // Must come last in a chain, as it moves the stored error out.
  JsResult<napi_value> done() {
    if (!failure_) return std::move(failure_).error();
    return object_;
  }

 private:
  napi_env env_;
  napi_value object_;
  JsResult<void> failure_;
};

// A failure here reads "Failed to create a result object".
JsResult<napi_value> new_object(napi_env env) {
  return made("a result object", [&](napi_value* v) { return napi_create_object(env, v); });
}

JsResult<napi_value> held_line_value(napi_env env,
                                     const kavra::linux_io::GpioChipReport::HeldLine& line) {
  napi_value object = KAVRA_TRY(new_object(env));
  return Properties(env, object)
      .set("offset", line.offset)
      .set("name", line.name)
      .set("consumer", line.consumer)
      .set("output", line.output)
      .set("activeLow", line.active_low)
      .set("openDrain", line.open_drain)
      .set("openSource", line.open_source)
      .done();
}

JsResult<napi_value> report_value(napi_env env, const kavra::linux_io::GpioChipReport& report) {
  // With no held lines this stays an empty array, so the held property is present in every report.
  napi_value held;
  napi_status status = napi_create_array_with_length(env, report.held.size(), &held);
  if (status != napi_ok) return JsError{status, std::string(text::kArray)};
  for (std::size_t i = 0; i < report.held.size(); ++i) {
    napi_value line = KAVRA_TRY(held_line_value(env, report.held[i]));
    status = napi_set_element(env, held, static_cast<std::uint32_t>(i), line);
    if (status != napi_ok) return JsError{status, std::string(text::kArray)};
  }
  napi_value object = KAVRA_TRY(new_object(env));
  // held is already a napi_value, so to_js passes it through unchanged.
  return Properties(env, object)
      .set("name", report.name)
      .set("label", report.label)
      .set("lines", report.lines)
      .set("held", held)
      .done();
}

}  // namespace

napi_value gpio_chip_report(napi_env env, napi_callback_info info) {
  return call_function<arg::string>(env, info, [](napi_env env, std::string path) {
    auto report = kavra::linux_io::describe_gpio_chip(path);
    // The explicit JsResult gives both returns the same type, which the lambda's deduced return
    // type needs.
    if (!report) return JsResult<napi_value>(open_error(std::move(report).error()));
    return report_value(env, report.value());
  });
}

}  // namespace kavra_node
