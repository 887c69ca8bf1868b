#include "src/node/async_radio.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "src/linux/gpio.hpp"
#include "src/node/convert.hpp"
#include "src/radio/driver.hpp"
#include "src/radio/error.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/registers.hpp"
#include "src/radio/status.hpp"
#include "src/radio/transmit.hpp"

namespace kavra_node {

namespace {

constexpr std::uint32_t ms_from_us(std::uint32_t us) { return (us + 999) / 1000; }

uv_loop_t* loop_of(napi_env env) {
  uv_loop_t* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok ? loop : nullptr;
}

}  // namespace

// The handles live apart from their owner: libuv frees nothing, and a
// handle's memory must stay until its close callback, which comes after the
// owner is gone.
struct AsyncRadio::Handles {
  uv_timer_t timer;          // the transmission's polls and bound
  uv_timer_t receive_timer;  // receiving's looks at the FIFO
  uv_poll_t poll;
  bool has_poll = false;
  int open = 0;
  AsyncRadio* owner = nullptr;
  napi_async_cleanup_hook_handle hook = nullptr;

  void close() noexcept {
    owner = nullptr;
    auto* timer_handle = reinterpret_cast<uv_handle_t*>(&timer);
    if (!uv_is_closing(timer_handle)) uv_close(timer_handle, &AsyncRadio::on_close);
    auto* receive_handle = reinterpret_cast<uv_handle_t*>(&receive_timer);
    if (!uv_is_closing(receive_handle)) uv_close(receive_handle, &AsyncRadio::on_close);
    auto* poll_handle = reinterpret_cast<uv_handle_t*>(&poll);
    if (has_poll && !uv_is_closing(poll_handle)) uv_close(poll_handle, &AsyncRadio::on_close);
  }
};

JsResult<void> AsyncRadio::open(napi_env env, kavra::radio::Driver& driver,
                                const kavra::linux_io::GpioEventLine* irq, AsyncRadio** slot) {
  uv_loop_t* loop = loop_of(env);
  if (loop == nullptr) return JsError{napi_generic_failure, std::string(text::kAsyncHandles)};
  auto* handles = new Handles;
  if (uv_timer_init(loop, &handles->timer) != 0 ||
      uv_timer_init(loop, &handles->receive_timer) != 0) {
    delete handles;
    return JsError{napi_generic_failure, std::string(text::kAsyncHandles)};
  }
  handles->timer.data = handles;
  handles->receive_timer.data = handles;
  handles->open = 2;
  if (irq != nullptr && uv_poll_init(loop, &handles->poll, irq->fd()) == 0) {
    handles->poll.data = handles;
    handles->has_poll = true;
    handles->open = 3;
  }
  auto* self = new AsyncRadio(env, driver, handles->has_poll ? irq : nullptr, slot);
  self->handles_ = handles;
  handles->owner = self;
  napi_value name;
  if (napi_create_string_utf8(env, "kavra.radio", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_async_init(env, nullptr, name, &self->context_) != napi_ok ||
      napi_add_async_cleanup_hook(env, &on_environment_end, handles, &handles->hook) != napi_ok) {
    handles->hook = nullptr;
    self->shut();
    return JsError{napi_generic_failure, std::string(text::kAsyncHandles)};
  }
  *slot = self;
  return {};
}

void AsyncRadio::on_close(uv_handle_t* handle) {
  auto* handles = static_cast<Handles*>(handle->data);
  if (--handles->open > 0) return;
  // Tells an ending environment that this hook's work is done, or
  // unregisters it.
  if (handles->hook != nullptr) napi_remove_async_cleanup_hook(handles->hook);
  delete handles;
}

void AsyncRadio::on_environment_end(napi_async_cleanup_hook_handle /*hook*/, void* data) {
  auto* handles = static_cast<Handles*>(data);
  if (handles->owner != nullptr) handles->owner->shut();
}

void AsyncRadio::shut() noexcept {
  if (dead_) return;
  stop_watch();
  uv_timer_stop(&handles_->receive_timer);
  receiving_ = false;
  dead_ = true;
  // The listeners may still be called; they find no owner.
  const auto forget = [this](Job& job) {
    if (job.link != nullptr) job.link->owner = nullptr;
    job.link = nullptr;
    if (job.signal != nullptr) removals_.push_back({job.signal, job.listener});
  };
  if (active_) forget(*active_);
  for (Job& job : queue_) forget(job);
  active_.reset();
  queue_.clear();
  handles_->close();
  if (self_ != nullptr) napi_delete_reference(env_, self_);
  self_ = nullptr;
  if (context_ != nullptr) napi_async_destroy(env_, context_);
  context_ = nullptr;
  *slot_ = nullptr;
  // Inside one of this object's calls (JavaScript it called closed the
  // radio), the call deletes it on its way out.
  if (depth_ > 0) return;
  for (const Removal& removal : removals_) {
    napi_delete_reference(env_, removal.signal);
    napi_delete_reference(env_, removal.listener);
  }
  delete this;
}

AsyncRadio::Entry::Entry(AsyncRadio* self, napi_env env) noexcept : self_(self), env_(env) {
  ++self_->depth_;
}

AsyncRadio::Entry::~Entry() {
  if (self_->depth_ == 1) self_->flush_removals(env_);
  if (--self_->depth_ == 0 && self_->dead_) delete self_;
}

void AsyncRadio::flush_removals(napi_env env) {
  // removeEventListener is JavaScript: it may call into the radio again,
  // even close it; nothing of this object's state is in use meanwhile.
  while (!removals_.empty()) {
    std::vector<Removal> batch = std::move(removals_);
    removals_.clear();
    for (const Removal& removal : batch) {
      napi_value signal;
      napi_value listener;
      napi_value remove;
      napi_value args[2];
      napi_value result;
      if (napi_get_reference_value(env, removal.signal, &signal) == napi_ok &&
          napi_get_reference_value(env, removal.listener, &listener) == napi_ok &&
          napi_get_named_property(env, signal, "removeEventListener", &remove) == napi_ok &&
          napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &args[0]) == napi_ok) {
        args[1] = listener;
        napi_call_function(env, signal, remove, 2, args, &result);
      }
      // A throwing removeEventListener is the signal's own affair.
      bool pending = false;
      napi_value ignored;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env, &ignored);
      }
      napi_delete_reference(env, removal.signal);
      napi_delete_reference(env, removal.listener);
    }
  }
}

JsResult<void> AsyncRadio::enqueue(napi_env env, napi_value self, Job job, napi_value signal) {
  const Entry entry(this, env);
  job.id = next_id_++;
  if (signal != nullptr) KAVRA_TRY(listen(env, job, signal));
  // addEventListener may have closed the radio.
  if (dead_) {
    settle(env, job, JsError{napi_closing, std::string(text::kClosed)});
    return {};
  }
  hold(env, self);
  queue_.push_back(job);
  start_next(env);
  return {};
}

void AsyncRadio::reject_all(napi_env env, const JsError& error) {
  const Entry entry(this, env);
  stop_watch();
  if (active_) queue_.push_front(*active_);
  active_.reset();
  for (Job& job : queue_) settle(env, job, error);
  queue_.clear();
  release(env);
}

JsResult<void> AsyncRadio::listen(napi_env env, Job& job, napi_value signal) {
  const JsError failed{napi_generic_failure, std::string(text::kAbortListener)};
  auto* link = new AbortLink{this, job.id};
  napi_value listener;
  if (napi_create_function(env, "onabort", NAPI_AUTO_LENGTH, &on_abort, link, &listener) !=
      napi_ok) {
    delete link;
    return failed;
  }
  if (napi_add_finalizer(env, listener, link, &free_link, nullptr, nullptr) != napi_ok) {
    delete link;
    return failed;
  }
  napi_value add;
  napi_value args[2];
  napi_value result;
  if (napi_get_named_property(env, signal, "addEventListener", &add) != napi_ok ||
      napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &args[0]) != napi_ok ||
      (args[1] = listener, napi_call_function(env, signal, add, 2, args, &result)) != napi_ok) {
    link->owner = nullptr;
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return failed;
  }
  napi_create_reference(env, signal, 1, &job.signal);
  napi_create_reference(env, listener, 1, &job.listener);
  job.link = link;
  return {};
}

void AsyncRadio::unlisten(napi_env /*env*/, Job& job) noexcept {
  if (job.link == nullptr) return;
  job.link->owner = nullptr;
  job.link = nullptr;
  // Removed on the way out of this object's call (flush_removals).
  removals_.push_back({job.signal, job.listener});
  job.signal = nullptr;
  job.listener = nullptr;
}

void AsyncRadio::free_link(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<AbortLink*>(data);
}

napi_value AsyncRadio::on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_value self;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, &data) != napi_ok) return nullptr;
  auto* link = static_cast<AbortLink*>(data);
  if (link == nullptr || link->owner == nullptr) return nullptr;
  // `this` of an event listener is the signal; its reason is read first, as
  // a getter of it may close the radio.
  napi_value reason;
  if (napi_get_named_property(env, self, "reason", &reason) != napi_ok) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    napi_get_undefined(env, &reason);
  }
  if (link->owner == nullptr) return nullptr;
  AsyncRadio* owner = link->owner;
  const Entry entry(owner, env);
  owner->abort(env, link->job, reason);
  return nullptr;
}

void AsyncRadio::abort(napi_env env, std::uint64_t id, napi_value reason) {
  if (active_ && active_->id == id) {
    stop_watch();
    // Best effort: the rejection is the signal's reason whatever the bus does.
    // A write waiting for room has nothing on the air of its own: the
    // payloads queued before it stay.
    if (active_->kind != Kind::Write) (void)kavra::radio::abandon(*driver_);
    Job job = *active_;
    active_.reset();
    settle_with(env, job, reason);
    start_next(env);
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    Job job = *it;
    queue_.erase(it);
    settle_with(env, job, reason);
    if (!busy()) release(env);
    return;
  }
}

void AsyncRadio::settle_with(napi_env env, Job& job, napi_value reason) {
  unlisten(env, job);
  napi_deferred deferred = std::exchange(job.deferred, nullptr);
  if (deferred != nullptr) napi_reject_deferred(env, deferred, reason);
}

void AsyncRadio::hold(napi_env env, napi_value self) {
  if (self_ == nullptr) napi_create_reference(env, self, 1, &self_);
}

void AsyncRadio::release(napi_env env) {
  if (self_ == nullptr || busy() || receiving_) return;
  napi_delete_reference(env, self_);
  self_ = nullptr;
}

std::uint32_t AsyncRadio::poll_interval_ms(const Job& job) const noexcept {
  // libuv's timers count whole milliseconds.
  return std::max<std::uint32_t>(
      1, ms_from_us(kavra::radio::expected_attempt_us(*driver_, job.length)));
}

void AsyncRadio::start_polling(std::uint32_t interval_ms) noexcept {
  polling_ = true;
  transmit_irq_ = false;
  update_poll();
  uv_timer_start(&handles_->timer, &on_timer, interval_ms, interval_ms);
}

void AsyncRadio::update_poll() noexcept {
  if (!handles_->has_poll) return;
  auto* handle = reinterpret_cast<uv_handle_t*>(&handles_->poll);
  if (irq_failed_) {
    uv_poll_stop(&handles_->poll);
    return;
  }
  // Watched for the radio's life (starting and stopping a watch costs
  // epoll_ctl calls each time); it holds the loop only while something
  // waits for the line. An edge nobody waits for is drained by wake().
  if (!uv_is_active(handle)) uv_poll_start(&handles_->poll, UV_READABLE, &on_poll);
  if (transmit_irq_ || receiving_) {
    uv_ref(handle);
  } else {
    uv_unref(handle);
  }
}

std::uint32_t AsyncRadio::receive_interval_ms() const noexcept {
  // The receive FIFO fills in three of the shortest attempts at the least;
  // rounded down, so that a look comes before it overflows.
  const std::uint32_t fill_us =
      kavra::radio::expected_attempt_us(*driver_, 1) * kavra::radio::FIFO_DEPTH;
  return std::max<std::uint32_t>(1, fill_us / 1000);
}

bool AsyncRadio::receive_by_irq() const noexcept {
  return handles_->has_poll && !irq_failed_ &&
         (driver_->cached_config() & kavra::radio::config::MASK_RX_DR) == 0;
}

void AsyncRadio::kick_receive() noexcept {
  receive_polling_ = !receive_by_irq();
  uv_timer_start(&handles_->receive_timer, &on_receive_timer, 0,
                 receive_polling_ ? receive_interval_ms() : 0);
}

void AsyncRadio::refresh() noexcept {
  if (receiving_ && !dead_ && receive_polling_ == receive_by_irq()) kick_receive();
}

void AsyncRadio::start_receiving(napi_env env, napi_value self) {
  if (receiving_ || dead_) return;
  receiving_ = true;
  hold(env, self);
  update_poll();
  // Payloads may be waiting already, their edge long gone.
  kick_receive();
}

void AsyncRadio::stop_receiving(napi_env env) {
  if (!receiving_) return;
  receiving_ = false;
  receive_polling_ = false;
  uv_timer_stop(&handles_->receive_timer);
  update_poll();
  release(env);
}

void AsyncRadio::start_next(napi_env env) {
  while (!active_ && !queue_.empty()) {
    Job job = queue_.front();
    queue_.pop_front();
    // An edge of an earlier transmission still queued wakes the loop once
    // more for one read of STATUS, which tells no outcome yet.
    const auto payload = std::span(job.payload).first(job.length);
    const auto started =
        job.kind == Kind::Send ? kavra::radio::start_send(*driver_, payload, job.ask_no_ack)
        : job.kind == Kind::Write
            ? kavra::radio::start_write(*driver_, payload, job.ask_no_ack, job.start_tx)
            : kavra::radio::start_resend(*driver_);
    if (!started) {
      settle(env, job, radio_error(started.error()));
      continue;
    }
    if (started.value()) {
      settle(env, job, *started.value());
      continue;
    }
    active_ = job;
    uv_loop_t* loop = handles_->timer.loop;
    uv_update_time(loop);
    const std::uint32_t bound_ms = ms_from_us(kavra::radio::outcome_bound_us());
    deadline_ms_ = uv_now(loop) + bound_ms;
    if (irq_ != nullptr && !irq_failed_ && kavra::radio::irq_reports_outcome(*driver_)) {
      polling_ = false;
      transmit_irq_ = true;
      update_poll();
      uv_timer_start(&handles_->timer, &on_timer, bound_ms, 0);
    } else {
      start_polling(poll_interval_ms(job));
    }
  }
  if (!busy()) release(env);
}

void AsyncRadio::stop_watch() noexcept {
  uv_timer_stop(&handles_->timer);
  polling_ = false;
  transmit_irq_ = false;
  update_poll();
}

void AsyncRadio::on_timer(uv_timer_t* timer) {
  auto* handles = static_cast<Handles*>(timer->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::TransmitTimer);
}

void AsyncRadio::on_receive_timer(uv_timer_t* timer) {
  auto* handles = static_cast<Handles*>(timer->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::ReceiveTimer);
}

void AsyncRadio::on_poll(uv_poll_t* poll, int /*status*/, int /*events*/) {
  auto* handles = static_cast<Handles*>(poll->data);
  if (handles->owner != nullptr) handles->owner->wake(Source::Irq);
}

void AsyncRadio::wake(Source source) {
  const napi_env env = env_;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value resource;
  napi_callback_scope callback_scope = nullptr;
  if (napi_create_object(env, &resource) != napi_ok ||
      napi_open_callback_scope(env, resource, context_, &callback_scope) != napi_ok) {
    callback_scope = nullptr;
  }
  [&] {
    // Inside the scopes: the entry's end calls removeEventListener.
    const Entry entry(this, env);
    if (source == Source::Irq && irq_->drain() < 0) {
      // The edges cannot be read: the level-triggered watch would wake at
      // once again, so the timers take over.
      irq_failed_ = true;
      update_poll();
      if (active_ && transmit_irq_) start_polling(poll_interval_ms(*active_));
      if (receiving_) kick_receive();
    }
    // The receive FIFO first: reading it releases a pin that RX_DR held low.
    std::vector<Received> got;
    std::optional<JsError> failure;
    if (receiving_) {
      failure = take_received(got);
      if (failure) {
        receiving_ = false;
        uv_timer_stop(&handles_->receive_timer);
        update_poll();
      }
    }
    if (active_ && source != Source::ReceiveTimer) {
      check_transmission(env);
    } else if (!active_ && source == Source::TransmitTimer) {
      stop_watch();
    }
    if (!got.empty() || failure) emit_received(env, got, failure);
    release(env);
  }();
  // The Promise's reactions run here, and may close the radio (this).
  if (callback_scope != nullptr) napi_close_callback_scope(env, callback_scope);
  napi_close_handle_scope(env, scope);
}

void AsyncRadio::check_transmission(napi_env env) {
  const Job& job = *active_;
  const auto outcome =
      job.kind == Kind::Write
          ? kavra::radio::poll_write(*driver_, std::span(job.payload).first(job.length),
                                     job.ask_no_ack, job.start_tx)
          : kavra::radio::poll_outcome(*driver_);
  JsResult<bool> result = false;
  if (!outcome) {
    result = radio_error(outcome.error());
  } else if (outcome.value()) {
    result = *outcome.value();
  } else {
    uv_update_time(handles_->timer.loop);
    if (uv_now(handles_->timer.loop) < deadline_ms_) return;
    result = radio_error(kavra::radio::RadioError::tx_timeout());
  }
  stop_watch();
  Job ended = *active_;
  active_.reset();
  settle(env, ended, result);
  start_next(env);
}

std::optional<JsError> AsyncRadio::take_received(std::vector<Received>& got) {
  // Each read clears RX_DR, and the FIFO is looked at again after it: a
  // payload that came during the read set RX_DR before it was cleared, so
  // its edge is gone and only this look finds it. Bounded, against a chip
  // that never reports the FIFO empty: beyond twice its depth, the loop
  // looks again on its next turn.
  bool cleared = false;
  for (int taken = 0; taken < 2 * kavra::radio::FIFO_DEPTH; ++taken) {
    const auto where = kavra::radio::available_pipe(*driver_);
    if (!where) return radio_error(where.error());
    if (!where.value().available) {
      // RX_DR set over an empty FIFO (flushRx() leaves it) holds the pin
      // low: no payload would bring an edge. Cleared, and the FIFO looked
      // at once more for one that came meanwhile.
      if ((driver_->status() & kavra::radio::status::RX_DR) == 0 || cleared) return std::nullopt;
      const auto clear = kavra::radio::clear_status_flags(*driver_, {.rx_dr = true});
      if (!clear) return radio_error(clear.error());
      cleared = true;
      continue;
    }
    Received payload{};
    payload.pipe = where.value().pipe;
    const auto count = kavra::radio::read(*driver_, payload.data, std::nullopt);
    if (!count) return radio_error(count.error());
    payload.length = static_cast<std::uint8_t>(count.value());
    got.push_back(payload);
  }
  kick_receive();
  return std::nullopt;
}

namespace {

// An exception thrown by a listener is the program's: uncaught, as from any
// event of Node.js's own.
void raise_pending(napi_env env) {
  bool pending = false;
  napi_value exception;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
    napi_fatal_exception(env, exception);
  }
}

napi_value payload_event(napi_env env, std::uint8_t pipe, std::span<const std::uint8_t> bytes) {
  napi_value event;
  napi_value number;
  if (napi_create_object(env, &event) != napi_ok ||
      napi_create_uint32(env, pipe, &number) != napi_ok ||
      napi_set_named_property(env, event, "pipe", number) != napi_ok) {
    return nullptr;
  }
  auto data = buffer_value(env, bytes);
  if (!data || napi_set_named_property(env, event, "data", data.value()) != napi_ok) return nullptr;
  return event;
}

}  // namespace

void AsyncRadio::emit_received(napi_env env, const std::vector<Received>& got,
                               const std::optional<JsError>& failure) {
  napi_value self;
  napi_value emit;
  napi_valuetype type;
  if (self_ == nullptr || napi_get_reference_value(env, self_, &self) != napi_ok ||
      self == nullptr || napi_get_named_property(env, self, "emit", &emit) != napi_ok ||
      napi_typeof(env, emit, &type) != napi_ok || type != napi_function) {
    raise_pending(env);
    return;
  }
  // emit(name, value); what a listener throws is uncaught, as from Node.js's
  // own emitters.
  const auto emit_event = [&](const char* name, napi_value value) {
    napi_value args[2] = {nullptr, value};
    napi_value result;
    if (value != nullptr &&
        napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &args[0]) == napi_ok) {
      napi_call_function(env, self, emit, 2, args, &result);
    }
    raise_pending(env);
  };
  // Each payload has its event, also after a listener threw or closed the
  // radio: they have left the chip.
  for (const Received& payload : got) {
    emit_event("payload",
               payload_event(env, payload.pipe, std::span(payload.data).first(payload.length)));
  }
  // Without a listener, EventEmitter throws the error.
  if (failure) emit_event("error", error_value(env, *failure));
}

void AsyncRadio::settle(napi_env env, Job& job, const JsResult<bool>& outcome) {
  unlisten(env, job);
  napi_deferred deferred = std::exchange(job.deferred, nullptr);
  if (deferred == nullptr) return;
  if (outcome) {
    napi_value value;
    if (napi_get_boolean(env, outcome.value(), &value) == napi_ok) {
      napi_resolve_deferred(env, deferred, value);
    }
    return;
  }
  napi_value error = error_value(env, outcome.error());
  if (error == nullptr) napi_get_undefined(env, &error);
  napi_reject_deferred(env, deferred, error);
}

}  // namespace kavra_node
