#include "src/node/watcher.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/linux/gpio.hpp"
#include "src/linux/system_error.hpp"
#include "src/node/convert.hpp"
#include "src/radio/driver.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/transmit.hpp"

namespace kavra_node {

namespace {

using kavra::radio::Transmission;

constexpr std::uint32_t ms_from_us(std::uint32_t us) { return (us + 999) / 1000; }

// While the IRQ line is relied on, a timer still looks at the chip now and
// then: the outcome of a transmission or a payload found there with no edge
// since, and still without one at the next look, means the line never fell
// (a line not wired to the chip's IRQ output). A working line's edge comes
// within microseconds, long before the next look.
constexpr std::uint32_t kTransmitCheckMs = 10;
// A receiver's FIFO is looked at seldom: one FIFO_STATUS read a second
// costs nothing worth counting, and a receiver on a line that never falls is
// told within two seconds.
constexpr std::uint32_t kReceiveCheckMs = 1000;
// A line whose events cannot be read is watched again after this, doubled
// on each failure up to the most.
constexpr std::uint32_t kRetryFirstMs = 10;
constexpr std::uint32_t kRetryMostMs = 1000;

uv_loop_t* loop_of(napi_env env) {
  uv_loop_t* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok ? loop : nullptr;
}

// The flags of STATUS that drive the IRQ line under CONFIG's masks.
std::uint8_t unmasked_flags(const kavra::radio::Driver& driver) noexcept {
  namespace config = kavra::radio::config;
  namespace status = kavra::radio::status;
  const std::uint8_t masks = driver.cached_config();
  std::uint8_t flags = 0;
  if ((masks & config::MASK_RX_DR) == 0) flags |= status::RX_DR;
  if ((masks & config::MASK_TX_DS) == 0) flags |= status::TX_DS;
  if ((masks & config::MASK_MAX_RT) == 0) flags |= status::MAX_RT;
  return static_cast<std::uint8_t>(driver.status() & flags);
}

}  // namespace

// The handles live apart from their owner: libuv frees nothing, and a
// handle's memory must stay until its close callback, which comes after the
// owner is gone.
struct Watcher::Handles {
  uv_timer_t timer;          // the transmission's polls, checks and bound
  uv_timer_t receive_timer;  // receiving's looks at the FIFO
  uv_timer_t retry_timer;    // the line watched again after a failed read
  uv_poll_t poll;
  bool has_poll = false;
  int open = 0;
  Watcher* owner = nullptr;
  napi_async_cleanup_hook_handle hook = nullptr;

  static void close_one(uv_handle_t* handle) noexcept {
    if (!uv_is_closing(handle)) uv_close(handle, &Watcher::on_close);
  }
  void close() noexcept {
    owner = nullptr;
    close_one(reinterpret_cast<uv_handle_t*>(&timer));
    close_one(reinterpret_cast<uv_handle_t*>(&receive_timer));
    close_one(reinterpret_cast<uv_handle_t*>(&retry_timer));
    if (has_poll) close_one(reinterpret_cast<uv_handle_t*>(&poll));
  }
};

Watcher::Watcher(napi_env env, kavra::radio::Driver& driver,
                 const kavra::linux_io::GpioEventLine* irq, std::string irq_name,
                 Watcher** slot) noexcept
    : env_(env), driver_(&driver), irq_(irq), irq_name_(std::move(irq_name)), slot_(slot) {}

JsResult<void> Watcher::open(napi_env env, kavra::radio::Driver& driver,
                             const kavra::linux_io::GpioEventLine* irq, std::string irq_name,
                             Watcher** slot) {
  const JsError failed{napi_generic_failure, std::string(text::kAsyncHandles)};
  uv_loop_t* loop = loop_of(env);
  if (loop == nullptr) return failed;
  auto* handles = new Handles;
  if (uv_timer_init(loop, &handles->timer) != 0) {
    delete handles;
    return failed;
  }
  handles->open = 1;
  if (uv_timer_init(loop, &handles->receive_timer) == 0) ++handles->open;
  if (handles->open == 2 && uv_timer_init(loop, &handles->retry_timer) == 0) ++handles->open;
  auto* self = new Watcher(env, driver, irq, std::move(irq_name), slot);
  self->handles_ = handles;
  handles->owner = self;
  handles->timer.data = handles;
  handles->receive_timer.data = handles;
  handles->retry_timer.data = handles;
  if (handles->open != 3) {
    // Only the handles that were initialised are closed.
    handles->owner = nullptr;
    if (handles->open >= 1) Handles::close_one(reinterpret_cast<uv_handle_t*>(&handles->timer));
    if (handles->open >= 2) {
      Handles::close_one(reinterpret_cast<uv_handle_t*>(&handles->receive_timer));
    }
    self->handles_ = nullptr;
    delete self;
    return failed;
  }
  uv_unref(reinterpret_cast<uv_handle_t*>(&handles->retry_timer));
  if (irq != nullptr && uv_poll_init(loop, &handles->poll, irq->fd()) == 0) {
    handles->poll.data = handles;
    handles->has_poll = true;
    ++handles->open;
  }
  napi_value name;
  if (napi_create_string_utf8(env, "kavra.radio", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_async_init(env, nullptr, name, &self->context_) != napi_ok ||
      napi_add_async_cleanup_hook(env, &on_environment_end, handles, &handles->hook) != napi_ok) {
    handles->hook = nullptr;
    self->shut();
    return failed;
  }
  *slot = self;
  self->update_refs();
  return {};
}

JsResult<void> Watcher::attach(napi_env env, napi_value radio, napi_value handler,
                               napi_value mailbox) {
  const JsError failed{napi_generic_failure, std::string(text::kAsyncHandles)};
  napi_typedarray_type type;
  std::size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, mailbox, &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array || length < kavra::radio::kDrainLimit * kMailboxEntry) {
    return failed;
  }
  if (radio_ != nullptr) return {};
  if (napi_create_reference(env, radio, 0, &radio_) != napi_ok ||
      napi_create_reference(env, handler, 1, &handler_) != napi_ok ||
      napi_create_reference(env, mailbox, 1, &mailbox_) != napi_ok) {
    return failed;
  }
  return {};
}

void Watcher::on_close(uv_handle_t* handle) {
  auto* handles = static_cast<Handles*>(handle->data);
  if (--handles->open > 0) return;
  // Tells an ending environment that this hook's work is done, or
  // unregisters it.
  if (handles->hook != nullptr) napi_remove_async_cleanup_hook(handles->hook);
  delete handles;
}

void Watcher::on_environment_end(napi_async_cleanup_hook_handle /*hook*/, void* data) {
  auto* handles = static_cast<Handles*>(data);
  if (handles->owner != nullptr) handles->owner->shut();
}

void Watcher::shut() noexcept {
  if (dead_) return;
  dead_ = true;
  receiving_ = false;
  if (handles_ != nullptr) {
    uv_timer_stop(&handles_->timer);
    uv_timer_stop(&handles_->receive_timer);
    uv_timer_stop(&handles_->retry_timer);
    if (handles_->has_poll) uv_poll_stop(&handles_->poll);
    handles_->close();
  }
  for (napi_ref* ref : {&radio_, &handler_, &mailbox_}) {
    if (*ref != nullptr) napi_delete_reference(env_, *ref);
    *ref = nullptr;
  }
  if (context_ != nullptr) napi_async_destroy(env_, context_);
  context_ = nullptr;
  *slot_ = nullptr;
  // Inside one of this object's calls (JavaScript it called closed the
  // radio), the call deletes it on its way out.
  if (depth_ > 0) return;
  delete this;
}

// The time the loop has waited so far (Node.js has libuv measure it): a
// check judges the line only after the loop has waited long enough for an
// edge to have woken it, however slowly the program runs (a debugger, an
// emulator, a sanitizer, a busy machine).
std::uint64_t Watcher::idle_ns() const noexcept {
  return uv_metrics_idle_time(handles_->timer.loop);
}

bool Watcher::waited_since(std::uint64_t mark, std::uint64_t us) const noexcept {
  return idle_ns() - mark >= us * 1000;
}

// The loop's time, brought up to date where a wait starts (arm_transmission)
// and at each turn: whole milliseconds, plenty for the transmission's bound.
std::uint64_t Watcher::now_us() const noexcept { return uv_now(handles_->timer.loop) * 1000; }

bool Watcher::by_irq() const noexcept { return handles_->has_poll && !unwired_ && !failed_; }

void Watcher::hold(napi_env env) noexcept {
  if (held_ || radio_ == nullptr) return;
  held_ = napi_reference_ref(env, radio_, nullptr) == napi_ok;
}

void Watcher::release(napi_env env) noexcept {
  if (!held_ || busy() || receiving_) return;
  held_ = false;
  napi_reference_unref(env, radio_, nullptr);
}

void Watcher::update_refs() noexcept {
  const auto set_ref = [](void* handle, bool on) {
    if (on) {
      uv_ref(static_cast<uv_handle_t*>(handle));
    } else {
      uv_unref(static_cast<uv_handle_t*>(handle));
    }
  };
  set_ref(&handles_->timer, referenced_);
  set_ref(&handles_->receive_timer, referenced_);
  if (!handles_->has_poll) return;
  if (failed_) {
    uv_poll_stop(&handles_->poll);
    return;
  }
  // Watched for the radio's life (starting and stopping a watch costs
  // epoll_ctl calls each time); it holds the loop only while something
  // waits for the line. An edge nobody waits for is read by wake().
  auto* handle = reinterpret_cast<uv_handle_t*>(&handles_->poll);
  if (!uv_is_active(handle)) uv_poll_start(&handles_->poll, UV_READABLE, &on_poll);
  const bool waited = (busy() && transmit_by_irq_) || (receiving_ && by_irq());
  set_ref(handle, referenced_ && waited);
}

void Watcher::set_referenced(bool on) noexcept {
  referenced_ = on;
  update_refs();
}

JsResult<std::optional<bool>> Watcher::start(napi_env env, Transmission::Kind kind,
                                             std::span<const std::uint8_t> payload, bool ask_no_ack,
                                             bool start_tx) {
  // An edge of an earlier transmission still queued wakes the loop once
  // more for one read of STATUS, which tells no outcome yet.
  const auto started = transmission_.start(*driver_, kind, payload, ask_no_ack, start_tx);
  if (!started) return radio_error(started.error());
  if (started.value()) return started.value();
  hold(env);
  arm_transmission();
  started_us_ = now_us();
  return std::optional<bool>();
}

void Watcher::arm_transmission() noexcept {
  transmit_by_irq_ = by_irq() && kavra::radio::irq_reports_outcome(*driver_);
  suspect_outcome_ = false;
  edge_since_tx_check_ = false;
  // libuv's timers count whole milliseconds.
  const std::uint32_t interval =
      transmit_by_irq_
          ? kTransmitCheckMs
          : std::max<std::uint32_t>(1, ms_from_us(transmission_.poll_interval_us(*driver_)));
  const std::uint32_t first = transmit_by_irq_
                                  ? ms_from_us(kavra::radio::latest_outcome_us(*driver_)) + interval
                                  : interval;
  // From now, not from the loop's last turn: the synchronous work since then
  // would count against the wait.
  uv_update_time(handles_->timer.loop);
  uv_timer_start(&handles_->timer, &on_timer, first, interval);
  tx_idle_mark_ = idle_ns();
  update_refs();
}

void Watcher::abort() noexcept {
  uv_timer_stop(&handles_->timer);
  // Best effort: the caller's reason is the outcome whatever the bus does.
  (void)transmission_.abort(*driver_);
  transmit_by_irq_ = false;
  update_refs();
  release(env_);
}

void Watcher::arm_receiving() noexcept {
  receive_by_irq_ = by_irq() && kavra::radio::irq_reports_payloads(*driver_);
  suspect_payload_ = false;
  edge_since_rx_check_ = false;
  pin_released_ = false;
  // The first look comes from the loop, never inside the call: payloads may
  // be waiting already, their edge long gone.
  const std::uint32_t interval =
      receive_by_irq_ ? kReceiveCheckMs : kavra::radio::receive_interval_ms(*driver_);
  uv_update_time(handles_->receive_timer.loop);
  uv_timer_start(&handles_->receive_timer, &on_receive_timer, 0, interval);
  rx_idle_mark_ = idle_ns();
  update_refs();
}

void Watcher::set_receiving(napi_env env, bool on) {
  if (on == receiving_ || dead_) return;
  receiving_ = on;
  if (on) {
    hold(env);
    arm_receiving();
    return;
  }
  uv_timer_stop(&handles_->receive_timer);
  update_refs();
  release(env);
}

void Watcher::refresh() noexcept {
  if (dead_) return;
  // A synchronous member may have left a flag set (flushRx() leaves RX_DR).
  pin_released_ = false;
  if (receiving_ && receive_by_irq_ != (by_irq() && kavra::radio::irq_reports_payloads(*driver_))) {
    arm_receiving();
  }
}

void Watcher::notice(const char* code, std::string message) {
  pending_code_ = code;
  pending_message_ = std::move(message);
}

bool Watcher::read_edges() {
  const int read = irq_->drain();
  if (read >= 0) {
    if (read > 0) {
      edge_since_tx_check_ = true;
      edge_since_rx_check_ = true;
    }
    return true;
  }
  // The edges cannot be read: the level-triggered watch would wake at once
  // again, so the timers take over until the line is watched again.
  failed_ = true;
  retry_ms_ = retry_ms_ == 0 ? kRetryFirstMs : std::min(2 * retry_ms_, kRetryMostMs);
  notice("KAVRA_IRQ_FAILED",
         "The events of IRQ pin " + irq_name_ +
             " cannot be read: " + kavra::linux_io::errno_text(-read) +
             ". The radio polls STATUS with a timer meanwhile and watches the line again in " +
             std::to_string(retry_ms_) + " ms");
  uv_update_time(handles_->retry_timer.loop);
  uv_timer_start(&handles_->retry_timer, &on_retry_timer, retry_ms_, 0);
  if (busy() && transmit_by_irq_) arm_transmission();
  if (receiving_) arm_receiving();
  update_refs();
  return false;
}

void Watcher::on_timer(uv_timer_t* timer) {
  auto* handles = static_cast<Handles*>(timer->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::TransmitTimer);
}

void Watcher::on_receive_timer(uv_timer_t* timer) {
  auto* handles = static_cast<Handles*>(timer->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::ReceiveTimer);
}

void Watcher::on_retry_timer(uv_timer_t* timer) {
  auto* handles = static_cast<Handles*>(timer->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::RetryTimer);
}

void Watcher::on_poll(uv_poll_t* poll, int /*status*/, int /*events*/) {
  auto* handles = static_cast<Handles*>(poll->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::Irq);
}

void Watcher::wake(Source source) {
  const napi_env env = env_;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  ++depth_;
  napi_value outcome = nullptr;
  napi_value failure = nullptr;
  std::size_t count = 0;

  if (source == Source::RetryTimer) {
    // The line watched again once its events can be read.
    if (irq_->drain() >= 0) {
      failed_ = false;
      if (busy()) arm_transmission();
      if (receiving_) arm_receiving();
      update_refs();
    } else {
      retry_ms_ = std::min(2 * retry_ms_, kRetryMostMs);
      uv_timer_start(&handles_->retry_timer, &on_retry_timer, retry_ms_, 0);
    }
  }
  if (source == Source::Irq) read_edges();

  // The receive FIFO first: reading it releases a line that RX_DR held low.
  if (receiving_ && (source != Source::TransmitTimer || !transmit_by_irq_)) {
    bool drain = true;
    if (source == Source::ReceiveTimer && receive_by_irq_) {
      // A check: payloads with no edge since the last check, while the line
      // was high, are left for the edge a working line brings at once; found
      // again at the next check, the line never fell.
      if (!edge_since_rx_check_) read_edges();
      drain = !pin_released_ || edge_since_rx_check_ || !receive_by_irq_;
      if (!drain) {
        const auto waiting = kavra::radio::available(*driver_);
        if (!waiting) {
          drain = true;
        } else if (!waiting.value()) {
          suspect_payload_ = false;
        } else if (!suspect_payload_) {
          suspect_payload_ = true;
          rx_idle_mark_ = idle_ns();
        } else if (!waited_since(rx_idle_mark_, kReceiveCheckMs * 1000 / 2)) {
          // Not waited long enough for an edge: the next check judges.
        } else {
          unwired_ = true;
          notice("KAVRA_IRQ_UNWIRED",
                 "IRQ pin " + irq_name_ +
                     " never fell while payloads arrived: the line is likely not wired to the "
                     "chip's IRQ output (or the IRQ output to another line). The radio polls "
                     "the receive FIFO with a timer instead");
          drain = true;
        }
      }
      edge_since_rx_check_ = false;
    }
    if (drain) {
      suspect_payload_ = false;
      napi_value mailbox_value = nullptr;
      void* data = nullptr;
      std::size_t length = 0;
      napi_typedarray_type type;
      std::array<kavra::radio::ReceivedPayload, kavra::radio::kDrainLimit> taken;
      const auto drained = kavra::radio::drain_receive_fifo(*driver_, taken);
      if (mailbox_ != nullptr &&
          napi_get_reference_value(env, mailbox_, &mailbox_value) == napi_ok &&
          mailbox_value != nullptr &&
          napi_get_typedarray_info(env, mailbox_value, &type, &length, &data, nullptr, nullptr) ==
              napi_ok &&
          length >= taken.size() * kMailboxEntry) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t i = 0; i < drained.count; ++i) {
          bytes[i * kMailboxEntry] = taken[i].pipe;
          bytes[i * kMailboxEntry + 1] = taken[i].length;
          std::memcpy(bytes + i * kMailboxEntry + 2, taken[i].data.data(), taken[i].length);
        }
        count = drained.count;
      }
      if (drained.failure) {
        failure = error_value(env, radio_error(*drained.failure));
        receiving_ = false;
        uv_timer_stop(&handles_->receive_timer);
      } else if (drained.more) {
        // The rest on the loop's next turn.
        pin_released_ = false;
        uv_timer_start(
            &handles_->receive_timer, &on_receive_timer, 0,
            receive_by_irq_ ? kReceiveCheckMs : kavra::radio::receive_interval_ms(*driver_));
      } else {
        pin_released_ = unmasked_flags(*driver_) == 0;
      }
    }
  }

  if (busy() && source != Source::ReceiveTimer && source != Source::RetryTimer) {
    const std::uint64_t elapsed = now_us() - started_us_;
    bool conclude = true;
    if (source == Source::TransmitTimer && transmit_by_irq_) {
      // A check, as for payloads above. An edge queued that the loop has not
      // read yet (its timers come before its look at the descriptors) shows
      // a working line: the outcome is read as at the edge.
      if (!edge_since_tx_check_) read_edges();
      const std::uint64_t wait_us = suspect_outcome_ ? kTransmitCheckMs * 1000 / 2
                                                     : kavra::radio::latest_outcome_us(*driver_);
      if (edge_since_tx_check_ || !transmit_by_irq_) {
        suspect_outcome_ = false;
      } else if (!waited_since(tx_idle_mark_, wait_us)) {
        // The loop has not waited as long as the outcome takes: it has not
        // been given the chance to see the edge yet.
        conclude = elapsed >= kavra::radio::outcome_bound_us();
      } else if (const auto shows = transmission_.peek(*driver_); shows && shows.value()) {
        if (suspect_outcome_) {
          unwired_ = true;
          notice("KAVRA_IRQ_UNWIRED",
                 "IRQ pin " + irq_name_ +
                     " never fell when a transmission ended: the line is likely not wired to "
                     "the chip's IRQ output (or the IRQ output to another line). The radio "
                     "polls STATUS with a timer instead");
        } else {
          suspect_outcome_ = true;
          tx_idle_mark_ = idle_ns();
          conclude = false;
        }
      } else if (shows) {
        suspect_outcome_ = false;
        conclude = elapsed >= kavra::radio::outcome_bound_us();
      }
      edge_since_tx_check_ = false;
    }
    if (conclude) {
      const auto ended = transmission_.wake(*driver_, elapsed);
      if (!ended) {
        outcome = error_value(env, radio_error(ended.error()));
      } else if (ended.value()) {
        napi_get_boolean(env, *ended.value(), &outcome);
      }
      if (!busy()) {
        uv_timer_stop(&handles_->timer);
        transmit_by_irq_ = false;
      } else if (unwired_ && transmit_by_irq_) {
        arm_transmission();
      }
    }
  } else if (!busy() && source == Source::TransmitTimer) {
    uv_timer_stop(&handles_->timer);
  }
  if (unwired_ && receiving_ && receive_by_irq_) arm_receiving();
  update_refs();

  if (!dead_ && (count > 0 || outcome != nullptr || failure != nullptr || pending_code_)) {
    call_handler(env, count, outcome, failure);
  }
  if (!dead_) release(env);
  napi_close_handle_scope(env, scope);
  if (--depth_ == 0 && dead_) delete this;
}

void Watcher::call_handler(napi_env env, std::size_t count, napi_value outcome,
                           napi_value failure) {
  napi_value radio = nullptr;
  napi_value handler = nullptr;
  if (radio_ == nullptr || napi_get_reference_value(env, radio_, &radio) != napi_ok ||
      radio == nullptr || napi_get_reference_value(env, handler_, &handler) != napi_ok ||
      handler == nullptr) {
    return;
  }
  napi_value args[4];
  napi_get_undefined(env, &args[1]);
  napi_create_uint32(env, static_cast<std::uint32_t>(count), &args[0]);
  args[2] = args[1];
  args[3] = args[1];
  if (outcome != nullptr) args[1] = outcome;
  if (failure != nullptr) args[2] = failure;
  if (pending_code_ != nullptr) {
    napi_value code;
    napi_value message;
    napi_value pair;
    if (napi_create_string_utf8(env, pending_code_, NAPI_AUTO_LENGTH, &code) == napi_ok &&
        napi_create_string_utf8(env, pending_message_.data(), pending_message_.size(), &message) ==
            napi_ok &&
        napi_create_array_with_length(env, 2, &pair) == napi_ok) {
      napi_set_element(env, pair, 0, code);
      napi_set_element(env, pair, 1, message);
      args[3] = pair;
    }
    pending_code_ = nullptr;
    pending_message_.clear();
  }
  napi_value result;
  // The Promise reactions run when the callback returns, and may close the
  // radio (this): the caller's depth keeps this alive meanwhile. A listener's
  // exception is uncaught, as from Node.js's own emitters; when the process
  // goes on, the handler is called again (with nothing new) to finish the
  // wake-up's deliveries.
  for (std::size_t calls = 0; calls <= kavra::radio::kDrainLimit + 1 && !dead_; ++calls) {
    if (napi_make_callback(env, context_, radio, handler, 4, args, &result) == napi_ok) return;
    bool pending = false;
    napi_value exception;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
        napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      return;
    }
    napi_fatal_exception(env, exception);
    napi_create_uint32(env, 0, &args[0]);
    napi_get_undefined(env, &args[1]);
    args[2] = args[1];
    args[3] = args[1];
  }
}

}  // namespace kavra_node
