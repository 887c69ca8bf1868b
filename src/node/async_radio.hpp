// The asynchronous members of a Kavra, on the environment's event loop
// (libuv) instead of on the JavaScript thread: a queue of transmissions, one
// under way at a time, whose outcome is awaited; and the delivery of received
// payloads as events while the radio is receiving.
//
// The wake-ups: with an IRQ line, a uv_poll_t on its event descriptor (the
// chip's IRQ output falls when RX_DR, TX_DS or MAX_RT is set); without one
// (or while the pin cannot fall, see irq_reports_outcome), timers that poll
// STATUS: for a transmission at the interval one attempt takes, for
// receiving at the time the receive FIFO takes to fill at the least. The
// transmit timer also bounds the wait (TxTimeout). The handles are active
// only while a transmission is under way or the radio is receiving, so an
// idle radio keeps no process alive. No thread.
#pragma once

#include <node_api.h>
#include <uv.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "src/node/errors.hpp"

namespace kavra::radio {
class Driver;
}
namespace kavra::linux_io {
class GpioEventLine;
}

namespace kavra_node {

class AsyncRadio {
 public:
  enum class Kind : std::uint8_t { Send, Resend, Write };

  // What an AbortSignal's listener knows of its job; the owner is cleared
  // when the job settles or the queue goes.
  struct AbortLink {
    AsyncRadio* owner = nullptr;
    std::uint64_t job = 0;
  };

  struct Job {
    std::uint64_t id = 0;
    Kind kind = Kind::Send;
    std::array<std::uint8_t, 32> payload{};
    std::uint8_t length = 0;
    bool ask_no_ack = false;
    bool start_tx = true;  // Write: CE raised after queuing
    napi_deferred deferred = nullptr;
    // The AbortSignal and its 'abort' listener, while the job is pending.
    napi_ref signal = nullptr;
    napi_ref listener = nullptr;
    AbortLink* link = nullptr;
  };

  // The loop's handles for driver (irq: its IRQ line's events, or null);
  // the handles are released by shut() or the environment's end.
  // *slot holds the object until shut(), which clears it.
  static JsResult<void> open(napi_env env, kavra::radio::Driver& driver,
                             const kavra::linux_io::GpioEventLine* irq, AsyncRadio** slot);

  // Queues job; it starts at once when nothing is under way. self is the
  // Kavra, kept from garbage collection while anything is queued. With a
  // signal (an AbortSignal, not aborted), its 'abort' ends the job.
  JsResult<void> enqueue(napi_env env, napi_value self, Job job, napi_value signal);

  // A transmission is under way or queued.
  bool busy() const noexcept { return active_.has_value() || !queue_.empty(); }

  // Delivers every payload the receive FIFO gets as a 'payload' event of
  // self ({ pipe, data }) until stop_receiving(); the first look at the FIFO
  // comes from the loop, never inside this call. A failed read stops
  // receiving and emits 'error'.
  void start_receiving(napi_env env, napi_value self);
  void stop_receiving(napi_env env);
  bool receiving() const noexcept { return receiving_; }

  // After a synchronous member: receiving relies on the IRQ line only while
  // RX_DR drives it (CONFIG's MASK_RX_DR clear), and polls otherwise.
  void refresh() noexcept;

  // Rejects every pending Promise with error (close() from JavaScript: the
  // transmission under way ends with CE low, by the caller's quiet()).
  void reject_all(napi_env env, const JsError& error);

  // Stops and closes the handles and forgets the jobs without settling them
  // (the environment is ending or the radio is gone); deletes this.
  void shut() noexcept;

 private:
  struct Handles;
  struct Removal {
    napi_ref signal;
    napi_ref listener;
  };
  // Held while one of this object's calls runs: a shut() meanwhile (by
  // JavaScript the call ran) leaves the deletion to the entry's end, which
  // also removes the abort listeners of settled jobs.
  class Entry {
   public:
    Entry(AsyncRadio* self, napi_env env) noexcept;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    AsyncRadio* self_;
    napi_env env_;
  };
  void flush_removals(napi_env env);

  AsyncRadio(napi_env env, kavra::radio::Driver& driver, const kavra::linux_io::GpioEventLine* irq,
             AsyncRadio** slot) noexcept
      : env_(env), driver_(&driver), irq_(irq), slot_(slot) {}
  ~AsyncRadio() = default;

  enum class Source : std::uint8_t { Irq, TransmitTimer, ReceiveTimer };
  struct Received {
    std::uint8_t pipe;
    std::uint8_t length;
    std::array<std::uint8_t, 32> data;
  };

  static void on_timer(uv_timer_t* timer);
  static void on_receive_timer(uv_timer_t* timer);
  static void on_poll(uv_poll_t* poll, int status, int events);
  static void on_close(uv_handle_t* handle);
  static void on_environment_end(napi_async_cleanup_hook_handle hook, void* data);
  static napi_value on_abort(napi_env env, napi_callback_info info);
  static void free_link(napi_env env, void* data, void* hint);

  // The job's signal fired: a queued job leaves the queue; the one under way
  // ends with CE low. Either rejects with the signal's reason.
  void abort(napi_env env, std::uint64_t id, napi_value reason);
  JsResult<void> listen(napi_env env, Job& job, napi_value signal);
  void unlisten(napi_env env, Job& job) noexcept;

  // Starts queued jobs until one is under way or none is left.
  void start_next(napi_env env);
  void wake(Source source);
  void check_transmission(napi_env env);
  // Takes the receive FIFO's payloads into got; the error of a failed step.
  std::optional<JsError> take_received(std::vector<Received>& got);
  void emit_received(napi_env env, const std::vector<Received>& got,
                     const std::optional<JsError>& failure);
  // The IRQ watch on while a transmission or receiving relies on it.
  void update_poll() noexcept;
  // A look at the receive FIFO from the loop soon (and, without the IRQ
  // line, every receive interval).
  void kick_receive() noexcept;
  std::uint32_t receive_interval_ms() const noexcept;
  // The IRQ line tells of received payloads: watched, readable, RX_DR unmasked.
  bool receive_by_irq() const noexcept;
  void settle(napi_env env, Job& job, const JsResult<bool>& outcome);
  void settle_with(napi_env env, Job& job, napi_value reason);
  void stop_watch() noexcept;
  void start_polling(std::uint32_t interval_ms) noexcept;
  std::uint32_t poll_interval_ms(const Job& job) const noexcept;
  void hold(napi_env env, napi_value self);
  void release(napi_env env);

  napi_env env_;
  kavra::radio::Driver* driver_;
  const kavra::linux_io::GpioEventLine* irq_;
  AsyncRadio** slot_;
  Handles* handles_ = nullptr;
  bool irq_failed_ = false;  // a read of the event descriptor failed: the timer polls
  std::deque<Job> queue_;
  std::optional<Job> active_;
  std::uint64_t deadline_ms_ = 0;  // uv_now() at which the active job times out
  bool polling_ = false;           // the timer polls STATUS (no IRQ for this job)
  bool transmit_irq_ = false;      // the job under way waits for the IRQ line
  bool receiving_ = false;
  bool receive_polling_ = false;  // the receive timer repeats (no IRQ for payloads)
  napi_ref self_ = nullptr;       // the Kavra, while busy()
  napi_async_context context_ = nullptr;
  std::uint64_t next_id_ = 1;
  std::vector<Removal> removals_;
  int depth_ = 0;
  bool dead_ = false;
};

}  // namespace kavra_node
