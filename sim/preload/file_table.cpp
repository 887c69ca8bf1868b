#include "sim/preload/file_table.hpp"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kavra::sim {

std::atomic<std::uint8_t> FileTable::flags_[FileTable::kMaxFd];

int FileTable::add(std::shared_ptr<VirtualFile> file, bool cloexec) {
  const int fd = ::eventfd(0, cloexec ? EFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    ::syscall(SYS_close, fd);
    errno = EMFILE;
    return -1;
  }
  // A number the kernel hands out again was closed behind the simulator's
  // back: the file it stood for loses it.
  drop(fd);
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
  if (to >= kMaxFd) return;  // beyond the table: the duplicate stays a plain eventfd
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
