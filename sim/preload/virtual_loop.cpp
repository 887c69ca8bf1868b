// The main thread's waits for readiness (epoll_wait, epoll_pwait, poll,
// ppoll), in one of two ways.
//
// Paced (the default): they wait for real, and while the world has an event
// scheduled the virtual clock passes with them, one virtual nanosecond per
// real one, as a board's clock passes while its program waits. A wait with
// an event scheduled is bounded by the time to that event; when it ends the
// clock advances by the real time that passed (at least to the event when
// the wait ran out at its moment), and a look at what that made ready (the
// IRQ's line-event descriptor) comes before the wait returns. With nothing
// scheduled the wait is the real one and the clock stays. A program with a
// world on a shared air keeps its waits as they are: the air's clock is the
// server's, moved by every program on it.
//
// The virtual event loop (KAVRA_SIM_VIRTUAL_LOOP=1): the program's main
// thread lives in virtual time. Its clocks read the virtual clock, its
// sleeps advance it, and its waits for readiness do not wait: when nothing
// is ready, the virtual clock moves to the world's next event (a
// transmission or an acknowledgement wait ending, ...), which may make a
// line-event descriptor readable, or, with nothing scheduled before the
// wait's deadline, to that deadline, so the program's timers fire at once
// in real time and on time in virtual time. A wait without a deadline and
// with nothing scheduled waits for real.
//
// Other threads keep the real clocks. A thread that drives a radio (and is
// not the main thread) has its waits move the virtual clock through the
// world's scheduled events before it waits for real, so its IRQ arrives
// however the threads share the work (in the virtual event loop only).
//
// On other threads every interposer here costs one or two thread-local
// tests and hands the call on.

// The interposers define the plain names, so the headers must not redirect
// them to their 64-bit-time forms.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {
namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool t_loop_thread = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_paced_thread = false;

constexpr Nanos kForever = ~Nanos{0};
constexpr Nanos kNanosPerSecond = 1000000000ULL;
constexpr Nanos kNanosPerMilli = 1000000ULL;

// The clocks that read virtual time on the loop thread, by clock id (the
// process and thread CPU-time clocks stay real). Each reads its value when
// the mode started plus the virtual time passed since, so every clock
// moves forward from where the real one was (rounded up to a whole
// millisecond), by the same amounts.
constexpr int kClocks = 12;
bool g_virtual_clock[kClocks] = {};
Nanos g_base[kClocks] = {};

template <typename F>
F resolve(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define KAVRA_REAL_FN(type, name)                      \
  ([]() {                                              \
    static auto fn = kavra::sim::resolve<type>(#name); \
    return fn;                                         \
  }())

using ClockGettimeFn = int (*)(clockid_t, timespec*);
using GettimeofdayFn = int (*)(timeval*, void*);
using EpollWaitFn = int (*)(int, epoll_event*, int, int);
using EpollPwaitFn = int (*)(int, epoll_event*, int, int, const sigset_t*);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

// A valid timespec in nanoseconds, held below kForever.
Nanos to_nanos(const timespec& ts) {
  const auto sec = static_cast<Nanos>(ts.tv_sec);
  if (sec >= kForever / kNanosPerSecond - 1) return kForever - 1;
  return sec * kNanosPerSecond + static_cast<Nanos>(ts.tv_nsec);
}

// Whether a pointer the headers declare nonnull was given after all (the
// kernel takes a null one).
template <typename T>
bool given(T* p) {
  return reinterpret_cast<std::uintptr_t>(p) != 0;
}

timespec to_timespec(Nanos ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
  return ts;
}

bool virtual_clock_id(clockid_t clock) {
  return clock >= 0 && clock < kClocks && g_virtual_clock[clock];
}

// The allocator may read the clock inside the simulator's work (a
// sanitizer's does), with the lock held already.
Nanos virtual_now() {
  Simulator& sim = Simulator::instance();
  if (SimLock::held_here()) return sim.world().now();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.world().now();
}

Nanos virtual_reading(clockid_t clock) { return g_base[clock] + virtual_now(); }

Nanos after(Nanos now, Nanos delta) { return delta >= kForever - now ? kForever - 1 : now + delta; }

// A wait of the loop thread, or of a radio thread (`virtual_deadline`
// false: its deadline is on the real clock). `poll(true)` is the real wait
// for the caller's whole timeout, `poll(false)` a look at what is ready
// now. `timeout` is in virtual nanoseconds, kForever for none.
template <typename Poll>
int virtual_wait(Nanos timeout, bool virtual_deadline, Poll poll) {
  Simulator& sim = Simulator::instance();
  Nanos deadline = kForever;
  if (virtual_deadline && timeout != kForever) deadline = after(virtual_now(), timeout);
  for (;;) {
    const int ready = poll(false);
    if (ready != 0) return ready;  // something is ready, or the wait failed
    bool reached = false;
    {
      AllocationPause pause;
      std::lock_guard<SimLock> lock(sim.mutex);
      World& w = sim.world();
      const Nanos now = w.now();
      const Nanos next = w.next_event_time();
      if (next != World::kNoEvent && next <= deadline) {
        w.advance(next > now ? next - now : 0);
        continue;
      }
      if (deadline != kForever) {
        if (deadline > now) w.advance(deadline - now);
        reached = true;
      }
    }
    // The deadline: what its timers' moment made ready. No deadline and
    // nothing scheduled: only the real world (another thread, a file, a
    // signal) can end the wait.
    return reached ? poll(false) : poll(true);
  }
}

bool waits_virtually(bool& virtual_deadline) {
  if (t_loop_thread) {
    virtual_deadline = true;
    return true;
  }
  virtual_deadline = false;
  return on_radio_thread() && virtual_loop_on();
}

Nanos millis_timeout(int ms) { return ms < 0 ? kForever : static_cast<Nanos>(ms) * kNanosPerMilli; }

// The paced waits of the main thread.

Nanos real_monotonic() {
  timespec ts{};
  KAVRA_REAL_FN(ClockGettimeFn, clock_gettime)(CLOCK_MONOTONIC, &ts);
  return to_nanos(ts);
}

// Virtual nanoseconds to the world's next event (0: due now), kForever with
// nothing scheduled.
Nanos time_to_next_event(World& w) {
  const Nanos next = w.next_event_time();
  if (next == World::kNoEvent) return kForever;
  const Nanos now = w.now();
  return next > now ? next - now : 0;
}

Nanos time_to_next_event() {
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return time_to_next_event(sim.world());
}

// Lets `passed` of virtual time go by (the world's events in it happen) and
// returns the time to the next event then.
Nanos let_pass(Nanos passed) {
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  std::lock_guard<SimLock> lock(sim.mutex);
  World& w = sim.world();
  w.advance(passed);
  return time_to_next_event(w);
}

// A wait of the main thread in paced mode, `timeout` in real nanoseconds
// (kForever for none). `real()` is the caller's own call, `look()` the same
// with a zero timeout, `wait(bound, timed_out)` the real wait for at most
// `bound` nanoseconds (kForever: no bound), with `timed_out` set when it ran
// out with nothing ready.
template <typename Real, typename Look, typename Wait>
int paced_wait(Nanos timeout, Real real, Look look, Wait wait) {
  Nanos to_event = time_to_next_event();
  if (to_event == kForever) return real();  // nothing scheduled: the clock stays
  const Nanos start = real_monotonic();
  const Nanos end = timeout == kForever ? kForever : after(start, timeout);
  int ready = look();
  if (ready != 0) return ready;  // something is ready, or the call is refused
  // The real moment the virtual clock has caught up with. All the real time
  // since the wait began passes, the looks and the simulator's own work
  // between the waits included: under an emulator they take longer than
  // the chip's events are apart.
  Nanos mark = start;
  for (;;) {
    const Nanos now = real_monotonic();
    const Nanos owed = now - mark;
    if (end != kForever && now >= end) {
      let_pass(owed);
      return look();
    }
    const Nanos left = end == kForever ? kForever : end - now;
    bool timed_out = false;
    if (to_event == kForever) return wait(left, timed_out);  // nothing more scheduled
    const Nanos bound = to_event > owed ? to_event - owed : 0;
    const bool to_the_event = bound <= left;
    ready = wait(to_the_event ? bound : left, timed_out);
    const int err = errno;
    const Nanos woke = real_monotonic();
    Nanos passed = woke - mark;
    // The kernel's timer ends a wait at its bound or later; the event is
    // due then, whatever the clock's reading made of it.
    if (timed_out && to_the_event && passed < to_event) passed = to_event;
    mark = woke;
    to_event = let_pass(passed);
    errno = err;
    if (ready != 0) return ready;  // ready, or failed (EINTR)
    // What the time that passed made ready: an IRQ's edge.
    ready = look();
    if (ready != 0) return ready;
  }
}

// epoll_wait and epoll_pwait, paced. epoll takes whole milliseconds, so the
// bounded wait is a ppoll of the epoll descriptor itself (readable while
// events are ready) with a timespec, and then a zero-timeout epoll_wait
// collects them; the caller's signal mask applies during the ppoll.
template <typename Epoll>
int paced_epoll(int epfd, Nanos timeout, const sigset_t* sigmask, Epoll epoll, int timeout_ms) {
  auto real_ppoll = KAVRA_REAL_FN(PpollFn, ppoll);
  return paced_wait(
      timeout, [&] { return epoll(timeout_ms); }, [&] { return epoll(0); },
      [&](Nanos bound, bool& timed_out) {
        pollfd p{epfd, POLLIN, 0};
        const timespec ts = to_timespec(bound);
        const int r = real_ppoll(&p, 1, bound == kForever ? nullptr : &ts, sigmask);
        timed_out = r == 0;
        return r <= 0 ? r : epoll(0);
      });
}

// poll and ppoll, paced: the bounded wait is the real ppoll.
template <typename Real>
int paced_poll(pollfd* fds, nfds_t nfds, Nanos timeout, const sigset_t* sigmask, Real real) {
  auto real_ppoll = KAVRA_REAL_FN(PpollFn, ppoll);
  const timespec zero{};
  return paced_wait(
      timeout, real, [&] { return real_ppoll(fds, nfds, &zero, sigmask); },
      [&](Nanos bound, bool& timed_out) {
        const timespec ts = to_timespec(bound);
        const int r = real_ppoll(fds, nfds, bound == kForever ? nullptr : &ts, sigmask);
        timed_out = r == 0;
        return r;
      });
}

// KAVRA_SIM_PACED: 1 (or unset, or empty) paces the main thread's waits, 0
// keeps the clock still while the program waits.
bool paced_requested() {
  const char* value = std::getenv("KAVRA_SIM_PACED");
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "1") == 0) return true;
  if (std::strcmp(value, "0") == 0) return false;
  std::fprintf(stderr, "kavra-sim: KAVRA_SIM_PACED must be 1 or 0, not '%s'\n", value);
  std::_Exit(2);
}

bool g_mode = false;

}  // namespace

bool virtual_loop_on() { return g_mode; }
bool on_loop_thread() { return t_loop_thread; }

void start_virtual_loop() {
  const bool paced = paced_requested();
  const char* value = std::getenv("KAVRA_SIM_VIRTUAL_LOOP");
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) {
    // A world of its own: the main thread's waits are paced.
    t_paced_thread = paced && !Simulator::instance().world().shared();
    return;
  }
  if (std::strcmp(value, "1") != 0) {
    std::fprintf(stderr, "kavra-sim: KAVRA_SIM_VIRTUAL_LOOP must be 1 or 0, not '%s'\n", value);
    std::_Exit(2);
  }
  if (Simulator::instance().world().shared()) {
    std::fprintf(
        stderr,
        "kavra-sim: KAVRA_SIM_VIRTUAL_LOOP=1 cannot be used on a shared air (KAVRA_SIM_AIR): "
        "the air's clock is moved by every program on it\n");
    std::_Exit(2);
  }
  const clockid_t clocks[] = {CLOCK_REALTIME,        CLOCK_MONOTONIC,        CLOCK_MONOTONIC_RAW,
                              CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
                              CLOCK_REALTIME_ALARM,  CLOCK_BOOTTIME_ALARM,   CLOCK_TAI};
  const Nanos now = virtual_now();
  auto real = KAVRA_REAL_FN(ClockGettimeFn, clock_gettime);
  for (clockid_t c : clocks) {
    timespec ts{};
    if (real(c, &ts) != 0) continue;
    // Whole milliseconds (rounded up, so the clock never goes back): a
    // program that counts in milliseconds (libuv's loop time, Date.now())
    // then rounds the virtual clock the same way every run.
    const Nanos real_now = to_nanos(ts);
    g_base[c] = (real_now + kNanosPerMilli - 1) / kNanosPerMilli * kNanosPerMilli - now;
    g_virtual_clock[c] = true;
  }
  g_mode = true;
  t_loop_thread = true;
}

}  // namespace kavra::sim

using kavra::sim::Nanos;

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) __THROW {
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(clock)) {
    return KAVRA_REAL_FN(kavra::sim::ClockGettimeFn, clock_gettime)(clock, ts);
  }
  if (kavra::sim::unmapped(ts)) {
    errno = EFAULT;
    return -1;
  }
  *ts = kavra::sim::to_timespec(kavra::sim::virtual_reading(clock));
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) __THROW {
  auto real = KAVRA_REAL_FN(kavra::sim::GettimeofdayFn, gettimeofday);
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(CLOCK_REALTIME)) {
    return real(tv, tz);
  }
  if (kavra::sim::given(tz)) {
    timeval ignored{};
    if (real(&ignored, tz) != 0) return -1;
  }
  if (kavra::sim::given(tv)) {
    const Nanos ns = kavra::sim::virtual_reading(CLOCK_REALTIME);
    tv->tv_sec = static_cast<time_t>(ns / kavra::sim::kNanosPerSecond);
    tv->tv_usec = static_cast<suseconds_t>(ns % kavra::sim::kNanosPerSecond / 1000);
  }
  return 0;
}

time_t time(time_t* out) __THROW {
  using TimeFn = time_t (*)(time_t*);
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(CLOCK_REALTIME)) {
    return KAVRA_REAL_FN(TimeFn, time)(out);
  }
  const auto t = static_cast<time_t>(kavra::sim::virtual_reading(CLOCK_REALTIME) /
                                     kavra::sim::kNanosPerSecond);
  if (out != nullptr) *out = t;
  return t;
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  auto real = KAVRA_REAL_FN(kavra::sim::EpollWaitFn, epoll_wait);
  if (timeout == 0) return real(epfd, events, maxevents, timeout);
  if (kavra::sim::t_paced_thread) {
    return kavra::sim::paced_epoll(
        epfd, kavra::sim::millis_timeout(timeout), nullptr,
        [&](int ms) { return real(epfd, events, maxevents, ms); }, timeout);
  }
  bool virtual_deadline = false;
  if (!kavra::sim::waits_virtually(virtual_deadline)) {
    return real(epfd, events, maxevents, timeout);
  }
  return kavra::sim::virtual_wait(
      kavra::sim::millis_timeout(timeout), virtual_deadline, [&](bool block) {
        return real(epfd, events, maxevents, block ? (virtual_deadline ? -1 : timeout) : 0);
      });
}

int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout,
                const sigset_t* sigmask) {
  auto real = KAVRA_REAL_FN(kavra::sim::EpollPwaitFn, epoll_pwait);
  if (timeout == 0) return real(epfd, events, maxevents, timeout, sigmask);
  if (kavra::sim::t_paced_thread) {
    return kavra::sim::paced_epoll(
        epfd, kavra::sim::millis_timeout(timeout), sigmask,
        [&](int ms) { return real(epfd, events, maxevents, ms, sigmask); }, timeout);
  }
  bool virtual_deadline = false;
  if (!kavra::sim::waits_virtually(virtual_deadline)) {
    return real(epfd, events, maxevents, timeout, sigmask);
  }
  return kavra::sim::virtual_wait(
      kavra::sim::millis_timeout(timeout), virtual_deadline, [&](bool block) {
        return real(epfd, events, maxevents, block ? (virtual_deadline ? -1 : timeout) : 0,
                    sigmask);
      });
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  auto real = KAVRA_REAL_FN(kavra::sim::PollFn, poll);
  if (timeout == 0) return real(fds, nfds, timeout);
  if (kavra::sim::t_paced_thread) {
    return kavra::sim::paced_poll(fds, nfds, kavra::sim::millis_timeout(timeout), nullptr,
                                  [&] { return real(fds, nfds, timeout); });
  }
  bool virtual_deadline = false;
  if (!kavra::sim::waits_virtually(virtual_deadline)) {
    return real(fds, nfds, timeout);
  }
  return kavra::sim::virtual_wait(
      kavra::sim::millis_timeout(timeout), virtual_deadline,
      [&](bool block) { return real(fds, nfds, block ? (virtual_deadline ? -1 : timeout) : 0); });
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) __builtin_trap();
  return poll(fds, nfds, timeout);
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
          const sigset_t* sigmask) {
  auto real = KAVRA_REAL_FN(kavra::sim::PpollFn, ppoll);
  bool virtual_deadline = false;
  // A bad or zero time goes to the kernel as it is (EINVAL, or a look).
  const bool bad = timeout != nullptr && (kavra::sim::unmapped(timeout) || timeout->tv_sec < 0 ||
                                          timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L);
  if (bad || (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0)) {
    return real(fds, nfds, timeout, sigmask);
  }
  const Nanos ns = timeout == nullptr ? kavra::sim::kForever : kavra::sim::to_nanos(*timeout);
  if (kavra::sim::t_paced_thread) {
    return kavra::sim::paced_poll(fds, nfds, ns, sigmask,
                                  [&] { return real(fds, nfds, timeout, sigmask); });
  }
  if (!kavra::sim::waits_virtually(virtual_deadline)) return real(fds, nfds, timeout, sigmask);
  const timespec zero{};
  return kavra::sim::virtual_wait(ns, virtual_deadline, [&](bool block) {
    return real(fds, nfds, block ? (virtual_deadline ? nullptr : timeout) : &zero, sigmask);
  });
}

int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                const sigset_t* sigmask, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) __builtin_trap();
  return ppoll(fds, nfds, timeout, sigmask);
}

}  // extern "C"
