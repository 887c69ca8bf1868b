// The driver probe: the module's driver and Linux hardware without its
// JavaScript layer, so that the operation behind a member call can be run on
// its own from native code and its CPU time set beside the member's.
//
//   open(cePin, chipSelect, spiBus, spiSpeed) -> probe (opens the devices)
//   operations() -> the operation names
//   run(probe, name, count) -> { ns, failures }
#include <node_api.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "src/linux/linux_hardware.hpp"
#include "src/radio/driver.hpp"
#include "src/radio/pipes.hpp"
#include "src/radio/receive.hpp"
#include "src/radio/rf.hpp"
#include "src/radio/transmit.hpp"

namespace {

using kavra::radio::Driver;

// Takes sole ownership of the hardware and hands it to the driver. One Probe serves every run made
// on it, so the state an operation leaves in the driver carries over to the next pass and to later
// runs.
struct Probe {
  explicit Probe(std::unique_ptr<kavra::linux_io::LinuxHardware> hardware)
      : driver(std::move(hardware)) {}
  Driver driver;
  // Where read() puts a payload.
  std::array<std::uint8_t, kavra::radio::MAX_PAYLOAD> payload{};
};

// Each byte equals its own index, 0x00 to 0x1F. The write operation sends these same 32 bytes on
// every pass.
constexpr std::array<std::uint8_t, 32> kPayload = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// Whether an operation's result is an error of the driver.
template <class R>
bool failed(const R& result) {
  // A plain bool is the operation's answer, not its outcome, so neither true nor false counts as a
  // failure. The test must be `if constexpr`: a bool has no ok(), and the other branch would not
  // compile for it.
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else {
    return !result.ok();
  }
}

// Ties the name JavaScript passes to a captureless lambda, which converts to a plain function
// pointer. Each timed pass therefore includes one indirect call.
struct Operation {
  const char* name;
  bool (*run)(Probe&);  // true when the operation returned an error
};

// The driver operation behind each member the member-call benchmark measures.
const Operation kOperations[] = {
    {"isRx", [](Probe& p) { return failed(kavra::radio::is_rx(p.driver)); }},
    {"channel", [](Probe& p) { return failed(kavra::radio::channel(p.driver)); }},
    {"setPaLevel",
     [](Probe& p) {
       return failed(kavra::radio::set_pa_level(p.driver, kavra::radio::PaLevel::Low));
     }},
    {"write",
     [](Probe& p) { return failed(kavra::radio::write(p.driver, kPayload, false, true)); }},
    {"read",
     [](Probe& p) { return failed(kavra::radio::read(p.driver, p.payload, std::nullopt)); }},
};

// Counts only time this thread spends on the CPU, in user code and in the kernel; time asleep or
// waiting is left out. A reading of 2 s and 5 ns gives 2000000005.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Leaves a JavaScript exception pending, which surfaces once the callback returns, so callers
// return this null at once.
napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

// A double holds whole nanoseconds exactly up to 2^53, about 104 days, where a uint32 would
// overflow after 4.3 seconds.
napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

bool get_u32(napi_env env, napi_value value, std::uint32_t& out) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_number &&
         napi_get_value_uint32(env, value, &out) == napi_ok;
}

// Finalizer of the external made by open_probe. The exports include no close, so a probe and its
// driver live until the engine drops that external.
void delete_probe(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Probe*>(data);
}

// Gives null without throwing, so that run can raise one message for all its arguments.
Probe* probe_of(napi_env env, napi_value value) {
  void* data = nullptr;
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_external) return nullptr;
  if (napi_get_value_external(env, value, &data) != napi_ok) return nullptr;
  return static_cast<Probe*>(data);
}

napi_value open_probe(napi_env env, napi_callback_info info) {
  napi_value args[4];
  std::size_t argc = 4;
  kavra::linux_io::HardwareOptions options;
  std::uint32_t values[4] = {};
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 4) {
    return fail(env, "open(cePin, chipSelect, spiBus, spiSpeed)");
  }
  // All four values are checked before the hardware is opened, so a bad argument touches no
  // device.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!get_u32(env, args[i], values[i])) return fail(env, "open takes four numbers");
  }
  options.ce_pin = values[0];
  options.chip_select = static_cast<std::uint8_t>(values[1]);
  options.spi_bus = static_cast<std::uint8_t>(values[2]);
  options.spi_speed = values[3];
  auto hardware = kavra::linux_io::LinuxHardware::open(options);
  if (!hardware.ok()) return fail(env, hardware.error().message.c_str());
  auto* probe = new Probe(std::move(hardware).value());
  napi_value result = nullptr;
  // From success on, the finalizer owns the probe. On failure it is not attached, so the probe is
  // deleted here.
  if (napi_create_external(env, probe, &delete_probe, nullptr, &result) != napi_ok) {
    delete probe;
    return fail(env, "cannot make the probe");
  }
  return result;
}

napi_value operations(napi_env env, napi_callback_info /*info*/) {
  napi_value list = nullptr;
  napi_create_array(env, &list);
  std::uint32_t i = 0;
  for (const Operation& op : kOperations) {
    napi_value name = nullptr;
    napi_create_string_utf8(env, op.name, NAPI_AUTO_LENGTH, &name);
    napi_set_element(env, list, i++, name);
  }
  return list;
}

napi_value run(napi_env env, napi_callback_info info) {
  napi_value args[3];
  std::size_t argc = 3;
  std::uint32_t count = 0;
  // Room for 63 bytes and the terminator. A longer name is cut short and then matches no entry, as
  // the longest in the table has 10 characters.
  char name[64];
  std::size_t name_length = 0;
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 3) {
    return fail(env, "run(probe, name, count)");
  }
  Probe* probe = probe_of(env, args[0]);
  if (probe == nullptr || !get_u32(env, args[2], count) ||
      napi_get_value_string_utf8(env, args[1], name, sizeof name, &name_length) != napi_ok) {
    return fail(env, "run(probe, name, count) takes a probe, a string and a number");
  }
  const Operation* op = nullptr;
  for (const Operation& candidate : kOperations) {
    if (std::string_view(candidate.name) == std::string_view(name, name_length)) op = &candidate;
  }
  if (op == nullptr) return fail(env, "no such operation");
  std::uint32_t failures = 0;
  // The name is looked up before the clock starts, and the result object is built after it stops,
  // so neither is charged to the operation. A failed pass is counted and the loop goes on, so the
  // time always covers `count` passes.
  const std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) failures += op->run(*probe) ? 1 : 0;
  const std::uint64_t elapsed = thread_cpu_ns() - start;
  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "ns", number(env, static_cast<double>(elapsed)));
  napi_set_named_property(env, result, "failures", number(env, failures));
  return result;
}

bool define_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn) == napi_ok &&
         napi_set_named_property(env, exports, name, fn) == napi_ok;
}

napi_value init(napi_env env, napi_value exports) {
  if (!define_function(env, exports, "open", &open_probe) ||
      !define_function(env, exports, "operations", &operations) ||
      !define_function(env, exports, "run", &run)) {
    return nullptr;
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
