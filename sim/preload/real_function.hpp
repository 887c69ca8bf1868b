// The C library's own function behind an interposer: the next definition
// of the name after this library's, found with dlsym(RTLD_NEXT).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <utility>

namespace kavra::sim {

template <typename F>
F next_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of a name, looked up on first use (other libraries'
// constructors may call an interposer before ours has run) and kept. An
// object of static storage made at compile time (constinit), so no guard of
// a function-local static orders its first use: ThreadSanitizer does not see
// such a guard beneath its own interceptor of a blocking call (poll, read,
// nanosleep), where the simulator's interposers run. Two threads that look
// the name up at once store the same answer.
class NextSymbol {
 public:
  explicit constexpr NextSymbol(const char* name) noexcept : name_(name) {}

  void* get() noexcept {
    void* found = address_.load(std::memory_order_relaxed);
    if (found == nullptr) {
      found = dlsym(RTLD_NEXT, name_);
      address_.store(found, std::memory_order_relaxed);
    }
    return found;
  }

 private:
  const char* name_;
  std::atomic<void*> address_{nullptr};
};

// The same, called as the function itself.
template <typename F>
class NextFunction {
 public:
  explicit constexpr NextFunction(const char* name) noexcept : symbol_(name) {}

  F get() noexcept { return reinterpret_cast<F>(symbol_.get()); }

  template <typename... Args>
  auto operator()(Args&&... args) noexcept {
    return get()(std::forward<Args>(args)...);
  }

 private:
  NextSymbol symbol_;
};

}  // namespace kavra::sim

// The C library's own `name`, declared by its header (the type is the
// declaration's, attributes and all).
#define KAVRA_REAL(name)                                      \
  ([]() {                                                     \
    static constinit ::kavra::sim::NextSymbol symbol{#name};  \
    return reinterpret_cast<decltype(&::name)>(symbol.get()); \
  }())
