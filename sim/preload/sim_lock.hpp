// The lock of the simulator's state. Nearly every acquisition is
// uncontended and short (one emulated ioctl or sleep), so it is a spinlock:
// one atomic exchange to take it, a plain store to release it, a small
// fraction of what a pthread mutex costs on every emulated SPI message.
// A thread that finds it taken spins briefly, then yields its processor, so
// a holder that was preempted gets to run again.
#pragma once

#include <sched.h>

#include <atomic>

// ThreadSanitizer sees the lock's atomics as its ordering, except beneath
// its own interceptor of a blocking call (poll, epoll_wait, read, nanosleep),
// where it ignores atomics and interceptors alike while still checking the
// plain accesses. The simulator's waits run there and keep the clock under
// this lock, so its acquisitions and releases are told to the runtime as
// well.
#if defined(__SANITIZE_THREAD__)
#define KAVRA_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRA_SIM_TSAN 1
#endif
#endif
#ifdef KAVRA_SIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kavra::sim {

class SimLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) wait();
#ifdef KAVRA_SIM_TSAN
    __tsan_acquire(this);
#endif
    held_ = true;
  }

  void unlock() noexcept {
    if (auto hook = before_release.load(std::memory_order_relaxed)) hook();
    held_ = false;
#ifdef KAVRA_SIM_TSAN
    __tsan_release(this);
#endif
    taken_.store(false, std::memory_order_release);
  }

  // Whether the calling thread holds it: code that the simulator's own
  // work may reach with the lock held (a clock read by the allocator under
  // a sanitizer, in a virtual event loop) must not take it again.
  static bool held_here() noexcept { return held_; }

  // Run by every release, with the lock still held, while set: the clock's
  // check whether the call that ends made the chips' next event come sooner
  // than a waiting thread expects it (clock.cpp).
  static inline std::atomic<void (*)()> before_release{nullptr};

 private:
  // Waits until the lock looks free; reading only, so the holder's cache
  // line is not taken from it on every turn.
  void wait() noexcept {
    constexpr int kSpins = 128;
    for (int turn = 0; taken_.load(std::memory_order_relaxed); ++turn) {
      if (turn < kSpins) {
        relax();
      } else {
        sched_yield();
      }
    }
  }

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
  }

  std::atomic<bool> taken_{false};
  // One lock per process, so one flag per thread serves.
  __attribute__((tls_model("initial-exec"))) static inline thread_local bool held_ = false;
};

}  // namespace kavra::sim
