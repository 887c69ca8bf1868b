#include "sim/preload/virtual_file.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sim/preload/clock.hpp"

namespace kavra::sim {

// Direct system calls, which the interposers pass through: syscall() is
// interposed (for SYS_close) and reads six arguments, so six are always
// given.

VirtualFile::~VirtualFile() {
  if (ready_fd_ >= 0) (void)::syscall(SYS_close, static_cast<long>(ready_fd_), 0L, 0L, 0L, 0L, 0L);
}

int VirtualFile::ioctl(int, unsigned long, void*) {
  errno = EINVAL;
  return -1;
}

long VirtualFile::read(int, void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

long VirtualFile::write(int, const void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

void VirtualFile::signal_ready() const {
  note_ready();
  const std::uint64_t one = 1;
  if (ready_fd_ >= 0) {
    (void)::syscall(SYS_write, static_cast<long>(ready_fd_), &one, sizeof one, 0L, 0L, 0L);
  }
}

// Called as the queue becomes empty: its counter is nonzero then (it is
// exactly while the queue holds records), so the read does not block.
void VirtualFile::clear_ready() const {
  if (ready_fd_ < 0) return;
  std::uint64_t count = 0;
  (void)::syscall(SYS_read, static_cast<long>(ready_fd_), &count, sizeof count, 0L, 0L, 0L);
}

long VirtualFile::take_records(EventQueue& queue, void* buf, std::size_t count, std::size_t size,
                               std::size_t stride) const {
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t n = 0;
  do {
    queue.pop(out + n);
    n += size;
  } while (!queue.empty() && count >= n + stride);
  if (queue.empty()) clear_ready();
  return static_cast<long>(n);
}

}  // namespace kavra::sim
