// The interposers that reach the emulated files by name or as files: stat()
// and its relatives, access(), readlink() of /proc/self/fd, extended
// attributes, fopen() and duplicated descriptors (sim/preload/nodes.hpp
// answers them). Every interposer hands a path or descriptor
// that is not the simulator's to the real function after a prefix check or
// a flag read, without the lock.

// The interposers define both the plain and the 64-bit names, so the headers
// must not redirect one to the other (the build asks for 64-bit offsets).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/preload/alloc_counter.hpp"
#include "sim/preload/clock.hpp"
#include "sim/preload/files.hpp"
#include "sim/preload/real_function.hpp"
#include "sim/preload/simulator.hpp"

using kavra::sim::AllocationPause;
using kavra::sim::FileIdentity;
using kavra::sim::SimLock;
using kavra::sim::Simulator;

namespace {

// The libc headers declare the path arguments non-null; the interposers
// must still hand a null path on to the real function (EFAULT), so the
// compiler may not assume it.
template <typename T>
T* opaque(T* p) {
  asm("" : "+r"(p));
  return p;
}

// A relative name of a device, resolved against a descriptor of /dev (or
// the current folder when it is /dev).
bool in_dev_dir(int dirfd) {
  char buf[16];
  if (dirfd == AT_FDCWD) {
    long n = kavra::sim::sys(SYS_getcwd, buf, sizeof buf);
    return n > 0 && std::strcmp(buf, "/dev") == 0;
  }
  if (dirfd < 0) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  long n = kavra::sim::sys(SYS_readlinkat, AT_FDCWD, link, buf, sizeof buf);
  return n == 4 && std::memcmp(buf, "/dev", 4) == 0;
}

bool device_name(const char* name) {
  return std::strncmp(name, "gpiochip", 8) == 0 || std::strncmp(name, "spidev", 6) == 0;
}

}  // namespace

namespace kavra::sim {

bool candidate_path(const char* path) {
  path = opaque(path);
  if (unmapped(path) || path[0] != '/') return false;
  if (std::strncmp(path, "/dev/", 5) == 0) {
    if (std::strncmp(path + 5, "gpiochip", 8) == 0 || std::strncmp(path + 5, "spidev", 6) == 0) {
      return true;
    }
    return std::strncmp(path + 5, "fd/", 3) == 0 && Simulator::is_virtual(proc_fd(path));
  }
  if (std::strncmp(path, "/proc/", 6) == 0) return Simulator::is_virtual(proc_fd(path));
  return std::strncmp(path, "/sys/", 5) == 0;
}

const char* virtual_path(int dirfd, const char* path, char (&buf)[kPathBuffer]) {
  path = opaque(path);
  if (unmapped(path)) return nullptr;
  if (path[0] == '/') return candidate_path(path) ? path : nullptr;
  if (!device_name(path) || !in_dev_dir(dirfd)) return nullptr;
  int n = std::snprintf(buf, sizeof buf, "/dev/%s", path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return nullptr;
  return buf;
}

int open_virtual_path(const char* path, int flags) {
  // Opening /proc/self/fd/N reopens the file; the real one does.
  if (path[1] == 'p' || std::strncmp(path, "/dev/fd/", 8) == 0) return -2;
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.nodes().open_path(path, flags);
}

}  // namespace kavra::sim

using kavra::sim::kPathBuffer;
using kavra::sim::unmapped;

namespace {

template <typename St>
void fill_stat(St* st, const FileIdentity& id) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = makedev(id.dev_major, id.dev_minor);
  st->st_ino = id.ino;
  st->st_mode = id.mode;
  st->st_nlink = id.nlink;
  st->st_uid = id.uid;
  st->st_gid = id.gid;
  st->st_rdev = makedev(id.rdev_major, id.rdev_minor);
  st->st_size = id.size;
  st->st_blksize = id.blksize;
  st->st_blocks = id.blocks;
  st->st_atim.tv_sec = static_cast<decltype(st->st_atim.tv_sec)>(id.time);
  st->st_mtim.tv_sec = static_cast<decltype(st->st_mtim.tv_sec)>(id.time);
  st->st_ctim.tv_sec = static_cast<decltype(st->st_ctim.tv_sec)>(id.time);
}

void fill_statx_buf(struct statx* sx, const FileIdentity& id) {
  std::memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_blksize = static_cast<std::uint32_t>(id.blksize);
  sx->stx_nlink = id.nlink;
  sx->stx_uid = id.uid;
  sx->stx_gid = id.gid;
  sx->stx_mode = static_cast<std::uint16_t>(id.mode);
  sx->stx_ino = id.ino;
  sx->stx_size = static_cast<std::uint64_t>(id.size);
  sx->stx_blocks = static_cast<std::uint64_t>(id.blocks);
  statx_timestamp t{};
  t.tv_sec = id.time;
  sx->stx_atime = t;
  sx->stx_ctime = t;
  sx->stx_mtime = t;
  sx->stx_rdev_major = id.rdev_major;
  sx->stx_rdev_minor = id.rdev_minor;
  sx->stx_dev_major = id.dev_major;
  sx->stx_dev_minor = id.dev_minor;
}

enum class Answer { Pass, Done, Failed };

// The identity the simulator answers for one call naming a file by
// descriptor (`path` empty with AT_EMPTY_PATH) or by path.
Answer identify(int dirfd, const char* path, int flags, FileIdentity& id) {
  path = opaque(path);
  const bool empty = path == nullptr || (!unmapped(path) && path[0] == '\0');
  if (empty && (flags & AT_EMPTY_PATH) != 0) {
    if (!Simulator::is_virtual(dirfd)) return Answer::Pass;
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    return sim.nodes().fd_identity(dirfd, id) ? Answer::Done : Answer::Pass;
  }
  char buf[kPathBuffer];
  const char* p = kavra::sim::virtual_path(dirfd, path, buf);
  if (p == nullptr) return Answer::Pass;
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  int err = sim.nodes().path_identity(p, (flags & AT_SYMLINK_NOFOLLOW) == 0, id);
  if (err < 0) return Answer::Pass;
  if (err > 0) {
    errno = err;
    return Answer::Failed;
  }
  return Answer::Done;
}

Answer identify_fd(int fd, FileIdentity& id) {
  if (!Simulator::is_virtual(fd)) return Answer::Pass;
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.nodes().fd_identity(fd, id) ? Answer::Done : Answer::Pass;
}

template <typename St>
int answer(Answer a, const FileIdentity& id, St* buf) {
  if (a == Answer::Failed) return -1;
  if (unmapped(buf)) {
    errno = EFAULT;
    return -1;
  }
  fill_stat(buf, id);
  return 0;
}

int access_at(int dirfd, const char* path, int mode, int flags,
              int (*real)(int, const char*, int, int)) {
  char buf[kPathBuffer];
  const char* p = kavra::sim::virtual_path(dirfd, path, buf);
  if (p != nullptr) {
    AllocationPause pause;
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    int err = sim.nodes().path_access(p, (flags & AT_SYMLINK_NOFOLLOW) == 0, mode,
                                      (flags & AT_EACCESS) != 0);
    if (err == 0) return 0;
    if (err > 0) {
      errno = err;
      return -1;
    }
  }
  return real(dirfd, path, mode, flags);
}

int real_faccessat(int dirfd, const char* path, int mode, int flags) {
  return KAVRA_REAL(faccessat)(dirfd, path, mode, flags);
}

// -1 (not the simulator's), else the bytes copied or the negated errno.
long link_of(int dirfd, const char* path, char* buf, std::size_t size) {
  char abs[kPathBuffer];
  const char* p = kavra::sim::virtual_path(dirfd, path, abs);
  if (p == nullptr) return -1;
  AllocationPause pause;
  std::string target;
  int err;
  {
    Simulator& sim = Simulator::instance();
    std::lock_guard<SimLock> lock(sim.mutex);
    err = sim.nodes().read_link(p, target);
  }
  if (err < 0) return -1;
  if (err > 0) return -err;
  if (unmapped(buf)) return -EFAULT;
  std::size_t n = target.size() < size ? target.size() : size;
  std::memcpy(buf, target.data(), n);
  return static_cast<long>(n);
}

ssize_t readlink_result(long r) {
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

// dup(), dup2(), dup3() and F_DUPFD of a virtual descriptor: the real
// eventfd is duplicated (so readiness works on every number) and the new
// number refers to the same open file. A virtual descriptor replaced by
// dup2/dup3 is closed as the kernel closes it.
template <typename Dup>
int duplicate(int from, int to, Dup real) {
  kavra::sim::wake_fd_closed(to);
  if (!Simulator::is_virtual(from) && !Simulator::is_virtual(to)) {
    int fd = real();
    if (to < 0) kavra::sim::wake_fd_closed(fd);  // a number handed out again
    if (fd >= 0 && Simulator::is_virtual(fd)) {
      // A number reused behind the simulator's back.
      Simulator& sim = Simulator::instance();
      std::lock_guard<SimLock> lock(sim.mutex);
      sim.drop_descriptor(fd);
    }
    return fd;
  }
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  int fd = real();
  if (fd < 0 || fd == from) return fd;
  if (Simulator::is_virtual(from)) {
    sim.share_descriptor(from, fd);
  } else {
    sim.drop_descriptor(fd);
  }
  return fd;
}

int fcntl_any(int fd, int cmd, void* arg, int (*real)(int, int, ...)) {
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
    return duplicate(fd, -1, [=] { return real(fd, cmd, arg); });
  }
  return real(fd, cmd, arg);
}

// fopen's mode as open() flags; -1 for a mode fopen refuses.
int fopen_flags(const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
    switch (*c) {
      case '+':
        flags = (flags & ~O_ACCMODE) | O_RDWR;
        break;
      case 'e':
        flags |= O_CLOEXEC;
        break;
      case 'x':
        flags |= O_EXCL;
        break;
      default:
        break;
    }
  }
  return flags;
}

// fopen() of an emulated path: glibc opens with its internal open(), which
// no interposer sees, so the descriptor is opened here and wrapped.
FILE* fopen_virtual(const char* path, const char* mode, FILE* (*real)(const char*, const char*)) {
  if (!kavra::sim::candidate_path(path) || unmapped(mode)) return real(path, mode);
  int flags = fopen_flags(mode);
  if (flags < 0) return real(path, mode);
  int fd = kavra::sim::open_virtual_path(path, flags);
  if (fd == -2) return real(path, mode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

namespace kavra::sim {

// syscall(SYS_statx, ...) as libuv calls it (Node.js's fs.stat, fstat,
// lstat): true when the simulator answered, with the syscall()'s result.
bool fill_statx(int dirfd, const char* path, int flags, void* out, long& result) {
  FileIdentity id;
  Answer a = identify(dirfd, path, flags, id);
  if (a == Answer::Pass) {
    // A line handle's fstat: the anon inode of its eventfd, as the kernel's.
    return false;
  }
  result = -1;
  if (a == Answer::Failed) return true;
  if (unmapped(out)) {
    errno = EFAULT;
    return true;
  }
  fill_statx_buf(static_cast<struct statx*>(out), id);
  result = 0;
  return true;
}

// The kernel's struct stat of newfstatat and fstat is the C library's on
// the 64-bit architectures that have these calls.
bool fill_fstatat(int dirfd, const char* path, int flags, void* out, long& result) {
  FileIdentity id;
  Answer a = identify(dirfd, path, flags, id);
  if (a == Answer::Pass) return false;
  result = answer(a, id, static_cast<struct stat*>(out));
  return true;
}

bool fill_fstat(int fd, void* out, long& result) {
  FileIdentity id;
  Answer a = identify_fd(fd, id);
  if (a == Answer::Pass) return false;
  result = answer(a, id, static_cast<struct stat*>(out));
  return true;
}

}  // namespace kavra::sim

// The entry points of glibc before 2.33, which programs built against it
// call in place of stat() and its relatives.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
}

namespace {

// The real calls behind the old entry points: the modern ones, where the
// C library has them (2.33 and later), else the old ones.
using XstatFn = int (*)(int, const char*, void*);
using FxstatFn = int (*)(int, int, void*);
using FxstatatFn = int (*)(int, int, const char*, void*, int);

int real_fstatat_any(int dirfd, const char* path, void* buf, int flags, bool large) {
  using Fn = int (*)(int, const char*, void*, int);
  static auto modern = kavra::sim::next_function<Fn>("fstatat");
  static auto modern64 = kavra::sim::next_function<Fn>("fstatat64");
  Fn fn = large ? modern64 : modern;
  if (fn != nullptr) return fn(dirfd, path, buf, flags);
  static auto old = kavra::sim::next_function<FxstatatFn>("__fxstatat");
  static auto old64 = kavra::sim::next_function<FxstatatFn>("__fxstatat64");
  FxstatatFn o = large ? old64 : old;
#if defined(__x86_64__)
  constexpr int kVer = 1;
#elif defined(__aarch64__)
  constexpr int kVer = 0;
#else
  constexpr int kVer = 3;
#endif
  if (o != nullptr) return o(kVer, dirfd, path, buf, flags);
  errno = ENOSYS;
  return -1;
}

int real_fstat_any(int fd, void* buf, bool large) {
  using Fn = int (*)(int, void*);
  static auto modern = kavra::sim::next_function<Fn>("fstat");
  static auto modern64 = kavra::sim::next_function<Fn>("fstat64");
  Fn fn = large ? modern64 : modern;
  if (fn != nullptr) return fn(fd, buf);
  return real_fstatat_any(fd, "", buf, AT_EMPTY_PATH, large);
}

template <typename St>
int stat_at(int dirfd, const char* path, St* buf, int flags, bool large) {
  FileIdentity id;
  Answer a = identify(dirfd, path, flags, id);
  if (a != Answer::Pass) return answer(a, id, buf);
  return real_fstatat_any(dirfd, path, buf, flags, large);
}

template <typename St>
int stat_fd(int fd, St* buf, bool large) {
  FileIdentity id;
  Answer a = identify_fd(fd, id);
  if (a != Answer::Pass) return answer(a, id, buf);
  return real_fstat_any(fd, buf, large);
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* buf) __THROW {
  return stat_at(AT_FDCWD, path, buf, 0, false);
}
int stat64(const char* path, struct stat64* buf) __THROW {
  return stat_at(AT_FDCWD, path, buf, 0, true);
}
int lstat(const char* path, struct stat* buf) __THROW {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW, false);
}
int lstat64(const char* path, struct stat64* buf) __THROW {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW, true);
}
int fstat(int fd, struct stat* buf) __THROW { return stat_fd(fd, buf, false); }
int fstat64(int fd, struct stat64* buf) __THROW { return stat_fd(fd, buf, true); }
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) __THROW {
  return stat_at(dirfd, path, buf, flags, false);
}
int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) __THROW {
  return stat_at(dirfd, path, buf, flags, true);
}

int __xstat(int, const char* path, struct stat* buf) {
  return stat_at(AT_FDCWD, path, buf, 0, false);
}
int __xstat64(int, const char* path, struct stat64* buf) {
  return stat_at(AT_FDCWD, path, buf, 0, true);
}
int __lxstat(int, const char* path, struct stat* buf) {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW, false);
}
int __lxstat64(int, const char* path, struct stat64* buf) {
  return stat_at(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW, true);
}
int __fxstat(int, int fd, struct stat* buf) { return stat_fd(fd, buf, false); }
int __fxstat64(int, int fd, struct stat64* buf) { return stat_fd(fd, buf, true); }
int __fxstatat(int, int dirfd, const char* path, struct stat* buf, int flags) {
  return stat_at(dirfd, path, buf, flags, false);
}
int __fxstatat64(int, int dirfd, const char* path, struct stat64* buf, int flags) {
  return stat_at(dirfd, path, buf, flags, true);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) __THROW {
  long result = 0;
  if (kavra::sim::fill_statx(dirfd, path, flags, buf, result)) return static_cast<int>(result);
  return KAVRA_REAL(statx)(dirfd, path, flags, mask, buf);
}

int access(const char* path, int mode) __THROW {
  return access_at(AT_FDCWD, path, mode, 0,
                   [](int, const char* p, int m, int) { return KAVRA_REAL(access)(p, m); });
}
int faccessat(int dirfd, const char* path, int mode, int flags) __THROW {
  return access_at(dirfd, path, mode, flags, real_faccessat);
}
int eaccess(const char* path, int mode) __THROW {
  return access_at(AT_FDCWD, path, mode, AT_EACCESS,
                   [](int, const char* p, int m, int) { return KAVRA_REAL(eaccess)(p, m); });
}
int euidaccess(const char* path, int mode) __THROW {
  return access_at(AT_FDCWD, path, mode, AT_EACCESS,
                   [](int, const char* p, int m, int) { return KAVRA_REAL(euidaccess)(p, m); });
}

ssize_t readlink(const char* path, char* buf, size_t size) __THROW {
  long r = link_of(AT_FDCWD, path, buf, size);
  if (r != -1) return readlink_result(r);
  return KAVRA_REAL(readlink)(path, buf, size);
}
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) __THROW {
  long r = link_of(dirfd, path, buf, size);
  if (r != -1) return readlink_result(r);
  return KAVRA_REAL(readlinkat)(dirfd, path, buf, size);
}

FILE* fopen(const char* path, const char* mode) {
  return fopen_virtual(path, mode, KAVRA_REAL(fopen));
}
FILE* fopen64(const char* path, const char* mode) {
  return fopen_virtual(path, mode, KAVRA_REAL(fopen64));
}

int dup(int fd) __THROW {
  return duplicate(fd, -1, [fd] { return KAVRA_REAL(dup)(fd); });
}
int dup2(int from, int to) __THROW {
  return duplicate(from, to, [from, to] { return KAVRA_REAL(dup2)(from, to); });
}
int dup3(int from, int to, int flags) __THROW {
  return duplicate(from, to, [from, to, flags] { return KAVRA_REAL(dup3)(from, to, flags); });
}

// Extended attributes: the emulated files have none (ENODATA, an empty
// list), as a device node of devtmpfs and a sysfs attribute have none
// (`ls -l` asks for ACLs and security labels).
}  // extern "C"

namespace {

// -1: not the simulator's; else 0 or the errno.
int xattr_answer(const char* path, bool follow) {
  char buf[kPathBuffer];
  const char* p = kavra::sim::virtual_path(AT_FDCWD, path, buf);
  if (p == nullptr) return -1;
  FileIdentity id;
  AllocationPause pause;
  Simulator& sim = Simulator::instance();
  std::lock_guard<SimLock> lock(sim.mutex);
  return sim.nodes().path_identity(p, follow, id);
}

int fd_xattr_answer(int fd) {
  FileIdentity id;
  return identify_fd(fd, id) == Answer::Done ? 0 : -1;
}

ssize_t no_attribute(int err) {
  errno = err == 0 ? ENODATA : err;
  return -1;
}

ssize_t no_list(int err) {
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace

extern "C" {

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) __THROW {
  int err = xattr_answer(path, true);
  if (err >= 0) return no_attribute(err);
  return KAVRA_REAL(getxattr)(path, name, value, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) __THROW {
  int err = xattr_answer(path, false);
  if (err >= 0) return no_attribute(err);
  return KAVRA_REAL(lgetxattr)(path, name, value, size);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) __THROW {
  if (fd_xattr_answer(fd) == 0) return no_attribute(0);
  return KAVRA_REAL(fgetxattr)(fd, name, value, size);
}
ssize_t listxattr(const char* path, char* list, size_t size) __THROW {
  int err = xattr_answer(path, true);
  if (err >= 0) return no_list(err);
  return KAVRA_REAL(listxattr)(path, list, size);
}
ssize_t llistxattr(const char* path, char* list, size_t size) __THROW {
  int err = xattr_answer(path, false);
  if (err >= 0) return no_list(err);
  return KAVRA_REAL(llistxattr)(path, list, size);
}
ssize_t flistxattr(int fd, char* list, size_t size) __THROW {
  if (fd_xattr_answer(fd) == 0) return no_list(0);
  return KAVRA_REAL(flistxattr)(fd, list, size);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_any(fd, cmd, arg, KAVRA_REAL(fcntl));
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static auto real = kavra::sim::next_function<int (*)(int, int, ...)>("fcntl64");
  return fcntl_any(fd, cmd, arg, real != nullptr ? real : KAVRA_REAL(fcntl));
}

}  // extern "C"
