// The GPIO character device, v1 ABI: a chip's descriptor (chip and line
// information, watched lines), line handles and their values, line events,
// with the kernel's structures and errors. The lines' holders and flags are
// the board's (sim/board); what is the program's own (the pins' levels,
// what the topology wires to them, the descriptors) is here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/preload/event_queue.hpp"
#include "sim/preload/kernel.hpp"
#include "sim/preload/topology.hpp"
#include "sim/preload/virtual_file.hpp"

namespace kavra::sim {

class LineEventFile;
class GpioChipFile;

// A line as this program has it.
struct GpioLine {
  int level = 0;      // the physical pin level
  int ce_radio = -1;  // world index of the radio whose CE input is wired here
  bool wired_active_low = false;
  int irq_radio = -1;  // world index of the radio whose IRQ output drives this line
  LineEventFile* event_holder = nullptr;  // this program's line-event handle on the line
};

// One emulated GPIO chip of the topology: the kernel's gpio_device with
// its character device /dev/gpiochipN.
class GpioChip : public std::enable_shared_from_this<GpioChip> {
 public:
  GpioChip(Kernel& kernel, ChipTopology topology);

  const ChipTopology& topology() const { return topology_; }
  int number() const { return topology_.number; }
  std::uint32_t lines() const { return static_cast<std::uint32_t>(topology_.lines); }
  GpioLine& line(std::uint32_t offset) { return lines_[offset]; }
  const BoardLine& board_line(std::uint32_t offset) const {
    return kernel_.board.line(number(), offset);
  }

  // A new descriptor of /dev/gpiochipN (the path it was opened by), or -1
  // with errno.
  int open(const std::string& path, bool cloexec);

  // Wiring of the topology: a radio's CE input, a radio's IRQ output.
  void wire_ce(std::uint32_t offset, int radio, bool active_low);
  void wire_irq(std::uint32_t offset, int radio);
  // The program drives a line's pin (an output); a line becomes an input:
  // one wired to a chip's IRQ shows the chip's pin again.
  void drive(std::uint32_t offset, int level);
  void follow_pin(std::uint32_t offset);
  // The IRQ output wired to the line changed, at virtual time `at`.
  void irq_changed(std::uint32_t offset, bool asserted, Nanos at);
  // The board changed the line: every descriptor that watches it hears it.
  void line_changed(std::uint32_t offset, const BoardLine& line, LineChange change,
                    std::optional<Nanos> at);
  void watch(GpioChipFile* file);
  void unwatch(GpioChipFile* file);

  // The line information the kernel gives (a gpioline_info).
  void fill_line_info(std::uint32_t offset, const BoardLine& line, void* info) const;
  // Whether a fault holds the line for another consumer.
  bool held_by_fault(std::uint32_t offset) const;

  Kernel& kernel() { return kernel_; }

 private:
  Kernel& kernel_;
  ChipTopology topology_;
  std::vector<GpioLine> lines_;
  std::vector<GpioChipFile*> watchers_;  // the chip's descriptors that watch a line
};

// A descriptor of /dev/gpiochipN.
class GpioChipFile final : public VirtualFile {
 public:
  GpioChipFile(std::shared_ptr<GpioChip> chip, std::string path, std::uint64_t generation);
  ~GpioChipFile() override;

  int ioctl(int fd, unsigned long request, void* arg) override;
  // The watched lines' changes (gpioline_info_changed records).
  long read(int fd, void* buf, std::size_t count) override;

  // One change of a watched line; the record is made once for every file.
  void heard(std::uint32_t offset, const void* record);

 private:
  int chip_info(int fd, void* arg);
  int line_info(int fd, void* arg);
  int line_handle(int fd, void* arg);
  int line_event(int fd, void* arg);
  int watch(int fd, void* arg);
  int unwatch(int fd, void* arg);

  std::shared_ptr<GpioChip> chip_;
  std::vector<std::uint8_t> watched_;  // one byte per line, empty before the first watch
  std::unique_ptr<EventQueue> changes_;
};

// A line handle (GPIO_GET_LINEHANDLE_IOCTL): the lines of one request.
class LineHandleFile final : public VirtualFile {
 public:
  LineHandleFile(std::shared_ptr<GpioChip> chip, std::vector<std::uint32_t> offsets,
                 std::uint32_t flags, std::uint64_t generation);

  int ioctl(int fd, unsigned long request, void* arg) override;
  void release() override;
  void held_as(std::uint64_t holder) { holder_ = holder; }
  // The lines' pins after a request or a new configuration with these
  // flags and default values.
  void apply(std::uint32_t flags, const std::uint8_t* defaults);

 private:
  int set_values(int fd, void* arg);
  int get_values(int fd, void* arg);
  int set_config(int fd, void* arg);

  std::shared_ptr<GpioChip> chip_;
  std::vector<std::uint32_t> offsets_;
  std::uint64_t holder_ = 0;
  bool active_low_ = false;
  bool output_ = false;  // the lines' direction (a request without one keeps the line's)
};

// A line-event handle (GPIO_GET_LINEEVENT_IOCTL): one input line's edges.
class LineEventFile final : public VirtualFile {
 public:
  LineEventFile(std::shared_ptr<GpioChip> chip, std::uint32_t offset, std::uint32_t handle_flags,
                std::uint32_t event_flags, std::uint64_t generation);
  ~LineEventFile() override;

  int ioctl(int fd, unsigned long request, void* arg) override;
  long read(int fd, void* buf, std::size_t count) override;
  void release() override;
  void held_as(std::uint64_t holder) { holder_ = holder; }
  // The line's level changed at virtual time `at`: an edge, when asked for.
  void level_changed(int level, Nanos at);

 private:
  int get_values(int fd, void* arg);

  std::shared_ptr<GpioChip> chip_;
  std::uint32_t offset_;
  std::uint32_t event_flags_;
  bool active_low_;
  std::uint64_t holder_ = 0;
  EventQueue edges_;
};

// A read's wait for records of the file it came on (`fd`, readable
// through `ready_fd`): 0 once queued() holds, else -1 with errno: EAGAIN
// for a non-blocking descriptor, EINTR for a signal, EBADF when every
// number of the file was closed meanwhile, ENODEV when its device went with
// a reset(). The simulator's lock is released while it waits (another
// thread's SPI message, or time passing there, brings the record).
int wait_for_records(Kernel& kernel, int fd, int ready_fd, const std::function<bool()>& queued);

}  // namespace kavra::sim
