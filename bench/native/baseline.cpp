// The benchmark's baseline add-on and its native tools.
//
// Baseline: a class whose getter (and a method with the same body) does
// only napi_get_cb_info, napi_unwrap and returns a number: the least any
// member of the module can cost. Its members are put on the prototype the
// way the module puts its own there, so that V8 takes the same call path.
//
// Plain calls: a loop of calls of an ordinary function the compiler cannot
// inline or remove, the reference for the simulator's cost per SPI message.
//
// The tools: the thread's CPU clock, the processors and pinning to one,
// loops of SPI messages and CE writes on a descriptor, and replays of the SPI
// messages and CE writes of a member call on its descriptors (the
// simulator's share of the call, to be subtracted from it).
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <node_api.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct BaselineObject {
  std::uint32_t value = 0x4B;
};

napi_value throw_type_error(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

napi_value get_value(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok) return nullptr;
  void* native = nullptr;
  if (napi_unwrap(env, self, &native) != napi_ok) return throw_type_error(env, "not a Baseline");
  napi_value result = nullptr;
  napi_create_uint32(env, static_cast<BaselineObject*>(native)->value, &result);
  return result;
}

void delete_baseline(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<BaselineObject*>(data);
}

napi_value construct(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok) return nullptr;
  auto* native = new BaselineObject;
  if (napi_wrap(env, self, native, &delete_baseline, nullptr, nullptr) != napi_ok) {
    delete native;
    return throw_type_error(env, "cannot wrap");
  }
  return self;
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool get_args(napi_env env, napi_callback_info info, std::size_t want, napi_value* args) {
  std::size_t argc = want;
  return napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) == napi_ok && argc >= want;
}

bool get_u32(napi_env env, napi_value value, std::uint32_t& out) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_number &&
         napi_get_value_uint32(env, value, &out) == napi_ok;
}

napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

// threadCpuNs() -> the calling thread's CPU time in nanoseconds.
napi_value thread_cpu(napi_env env, napi_callback_info /*info*/) {
  return number(env, static_cast<double>(thread_cpu_ns()));
}

// allowedCpus() -> the processors the calling thread may run on, in order.
napi_value allowed_cpus(napi_env env, napi_callback_info /*info*/) {
  cpu_set_t set;
  CPU_ZERO(&set);
  napi_value list = nullptr;
  napi_create_array(env, &list);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
  std::uint32_t at = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    napi_value value = nullptr;
    napi_create_uint32(env, static_cast<std::uint32_t>(cpu), &value);
    napi_set_element(env, list, at++, value);
  }
  return list;
}

// pinToCpu(cpu) -> true when the calling thread now runs on that processor
// only; it moves there before the call returns.
napi_value pin_to_cpu(napi_env env, napi_callback_info info) {
  napi_value arg = nullptr;
  std::uint32_t cpu = 0;
  napi_value result = nullptr;
  if (!get_args(env, info, 1, &arg) || !get_u32(env, arg, cpu) || cpu >= CPU_SETSIZE) {
    return throw_type_error(env, "pinToCpu(cpu) takes a processor number");
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  napi_get_boolean(env, sched_setaffinity(0, sizeof set, &set) == 0, &result);
  return result;
}

// { ns, failures } of a timed loop.
napi_value loop_result(napi_env env, std::uint64_t elapsed_ns, std::uint32_t failures) {
  napi_value result = nullptr;
  napi_value failed = nullptr;
  napi_create_object(env, &result);
  napi_create_uint32(env, failures, &failed);
  napi_set_named_property(env, result, "ns", number(env, static_cast<double>(elapsed_ns)));
  napi_set_named_property(env, result, "failures", failed);
  return result;
}

// One GPIOHANDLE_SET_LINE_VALUES request of value on a line handle, as the
// driver writes CE; false when it failed.
bool write_line(int fd, std::uint32_t value) {
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  data.values[0] = value != 0 ? 1 : 0;
  return ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) >= 0;
}

// spiLoop(fd, count, tx) -> { ns, failures }: `count` SPI_IOC_MESSAGE(1)
// requests carrying the bytes of `tx` (a Buffer of 1 to 33 bytes), each
// sent afresh as the received bytes overwrite them, as the driver does.
napi_value spi_loop(napi_env env, napi_callback_info info) {
  napi_value args[3];
  std::uint32_t fd = 0;
  std::uint32_t count = 0;
  void* data = nullptr;
  std::size_t len = 0;
  if (!get_args(env, info, 3, args) || !get_u32(env, args[0], fd) ||
      !get_u32(env, args[1], count) || napi_get_buffer_info(env, args[2], &data, &len) != napi_ok ||
      len < 1 || len > 33) {
    return throw_type_error(env,
                            "spiLoop(fd, count, tx) takes numbers and a Buffer of 1 to 33 bytes");
  }
  std::uint8_t pattern[33];
  std::uint8_t buffer[33];
  std::memcpy(pattern, data, len);
  spi_ioc_transfer message;
  std::memset(&message, 0, sizeof message);
  message.tx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  message.rx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  message.len = static_cast<std::uint32_t>(len);
  std::uint32_t failures = 0;
  const std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(buffer, pattern, len);
    if (ioctl(static_cast<int>(fd), SPI_IOC_MESSAGE(1), &message) < 0) ++failures;
  }
  return loop_result(env, thread_cpu_ns() - start, failures);
}

// ceLoop(fd, count, value) -> { ns, failures }: `count`
// GPIOHANDLE_SET_LINE_VALUES requests of `value` on a line handle.
napi_value ce_loop(napi_env env, napi_callback_info info) {
  napi_value args[3];
  std::uint32_t fd = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
  if (!get_args(env, info, 3, args) || !get_u32(env, args[0], fd) ||
      !get_u32(env, args[1], count) || !get_u32(env, args[2], value)) {
    return throw_type_error(env, "ceLoop(fd, count, value) takes numbers");
  }
  std::uint32_t failures = 0;
  const std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!write_line(static_cast<int>(fd), value)) ++failures;
  }
  return loop_result(env, thread_cpu_ns() - start, failures);
}

// Replays from JavaScript: a slot holds the SPI messages and CE writes of
// one member call, and replay(slot) performs them in one call, so that the
// simulator's share is measured in the same setting as the member's (a
// JavaScript loop calling into native code), not only in a tight native loop.
struct ReplayStep {
  int fd = -1;
  bool ce = false;
  std::uint32_t value = 0;  // CE write
  std::uint8_t tx[33] = {};
  std::size_t len = 0;
};

struct ReplaySlot {
  ReplayStep steps[8];
  std::size_t count = 0;
};

// One slot per member and per operation of the plain driver, and an empty one.
constexpr std::uint32_t kSlots = 16;
ReplaySlot g_slots[kSlots];

// prepareReplay(slot, steps): steps is an array of { fd, tx: Buffer } or
// { fd, ce: 0 | 1 }; at most 8.
napi_value prepare_replay(napi_env env, napi_callback_info info) {
  napi_value args[2];
  std::uint32_t slot = 0;
  std::uint32_t count = 0;
  bool is_array = false;
  if (!get_args(env, info, 2, args) || !get_u32(env, args[0], slot) || slot >= kSlots ||
      napi_is_array(env, args[1], &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, args[1], &count) != napi_ok || count > 8) {
    return throw_type_error(env, "prepareReplay(slot, steps): slot 0 to 7, at most 8 steps");
  }
  ReplaySlot& target = g_slots[slot];
  target.count = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value step = nullptr;
    napi_value field = nullptr;
    bool has_tx = false;
    ReplayStep& out = target.steps[i];
    out = ReplayStep{};
    std::uint32_t fd = 0;
    if (napi_get_element(env, args[1], i, &step) != napi_ok ||
        napi_get_named_property(env, step, "fd", &field) != napi_ok || !get_u32(env, field, fd) ||
        napi_has_named_property(env, step, "tx", &has_tx) != napi_ok) {
      return throw_type_error(env, "a replay step needs fd");
    }
    out.fd = static_cast<int>(fd);
    if (has_tx) {
      void* data = nullptr;
      if (napi_get_named_property(env, step, "tx", &field) != napi_ok ||
          napi_get_buffer_info(env, field, &data, &out.len) != napi_ok || out.len < 1 ||
          out.len > 33) {
        return throw_type_error(env, "a replay step's tx is a Buffer of 1 to 33 bytes");
      }
      std::memcpy(out.tx, data, out.len);
    } else {
      out.ce = true;
      if (napi_get_named_property(env, step, "ce", &field) != napi_ok ||
          !get_u32(env, field, out.value)) {
        return throw_type_error(env, "a replay step has tx or ce");
      }
    }
  }
  target.count = count;
  return nullptr;
}

// replay(slot) -> the number of failed steps.
napi_value replay(napi_env env, napi_callback_info info) {
  napi_value arg = nullptr;
  std::size_t argc = 1;
  std::uint32_t slot = 0;
  napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
  if (argc < 1 || napi_get_value_uint32(env, arg, &slot) != napi_ok || slot >= kSlots) {
    return throw_type_error(env, "replay(slot): slot 0 to 7");
  }
  std::uint32_t failures = 0;
  const ReplaySlot& source = g_slots[slot];
  for (std::size_t i = 0; i < source.count; ++i) {
    const ReplayStep& step = source.steps[i];
    if (step.ce) {
      if (!write_line(step.fd, step.value)) ++failures;
    } else {
      std::uint8_t buffer[33];
      std::memcpy(buffer, step.tx, step.len);
      spi_ioc_transfer message;
      std::memset(&message, 0, sizeof message);
      message.tx_buf = reinterpret_cast<std::uintptr_t>(buffer);
      message.rx_buf = reinterpret_cast<std::uintptr_t>(buffer);
      message.len = static_cast<std::uint32_t>(step.len);
      if (ioctl(step.fd, SPI_IOC_MESSAGE(1), &message) < 0) ++failures;
    }
  }
  napi_value result = nullptr;
  napi_create_uint32(env, failures, &result);
  return result;
}

// The reference for the simulator's cost per SPI message: an ordinary call
// the compiler cannot inline or remove.
__attribute__((noinline)) std::uint32_t plain_function(std::uint32_t x) {
  asm volatile("" : "+r"(x));
  return x * 2654435761u + 1;
}

// plainCalls(count) -> ns: thread CPU time of `count` calls of plain_function.
napi_value plain_calls(napi_env env, napi_callback_info info) {
  napi_value arg = nullptr;
  std::uint32_t count = 0;
  if (!get_args(env, info, 1, &arg) || !get_u32(env, arg, count)) {
    return throw_type_error(env, "plainCalls(count) takes a number");
  }
  std::uint32_t acc = 0;
  const std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) acc = plain_function(acc ^ i);
  const std::uint64_t elapsed = thread_cpu_ns() - start;
  asm volatile("" : : "r"(acc));
  return number(env, static_cast<double>(elapsed));
}

bool define_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn) == napi_ok &&
         napi_set_named_property(env, exports, name, fn) == napi_ok;
}

napi_value init(napi_env env, napi_value exports) {
  napi_value constructor = nullptr;
  napi_value prototype = nullptr;
  if (napi_define_class(env, "Baseline", NAPI_AUTO_LENGTH, &construct, nullptr, 0, nullptr,
                        &constructor) != napi_ok ||
      napi_get_named_property(env, constructor, "prototype", &prototype) != napi_ok) {
    return nullptr;
  }
  const auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor members[] = {
      {"value", nullptr, nullptr, &get_value, nullptr, nullptr, attributes, nullptr},
      {"get", nullptr, &get_value, nullptr, nullptr, nullptr, attributes, nullptr},
  };
  if (napi_define_properties(env, prototype, 2, members) != napi_ok ||
      napi_set_named_property(env, exports, "Baseline", constructor) != napi_ok) {
    return nullptr;
  }
  if (!define_function(env, exports, "threadCpuNs", &thread_cpu) ||
      !define_function(env, exports, "allowedCpus", &allowed_cpus) ||
      !define_function(env, exports, "pinToCpu", &pin_to_cpu) ||
      !define_function(env, exports, "spiLoop", &spi_loop) ||
      !define_function(env, exports, "ceLoop", &ce_loop) ||
      !define_function(env, exports, "plainCalls", &plain_calls) ||
      !define_function(env, exports, "prepareReplay", &prepare_replay) ||
      !define_function(env, exports, "replay", &replay)) {
    return nullptr;
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
