// The Kavra class: its constructor and its members, one table in name order.
#include "src/node/kavra.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "src/linux/standard_output.hpp"
#include "src/node/radio_config.hpp"
#include "src/radio/config.hpp"
#include "src/radio/details.hpp"
#include "src/radio/engine.hpp"
#include "src/radio/pipes.hpp"
#include "src/radio/power.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/rf.hpp"
#include "src/radio/status.hpp"
#include "src/radio/transmit.hpp"

namespace kavra_node {

namespace {

using namespace kavra::radio;
using kavra::linux_io::HardwareOptions;
using kavra::linux_io::LinuxHardware;
using kavra::radio::Transmission;

// A member that runs one driver operation on the converted arguments.
template <auto Operation, auto... Convs>
napi_value op(napi_env env, napi_callback_info info) {
  return call_member<kKavra, Convs...>(
      env, info, [](napi_env env, KavraObject& self, auto&&... args) {
        return if_open(env, self, [&] { return Operation(self.driver(), args...); });
      });
}

// A member written below, on the Kavra object itself.
template <auto Function, auto... Convs>
napi_value own(napi_env env, napi_callback_info info) {
  return call_member<kKavra, Convs...>(
      env, info, [](napi_env env, KavraObject& self, auto&&... args) {
        return if_open(env, self,
                       [&] { return frame::invoke(env, body_of<Function>, self, args...); });
      });
}

// ---- Arguments of their own ----

// The constructor's third argument: undefined or null for all defaults,
// otherwise an object whose fields are read in the order devGpioChip,
// devSpiBus, spiSpeed, irqPin (undefined or null: no IRQ line).
JsResult<HardwareOptions> hardware_config(napi_env env, napi_value value) {
  HardwareOptions options;
  napi_valuetype type;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return JsError{status, std::string(text::kHardwareConfigType)};
  if (type == napi_undefined || type == napi_null) return options;
  FieldReader fields(env, value, "HardwareConfig");
  options.gpio_chip = KAVRA_TRY(fields.read("devGpioChip", arg::u8)).value_or(options.gpio_chip);
  options.spi_bus = KAVRA_TRY(fields.read("devSpiBus", arg::u8)).value_or(options.spi_bus);
  options.spi_speed = KAVRA_TRY(fields.read("spiSpeed", arg::u32)).value_or(options.spi_speed);
  options.irq_pin =
      KAVRA_TRY(fields.read("irqPin", arg::optional<arg::u32>)).value_or(std::nullopt);
  return options;
}

// A StatusFlags argument: missing, undefined or null stands for all three
// flags; in an object a missing (or undefined) field is false.
JsResult<StatusFlags> status_flags_arg(napi_env env, napi_value value) {
  napi_valuetype type;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return JsError{status, std::string(text::kStatusFlagsType)};
  if (type == napi_undefined || type == napi_null) return ALL_STATUS_FLAGS;
  FieldReader fields(env, value, "StatusFlags");
  StatusFlags flags;
  flags.rx_dr = KAVRA_TRY(fields.read("rxDr", arg::strict_bool)).value_or(false);
  flags.tx_ds = KAVRA_TRY(fields.read("txDs", arg::strict_bool)).value_or(false);
  flags.tx_df = KAVRA_TRY(fields.read("txDf", arg::strict_bool)).value_or(false);
  return flags;
}

// write()'s options; a missing object means both defaults.
struct WriteConfig {
  bool ask_no_ack = false;
  bool start_tx = true;
};

JsResult<WriteConfig> write_config(napi_env env, napi_value value) {
  WriteConfig config;
  napi_valuetype type;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return JsError{status, std::string(text::kWriteConfigType)};
  if (type == napi_undefined || type == napi_null) return config;
  FieldReader fields(env, value, "WriteConfig");
  config.ask_no_ack =
      KAVRA_TRY(fields.read("askNoAck", arg::strict_bool)).value_or(config.ask_no_ack);
  config.start_tx = KAVRA_TRY(fields.read("startTx", arg::strict_bool)).value_or(config.start_tx);
  return config;
}

// write()'s payload: checked before the WriteConfig is read, and looked up
// again afterwards, because the option getters run JavaScript that may
// detach or drop the Buffer's memory.
JsResult<napi_value> checked_payload(napi_env env, napi_value value) {
  KAVRA_TRY(arg::payload(env, value));
  return value;
}

// ---- Members of their own ----

napi_value construct(napi_env env, napi_callback_info info) {
  return call_constructor<kKavra, arg::u32, arg::u8, hardware_config>(
      env, info,
      [](napi_env env, std::uint32_t ce_pin, std::uint8_t chip_select,
         HardwareOptions options) -> JsResult<std::unique_ptr<KavraObject>> {
        options.ce_pin = ce_pin;
        options.chip_select = chip_select;
        if (options.irq_pin == ce_pin)
          return JsError{napi_invalid_arg, std::string(text::kIrqIsCe)};
        auto devices = LinuxHardware::open(options);
        if (!devices) return open_error(std::move(devices).error());
        auto radio = std::make_unique<KavraObject>(std::move(devices).value());
        KAVRA_TRY(radio->close_with(env));
        return radio;
      });
}

napi_value close(napi_env env, napi_callback_info info) {
  return call_member<kKavra>(env, info, [](KavraObject& self) { self.close(); });
}

// undefined and null are false by truthiness, as a missing flag is.
constexpr auto kAskNoAck = arg::truthy;

// Reports a failed write with the line's own description rather than as a
// driver error: the caller drives the pin directly and wants to know why.
JsResult<void> ce_pin(KavraObject& self, bool high) {
  const Status written = self.driver().set_ce(high);
  if (written) return {};
  const int error = written.error().os_errno;
  return JsError{napi_generic_failure, self.hardware().ce_line().write_error(error), error,
                 kavra::linux_io::kPrimitiveSyscall};
}

// The report's lines, kept in one string.
class TextReport final : public kavra::radio::ReportSink {
 public:
  void line(std::string_view text) noexcept override { text_.append(text); }
  std::string take() noexcept { return std::move(text_); }

 private:
  std::string text_;
};

// printDetails' lines as a string; a failed step throws as printDetails does
// and returns no part of the report.
kavra::Result<std::string, RadioError> details(KavraObject& self) {
  TextReport report;
  KAVRA_TRY(kavra::radio::print_details(self.driver(), report));
  return report.take();
}

Status print_details(KavraObject& self) {
  kavra::linux_io::StandardOutput out;
  return kavra::radio::print_details(self.driver(), out);
}

// read()'s argument: a length (undefined or null: the payload's own), or a
// Buffer or other Uint8Array to fill.
struct ReadTarget {
  std::optional<std::uint8_t> length;
  std::optional<ByteSpan> into;
};

JsResult<ReadTarget> read_target(napi_env env, napi_value value) {
  bool typed = false;
  if (napi_is_typedarray(env, value, &typed) == napi_ok && typed) {
    return ReadTarget{std::nullopt, KAVRA_TRY(arg::byte_array(env, value))};
  }
  return ReadTarget{KAVRA_TRY(arg::optional<arg::u8>(env, value)), std::nullopt};
}

// The payload into a buffer of this call, then into a new Buffer, or into
// the caller's (its own length, cut at the caller's length), counted.
JsResult<napi_value> read(napi_env env, KavraObject& self, ReadTarget target) {
  std::array<std::uint8_t, MAX_PAYLOAD> payload;
  const std::size_t most = target.into ? target.into->size() : MAX_PAYLOAD;
  const auto count = kavra::radio::read(self.driver(), payload, target.length, most);
  if (!count) return radio_error(count.error());
  if (!target.into) return buffer_value(env, std::span(payload).first(count.value()));
  std::copy_n(payload.begin(), count.value(), target.into->begin());
  return to_js(env, static_cast<std::uint32_t>(count.value()));
}

// ---- The native side of the asynchronous members ----
//
// lib/radio-async.js holds their policy (the queue, the Promises, the
// AbortSignals, the events) and takes these members off the prototype for
// itself; they are nobody else's.

// A member that needs `this` as a JavaScript value as well; its arguments
// as they are.
template <std::size_t N, class Body>
napi_value with_this(napi_env env, napi_callback_info info, Body&& body) {
  frame::Arguments<N> args;
  if (const napi_status status = frame::get_arguments(env, info, args); status != napi_ok) {
    return frame::fail_arguments(env, status);
  }
  void* unwrapped = nullptr;
  if (const napi_status status = unwrap_this<kKavra>(env, args.self, &unwrapped);
      status != napi_ok) {
    return frame::fail_this(env, status, kKavra);
  }
  auto& self = *static_cast<KavraObject*>(unwrapped);
  JsResult<napi_value> result = [&]() -> JsResult<napi_value> {
    if (self.closed()) return closed_error();
    return body(self, args.self, args.values);
  }();
  if (!result) {
    throw_error(env, result.error());
    return nullptr;
  }
  return result.value();
}

// __attach(handler, mailbox): where the wake-ups go (see Watcher).
napi_value attach_watch(napi_env env, napi_callback_info info) {
  return with_this<2>(
      env, info,
      [env](KavraObject& self, napi_value object, const napi_value* args) -> JsResult<napi_value> {
        Watcher* watcher = KAVRA_TRY(self.watcher(env));
        KAVRA_TRY(watcher->attach(env, object, args[0], args[1]));
        return undefined_value(env);
      });
}

// __check(payload): the refusal send() would give the payload, at the call
// of an asynchronous member, before it is queued.
napi_value check_payload(napi_env env, napi_callback_info info) {
  return with_this<1>(
      env, info, [env](KavraObject&, napi_value, const napi_value* args) -> JsResult<napi_value> {
        KAVRA_TRY(arg::payload(env, args[0]));
        return undefined_value(env);
      });
}

// __start(how, payload): a transmission of the queue's head: `how` is its
// kind (0 send, 1 resend, 2 write) plus 4 for askNoAck and 8 for startTx, one
// number for one conversion. Its outcome when known at once, undefined while
// it is under way (the watcher's handler gets it). The queue makes sure
// nothing else is under way.
napi_value start_transmission(napi_env env, napi_callback_info info) {
  return with_this<2>(
      env, info,
      [env](KavraObject& self, napi_value, const napi_value* args) -> JsResult<napi_value> {
        const std::uint8_t how = KAVRA_TRY(arg::u8(env, args[0]));
        const std::uint8_t kind = how & 3;
        if (kind > 2) return JsError{napi_invalid_arg, std::string(text::kCallInfo)};
        const auto transmission = static_cast<Transmission::Kind>(kind);
        ByteSpan payload;
        if (transmission != Transmission::Kind::Resend) {
          payload = KAVRA_TRY(arg::payload(env, args[1]));
        }
        Watcher* watcher = KAVRA_TRY(self.watcher(env));
        const std::optional<bool> known =
            KAVRA_TRY(watcher->start(env, transmission, payload, (how & 4) != 0, (how & 8) != 0));
        if (!known) return undefined_value(env);
        return to_js(env, *known);
      });
}

// __abort(): the transmission under way ends (CE low and the FIFO flushed
// for a send); nothing when none is.
napi_value abort_transmission(napi_env env, napi_callback_info info) {
  return with_this<0>(env, info, [env](KavraObject& self, napi_value, const napi_value*) {
    if (Watcher* watcher = self.watcher_if_open()) watcher->abort();
    return undefined_value(env);
  });
}

// __receive(on): on, the receive role (entered unless the radio is in it)
// and the watch that hands its payloads over, refused as a synchronous
// member while a transmission is under way; off, the watch ends (no
// hardware touched, allowed at any time).
napi_value receive_watch(napi_env env, napi_callback_info info) {
  return with_this<1>(
      env, info,
      [env](KavraObject& self, napi_value, const napi_value* args) -> JsResult<napi_value> {
        const bool on = KAVRA_TRY(arg::truthy(env, args[0]));
        if (!on) {
          if (Watcher* watcher = self.watcher_if_open()) watcher->set_receiving(env, false);
          return undefined_value(env);
        }
        return if_open(env, self, [&]() -> JsResult<void> {
          if (!self.driver().in_rx_role()) {
            const Status entered = as_rx(self.driver());
            if (!entered) return radio_error(entered.error());
          }
          Watcher* watcher = KAVRA_TRY(self.watcher(env));
          watcher->set_receiving(env, true);
          return {};
        });
      });
}

// __writeConfig(config): write()'s options as the bits 1 (askNoAck) and 2
// (startTx), read with write()'s rules, for writeAsync to read them at its
// call.
napi_value write_config_bits(napi_env env, napi_callback_info info) {
  return with_this<1>(
      env, info, [env](KavraObject&, napi_value, const napi_value* args) -> JsResult<napi_value> {
        const WriteConfig config = KAVRA_TRY(write_config(env, args[0]));
        return to_js(env, static_cast<std::uint32_t>((config.ask_no_ack ? 1 : 0) |
                                                     (config.start_tx ? 2 : 0)));
      });
}

// __ref(on): whether the watch keeps the loop alive while it waits.
napi_value ref_watch(napi_env env, napi_callback_info info) {
  return with_this<1>(
      env, info,
      [env](KavraObject& self, napi_value, const napi_value* args) -> JsResult<napi_value> {
        const bool on = KAVRA_TRY(arg::truthy(env, args[0]));
        Watcher* watcher = KAVRA_TRY(self.watcher(env));
        watcher->set_referenced(on);
        return undefined_value(env);
      });
}

JsResult<bool> write(napi_env env, KavraObject& self, napi_value payload, WriteConfig config) {
  const ByteSpan bytes = KAVRA_TRY(arg::payload(env, payload));
  const auto queued = kavra::radio::write(self.driver(), bytes, config.ask_no_ack, config.start_tx);
  if (!queued) return radio_error(queued.error());
  return queued.value();
}

constexpr Member kMembers[] = {
    method("__abort", &abort_transmission),
    method("__attach", &attach_watch),
    method("__check", &check_payload),
    method("__receive", &receive_watch),
    method("__ref", &ref_watch),
    method("__start", &start_transmission),
    method("__writeConfig", &write_config_bits),
    accessor("ackPayloads", op<&ack_payloads>, op<&set_ack_payloads, arg::truthy>),
    accessor("addressLength", op<&address_length>, op<&set_address_length, arg::u8>),
    method("allowAskNoAck", op<&allow_ask_no_ack, arg::truthy>),
    method("asRx", op<&as_rx>),
    method("asTx", op<&as_tx, arg::optional<arg::buffer>>),
    method("available", op<&available>),
    method("availablePipe", op<&available_pipe>),
    method("begin", op<&begin>),
    method("cePin", own<&ce_pin, arg::truthy>),
    accessor("channel", op<&channel>, op<&set_channel, arg::u8>),
    method("clearStatusFlags", op<&clear_status_flags, status_flags_arg>),
    method("close", &close),
    method("closeRxPipe", op<&close_rx_pipe, arg::u8>),
    accessor("crcLength", op<&crc_length>, op<&set_crc_length, arg::enumeration<CrcLength>>),
    accessor("dataRate", op<&data_rate>, op<&set_data_rate, arg::enumeration<DataRate>>),
    method("details", own<&details>),
    accessor("dynamicPayloads", op<&dynamic_payloads>, op<&set_dynamic_payloads, arg::truthy>),
    method("flushRx", op<&flush_rx>),
    method("flushTx", op<&flush_tx>),
    method("getDynamicPayloadLength", op<&dynamic_payload_length>),
    method("getFifoState", op<&fifo_state, arg::truthy>),
    method("getLastArc", op<&last_arc>),
    method("getStatusFlags", op<&status_flags>),
    accessor("isPlusVariant", op<&is_plus_variant>),
    accessor("isRx", op<&is_rx>),
    method("openRxPipe", op<&open_rx_pipe, arg::u8, arg::buffer>),
    accessor("paLevel", op<&pa_level>, op<&set_pa_level, arg::enumeration<PaLevel>>),
    accessor("payloadLength", op<&payload_length>, op<&set_payload_length, arg::u8>),
    accessor("power", op<&power>, op<&set_power, arg::truthy>),
    method("powerDown", op<&power_down>),
    method("powerUp", op<&power_up, arg::optional<arg::u32>>),
    method("printDetails", own<&print_details>),
    method("read", own<&read, read_target>),
    method("resend", op<&resend>),
    method("rewrite", op<&rewrite>),
    accessor("rpd", op<&rpd>),
    method("send", op<&kavra::radio::send, arg::payload, kAskNoAck>),
    method("setAutoAck", op<&set_auto_ack, arg::truthy>),
    method("setAutoAckPipe", op<&set_auto_ack_pipe, arg::u8, arg::truthy>),
    method("setAutoRetries", op<&set_auto_retries, arg::u8, arg::u8>),
    method("setLna", op<&set_lna, arg::truthy>),
    method("setStatusFlags", op<&set_status_flags, status_flags_arg>),
    method("startCarrierWave", op<&start_carrier_wave, arg::enumeration<PaLevel>, arg::u8>),
    method("stopCarrierWave", op<&stop_carrier_wave>),
    accessor("txDelay", op<&tx_delay>, op<&set_tx_delay, arg::u32>),
    method("update", op<&update>),
    // The record is used in place; the driver keeps no reference to it.
    method("withConfig", op<&with_config, kRadioConfigArg>),
    method("write", own<&write, checked_payload, write_config>),
    method("writeAckPayload", op<&write_ack_payload, arg::u8, arg::payload>),
};
static_assert(in_name_order(kMembers));

}  // namespace

namespace {

// The radios open in this process, on every thread. process.exit() on the
// main thread ends the process with exit() without cleaning its environment
// up (Node.js runs no cleanup hook and no finaliser then), so an exit handler
// quiets the radios that are still open. A worker's radios are closed by the
// cleanup of its environment, which process.exit() waits for, before exit().
struct OpenRadios {
  std::mutex mutex;
  std::vector<KavraObject*> radios;
};

// Never destroyed: the exit handler may run after the static destructors
// of this library.
OpenRadios& open_radios() {
  static auto* open = new OpenRadios;
  return *open;
}

void quiet_open_radios() noexcept {
  OpenRadios& open = open_radios();
  const std::lock_guard lock(open.mutex);
  for (KavraObject* radio : open.radios) radio->quiet_at_exit();
  open.radios.clear();
}

// Registered with the first radio, once its devices are open: the exit
// handlers run in the reverse order of their registration, so this one runs
// before whatever the opening set up (the simulator's world, under it).
void remember_open(KavraObject* radio) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&quiet_open_radios); });
  OpenRadios& open = open_radios();
  const std::lock_guard lock(open.mutex);
  open.radios.push_back(radio);
}

void forget_open(KavraObject* radio) noexcept {
  OpenRadios& open = open_radios();
  const std::lock_guard lock(open.mutex);
  std::erase(open.radios, radio);
}

}  // namespace

JsResult<void> KavraObject::close_with(napi_env env) {
  const napi_status status = napi_add_env_cleanup_hook(env, &on_environment_end, this);
  if (status != napi_ok) return JsError{status, std::string(text::kCleanupHook)};
  cleanup_env_ = env;
  remember_open(this);
  return {};
}

void KavraObject::quiet_at_exit() noexcept {
  if (closed()) return;
  kavra::radio::quiet(*driver_);
  driver_.reset();
  hardware_ = nullptr;
}

void KavraObject::on_environment_end(void* self) noexcept {
  auto* radio = static_cast<KavraObject*>(self);
  // The hook has run and is gone; close() must not remove it again.
  radio->cleanup_env_ = nullptr;
  radio->close();
}

JsResult<Watcher*> KavraObject::watcher(napi_env env) {
  if (watcher_ == nullptr) {
    const kavra::linux_io::GpioEventLine* irq = hardware_->irq_line();
    KAVRA_TRY(
        Watcher::open(env, *driver_, irq, irq != nullptr ? irq->name() : std::string(), &watcher_));
  }
  return watcher_;
}

void KavraObject::close() noexcept {
  if (watcher_ != nullptr) watcher_->shut();
  if (cleanup_env_ != nullptr) {
    napi_remove_env_cleanup_hook(cleanup_env_, &on_environment_end, this);
    cleanup_env_ = nullptr;
  }
  if (closed()) return;
  forget_open(this);
  kavra::radio::quiet(*driver_);
  // The driver owns the devices: the CE line and spidev close with it.
  driver_.reset();
  hardware_ = nullptr;
}

JsError closed_error() { return JsError{napi_closing, std::string(text::kClosed)}; }

JsError busy_error() {
  return JsError{napi_generic_failure, std::string(text::kBusy), 0, nullptr, "Busy"};
}

ClassDefinition kavra_class() { return {kKavra, &construct, kMembers}; }

}  // namespace kavra_node
