// The C library's own function behind an interposer: the next definition
// of the name after this library's, found with dlsym(RTLD_NEXT).
#pragma once

#include <dlfcn.h>

namespace kavra::sim {

template <typename F>
F next_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace kavra::sim

// Each real function is looked up once, on first use: other libraries'
// constructors may call these before ours has run.
#define KAVRA_REAL(name)                                                    \
  ([]() {                                                                   \
    static auto fn = ::kavra::sim::next_function<decltype(&::name)>(#name); \
    return fn;                                                              \
  }())
