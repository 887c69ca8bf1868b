// The virtual descriptors of the process: which numbers refer to which open
// file of an emulated device, and which topology the files belong to. The
// numbers are real descriptors of the process (eventfds, or epoll
// descriptors for the files that queue records), so they never collide with
// other files and poll as the kernel's files do; every member but
// is_virtual() is used with the simulator's lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/preload/virtual_file.hpp"

namespace kavra::sim {

class FileTable {
 public:
  static constexpr int kMaxFd = 1 << 16;

  // True when `fd` is a virtual descriptor; safe without the lock, so that
  // real files stay on a cheap path.
  static bool is_virtual(int fd) {
    return fd >= 0 && fd < kMaxFd && flags_[fd].load(std::memory_order_acquire) != 0;
  }

  // A new number for `file`, opened with the open() flags `flags`
  // (O_CLOEXEC, O_NONBLOCK, which F_GETFL and F_GETFD then show), or -1
  // with errno.
  int add(std::shared_ptr<VirtualFile> file, int flags);
  VirtualFile* at(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < files_.size()
               ? files_[static_cast<std::size_t>(fd)].get()
               : nullptr;
  }
  // The file stays while the holder keeps it (a read that waits with the
  // lock released); it is released by whoever holds it last.
  std::shared_ptr<VirtualFile> hold(int fd) const {
    VirtualFile* f = at(fd);
    return f != nullptr ? files_[static_cast<std::size_t>(fd)] : nullptr;
  }
  // `to` is a real duplicate of `from`: it refers to the same open file.
  void share(int from, int to);
  // The number `fd` was closed or replaced: it no longer refers to its
  // open file, which is released with its last number.
  void drop(int fd);
  // Every number with its file, in order.
  std::vector<std::pair<int, const VirtualFile*>> list() const;

  // The topology: files of an earlier one are stale (their device is gone).
  std::uint64_t generation() const { return generation_; }
  void next_generation() { ++generation_; }
  bool current(const VirtualFile& f) const { return f.generation() == generation_; }
  // The file's release, once nothing else holds it and its device is still there.
  void release_last(std::shared_ptr<VirtualFile>& file);

 private:
  static std::atomic<std::uint8_t> flags_[kMaxFd];
  std::vector<std::shared_ptr<VirtualFile>> files_;
  std::uint64_t generation_ = 1;
};

}  // namespace kavra::sim
