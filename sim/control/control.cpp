// The simulator's control add-on. It links nothing of the simulator: it
// finds the preload library's entry point in the running process, so that
// it works exactly when the program runs on the simulator.
#include <dlfcn.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <time.h>

#include <napi.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using RpcFn = int (*)(const char*, size_t, char**, size_t*);
using FreeFn = void (*)(char*);

struct Entry {
  RpcFn rpc = nullptr;
  FreeFn free = nullptr;
};

const Entry& entry() {
  static const Entry e = [] {
    Entry found;
    found.rpc = reinterpret_cast<RpcFn>(dlsym(RTLD_DEFAULT, "kavra_sim_rpc"));
    found.free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "kavra_sim_rpc_free"));
    if (found.free == nullptr) found.rpc = nullptr;
    return found;
  }();
  return e;
}

Napi::Value Available(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), entry().rpc != nullptr);
}

Napi::Value Throw(Napi::Env env, const char* message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
  return env.Undefined();
}

// rpc(requestJson) -> answerJson
Napi::Value Rpc(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (entry().rpc == nullptr) return Throw(env, "the simulator is not loaded in this process");
  if (info.Length() < 1 || !info[0].IsString()) return Throw(env, "rpc takes a JSON string");
  std::string request = info[0].As<Napi::String>().Utf8Value();
  char* answer = nullptr;
  size_t answer_len = 0;
  if (entry().rpc(request.data(), request.size(), &answer, &answer_len) != 0 || answer == nullptr) {
    return Throw(env, "the simulator could not answer (out of memory)");
  }
  Napi::String result = Napi::String::New(env, answer, answer_len);
  entry().free(answer);
  return result;
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool uint_arg(const Napi::CallbackInfo& info, size_t i, std::uint32_t& out) {
  if (info.Length() <= i || !info[i].IsNumber()) return false;
  double d = info[i].As<Napi::Number>().DoubleValue();
  if (!(d >= 0 && d <= 4294967295.0) || d != static_cast<double>(static_cast<std::uint32_t>(d))) {
    return false;
  }
  out = static_cast<std::uint32_t>(d);
  return true;
}

// benchSpi(fd, count, bytes) -> { ns, failures }: thread CPU time of `count`
// SPI_IOC_MESSAGE(1) requests of `bytes` bytes (NOP commands) on `fd`.
Napi::Value BenchSpi(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::uint32_t fd = 0;
  std::uint32_t count = 0;
  std::uint32_t bytes = 0;
  if (!uint_arg(info, 0, fd) || !uint_arg(info, 1, count) || !uint_arg(info, 2, bytes) ||
      bytes < 1 || bytes > 64) {
    return Throw(env, "benchSpi(fd, count, bytes) takes unsigned numbers, bytes 1 to 64");
  }
  std::uint8_t buffer[64];
  spi_ioc_transfer xfer;
  std::memset(&xfer, 0, sizeof xfer);
  xfer.tx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  xfer.rx_buf = reinterpret_cast<std::uintptr_t>(buffer);
  xfer.len = bytes;
  std::uint32_t failures = 0;
  std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memset(buffer, 0xFF, bytes);  // NOP, then NOP data bytes
    if (ioctl(static_cast<int>(fd), SPI_IOC_MESSAGE(1), &xfer) < 0) ++failures;
  }
  std::uint64_t elapsed = thread_cpu_ns() - start;
  Napi::Object result = Napi::Object::New(env);
  result.Set("ns", Napi::Number::New(env, static_cast<double>(elapsed)));
  result.Set("failures", Napi::Number::New(env, failures));
  return result;
}

// The reference for the benchmark: an ordinary call the compiler cannot
// inline or remove.
__attribute__((noinline)) std::uint32_t plain_function(std::uint32_t x) {
  asm volatile("" : "+r"(x));
  return x * 2654435761u + 1;
}

// benchCall(count) -> ns: thread CPU time of `count` calls of plain_function.
Napi::Value BenchCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::uint32_t count = 0;
  if (!uint_arg(info, 0, count)) return Throw(env, "benchCall(count) takes an unsigned number");
  std::uint32_t acc = 0;
  std::uint64_t start = thread_cpu_ns();
  for (std::uint32_t i = 0; i < count; ++i) acc = plain_function(acc ^ i);
  std::uint64_t elapsed = thread_cpu_ns() - start;
  asm volatile("" : : "r"(acc));
  return Napi::Number::New(env, static_cast<double>(elapsed));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("available", Napi::Function::New(env, Available));
  exports.Set("rpc", Napi::Function::New(env, Rpc));
  exports.Set("benchSpi", Napi::Function::New(env, BenchSpi));
  exports.Set("benchCall", Napi::Function::New(env, BenchCall));
  return exports;
}

}  // namespace

NODE_API_MODULE(kavra_sim_control, Init)
