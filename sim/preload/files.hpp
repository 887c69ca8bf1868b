// The emulated files' paths as the interposers of open() and syscall()
// meet them (files.cpp).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace kavra::sim {

constexpr std::size_t kPathBuffer = 4096;

// A system call with all six arguments given: syscall() is interposed
// (interpose.cpp), and the interposer reads six.
template <typename... Args>
long sys(long number, Args... args) {
  static_assert(sizeof...(Args) <= 6);
  long a[6] = {(long)args...};
  return ::syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// A descriptor named by a /proc path: /proc/self/fd/N, /proc/thread-self/fd/N,
// /proc/PID/fd/N of this process, or /dev/fd/N; -1 otherwise. No lock, no
// allocation.
int proc_fd(std::string_view path);

// A path that may name an emulated file (a device, an emulated sysfs
// entry, /proc/self/fd/N of a virtual descriptor); a check of its prefix,
// without the lock.
bool candidate_path(const char* path);
// The absolute path to look up for `path` relative to `dirfd` (AT_FDCWD or a
// descriptor): `path` itself when absolute, "/dev/NAME" in `buf` for a
// device's name relative to /dev; null when the call passes through.
const char* virtual_path(int dirfd, const char* path, char (&buf)[kPathBuffer]);
// Opens an emulated path (the result of virtual_path): the descriptor, -1
// with errno, or -2 when the path is not the simulator's after all.
int open_virtual_path(const char* path, int flags);
// syscall(SYS_statx, ...), syscall(SYS_newfstatat, ...) and
// syscall(SYS_fstat, ...) of an emulated file: true when the simulator
// answered, with the system call's result in `result`.
bool fill_statx(int dirfd, const char* path, int flags, void* out, long& result);
bool fill_fstatat(int dirfd, const char* path, int flags, void* out, long& result);
bool fill_fstat(int fd, void* out, long& result);

}  // namespace kavra::sim
