#include "sim/preload/file_table.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kavra::sim {

namespace {

void close_quietly(int fd) {
  const int saved = errno;
  (void)::syscall(SYS_close, static_cast<long>(fd), 0L, 0L, 0L, 0L, 0L);
  errno = saved;
}

// The number of a file that queues records: an epoll descriptor that
// watches the file's own eventfd (`ready`), so that it polls readable with
// POLLIN | POLLRDNORM exactly while the eventfd's counter is nonzero, and
// never writable, as the kernel's GPIO files do (an eventfd itself would
// poll writable, and without POLLRDNORM).
int records_number(int flags, int& ready) {
  ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready < 0) return -1;
  const int fd = ::epoll_create1((flags & O_CLOEXEC) != 0 ? EPOLL_CLOEXEC : 0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (fd < 0 || ::epoll_ctl(fd, EPOLL_CTL_ADD, ready, &ev) != 0) {
    if (fd >= 0) close_quietly(fd);
    close_quietly(ready);
    return -1;
  }
  return fd;
}

}  // namespace

std::atomic<std::uint8_t> FileTable::flags_[FileTable::kMaxFd];

int FileTable::add(std::shared_ptr<VirtualFile> file, int flags) {
  int ready = -1;
  int fd = -1;
  if (file->readiness() == Readiness::Records) {
    fd = records_number(flags, ready);
    // epoll_create1 takes no O_NONBLOCK: the status flag is set after.
    if (fd >= 0 && (flags & O_NONBLOCK) != 0) {
      (void)::syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_SETFL),
                      static_cast<long>(O_NONBLOCK), 0L, 0L, 0L);
    }
  } else {
    fd = ::eventfd(0, ((flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0) |
                          ((flags & O_NONBLOCK) != 0 ? EFD_NONBLOCK : 0));
  }
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    close_quietly(fd);
    if (ready >= 0) close_quietly(ready);
    errno = EMFILE;
    return -1;
  }
  if (ready >= 0) file->set_ready_fd(ready);
  // A number the kernel hands out again was closed behind the simulator's
  // back: the file it stood for loses it.
  drop(fd);
  if (ready >= 0) drop(ready);
  if (files_.size() <= static_cast<std::size_t>(fd))
    files_.resize(static_cast<std::size_t>(fd) + 1);
  files_[static_cast<std::size_t>(fd)] = std::move(file);
  flags_[fd].store(1, std::memory_order_release);
  return fd;
}

void FileTable::release_last(std::shared_ptr<VirtualFile>& file) {
  if (file.use_count() == 1 && current(*file)) file->release();
}

void FileTable::drop(int fd) {
  if (at(fd) == nullptr) return;
  flags_[fd].store(0, std::memory_order_release);
  std::shared_ptr<VirtualFile> file = std::move(files_[static_cast<std::size_t>(fd)]);
  release_last(file);
}

void FileTable::share(int from, int to) {
  if (to == from || at(from) == nullptr || to < 0) return;
  std::shared_ptr<VirtualFile> file = files_[static_cast<std::size_t>(from)];
  drop(to);
  if (to >= kMaxFd) return;  // beyond the table: the duplicate stays a plain descriptor
  if (files_.size() <= static_cast<std::size_t>(to))
    files_.resize(static_cast<std::size_t>(to) + 1);
  files_[static_cast<std::size_t>(to)] = std::move(file);
  flags_[to].store(1, std::memory_order_release);
}

std::vector<std::pair<int, const VirtualFile*>> FileTable::list() const {
  std::vector<std::pair<int, const VirtualFile*>> out;
  for (std::size_t fd = 0; fd < files_.size(); ++fd) {
    if (files_[fd]) out.emplace_back(static_cast<int>(fd), files_[fd].get());
  }
  return out;
}

}  // namespace kavra::sim
