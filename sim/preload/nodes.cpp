#include "sim/preload/nodes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/preload/devices.hpp"
#include "sim/preload/files.hpp"

namespace kavra::sim {

namespace {

// Inode numbers: small (they fit the 32-bit st_ino of the plain stat of
// 32-bit programs), stable for a topology, apart from the machine's.
constexpr std::uint64_t kDeviceInodeBase = 0x4B400000;

}  // namespace

int proc_fd(std::string_view p) {
  std::string_view rest;
  if (p.substr(0, 8) == "/dev/fd/") {
    rest = p.substr(8);
  } else if (p.substr(0, 6) == "/proc/") {
    p.remove_prefix(6);
    std::size_t slash = p.find('/');
    if (slash == std::string_view::npos) return -1;
    std::string_view who = p.substr(0, slash);
    p.remove_prefix(slash);
    if (p.substr(0, 4) != "/fd/") return -1;
    rest = p.substr(4);
    if (who != "self" && who != "thread-self") {
      char pid[16];
      int n = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
      if (who != std::string_view(pid, static_cast<std::size_t>(n))) return -1;
    }
  } else {
    return -1;
  }
  if (rest.empty() || rest.size() > 9) return -1;
  int fd = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

Nodes::Nodes(Kernel& kernel, Devices& devices)
    : kernel_(kernel), devices_(devices), sysfs_(kernel.faults) {}

void Nodes::init() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  start_time_ = static_cast<std::int64_t>(now.tv_sec);
  // The devices are on the real /dev's file system, the attributes on the
  // real /sys's (the system call itself: the lock is held).
  struct statx sx {};
  if (sys(SYS_statx, AT_FDCWD, "/dev", 0, STATX_BASIC_STATS, &sx) == 0) {
    dev_major_ = sx.stx_dev_major;
    dev_minor_ = sx.stx_dev_minor;
  }
  if (sys(SYS_statx, AT_FDCWD, "/sys", 0, STATX_BASIC_STATS, &sx) == 0) {
    sys_major_ = sx.stx_dev_major;
    sys_minor_ = sx.stx_dev_minor;
  }
}

FileIdentity Nodes::device_identity(unsigned major, unsigned minor) const {
  FileIdentity id;
  // crw-rw---- root:<the program's group>, as a board's udev rules give the
  // gpio and spi groups, of which the program's user is a member.
  id.mode = S_IFCHR | 0660;
  id.uid = 0;
  id.gid = static_cast<unsigned>(getgid());
  id.dev_major = dev_major_;
  id.dev_minor = dev_minor_;
  id.rdev_major = major;
  id.rdev_minor = minor;
  id.ino = kDeviceInodeBase + (static_cast<std::uint64_t>(major) << 12) + minor;
  id.size = 0;
  id.time = start_time_;
  return id;
}

FileIdentity Nodes::sys_identity(const Sysfs::Node& node) const {
  FileIdentity id;
  id.dev_major = sys_major_;
  id.dev_minor = sys_minor_;
  id.ino = node.ino;
  id.time = start_time_;
  switch (node.type) {
    case Sysfs::Type::Dir:
      id.mode = S_IFDIR | 0755;
      id.nlink = 2;
      break;
    case Sysfs::Type::File:
      // sysfs gives every attribute a page.
      id.mode = S_IFREG | 0444;
      id.size = 4096;
      break;
    case Sysfs::Type::Link:
      id.mode = S_IFLNK | 0777;
      id.size = static_cast<std::int64_t>(node.text.size());
      break;
  }
  return id;
}

int Nodes::path_identity(const char* path, bool follow, FileIdentity& id) const {
  std::string_view p(path);
  if (owns_device_path(p)) {
    const Devices::Node n = devices_.node(p);
    if (!n) return ENOENT;
    id = n.chip != nullptr
             ? device_identity(kGpioMajor, static_cast<unsigned>(n.number))
             : device_identity(kSpidevMajor, static_cast<unsigned>(n.spidev->index()));
    return 0;
  }
  int fd = proc_fd(p);
  if (fd >= 0) {
    // The link itself is the real one; following it reaches the device.
    if (!follow) return -1;
    return fd_identity(fd, id) ? 0 : -1;
  }
  if (p.substr(0, 5) != "/sys/") return -1;
  const Sysfs::Node* node = nullptr;
  int err = sysfs_.lookup(p, follow, node);
  if (err == 0) id = sys_identity(*node);
  return err;
}

bool Nodes::fd_identity(int fd, FileIdentity& id) const {
  const VirtualFile* f = kernel_.files.at(fd);
  unsigned major = 0;
  unsigned minor = 0;
  if (f == nullptr || !f->device_number(major, minor)) return false;
  id = device_identity(major, minor);
  return true;
}

bool Nodes::fd_link(int fd, std::string& out) const {
  const VirtualFile* f = kernel_.files.at(fd);
  if (f == nullptr) return false;
  out = f->path();
  return true;
}

int Nodes::path_access(const char* path, bool follow, int mode, bool effective) const {
  FileIdentity id;
  int err = path_identity(path, follow, id);
  if (err != 0) return err;
  if ((mode & ~(R_OK | W_OK | X_OK)) != 0) return EINVAL;
  if (mode == F_OK) return 0;
  // A device whose opening a fault refuses for want of permission refuses
  // access too (the node still exists).
  const std::string_view p(path);
  if ((mode & (R_OK | W_OK)) != 0 && owns_device_path(p)) {
    const Devices::Node n = devices_.node(p);
    if (n) {
      const FaultTarget target =
          n.chip != nullptr ? chip_target(n.number) : device_target(n.spidev->name());
      if (kernel_.faults.standing(FaultPoint::Open, target) == EACCES) return EACCES;
    }
  }
  const unsigned uid = static_cast<unsigned>(effective ? geteuid() : getuid());
  const unsigned gid = static_cast<unsigned>(effective ? getegid() : getgid());
  if (uid == 0) {
    // Root may read and write anything, and execute what has an x bit.
    if ((mode & X_OK) != 0 && !S_ISDIR(id.mode) && (id.mode & 0111) == 0) return EACCES;
    return 0;
  }
  unsigned bits = id.mode & 7;
  if (uid == id.uid) {
    bits = (id.mode >> 6) & 7;
  } else if (gid == id.gid) {
    bits = (id.mode >> 3) & 7;
  }
  return (bits & static_cast<unsigned>(mode)) == static_cast<unsigned>(mode) ? 0 : EACCES;
}

int Nodes::read_link(const char* path, std::string& target) const {
  std::string_view p(path);
  int fd = proc_fd(p);
  if (fd >= 0) return fd_link(fd, target) ? 0 : -1;
  if (owns_device_path(p)) {
    FileIdentity id;
    int err = path_identity(path, false, id);
    return err != 0 ? err : EINVAL;  // a device node is no link
  }
  if (p.substr(0, 5) != "/sys/") return -1;
  const Sysfs::Node* node = nullptr;
  int err = sysfs_.lookup(p, false, node);
  if (err != 0) return err;
  if (node->type != Sysfs::Type::Link) return EINVAL;
  target = node->text;
  return 0;
}

int Nodes::open_path(const char* path, int flags) {
  std::string_view p(path);
  if (owns_device_path(p)) return devices_.open(path, flags);
  if (p.substr(0, 5) != "/sys/") return -2;
  const Sysfs::Node* node = nullptr;
  int err = sysfs_.lookup(p, (flags & O_NOFOLLOW) == 0, node);
  if (err < 0) return -2;
  if (err == 0) {
    switch (node->type) {
      case Sysfs::Type::Link:
        err = ELOOP;  // O_NOFOLLOW on a link
        break;
      case Sysfs::Type::Dir:
        // No descriptor can stand for an emulated directory.
        return -2;
      case Sysfs::Type::File:
        if ((flags & O_DIRECTORY) != 0) {
          err = ENOTDIR;
        } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
          err = EEXIST;
        } else if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) {
          err = EACCES;  // read-only attributes
        }
        break;
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  // The attribute's content in a memory file: reads, fstat and mmap work on
  // it as on any file, without the simulator.
  std::string name = "kavra-sim:";
  name.append(p);
  int fd = ::memfd_create(name.c_str(), (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  const std::string& text = node->text;
  std::size_t done = 0;
  while (done < text.size()) {
    long n = sys(SYS_write, fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      int saved = errno;
      sys(SYS_close, fd);
      errno = saved;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  sys(SYS_lseek, fd, 0L, SEEK_SET);
  kernel_.files.drop(fd);
  return fd;
}

}  // namespace kavra::sim
