// Counting interposers for the allocation functions. Each forwards to the
// allocator that comes after the simulator in the lookup order (the C
// library's, or a sanitizer's or replacement allocator preloaded after it),
// so that free(), which is not interposed, always matches. free() needs no
// count: an operation that frees without allocating has nothing to free.
#include "sim/preload/alloc_counter.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "sim/preload/simulator.hpp"

// The C library's own entry points: what the interposers use while the
// next allocator is being looked up, as dlsym may allocate.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* __libc_valloc(std::size_t size);
extern "C" void* __libc_pvalloc(std::size_t size);

namespace kavra::sim {

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using MemalignFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

struct NextAllocator {
  MallocFn malloc = nullptr;
  CallocFn calloc = nullptr;
  ReallocFn realloc = nullptr;
  MemalignFn memalign = nullptr;
  PosixMemalignFn posix_memalign = nullptr;
  MemalignFn aligned_alloc = nullptr;
  MallocFn valloc = nullptr;
  MallocFn pvalloc = nullptr;
};

NextAllocator g_next;
std::atomic<bool> g_resolved{false};
std::atomic<std::uint64_t> g_allocations{0};

__attribute__((tls_model("initial-exec"))) thread_local bool t_resolving = false;
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_paused = 0;

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Null while this thread looks the allocator up: the caller then takes the
// C library's function.
const NextAllocator* next_allocator() {
  if (g_resolved.load(std::memory_order_acquire)) return &g_next;
  if (t_resolving) return nullptr;
  t_resolving = true;
  NextAllocator found;
  found.malloc = next_symbol<MallocFn>("malloc");
  found.calloc = next_symbol<CallocFn>("calloc");
  found.realloc = next_symbol<ReallocFn>("realloc");
  found.memalign = next_symbol<MemalignFn>("memalign");
  found.posix_memalign = next_symbol<PosixMemalignFn>("posix_memalign");
  found.aligned_alloc = next_symbol<MemalignFn>("aligned_alloc");
  found.valloc = next_symbol<MallocFn>("valloc");
  found.pvalloc = next_symbol<MallocFn>("pvalloc");
  t_resolving = false;
  // Two threads may both get here first; they find the same functions.
  if (!g_resolved.load(std::memory_order_acquire)) {
    g_next = found;
    g_resolved.store(true, std::memory_order_release);
  }
  return &g_next;
}

void count_allocation() {
  if (t_paused == 0 && on_radio_thread()) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

bool power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
void reset_allocations() { g_allocations.store(0, std::memory_order_relaxed); }

AllocationPause::AllocationPause() noexcept { ++t_paused; }
AllocationPause::~AllocationPause() { --t_paused; }

}  // namespace kavra::sim

using kavra::sim::count_allocation;
using kavra::sim::next_allocator;

extern "C" {

__attribute__((visibility("default"))) std::uint64_t kavra_sim_allocations() {
  return kavra::sim::allocations();
}

__attribute__((visibility("default"))) void kavra_sim_reset_allocations() {
  kavra::sim::reset_allocations();
}

void* malloc(std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->malloc != nullptr ? next->malloc(size) : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->calloc != nullptr ? next->calloc(count, size)
                                                    : __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->realloc != nullptr ? next->realloc(p, size)
                                                     : __libc_realloc(p, size);
}

// Not a C library export to forward to by name: checked here, then realloc.
void* reallocarray(void* p, std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->memalign != nullptr ? next->memalign(alignment, size)
                                                      : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  if (next != nullptr && next->posix_memalign != nullptr) {
    return next->posix_memalign(out, alignment, size);
  }
  if (!kavra::sim::power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  if (next != nullptr && next->aligned_alloc != nullptr)
    return next->aligned_alloc(alignment, size);
  if (!kavra::sim::power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

void* valloc(std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->valloc != nullptr ? next->valloc(size) : __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  count_allocation();
  const auto* next = next_allocator();
  return next != nullptr && next->pvalloc != nullptr ? next->pvalloc(size) : __libc_pvalloc(size);
}

}  // extern "C"
