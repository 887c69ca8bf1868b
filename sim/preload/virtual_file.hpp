// One open file of an emulated device: what the kernel's struct file and
// its driver's file operations are. Every descriptor number that refers to
// it (the one open() returned and its duplicates from dup, dup2, dup3 and
// fcntl F_DUPFD) shares it, as the kernel's descriptors share a struct
// file; it is released with the last of them (sim/preload/file_table.hpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/preload/event_queue.hpp"

namespace kavra::sim {

// The kinds of open file, numbered as enum kavra_sim_descriptor_kind.
enum class FileKind : std::uint8_t { None, GpioChip, LineHandle, Spidev, LineEvent, LineRequest };

// Whether an open file queues records that read() returns (a line event's
// edges, a chip's watched changes), and is readable exactly while it holds
// one, as the kernel's GPIO files poll.
enum class Readiness : std::uint8_t { None, Records };

class VirtualFile {
 public:
  VirtualFile(FileKind kind, std::string path, std::uint64_t generation,
              Readiness readiness = Readiness::None)
      : kind_(kind), readiness_(readiness), generation_(generation), path_(std::move(path)) {}
  virtual ~VirtualFile();
  VirtualFile(const VirtualFile&) = delete;
  VirtualFile& operator=(const VirtualFile&) = delete;

  // The driver's answers to a request that came on descriptor `fd`: a
  // result, or -1 with errno set as the kernel's. They run with the
  // simulator's lock held, on a file of the current topology. A file
  // without the operation answers EINVAL, as the GPIO character device's
  // files do.
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual long read(int fd, void* buf, std::size_t count);
  virtual long write(int fd, const void* buf, std::size_t count);
  // The last number of the file went: what the driver's release does (a
  // line handle gives its lines back).
  virtual void release() {}

  FileKind kind() const { return kind_; }
  Readiness readiness() const { return readiness_; }
  const std::string& path() const { return path_; }
  // The topology the file was opened in (after a reset() its device is gone).
  std::uint64_t generation() const { return generation_; }
  // The device number of a character device (gpiochip, spidev), kept for
  // fstat() after the topology it belonged to is gone; false for an anon
  // inode (a line handle), whose fstat() is its eventfd's.
  bool device_number(unsigned& major, unsigned& minor) const {
    major = major_;
    minor = minor_;
    return major_ != 0;
  }

  // Readiness of a file that queues records: its numbers are an epoll
  // descriptor watching an eventfd of the file's own, ready_fd(), whose
  // counter is nonzero exactly while records are queued. So poll, select
  // and epoll see the file readable (POLLIN | POLLRDNORM, an epoll
  // descriptor's answer) exactly then and never writable, as the kernel's
  // GPIO files answer. -1 for a file without records.
  int ready_fd() const { return ready_fd_; }
  // The file table gives a file that queues records its eventfd.
  void set_ready_fd(int fd) { ready_fd_ = fd; }

 protected:
  void set_device_number(unsigned major, unsigned minor) {
    major_ = major;
    minor_ = minor;
  }

  void signal_ready() const;
  void clear_ready() const;
  // Whole records of `queue` into `buf`, at least one (the queue holds
  // one), as the kernel reads a kfifo of a GPIO descriptor: it goes on
  // while a record of `stride` bytes would still fit. The file is no longer
  // ready once the queue is empty.
  long take_records(EventQueue& queue, void* buf, std::size_t count, std::size_t size,
                    std::size_t stride) const;

 private:
  const FileKind kind_;
  const Readiness readiness_;
  const std::uint64_t generation_;
  const std::string path_;
  unsigned major_ = 0;
  unsigned minor_ = 0;
  int ready_fd_ = -1;
};

// Device numbers of the emulated character devices: gpiochip N is
// kGpioMajor:N, the spidev devices kSpidevMajor:0, 1, ... in topology order
// (radios, then empty buses).
constexpr unsigned kGpioMajor = 254;
constexpr unsigned kSpidevMajor = 153;

// A request's argument in the lowest page, which is never mapped: the
// kernel would fail to copy it with EFAULT. (The simulator cannot check
// other addresses the way the kernel does; a wild pointer faults in the
// program, as it would with any library.)
inline bool unmapped(const void* p) { return reinterpret_cast<std::uintptr_t>(p) < 4096; }
inline bool unmapped(std::uint64_t address) { return address < 4096; }

// A refused request: -1 with errno, as the system call answers it.
inline int refused(int err) {
  errno = err;
  return -1;
}

// The requests a file answers, by request number, each with the member
// that answers it: a request the file does not know is EINVAL (as the GPIO
// character device answers), one whose argument points into the lowest
// page EFAULT.
template <class File>
struct Request {
  unsigned long number;
  int (File::*answer)(int fd, void* arg);
};

template <class File, std::size_t N>
int answer_request(File& file, const Request<File> (&requests)[N], int fd, unsigned long number,
                   void* arg) {
  for (const Request<File>& r : requests) {
    if (r.number != number) continue;
    if (unmapped(arg)) return refused(EFAULT);
    return (file.*r.answer)(fd, arg);
  }
  return refused(EINVAL);
}

}  // namespace kavra::sim
