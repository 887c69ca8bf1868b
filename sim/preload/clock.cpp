// The two time models (clock.hpp): which one runs, the real-time model's
// catch-up and lead, and the deterministic model's clocks of the main
// thread. The waits for readiness are in waits.cpp.

// The interposers define the plain names, so the headers must not redirect
// them to their 64-bit-time forms.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "sim/preload/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/real_function.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {
namespace {

constexpr Nanos kLastTime = ~Nanos{0} - 1;

TimeModel g_model = TimeModel::Real;
// Real time with a world of its own; set once, on the main thread, before
// the program's own code runs.
bool g_real_local = false;
// How far sleeps, advance() and bus time that outran real time have put the
// chips' clock ahead of the program's monotonic clock (with the lock held).
Nanos g_lead = 0;
std::atomic<std::uint64_t> g_ready{0};

__attribute__((tls_model("initial-exec"))) thread_local bool t_loop_thread = false;

// The clocks that read virtual time on the deterministic model's main
// thread, by clock id (the process and thread CPU-time clocks stay real).
// Each reads its value when the model started plus the virtual time passed
// since, so every clock moves forward from where the real one was (rounded
// up to a whole millisecond), by the same amounts.
constexpr int kClocks = 12;
bool g_virtual_clock[kClocks] = {};
Nanos g_base[kClocks] = {};

using ClockGettimeFn = int (*)(clockid_t, timespec*);
using GettimeofdayFn = int (*)(timeval*, void*);
using TimeFn = time_t (*)(time_t*);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using CondTimedwaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using CondClockwaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

// The system call where no library after this one has the function: this
// library came in behind the C library, as a dependency of another
// preloaded one, and interposes nothing.
int clock_syscall(clockid_t clock, timespec* ts) {
  return static_cast<int>(
      ::syscall(SYS_clock_gettime, static_cast<long>(clock), ts, 0L, 0L, 0L, 0L));
}

ClockGettimeFn find_clock_gettime() {
  const auto next = next_function<ClockGettimeFn>("clock_gettime");
  return next != nullptr ? next : &clock_syscall;
}

// Found before anything may ask (the allocator of a sanitizer reads the
// clock from the first allocation on), and on first use in case.
ClockGettimeFn g_clock_gettime = nullptr;

ClockGettimeFn real_clock_gettime() {
  if (__builtin_expect(g_clock_gettime == nullptr, 0)) g_clock_gettime = find_clock_gettime();
  return g_clock_gettime;
}

Nanos plus(Nanos a, Nanos b) { return b > kLastTime - a ? kLastTime : a + b; }

// Whether a pointer the headers declare nonnull was given after all (the
// kernel takes a null one).
template <typename T>
bool given(T* p) {
  return reinterpret_cast<std::uintptr_t>(p) != 0;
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

// The program's time: its monotonic clock, plus what sleeps skipped. The
// clock never goes back: where the bus time of the program's messages (or
// an event a wait ran out at) took it further, that is ahead for good too.
Nanos catch_up_at(World& w, Nanos real_now) {
  const Nanos target = plus(real_now, g_lead);
  const Nanos now = w.advance_to(target);
  if (now > target) g_lead = now - real_now;
  return real_now;
}

// After a wait that ran out at its bound, the chips' event `event` (its
// virtual time): the kernel's timer ends a wait at its bound or later, so
// that event happens, whatever the clock's reading made of the wait. (The
// event's own time, not the bound's real time plus the lead: another
// thread's sleeps may have moved the lead meanwhile.)
void reach(World& w, Nanos event, Nanos real_now) {
  catch_up_at(w, real_now);
  if (event == kNoBound) return;
  const Nanos now = w.now();
  if (now < event) w.advance(event - now);
}

// The chips' next event that a waiting program may see: an IRQ edge, or,
// while a pcap file is open, every packet as it leaves the air. Events
// before it happen at the next catch-up, at their own times.
Nanos next_seen(World& w) {
  return Simulator::instance().air_tap().capturing() ? w.next_event_time() : w.next_visible_time();
}

WaitPoint point(World& w, Nanos real_now) {
  WaitPoint p;
  p.real_now = catch_up_at(w, real_now);
  const Nanos next = next_seen(w);
  if (next != World::kNoEvent) {
    p.event = next;
    p.due = next > g_lead ? next - g_lead : 0;
  }
  p.ready = g_ready.load(std::memory_order_relaxed);
  return p;
}

// The threads that wait, in real time, for readiness. One of them at a
// time, the keeper, has its wait end when the chips' next event a program
// can see is due, and catches the chips up for all: the edge it lets
// happen makes a line-event descriptor readable for whichever thread waits
// on it. The others wait for their own files and deadlines only. A call of
// another thread that makes the next event come sooner (a transmission
// started, a sleep that put the clock ahead) writes to the keeper's eventfd
// before it releases the lock, and a keeper whose wait ends hands the role
// on to another waiting thread, so that no wait outlasts the next event,
// whichever thread scheduled it. All of it with the lock held.
struct Waiter {
  int fd = -1;    // the thread's wake descriptor; -1: none (yet)
  int slot = -1;  // its place in g_wake_fds
  Nanos due = kNoBound;
  Waiter* next = nullptr;
  bool waiting = false;
  bool radio = false;  // the thread drives a radio
  bool woken = false;  // its descriptor was written since it last looked

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();
};

Waiter* g_waiters = nullptr;
Waiter* g_keeper = nullptr;

// The wake descriptors by slot, read without the lock by the interposers
// of close() and dup2(): a program that closes or replaces one (a loop
// closing every descriptor) takes it from its thread, which makes another.
constexpr int kWakeSlots = 64;
std::atomic<int> g_wake_fds[kWakeSlots];
Waiter* g_wake_owners[kWakeSlots];  // with the lock held
std::atomic<int> g_wake_slots{0};   // slots ever used

long raw(long number, long a = 0, long b = 0, long c = 0) {
  return ::syscall(number, a, b, c, 0L, 0L, 0L);
}

// An eventfd high among the descriptor numbers (below select()'s limit),
// where a program that counts on the lowest free numbers does not meet it.
int new_wake_fd() {
  const int fd = static_cast<int>(raw(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd < 0) return -1;
  rlimit limit{};
  long low = 0;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t top = limit.rlim_cur < FD_SETSIZE ? limit.rlim_cur : FD_SETSIZE;
    low = top > 128 ? static_cast<long>(top) - 64 : 0;
  }
  if (low > fd) {
    const long high = raw(SYS_fcntl, fd, F_DUPFD_CLOEXEC, low);
    if (high >= 0) {
      raw(SYS_close, fd);
      return static_cast<int>(high);
    }
  }
  return fd;
}

// Lock held.
void give_wake_fd(Waiter& me) {
  if (me.fd >= 0) return;
  for (int i = 0; i < kWakeSlots; ++i) {
    if (g_wake_owners[i] != nullptr) continue;
    const int fd = new_wake_fd();
    if (fd < 0) return;
    me.fd = fd;
    me.slot = i;
    g_wake_owners[i] = &me;
    g_wake_fds[i].store(fd, std::memory_order_release);
    if (g_wake_slots.load(std::memory_order_relaxed) <= i) {
      g_wake_slots.store(i + 1, std::memory_order_release);
    }
    return;
  }
}

// Lock held. Closes the descriptor unless the program did already.
void take_wake_fd(Waiter& me, bool close_it) {
  if (me.slot >= 0) {
    g_wake_fds[me.slot].store(-1, std::memory_order_release);
    g_wake_owners[me.slot] = nullptr;
  }
  if (close_it && me.fd >= 0) raw(SYS_close, me.fd);
  me.fd = -1;
  me.slot = -1;
}

Waiter::~Waiter() {
  // The thread ends (or the process exits).
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  take_wake_fd(*this, true);
}

Waiter& this_waiter() {
  static thread_local Waiter waiter;
  return waiter;
}

// A wake descriptor that is still the eventfd it was: the program may have
// closed the number behind the interposers' back and the kernel handed it
// out again (an eventfd is an anonymous inode, which has no file type).
bool still_wake_fd(int fd) {
  struct stat st {};
  return raw(SYS_fstat, fd, reinterpret_cast<long>(&st)) == 0 && (st.st_mode & S_IFMT) == 0;
}

void wake(Waiter& waiter) {
  // One write until it looks again: it reads the newest due then.
  if (waiter.fd < 0 || waiter.woken) return;
  waiter.woken = true;
  if (!still_wake_fd(waiter.fd)) {
    take_wake_fd(waiter, false);
    return;
  }
  const std::uint64_t one = 1;
  raw(SYS_write, waiter.fd, reinterpret_cast<long>(&one), sizeof one);
}

// Before the lock is released while threads wait: the keeper's wait ends
// when the chips' next event now comes sooner than it expects.
void wake_sooner() {
  // A thread that drives a radio takes the role from one that does not as
  // soon as it waits (see enter_wait): the other one is not woken for what
  // it schedules.
  if (g_keeper == nullptr || (!g_keeper->radio && on_radio_thread())) return;
  World& w = Simulator::instance().world();
  const Nanos next = next_seen(w);
  if (next == World::kNoEvent) return;
  // The call's bus time may have put the clock ahead of the program's time,
  // which the next catch-up takes as lead.
  const Nanos now = w.now();
  const Nanos real_now = real_monotonic();
  const Nanos lead = now > plus(real_now, g_lead) ? now - real_now : g_lead;
  const Nanos due = next > lead ? next - lead : 0;
  if (g_keeper->due <= due) return;
  g_keeper->due = due;
  wake(*g_keeper);
}

// The wait of the calling thread from now on: the keeper's is bounded by
// `due`, the others' by nothing of the chips'. Returns the bound. A thread
// that drives a radio takes the role from one that does not (Node.js's own
// threads wait in event loops too): it is the one the chips' next event
// concerns, and it saves a wake-up of another thread for each.
Nanos enter_wait(Waiter& me, Nanos due) {
  me.radio = on_radio_thread();
  me.woken = false;
  if (!me.waiting) {
    me.waiting = true;
    me.next = g_waiters;
    g_waiters = &me;
    SimLock::before_release.store(&wake_sooner, std::memory_order_relaxed);
  }
  if (g_keeper == nullptr || (me.radio && !g_keeper->radio)) g_keeper = &me;
  me.due = g_keeper == &me ? due : kNoBound;
  return me.due;
}

void leave_wait(Waiter& me) {
  if (!me.waiting) return;
  me.waiting = false;
  for (Waiter** at = &g_waiters; *at != nullptr; at = &(*at)->next) {
    if (*at == &me) {
      *at = me.next;
      break;
    }
  }
  me.next = nullptr;
  if (g_keeper == &me) {
    // Another waiting thread keeps the clock from now on; it learns so at
    // once when something is scheduled, else when a call schedules it.
    g_keeper = g_waiters;
    if (g_keeper != nullptr && next_seen(Simulator::instance().world()) != World::kNoEvent) {
      g_keeper->due = 0;
      wake(*g_keeper);
    }
  }
  if (g_waiters == nullptr) SimLock::before_release.store(nullptr, std::memory_order_relaxed);
}

[[noreturn]] void refuse(const char* text) {
  std::fprintf(stderr, "kavra-sim: %s\n", text);
  std::_Exit(2);
}

// KAVRA_SIM_TIME (real or deterministic; unset or empty: real), and the
// older KAVRA_SIM_VIRTUAL_LOOP=1 for the deterministic model. `how` names
// the setting that chose it, for the messages.
TimeModel requested_model(const char*& how) {
  const char* time = std::getenv("KAVRA_SIM_TIME");
  const char* loop = std::getenv("KAVRA_SIM_VIRTUAL_LOOP");
  const bool time_set = time != nullptr && time[0] != '\0';
  const bool loop_set = loop != nullptr && loop[0] != '\0' && std::strcmp(loop, "0") != 0;
  if (loop_set && std::strcmp(loop, "1") != 0) {
    std::fprintf(stderr, "kavra-sim: KAVRA_SIM_VIRTUAL_LOOP must be 1 or 0, not '%s'\n", loop);
    std::_Exit(2);
  }
  TimeModel model = TimeModel::Real;
  how = "KAVRA_SIM_TIME=real";
  if (time_set) {
    if (std::strcmp(time, "deterministic") == 0) {
      model = TimeModel::Deterministic;
      how = "KAVRA_SIM_TIME=deterministic";
    } else if (std::strcmp(time, "real") != 0) {
      std::fprintf(stderr, "kavra-sim: KAVRA_SIM_TIME must be real or deterministic, not '%s'\n",
                   time);
      std::_Exit(2);
    }
  }
  if (loop_set) {
    if (time_set && model == TimeModel::Real) {
      refuse("KAVRA_SIM_VIRTUAL_LOOP=1 (the deterministic model) contradicts KAVRA_SIM_TIME=real");
    }
    model = TimeModel::Deterministic;
    if (!time_set) how = "KAVRA_SIM_VIRTUAL_LOOP=1";
  }
  return model;
}

void start_deterministic() {
  const clockid_t clocks[] = {CLOCK_REALTIME,        CLOCK_MONOTONIC,        CLOCK_MONOTONIC_RAW,
                              CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
                              CLOCK_REALTIME_ALARM,  CLOCK_BOOTTIME_ALARM,   CLOCK_TAI};
  const Nanos now = virtual_now();
  for (clockid_t c : clocks) {
    timespec ts{};
    if (real_clock_gettime()(c, &ts) != 0) continue;
    // Whole milliseconds (rounded up, so the clock never goes back): a
    // program that counts in milliseconds (libuv's loop time, Date.now())
    // then rounds the virtual clock the same way every run.
    const Nanos real_now = to_nanos(ts);
    g_base[c] = (real_now + kNanosPerMilli - 1) / kNanosPerMilli * kNanosPerMilli - now;
    g_virtual_clock[c] = true;
  }
  t_loop_thread = true;
}

CondClockwaitFn real_cond_clockwait() {
  static constinit NextFunction<CondClockwaitFn> fn{"pthread_cond_clockwait"};
  return fn.get();
}

// A timed wait of the deterministic model's main thread on a condition
// variable (Atomics.wait with a timeout, whose deadline the thread took
// from its virtual clock): it looks whether the condition is signalled now
// (a real wait that ends at once), and otherwise lets virtual time pass to
// the deadline, as its other waits do, and times out. Without this the
// kernel would measure the virtual deadline on the real clock, and a
// caller that checks its clock after each wakeup (V8 does) would wait
// forever, its clock standing still.
int loop_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                   const timespec& deadline) {
  const auto look = real_cond_clockwait();
  if (look == nullptr) return ETIMEDOUT;
  timespec now{};
  real_clock_gettime()(CLOCK_MONOTONIC, &now);
  const int r = look(cond, mutex, CLOCK_MONOTONIC, &now);
  if (r != ETIMEDOUT) return r;
  const Nanos end = to_nanos(deadline);
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  std::lock_guard<SimLock> lock(sim.mutex);
  const Nanos reading = g_base[clock] + sim.world().now();
  if (end > reading) sim.world().advance(end - reading);
  return ETIMEDOUT;
}

// pthread_cond_timedwait's deadline is on the clock the condition variable
// was made with, which it does not say: the virtual clock whose reading is
// nearer (the real-time clock counts from 1970, the monotonic one from the
// machine's start).
clockid_t nearer_clock(const timespec& deadline) {
  const Nanos end = to_nanos(deadline);
  const Nanos w = virtual_now();
  const auto distance = [&](clockid_t c) {
    const Nanos reading = g_base[c] + w;
    return end > reading ? end - reading : reading - end;
  };
  return distance(CLOCK_REALTIME) < distance(CLOCK_MONOTONIC) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
}

bool valid_deadline(const timespec* ts) {
  return !unmapped(ts) && ts->tv_sec >= 0 && ts->tv_nsec >= 0 &&
         ts->tv_nsec < static_cast<long>(kNanosPerSecond);
}

}  // namespace

Nanos to_nanos(const timespec& ts) {
  const auto sec = static_cast<Nanos>(ts.tv_sec);
  if (sec >= kLastTime / kNanosPerSecond - 1) return kLastTime;
  return sec * kNanosPerSecond + static_cast<Nanos>(ts.tv_nsec);
}

timespec to_timespec(Nanos ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
  return ts;
}

Nanos real_monotonic() {
  timespec ts{};
  real_clock_gettime()(CLOCK_MONOTONIC, &ts);
  return to_nanos(ts);
}

void start_clock() {
  const char* how = nullptr;
  g_model = requested_model(how);
  const bool shared_air = Simulator::instance().world().shared();
  if (g_model == TimeModel::Deterministic) {
    if (shared_air) {
      std::fprintf(stderr,
                   "kavra-sim: %s cannot be used on a shared air (KAVRA_SIM_AIR): the air's clock "
                   "is real time, kept by its server for every program on it\n",
                   how);
      std::_Exit(2);
    }
    start_deterministic();
    return;
  }
  if (shared_air) return;  // the air server keeps the clock
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  std::lock_guard<SimLock> lock(sim.mutex);
  catch_up_at(sim.world(), real_monotonic());
  // The main thread's wake descriptor, made before the program's own code
  // runs: the program finds it among its descriptors from the start.
  give_wake_fd(this_waiter());
  g_real_local = true;
}

TimeModel time_model() { return g_model; }

// On every device call: one read of the clock (the vDSO's) and, as a rule,
// nothing falls due.
void catch_up(World& w) {
  if (!g_real_local) return;
  timespec ts{};
  real_clock_gettime()(CLOCK_MONOTONIC, &ts);
  const Nanos real_now =
      static_cast<Nanos>(ts.tv_sec) * kNanosPerSecond + static_cast<Nanos>(ts.tv_nsec);
  const Nanos target = plus(real_now, g_lead);
  const Nanos now = w.advance_to(target);
  if (now > target) g_lead = now - real_now;
}

void skip_ahead(World& w, Nanos ns) {
  w.advance(ns);
  if (g_real_local) g_lead = plus(g_lead, ns);
}

bool sleeps_virtually() {
  if (g_model == TimeModel::Deterministic) return on_radio_thread() || t_loop_thread;
  return g_real_local && on_radio_thread();
}

int blocking_wait(SimLock& lock, int fd) {
  World& w = Simulator::instance().world();
  const bool real_time = g_real_local;
  WaitPoint p;
  if (g_model == TimeModel::Deterministic) {
    const Nanos next = w.next_event_time();
    if (next != World::kNoEvent) {
      const Nanos now = w.now();
      w.advance(next > now ? next - now : 0);
      return 0;
    }
  } else if (real_time) {
    // A shared air's edges come from the air server; here the chips' next
    // event bounds the wait.
    Waiter& me = this_waiter();
    give_wake_fd(me);
    p = point(w, real_monotonic());
    p.due = enter_wait(me, p.due);
    p.wake_fd = me.fd;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {p.wake_fd, POLLIN, 0}};
  const nfds_t n = p.wake_fd >= 0 ? 2 : 1;
  const bool bounded = p.due != kNoBound;
  const Nanos bound = !bounded ? 0 : p.due > p.real_now ? p.due - p.real_now : 0;
  const timespec ts = to_timespec(bound);
  static constinit NextFunction<PpollFn> real_ppoll{"ppoll"};
  lock.unlock();
  const int r = real_ppoll(fds, n, bounded ? &ts : nullptr, nullptr);
  const int err = errno;
  lock.lock();
  if (real_time) {
    leave_wait(this_waiter());
    if (fds[1].revents != 0) drain_wake(p.wake_fd);
    reach(w, r == 0 && bounded ? p.event : kNoBound, real_monotonic());
  }
  if (r < 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void note_ready() { g_ready.fetch_add(1, std::memory_order_relaxed); }

bool on_loop_thread() { return t_loop_thread; }

bool real_time_waits() { return g_real_local; }

void catch_up_now() {
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  std::lock_guard<SimLock> lock(sim.mutex);
  catch_up_at(sim.world(), real_monotonic());
}

WaitPoint start_wait() {
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  Waiter& me = this_waiter();
  std::lock_guard<SimLock> lock(sim.mutex);
  give_wake_fd(me);
  WaitPoint p = point(sim.world(), real_monotonic());
  p.due = enter_wait(me, p.due);
  p.wake_fd = me.fd;
  return p;
}

WaitPoint continue_wait(Nanos ran_out_at) {  // the event's virtual time
  Simulator& sim = Simulator::instance();
  AllocationPause pause;
  Waiter& me = this_waiter();
  std::lock_guard<SimLock> lock(sim.mutex);
  const Nanos real_now = real_monotonic();
  give_wake_fd(me);
  reach(sim.world(), ran_out_at, real_now);
  WaitPoint p = point(sim.world(), real_now);
  p.due = enter_wait(me, p.due);
  p.wake_fd = me.fd;
  return p;
}

void stop_wait() {
  Simulator& sim = Simulator::instance();
  Waiter& me = this_waiter();
  std::lock_guard<SimLock> lock(sim.mutex);
  leave_wait(me);
}

void drain_wake(int fd) {
  std::uint64_t count = 0;
  raw(SYS_read, fd, reinterpret_cast<long>(&count), sizeof count);
}

void wake_fd_closed(int fd) {
  const int slots = g_wake_slots.load(std::memory_order_acquire);
  for (int i = 0; i < slots; ++i) {
    if (g_wake_fds[i].load(std::memory_order_acquire) != fd || fd < 0) continue;
    Simulator& sim = Simulator::instance();
    std::unique_lock<SimLock> lock(sim.mutex, std::defer_lock);
    if (!SimLock::held_here()) lock.lock();
    if (g_wake_owners[i] != nullptr && g_wake_owners[i]->fd == fd) {
      take_wake_fd(*g_wake_owners[i], false);
    }
    return;
  }
}

}  // namespace kavra::sim

using kavra::sim::Nanos;

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) __THROW {
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(clock)) {
    return kavra::sim::real_clock_gettime()(clock, ts);
  }
  if (kavra::sim::unmapped(ts)) {
    errno = EFAULT;
    return -1;
  }
  *ts = kavra::sim::to_timespec(kavra::sim::virtual_reading(clock));
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) __THROW {
  static constinit kavra::sim::NextFunction<kavra::sim::GettimeofdayFn> real{"gettimeofday"};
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

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* abstime) {
  static constinit kavra::sim::NextFunction<kavra::sim::CondTimedwaitFn> real{
      "pthread_cond_timedwait"};
  if (!kavra::sim::t_loop_thread || !kavra::sim::valid_deadline(abstime)) {
    return real(cond, mutex, abstime);
  }
  return kavra::sim::loop_cond_wait(cond, mutex, kavra::sim::nearer_clock(*abstime), *abstime);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) {
  const auto real = kavra::sim::real_cond_clockwait();
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(clock) ||
      !kavra::sim::valid_deadline(abstime)) {
    return real(cond, mutex, clock, abstime);
  }
  return kavra::sim::loop_cond_wait(cond, mutex, clock, *abstime);
}

time_t time(time_t* out) __THROW {
  static constinit kavra::sim::NextFunction<kavra::sim::TimeFn> real{"time"};
  if (!kavra::sim::t_loop_thread || !kavra::sim::virtual_clock_id(CLOCK_REALTIME)) {
    return real(out);
  }
  const auto t = static_cast<time_t>(kavra::sim::virtual_reading(CLOCK_REALTIME) /
                                     kavra::sim::kNanosPerSecond);
  if (out != nullptr) *out = t;
  return t;
}

}  // extern "C"
