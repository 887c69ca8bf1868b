// The event loop's watch of one radio: a uv_poll_t on its IRQ line's event
// descriptor, and timers where no line is wired (or cannot be relied on),
// driving the driver's engine (src/radio/engine.hpp). Each wake-up ends in
// one call of the JavaScript handler (lib/radio-async.js), which holds the
// policy: the queue, the Promises, the events.
//
//   handler.call(radio, count, outcome, failure, notice)
//     count    payloads the receive FIFO gave, in the mailbox (a Buffer of
//              kDrainLimit entries of kMailboxEntry bytes: pipe, length,
//              32 data bytes)
//     outcome  the transmission under way ended: true, false, or its Error;
//              undefined while it lasts or when none is under way
//     failure  receiving stopped on this Error (the payloads before it are
//              in the mailbox)
//     notice   [code, message] once the IRQ line is found unwired or its
//              events cannot be read; the watch goes on with the timers
//
// The handles are referenced (keep the loop alive) only while a
// transmission is under way or the radio is receiving, and the radio is
// not unref()ed. No thread.
#pragma once

#include <node_api.h>
#include <uv.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "src/node/errors.hpp"
#include "src/radio/engine.hpp"

namespace kavra::radio {
class Driver;
}
namespace kavra::linux_io {
class GpioEventLine;
}

namespace kavra_node {

inline constexpr std::size_t kMailboxEntry = 2 + kavra::radio::MAX_PAYLOAD;

class Watcher {
 public:
  // The watch of driver's radio (irq: its IRQ line's events, or null; named
  // in notices by irq_name). *slot holds the object until shut(), which
  // clears it.
  static JsResult<void> open(napi_env env, kavra::radio::Driver& driver,
                             const kavra::linux_io::GpioEventLine* irq, std::string irq_name,
                             Watcher** slot);

  // The radio object, the handler and the mailbox of its wake-ups.
  JsResult<void> attach(napi_env env, napi_value radio, napi_value handler, napi_value mailbox);

  // Starts a transmission: its outcome when known at once, none while it is
  // under way (the handler gets it).
  JsResult<std::optional<bool>> start(napi_env env, kavra::radio::Transmission::Kind kind,
                                      std::span<const std::uint8_t> payload, bool ask_no_ack,
                                      bool start_tx);
  // Ends the transmission under way (see Transmission::abort); its errors are
  // of no use to anyone, as the caller's reason is the outcome.
  void abort() noexcept;
  bool busy() const noexcept { return transmission_.under_way(); }

  // Payloads to the handler from the next turn of the loop on (payloads
  // already waiting too), or no more.
  void set_receiving(napi_env env, bool on);
  bool receiving() const noexcept { return receiving_; }

  // Whether the watch may keep the loop alive (ref() and unref()).
  void set_referenced(bool on) noexcept;

  // After a synchronous member: CONFIG's masks may have changed, and what
  // the IRQ line shows is not known any more.
  void refresh() noexcept;

  // Stops and closes the handles without calling the handler again (the
  // radio is closing or its environment ending); deletes this.
  void shut() noexcept;

 private:
  struct Handles;
  enum class Source : std::uint8_t { Irq, TransmitTimer, ReceiveTimer, RetryTimer };

  Watcher(napi_env env, kavra::radio::Driver& driver, const kavra::linux_io::GpioEventLine* irq,
          std::string irq_name, Watcher** slot) noexcept;
  ~Watcher() = default;

  static void on_timer(uv_timer_t* timer);
  static void on_receive_timer(uv_timer_t* timer);
  static void on_retry_timer(uv_timer_t* timer);
  static void on_poll(uv_poll_t* poll, int status, int events);
  static void on_close(uv_handle_t* handle);
  static void on_environment_end(napi_async_cleanup_hook_handle hook, void* data);

  void wake(Source source);
  // Reads the line's queued edges: false, the watch given up for a while,
  // when they cannot be read.
  bool read_edges();
  bool by_irq() const noexcept;
  void arm_transmission() noexcept;
  void arm_receiving() noexcept;
  void update_refs() noexcept;
  std::uint64_t now_us() const noexcept;
  std::uint64_t idle_ns() const noexcept;
  bool waited_since(std::uint64_t mark, std::uint64_t us) const noexcept;
  void hold(napi_env env) noexcept;
  void release(napi_env env) noexcept;
  void notice(const char* code, std::string message);
  void call_handler(napi_env env, std::size_t count, napi_value outcome, napi_value failure);

  napi_env env_;
  kavra::radio::Driver* driver_;
  const kavra::linux_io::GpioEventLine* irq_;
  std::string irq_name_;
  Watcher** slot_;
  Handles* handles_ = nullptr;

  kavra::radio::Transmission transmission_;
  std::uint64_t started_us_ = 0;
  bool transmit_by_irq_ = false;  // the transmission under way waits for the line
  bool suspect_outcome_ = false;  // a check found its outcome, and no edge came
  bool edge_since_tx_check_ = false;
  std::uint64_t tx_idle_mark_ = 0;  // the loop's idle time when the last judgement began
  std::uint64_t rx_idle_mark_ = 0;
  bool receiving_ = false;
  bool receive_by_irq_ = false;   // receiving relies on the line
  bool suspect_payload_ = false;  // a check found payloads, and no edge came
  bool pin_released_ = false;     // the last drain left the line high: a payload brings an edge
  bool edge_since_rx_check_ = false;
  bool referenced_ = true;
  bool unwired_ = false;  // the line never fell for an outcome or payload: timers only
  bool failed_ = false;   // its events could not be read: timers until the retry
  std::uint32_t retry_ms_ = 0;
  const char* pending_code_ = nullptr;
  std::string pending_message_;

  napi_ref radio_ = nullptr;  // strong while a transmission is under way or receiving
  bool held_ = false;
  napi_ref handler_ = nullptr;
  napi_ref mailbox_ = nullptr;
  napi_async_context context_ = nullptr;
  int depth_ = 0;
  bool dead_ = false;
};

}  // namespace kavra_node
