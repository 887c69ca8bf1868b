// The emulated files as the kernel presents them by name: the device nodes
// of /dev, the sysfs entries that tools read to match a device node with
// its device, and /proc/self/fd's links of virtual descriptors. Their
// identity (stat() and its relatives), access(), readlink(), and the
// opening of a node by path. Used with the simulator's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "sim/preload/kernel.hpp"

namespace kavra::sim {

class Devices;

// What stat() and its relatives report for an emulated file, whichever
// structure (stat, stat64, statx) the call fills.
struct FileIdentity {
  unsigned mode = 0;  // file type and permission bits
  unsigned dev_major = 0;
  unsigned dev_minor = 0;
  std::uint64_t ino = 0;
  unsigned nlink = 1;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned rdev_major = 0;
  unsigned rdev_minor = 0;
  std::int64_t size = 0;
  std::int64_t blksize = 4096;
  std::int64_t blocks = 0;
  std::int64_t time = 0;  // seconds since the epoch, every time stamp
};

// The emulated part of sysfs: for every chip and spidev device of the
// topology its folder with `dev` and `uevent`, and the links to it.
class Sysfs {
 public:
  enum class Type : std::uint8_t { Dir, File, Link };
  struct Node {
    Type type = Type::Dir;
    std::string text;    // a file's content, a link's target
    std::string spidev;  // the spidev device it belongs to ("B.C"), or empty
    std::uint64_t ino = 0;
  };

  explicit Sysfs(const Faults& faults) : faults_(faults) {}

  void build(const Devices& devices);
  // Resolves `path` (absolute, under /sys) as the kernel walks it: "." and
  // "..", symbolic links inside the path (and at its end when `follow`, or
  // when a slash follows). -1 when it leaves the emulated part, 0 with
  // `node`, else the errno.
  int lookup(std::string_view path, bool follow, const Node*& node) const;

 private:
  const Node* node(const std::string& path) const;

  const Faults& faults_;
  std::map<std::string, Node, std::less<>> nodes_;
};

class Nodes {
 public:
  Nodes(Kernel& kernel, Devices& devices);

  // Reads the real /dev's and /sys's file systems and the moment the
  // simulator started (the emulated files' time stamps).
  void init();
  void build_sysfs() { sysfs_.build(devices_); }

  // `path` is absolute. The path calls return -1 for a path that is not
  // the simulator's (the call passes through), 0 with the answer, or the
  // errno the kernel would give.
  int path_identity(const char* path, bool follow, FileIdentity& id) const;
  // False for a descriptor whose fstat() the real one answers (not
  // virtual, or an anon inode such as a line handle, as its eventfd is).
  bool fd_identity(int fd, FileIdentity& id) const;
  int path_access(const char* path, bool follow, int mode, bool effective) const;
  int read_link(const char* path, std::string& target) const;
  // The name /proc/self/fd/N shows for a virtual descriptor; false when
  // `fd` is not virtual.
  bool fd_link(int fd, std::string& out) const;
  // Opens a device node or an emulated sysfs file: the descriptor, -1 with
  // errno, or -2 when the path is not the simulator's after all.
  int open_path(const char* path, int flags);

  FileIdentity device_identity(unsigned major, unsigned minor) const;

 private:
  FileIdentity sys_identity(const Sysfs::Node& node) const;

  Kernel& kernel_;
  Devices& devices_;
  Sysfs sysfs_;
  // st_dev of the real /dev and /sys, and the time stamps of every
  // emulated file (when the simulator started). No timespec here: this
  // header is compiled with and without 64-bit time on 32-bit machines.
  unsigned dev_major_ = 0, dev_minor_ = 5, sys_major_ = 0, sys_minor_ = 22;
  std::int64_t start_time_ = 0;
};

}  // namespace kavra::sim
