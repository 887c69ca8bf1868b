// The JavaScript class Kavra: one transceiver, its driver and its devices.
#pragma once

#include <node_api.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "src/linux/linux_hardware.hpp"
#include "src/node/classes.hpp"
#include "src/node/watcher.hpp"
#include "src/radio/driver.hpp"

namespace kavra_node {

// The native object of a Kavra. The driver owns the hardware; `hardware`
// is the same object seen as Linux devices, for the members that report
// device errors themselves (cePin).
//
// Releasing it (close(), garbage collection, or the end of its environment:
// the main thread's last turn, a worker's exit or termination; or, for
// process.exit() on the main thread, which cleans no environment up, the
// process's exit handler) makes the chip quiet first (CE low, PWR_UP
// cleared) and then closes the devices, so that no way out short of a
// signal's default action or SIGKILL leaves the radio transmitting or
// listening.
class KavraObject {
 public:
  explicit KavraObject(std::unique_ptr<kavra::linux_io::LinuxHardware> devices) noexcept
      : hardware_(devices.get()), driver_(std::in_place, std::move(devices)) {}
  ~KavraObject() { close(); }

  KavraObject(const KavraObject&) = delete;
  KavraObject& operator=(const KavraObject&) = delete;

  // Runs close() when env ends, unless close() ran before.
  JsResult<void> close_with(napi_env env);

  // Quiets the chip and closes the devices, at once; harmless once closed.
  void close() noexcept;

  // close() for the process's exit handler: no Node-API call, as the
  // environment may be in the middle of a call into native code.
  void quiet_at_exit() noexcept;

  bool closed() const noexcept { return !driver_.has_value(); }

  // An asynchronous transmission is under way: the synchronous members are
  // refused (code "Busy").
  bool busy() const noexcept { return watcher_ != nullptr && watcher_->busy(); }

  // The event loop's watch of the radio, set up on first use; only while open.
  JsResult<Watcher*> watcher(napi_env env);
  Watcher* watcher_if_open() noexcept { return watcher_; }

  // After a synchronous member of an open radio.
  void after_member() noexcept {
    if (watcher_ != nullptr) watcher_->refresh();
  }

  // Only while open (every member checks closed() first).
  kavra::radio::Driver& driver() noexcept { return *driver_; }
  kavra::linux_io::LinuxHardware& hardware() noexcept { return *hardware_; }

 private:
  static void on_environment_end(void* self) noexcept;

  kavra::linux_io::LinuxHardware* hardware_;
  std::optional<kavra::radio::Driver> driver_;
  napi_env cleanup_env_ = nullptr;  // set while the cleanup hook is registered
  Watcher* watcher_ = nullptr;      // cleared by its shut()
};

// The refusal of a member of a closed Kavra (or of a FakeBle on one).
JsError closed_error();

// The refusal of a synchronous member while an asynchronous one is pending.
JsError busy_error();

// body()'s result converted, once radio is found open; a closed radio
// refuses every member but close().
template <class Body>
JsResult<napi_value> if_open(napi_env env, KavraObject& radio, Body&& body) {
  if (radio.closed()) [[unlikely]]
    return closed_error();
  if (radio.busy()) [[unlikely]]
    return busy_error();
  // A member may change what receiving relies on (CONFIG's masks).
  const struct Refresh {
    KavraObject& radio;
    ~Refresh() { radio.after_member(); }
  } refresh{radio};
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    return undefined_value(env);
  } else {
    return to_js(env, body());
  }
}

// `this` of a Kavra member is found by table (see ThisCheck).
inline constexpr ClassOf<KavraObject> kKavra{"Kavra", "kavra_node::radio::interface::Kavra",
                                             ThisCheck::ByTable};

ClassDefinition kavra_class();

}  // namespace kavra_node
