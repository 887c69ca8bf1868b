// The lock of the simulator's state. Nearly every acquisition is
// uncontended and short (one emulated ioctl or sleep), so it is a spinlock:
// one atomic exchange to take it, a plain store to release it, a small
// fraction of what a pthread mutex costs on every emulated SPI message.
// A thread that finds it taken spins briefly, then yields its processor, so
// a holder that was preempted gets to run again.
#pragma once

#include <sched.h>

#include <atomic>

namespace kavra::sim {

class SimLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) wait();
    held_ = true;
  }

  void unlock() noexcept {
    if (auto hook = before_release.load(std::memory_order_relaxed)) hook();
    held_ = false;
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
