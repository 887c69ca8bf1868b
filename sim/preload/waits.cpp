// The waits for readiness (poll, ppoll, epoll_wait, epoll_pwait,
// epoll_pwait2, select, pselect), in the two time models (clock.hpp).
//
// Real time, a world of its own: every wait of every thread first brings
// the chips up to the program's time (a look with a zero timeout too), and
// a wait that may block is bounded by the chips' next event: it waits for
// real, at most until that event is due (or another thread's call makes
// the next event come sooner), lets the event happen, looks at what that
// made ready (the IRQ's line-event descriptor) when anything was made
// ready, and waits again, until something is ready or its own timeout
// ends. A wait on a shared air is the caller's own: the air server keeps
// the clock and sends the edges.
//
// Deterministic: the main thread's waits do not wait while virtual time
// can pass. When nothing is ready the virtual clock moves to the world's
// next event, which may make a line-event descriptor readable, or, with
// nothing scheduled before the wait's deadline, to that deadline, so the
// program's timers fire at once in real time and on time in virtual time.
// A wait without a deadline and with nothing scheduled waits for real. A
// thread that drives a radio (and is not the main thread) has its waits
// move the virtual clock through the world's scheduled events before it
// waits for real, so its IRQ arrives however the threads share the work.

// The interposers define the plain names, so the headers must not redirect
// them to their 64-bit-time forms.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/clock.hpp"
#include "sim/preload/real_function.hpp"
#include "sim/preload/simulator.hpp"

namespace kavra::sim {
namespace {

constexpr Nanos kForever = ~Nanos{0};

using EpollWaitFn = int (*)(int, epoll_event*, int, int);
using EpollPwaitFn = int (*)(int, epoll_event*, int, int, const sigset_t*);
using EpollPwait2Fn = int (*)(int, epoll_event*, int, const timespec*, const sigset_t*);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using PselectFn = int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);

PpollFn real_ppoll() {
  static constinit NextFunction<PpollFn> fn{"ppoll"};
  return fn.get();
}

PselectFn real_pselect() {
  static constinit NextFunction<PselectFn> fn{"pselect"};
  return fn.get();
}

bool valid_timespec(const timespec* ts) {
  return !unmapped(ts) && ts->tv_sec >= 0 && ts->tv_nsec >= 0 &&
         ts->tv_nsec < static_cast<long>(kNanosPerSecond);
}

Nanos after(Nanos now, Nanos delta) { return delta >= kForever - now ? kForever - 1 : now + delta; }

Nanos millis_timeout(int ms) { return ms < 0 ? kForever : static_cast<Nanos>(ms) * kNanosPerMilli; }

// ---------------------------------------------------------------------------
// Real time

// A wait that may block, `timeout` in real nanoseconds (kForever: none).
// `wait(bound, wake_fd, ran_out)` waits for real for at most `bound`
// (kForever: no bound) for the caller's files or the thread's wake
// descriptor: it returns what the caller's call would (the count of ready
// files, -1 with errno), 0 when it ran out (`ran_out` set) or only the wake
// descriptor became readable. `look()` is the caller's call with a zero
// timeout.
template <typename Wait, typename Look>
int real_time_wait(Nanos timeout, Wait wait, Look look) {
  WaitPoint p = start_wait();
  const Nanos end = timeout == kForever ? kForever : after(p.real_now, timeout);
  int result = 0;
  int err = 0;
  for (;;) {
    const Nanos left = end == kForever ? kForever : end > p.real_now ? end - p.real_now : 0;
    const Nanos to_event = p.due == kNoBound    ? kForever
                           : p.due > p.real_now ? p.due - p.real_now
                                                : 0;
    const bool by_event = to_event < left;
    bool ran_out = false;
    result = wait(by_event ? to_event : left, p.wake_fd, ran_out);
    err = errno;
    if (result != 0) break;  // ready, or failed (EINTR)
    const std::uint64_t seen = p.ready;
    // Only a wait that its bound ended makes the event due; a wake-up or
    // the caller's own deadline says nothing of it.
    p = continue_wait(by_event && ran_out ? p.event : kNoBound);
    // What the time that passed made ready: an IRQ's edge.
    if (p.ready != seen) {
      result = look();
      err = errno;
      if (result != 0) break;
    }
    if (end != kForever && p.real_now >= end) break;  // its own timeout ran out
  }
  stop_wait();
  errno = err;
  return result;
}

// The bounded wait of poll and ppoll: the caller's files and the thread's
// wake descriptor in one ppoll. The copy with the extra entry is the
// thread's own, kept from one wait to the next.
int poll_with_wake(pollfd* fds, nfds_t nfds, Nanos bound, const sigset_t* sigmask, int wake_fd,
                   bool& ran_out) {
  const timespec ts = to_timespec(bound);
  const timespec* limit = bound == kForever ? nullptr : &ts;
  if (wake_fd < 0) {
    const int r = real_ppoll()(fds, nfds, limit, sigmask);
    ran_out = r == 0;
    return r;
  }
  static thread_local std::vector<pollfd> all;
  {
    AllocationPause pause;
    all.resize(nfds + 1);
  }
  std::memcpy(all.data(), fds, nfds * sizeof(pollfd));
  all[nfds] = {wake_fd, POLLIN, 0};
  int r = real_ppoll()(all.data(), nfds + 1, limit, sigmask);
  ran_out = r == 0;
  if (r <= 0) return r;
  if (all[nfds].revents != 0) {
    drain_wake(wake_fd);
    --r;
  }
  for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = all[i].revents;
  return r;
}

int real_time_poll(pollfd* fds, nfds_t nfds, Nanos timeout, const sigset_t* sigmask) {
  const timespec zero{};
  return real_time_wait(
      timeout,
      [&](Nanos bound, int wake_fd, bool& ran_out) {
        return poll_with_wake(fds, nfds, bound, sigmask, wake_fd, ran_out);
      },
      [&] { return real_ppoll()(fds, nfds, &zero, sigmask); });
}

// epoll counts its timeout in milliseconds, and the chips' events are
// often closer than that: the bounded wait is a ppoll of the epoll
// descriptor itself (readable while events are ready) and the wake
// descriptor, then a zero-timeout epoll_wait collects the events. The
// caller's signal mask applies to the ppoll.
template <typename Epoll>
int real_time_epoll(int epfd, Nanos timeout, const sigset_t* sigmask, Epoll epoll) {
  return real_time_wait(
      timeout,
      [&](Nanos bound, int wake_fd, bool& ran_out) {
        pollfd p[2] = {{epfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const timespec ts = to_timespec(bound);
        const int r =
            real_ppoll()(p, wake_fd >= 0 ? 2 : 1, bound == kForever ? nullptr : &ts, sigmask);
        ran_out = r == 0;
        if (r <= 0) return r;
        if (p[1].revents != 0) drain_wake(wake_fd);
        // A descriptor that is no epoll instance fails as epoll_wait fails.
        return p[0].revents != 0 ? epoll() : 0;
      },
      epoll);
}

// The sets of a select, kept as the caller gave them: each part of a wait
// starts from them again, as select empties the sets it returns.
struct SelectSets {
  fd_set given[3];
  fd_set* caller[3];
  bool has[3];

  SelectSets(fd_set* r, fd_set* w, fd_set* e) : caller{r, w, e} {
    for (int i = 0; i < 3; ++i) {
      has[i] = caller[i] != nullptr && !unmapped(caller[i]);
      if (has[i]) given[i] = *caller[i];
    }
  }

  void restore() {
    for (int i = 0; i < 3; ++i) {
      if (has[i]) *caller[i] = given[i];
    }
  }
};

int real_time_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, Nanos timeout,
                     const sigset_t* sigmask) {
  SelectSets sets(readfds, writefds, exceptfds);
  const timespec zero{};
  const auto look = [&] {
    sets.restore();
    return real_pselect()(nfds, readfds, writefds, exceptfds, &zero, sigmask);
  };
  return real_time_wait(
      timeout,
      [&](Nanos bound, int wake_fd, bool& ran_out) {
        sets.restore();
        const timespec ts = to_timespec(bound);
        const timespec* limit = bound == kForever ? nullptr : &ts;
        // The wake descriptor joins the read set where the set can hold it.
        fd_set read_copy;
        fd_set* read_set = readfds;
        int n = nfds;
        const bool wake = wake_fd >= 0 && wake_fd < FD_SETSIZE;
        if (wake) {
          if (sets.has[0]) {
            read_copy = *readfds;
          } else {
            FD_ZERO(&read_copy);
          }
          FD_SET(wake_fd, &read_copy);
          read_set = &read_copy;
          n = nfds > wake_fd ? nfds : wake_fd + 1;
        }
        int r = real_pselect()(n, read_set, writefds, exceptfds, limit, sigmask);
        ran_out = r == 0;
        if (r <= 0) return r;
        if (wake && FD_ISSET(wake_fd, read_set)) {
          drain_wake(wake_fd);
          FD_CLR(wake_fd, read_set);
          --r;
        }
        if (wake && sets.has[0]) *readfds = read_copy;
        return r;
      },
      look);
}

// ---------------------------------------------------------------------------
// Deterministic

Nanos virtual_now() {
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.world().now();
}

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

// Whether a wait of the calling thread is the deterministic model's, and
// whether its deadline is on the virtual clock (the main thread's).
bool waits_virtually(bool& virtual_deadline) {
  virtual_deadline = on_loop_thread();
  return time_model() == TimeModel::Deterministic && (virtual_deadline || on_radio_thread());
}

}  // namespace
}  // namespace kavra::sim

using kavra::sim::Nanos;
namespace ks = kavra::sim;

extern "C" {

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  static constinit ks::NextFunction<ks::EpollWaitFn> real{"epoll_wait"};
  if (ks::real_time_waits()) {
    if (timeout == 0) {
      ks::catch_up_now();
      return real(epfd, events, maxevents, 0);
    }
    return ks::real_time_epoll(epfd, ks::millis_timeout(timeout), nullptr,
                               [&] { return real(epfd, events, maxevents, 0); });
  }
  bool virtual_deadline = false;
  if (timeout == 0 || !ks::waits_virtually(virtual_deadline)) {
    return real(epfd, events, maxevents, timeout);
  }
  return ks::virtual_wait(ks::millis_timeout(timeout), virtual_deadline, [&](bool block) {
    return real(epfd, events, maxevents, block ? (virtual_deadline ? -1 : timeout) : 0);
  });
}

int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout,
                const sigset_t* sigmask) {
  static constinit ks::NextFunction<ks::EpollPwaitFn> real{"epoll_pwait"};
  if (ks::real_time_waits()) {
    if (timeout == 0) {
      ks::catch_up_now();
      return real(epfd, events, maxevents, 0, sigmask);
    }
    return ks::real_time_epoll(epfd, ks::millis_timeout(timeout), sigmask,
                               [&] { return real(epfd, events, maxevents, 0, sigmask); });
  }
  bool virtual_deadline = false;
  if (timeout == 0 || !ks::waits_virtually(virtual_deadline)) {
    return real(epfd, events, maxevents, timeout, sigmask);
  }
  return ks::virtual_wait(ks::millis_timeout(timeout), virtual_deadline, [&](bool block) {
    return real(epfd, events, maxevents, block ? (virtual_deadline ? -1 : timeout) : 0, sigmask);
  });
}

int epoll_pwait2(int epfd, struct epoll_event* events, int maxevents,
                 const struct timespec* timeout, const sigset_t* sigmask) {
  static constinit ks::NextFunction<ks::EpollPwait2Fn> real{"epoll_pwait2"};
  if (real.get() == nullptr) {
    errno = ENOSYS;  // a C library without it
    return -1;
  }
  const timespec zero{};
  // A bad time goes to the kernel as it is (EINVAL, EFAULT).
  if (timeout != nullptr && !ks::valid_timespec(timeout)) {
    return real(epfd, events, maxevents, timeout, sigmask);
  }
  const Nanos ns = timeout == nullptr ? ks::kForever : ks::to_nanos(*timeout);
  if (ks::real_time_waits()) {
    if (ns == 0) {
      ks::catch_up_now();
      return real(epfd, events, maxevents, &zero, sigmask);
    }
    return ks::real_time_epoll(epfd, ns, sigmask,
                               [&] { return real(epfd, events, maxevents, &zero, sigmask); });
  }
  bool virtual_deadline = false;
  if (ns == 0 || !ks::waits_virtually(virtual_deadline)) {
    return real(epfd, events, maxevents, timeout, sigmask);
  }
  return ks::virtual_wait(ns, virtual_deadline, [&](bool block) {
    return real(epfd, events, maxevents, block ? (virtual_deadline ? nullptr : timeout) : &zero,
                sigmask);
  });
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static constinit ks::NextFunction<ks::PollFn> real{"poll"};
  // An array in the lowest page goes to the kernel as it is (EFAULT).
  const bool bad = nfds != 0 && ks::unmapped(fds);
  if (ks::real_time_waits() && !bad) {
    if (timeout == 0) {
      ks::catch_up_now();
      return real(fds, nfds, 0);
    }
    return ks::real_time_poll(fds, nfds, ks::millis_timeout(timeout), nullptr);
  }
  bool virtual_deadline = false;
  if (timeout == 0 || !ks::waits_virtually(virtual_deadline)) return real(fds, nfds, timeout);
  return ks::virtual_wait(ks::millis_timeout(timeout), virtual_deadline, [&](bool block) {
    return real(fds, nfds, block ? (virtual_deadline ? -1 : timeout) : 0);
  });
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) __builtin_trap();
  return poll(fds, nfds, timeout);
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
          const sigset_t* sigmask) {
  const auto real = ks::real_ppoll();
  // A bad time or array goes to the kernel as it is (EINVAL, EFAULT).
  if ((timeout != nullptr && !ks::valid_timespec(timeout)) || (nfds != 0 && ks::unmapped(fds))) {
    return real(fds, nfds, timeout, sigmask);
  }
  const Nanos ns = timeout == nullptr ? ks::kForever : ks::to_nanos(*timeout);
  if (ks::real_time_waits()) {
    if (ns == 0) {
      ks::catch_up_now();
      return real(fds, nfds, timeout, sigmask);
    }
    return ks::real_time_poll(fds, nfds, ns, sigmask);
  }
  bool virtual_deadline = false;
  if (ns == 0 || !ks::waits_virtually(virtual_deadline)) return real(fds, nfds, timeout, sigmask);
  const timespec zero{};
  return ks::virtual_wait(ns, virtual_deadline, [&](bool block) {
    return real(fds, nfds, block ? (virtual_deadline ? nullptr : timeout) : &zero, sigmask);
  });
}

int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                const sigset_t* sigmask, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) __builtin_trap();
  return ppoll(fds, nfds, timeout, sigmask);
}

// select and pselect wait in real time as the others do; the deterministic
// model leaves them to the kernel.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           struct timeval* timeout) {
  static constinit ks::NextFunction<ks::SelectFn> real{"select"};
  const bool bad_time = timeout != nullptr && (ks::unmapped(timeout) || timeout->tv_sec < 0 ||
                                               timeout->tv_usec < 0 || timeout->tv_usec >= 1000000);
  if (!ks::real_time_waits() || bad_time || nfds < 0 || nfds > FD_SETSIZE) {
    return real(nfds, readfds, writefds, exceptfds, timeout);
  }
  Nanos ns = ks::kForever;
  if (timeout != nullptr) {
    ns = static_cast<Nanos>(timeout->tv_sec) * ks::kNanosPerSecond +
         static_cast<Nanos>(timeout->tv_usec) * 1000;
  }
  if (ns == 0) {
    ks::catch_up_now();
    return real(nfds, readfds, writefds, exceptfds, timeout);
  }
  const Nanos start = ks::real_monotonic();
  const int r = ks::real_time_select(nfds, readfds, writefds, exceptfds, ns, nullptr);
  if (timeout != nullptr) {
    // Linux's select leaves the time not slept in its timeout.
    const int err = errno;
    const Nanos slept = ks::real_monotonic() - start;
    const Nanos left = slept < ns ? ns - slept : 0;
    timeout->tv_sec = static_cast<time_t>(left / ks::kNanosPerSecond);
    timeout->tv_usec = static_cast<suseconds_t>(left % ks::kNanosPerSecond / 1000);
    errno = err;
  }
  return r;
}

int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
            const struct timespec* timeout, const sigset_t* sigmask) {
  const auto real = ks::real_pselect();
  if (!ks::real_time_waits() || (timeout != nullptr && !ks::valid_timespec(timeout)) || nfds < 0 ||
      nfds > FD_SETSIZE) {
    return real(nfds, readfds, writefds, exceptfds, timeout, sigmask);
  }
  const Nanos ns = timeout == nullptr ? ks::kForever : ks::to_nanos(*timeout);
  if (ns == 0) {
    ks::catch_up_now();
    return real(nfds, readfds, writefds, exceptfds, timeout, sigmask);
  }
  return ks::real_time_select(nfds, readfds, writefds, exceptfds, ns, sigmask);
}

}  // extern "C"
