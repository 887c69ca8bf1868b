// The libc entry points that reach the virtual devices. Each resolves the
// real function with dlsym(RTLD_NEXT) and hands everything that is not a
// virtual device straight to it: paths outside /dev/gpiochip* and
// /dev/spidev*, descriptors the simulator did not hand out, directories
// other than /dev and sleeps of threads that do not drive a radio.

// The interposers define both the plain and the 64-bit names, so the headers
// must not redirect one to the other (the build asks for 64-bit offsets).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/link/protocol.hpp"
#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/clock.hpp"
#include "sim/preload/files.hpp"
#include "sim/preload/real_function.hpp"
#include "sim/preload/simulator.hpp"
#include "sim/server/server.hpp"

using kavra::sim::AllocationPause;
using kavra::sim::DirState;
using kavra::sim::kNanosPerSecond;
using kavra::sim::Nanos;
using kavra::sim::SimLock;
using kavra::sim::Simulator;
using kavra::sim::to_nanos;

namespace {

using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);

std::atomic<int> g_tracked_dirs{0};

// The devices and the emulated sysfs attributes, by absolute path or by a
// device's name relative to a descriptor of /dev (files.cpp): the
// descriptor, or -2 for a path that passes through.
int open_emulated(int dirfd, const char* path, int flags) {
  char buf[kavra::sim::kPathBuffer];
  const char* p = kavra::sim::virtual_path(dirfd, path, buf);
  return p == nullptr ? -2 : kavra::sim::open_virtual_path(p, flags);
}

// A descriptor number the kernel hands out again was closed in a way the
// simulator did not see (close_range, an inline system call): the virtual
// descriptor it stood for is gone.
int reclaim(int fd) {
  kavra::sim::wake_fd_closed(fd);
  if (Simulator::is_virtual(fd)) {
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    sim.drop_descriptor(fd);
  }
  return fd;
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool valid_timespec(const timespec* ts) {
  return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < static_cast<long>(kNanosPerSecond);
}

bool virtual_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME ||
         clock == CLOCK_TAI;
}

int virtual_sleep(Nanos ns, bool nanosleep_call, clockid_t clock) {
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.sleep(ns, nanosleep_call, static_cast<int>(clock));
}

template <typename Entry>
Entry* fill_entry(DirState& d, const std::string& name) {
  auto* e = reinterpret_cast<Entry*>(d.entry);
  static_assert(sizeof(Entry) <= sizeof(d.entry));
  std::memset(e, 0, sizeof(Entry));
  // The inode numbers stat() gives the devices.
  e->d_ino = d.virtual_inodes[d.next_virtual];
  e->d_off = static_cast<decltype(e->d_off)>(d.next_virtual + 1);
  e->d_reclen = sizeof(Entry);
  e->d_type = DT_CHR;
  std::strncpy(e->d_name, name.c_str(), sizeof e->d_name - 1);
  return e;
}

template <typename Entry, typename Real>
Entry* read_dev_entry(DIR* dir, Real real) {
  if (g_tracked_dirs.load(std::memory_order_acquire) == 0) return real(dir);
  Simulator& sim = Simulator::instance();
  std::unique_lock<SimLock> lock(sim.mutex);
  DirState* d = sim.listing().state(dir);
  if (d == nullptr) {
    lock.unlock();
    return real(dir);
  }
  while (!d->real_done) {
    int saved = errno;
    Entry* e = real(dir);
    if (e == nullptr) {
      d->real_done = true;
      errno = saved;
      break;
    }
    if (!kavra::sim::DevListing::hides_real_entry(e->d_name)) return e;
  }
  if (d->next_virtual >= d->virtual_names.size()) return nullptr;
  Entry* e = fill_entry<Entry>(*d, d->virtual_names[d->next_virtual]);
  ++d->next_virtual;
  return e;
}

// glibc's scandir lists through its internal readdir, which the interposers
// do not see: for /dev it is rebuilt on the interposed listing.
template <typename Entry, typename Real, typename Read>
int scan_dir(const char* path, Entry*** list, int (*filter)(const Entry*),
             int (*compar)(const Entry**, const Entry**), Real real, Read read) {
  if (!kavra::sim::DevListing::is_dev_dir(path)) return real(path, list, filter, compar);
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  std::size_t count = 0;
  std::size_t capacity = 0;
  Entry** entries = nullptr;
  bool failed = false;
  while (Entry* e = read(dir)) {
    if (filter != nullptr && filter(e) == 0) continue;
    if (count == capacity) {
      capacity = capacity == 0 ? 64 : capacity * 2;
      auto* grown = static_cast<Entry**>(std::realloc(entries, capacity * sizeof(Entry*)));
      if (grown == nullptr) {
        failed = true;
        break;
      }
      entries = grown;
    }
    auto* copy = static_cast<Entry*>(std::malloc(sizeof(Entry)));
    if (copy == nullptr) {
      failed = true;
      break;
    }
    std::memcpy(copy, e, sizeof(Entry));
    entries[count++] = copy;
  }
  closedir(dir);
  if (failed) {
    for (std::size_t i = 0; i < count; ++i) std::free(entries[i]);
    std::free(entries);
    errno = ENOMEM;
    return -1;
  }
  if (compar != nullptr && count > 1) {
    std::qsort(entries, count, sizeof(Entry*),
               reinterpret_cast<int (*)(const void*, const void*)>(compar));
  }
  *list = entries;
  return static_cast<int>(count);
}

void before_fork() { Simulator::instance().mutex.lock(); }
void after_fork() { Simulator::instance().mutex.unlock(); }

__attribute__((constructor)) void start_simulator() {
  // The air server (sim/lib/air.js starts it): this process holds the
  // world of the air and serves the programs on it, and runs nothing else.
  const char* serve = std::getenv("KAVRA_SIM_AIR_SERVE");
  if (serve != nullptr && kavra::sim::link::valid_name(serve)) kavra::sim::server::serve(serve);
  // Builds the world from the topology now, so that a bad topology file is
  // reported when the program starts rather than at its first device access.
  Simulator::instance();
  kavra::sim::start_clock();
  pthread_atfork(before_fork, after_fork, after_fork);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = open_emulated(AT_FDCWD, path, flags);
  if (fd != -2) return fd;
  return reclaim(KAVRA_REAL(open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = open_emulated(AT_FDCWD, path, flags);
  if (fd != -2) return fd;
  return reclaim(KAVRA_REAL(open64)(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = open_emulated(dirfd, path, flags);
  if (fd != -2) return fd;
  return reclaim(KAVRA_REAL(openat)(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = open_emulated(dirfd, path, flags);
  if (fd != -2) return fd;
  return reclaim(KAVRA_REAL(openat64)(dirfd, path, flags, mode));
}

// The fortified forms that _FORTIFY_SOURCE builds call instead of open().
int __open_2(const char* path, int flags) {
  int fd = open_emulated(AT_FDCWD, path, flags);
  if (fd != -2) return fd;
  static auto real = kavra::sim::next_function<Open2Fn>("__open_2");
  return reclaim(real(path, flags));
}

int __open64_2(const char* path, int flags) {
  int fd = open_emulated(AT_FDCWD, path, flags);
  if (fd != -2) return fd;
  static auto real = kavra::sim::next_function<Open2Fn>("__open64_2");
  return reclaim(real(path, flags));
}

int __openat_2(int dirfd, const char* path, int flags) {
  int fd = open_emulated(dirfd, path, flags);
  if (fd != -2) return fd;
  static auto real = kavra::sim::next_function<Openat2Fn>("__openat_2");
  return reclaim(real(dirfd, path, flags));
}

int __openat64_2(int dirfd, const char* path, int flags) {
  int fd = open_emulated(dirfd, path, flags);
  if (fd != -2) return fd;
  static auto real = kavra::sim::next_function<Openat2Fn>("__openat64_2");
  return reclaim(real(dirfd, path, flags));
}

int close(int fd) {
  auto real = KAVRA_REAL(close);
  kavra::sim::wake_fd_closed(fd);
  if (!Simulator::is_virtual(fd)) return real(fd);
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.close_fd(fd, real);
}

// Node.js (libuv) closes descriptors with syscall(SYS_close, fd), past
// close(): the virtual descriptor is released there too. It stats files
// with syscall(SYS_statx, ...): the emulated files answer there as through
// statx().
long syscall(long number, ...) __THROW {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  static auto real = KAVRA_REAL(syscall);
  if (number == SYS_close) kavra::sim::wake_fd_closed(static_cast<int>(a[0]));
  if (number == SYS_close && Simulator::is_virtual(static_cast<int>(a[0]))) {
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    return sim.close_fd(static_cast<int>(a[0]),
                        [](int fd) { return static_cast<int>(real(SYS_close, fd)); });
  }
  long result = 0;
  if (number == SYS_statx &&
      kavra::sim::fill_statx(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
                             static_cast<int>(a[2]), reinterpret_cast<void*>(a[4]), result)) {
    return result;
  }
#if defined(__x86_64__) || defined(__aarch64__)
  if (number == SYS_newfstatat &&
      kavra::sim::fill_fstatat(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
                               static_cast<int>(a[3]), reinterpret_cast<void*>(a[2]), result)) {
    return result;
  }
  if (number == SYS_fstat &&
      kavra::sim::fill_fstat(static_cast<int>(a[0]), reinterpret_cast<void*>(a[1]), result)) {
    return result;
  }
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (Simulator::is_virtual(fd)) {
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    int result = 0;
    if (sim.ioctl(fd, request, arg, result)) return result;
  }
  return KAVRA_REAL(ioctl)(fd, request, arg);
}

// read() and write() of a virtual descriptor reach its device; the
// eventfd underneath is only the descriptor's number and its readiness.
ssize_t read(int fd, void* buf, size_t count) {
  if (Simulator::is_virtual(fd)) {
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    long result = 0;
    if (sim.read(fd, buf, count, result)) return result;
  }
  return KAVRA_REAL(read)(fd, buf, count);
}

// The fortified read() that _FORTIFY_SOURCE builds call.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (count > buflen) __builtin_trap();
  return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (Simulator::is_virtual(fd)) {
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    long result = 0;
    if (sim.write(fd, buf, count, result)) return result;
  }
  return KAVRA_REAL(write)(fd, buf, count);
}

DIR* opendir(const char* path) {
  auto real = KAVRA_REAL(opendir);
  Simulator& sim = Simulator::instance();
  if (!kavra::sim::DevListing::is_dev_dir(path)) return real(path);
  std::lock_guard<SimLock> lock(sim.mutex);
  if (sim.listing().opendir_fails(path)) return nullptr;
  DIR* dir = real(path);
  if (dir != nullptr) {
    sim.listing().track(dir);
    g_tracked_dirs.fetch_add(1, std::memory_order_acq_rel);
  }
  return dir;
}

struct dirent* readdir(DIR* dir) {
  return read_dev_entry<struct dirent>(dir, KAVRA_REAL(readdir));
}

struct dirent64* readdir64(DIR* dir) {
  return read_dev_entry<struct dirent64>(dir, KAVRA_REAL(readdir64));
}

int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
  return scan_dir(path, list, filter, compar, KAVRA_REAL(scandir), readdir);
}

int scandir64(const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
              int (*compar)(const struct dirent64**, const struct dirent64**)) {
  return scan_dir(path, list, filter, compar, KAVRA_REAL(scandir64), readdir64);
}

int closedir(DIR* dir) {
  auto real = KAVRA_REAL(closedir);
  if (g_tracked_dirs.load(std::memory_order_acquire) != 0) {
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    if (sim.listing().state(dir) != nullptr) {
      sim.listing().untrack(dir);
      g_tracked_dirs.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  return real(dir);
}

// A sleep of a thread that drives a radio returns at once and moves the
// clock (in the deterministic model the main thread's too, from the start);
// on a shared air, and on other threads, sleeps are real (clock.hpp).
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  if (!kavra::sim::sleeps_virtually() || !virtual_clock(clock)) {
    return KAVRA_REAL(clock_nanosleep)(clock, flags, req, rem);
  }
  if (kavra::sim::unmapped(req)) return EFAULT;
  if (!valid_timespec(req)) return EINVAL;
  Nanos ns = to_nanos(*req);
  if ((flags & TIMER_ABSTIME) != 0) {
    // An absolute deadline on the real clock (on the virtual one for the
    // main thread of the deterministic model, whose clock_gettime reads
    // it): the virtual clock moves by the distance to it.
    timespec now{};
    clock_gettime(clock, &now);
    Nanos real_now = to_nanos(now);
    ns = ns > real_now ? ns - real_now : 0;
  }
  return virtual_sleep(ns, false, clock);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!kavra::sim::sleeps_virtually()) {
    return KAVRA_REAL(nanosleep)(req, rem);
  }
  if (kavra::sim::unmapped(req)) {
    errno = EFAULT;
    return -1;
  }
  if (!valid_timespec(req)) {
    errno = EINVAL;
    return -1;
  }
  return virtual_sleep(to_nanos(*req), true, CLOCK_MONOTONIC) == 0 ? 0 : -1;
}

}  // extern "C"
