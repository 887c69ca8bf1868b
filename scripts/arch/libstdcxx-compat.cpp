// Linked into the prebuilt binaries, so that they run with the libstdc++ of
// GCC 10 (GLIBCXX_3.4.28, Debian 11): GCC 12's <new_allocator.h> calls this
// function, which older libstdc++ releases do not have (GLIBCXX_3.4.29).
// Hidden, so each binary keeps its own and nothing else binds to it. The
// package is built without exceptions: an impossible allocation size ends
// the process, as an uncaught std::bad_array_new_length would.
#include <cstdlib>

namespace std {
[[noreturn]] __attribute__((visibility("hidden"))) void __throw_bad_array_new_length() {
  std::abort();
}
}  // namespace std
