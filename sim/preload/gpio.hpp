// The GPIO character device, v1 and v2 ABI: a chip's descriptor (chip and
// line information, watched lines), line handles and their values, line
// events, v2 line requests, with the kernel's structures and errors. The
// lines' holders and flags are the board's (sim/board); what is the
// program's own (the pins' levels, what the topology wires to them, the
// descriptors) is here.
#pragma once

#include <linux/gpio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/preload/event_queue.hpp"
#include "sim/preload/kernel.hpp"
#include "sim/preload/topology.hpp"
#include "sim/preload/virtual_file.hpp"

namespace kavra::sim {

class GpioChipFile;

// What hears the level changes of an input line: the line-event handle or
// the v2 line request of this program that holds it.
class EdgeSink {
 public:
  // The line's physical level changed at virtual time `at`.
  virtual void level_changed(std::uint32_t offset, int level, Nanos at) = 0;

 protected:
  ~EdgeSink() = default;
};

// A line as this program has it.
struct GpioLine {
  int level = 0;      // the physical pin level
  int ce_radio = -1;  // world index of the radio whose CE input is wired here
  bool wired_active_low = false;
  int irq_radio = -1;             // world index of the radio whose IRQ output drives this line
  EdgeSink* edge_sink = nullptr;  // this program's request that holds the line for its edges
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

  // A new descriptor of /dev/gpiochipN (the path it was opened by, with
  // the open() flags `flags`), or -1 with errno.
  int open(const std::string& path, int flags);

  // Wiring of the topology: a radio's CE input, a radio's IRQ output.
  void wire_ce(std::uint32_t offset, int radio, bool active_low);
  void wire_irq(std::uint32_t offset, int radio);
  // The program drives a line's pin (an output); a line becomes an input:
  // one wired to a chip's IRQ shows the chip's pin again.
  void drive(std::uint32_t offset, int level);
  void follow_pin(std::uint32_t offset);
  // The program writes output lines (a v1 handle's SET_LINE_VALUES, a v2
  // request's SET_VALUES): `values` as the program sees them, `levels` the
  // pins' levels that make them. 0, or the errno of the write's `refusal`
  // or of a fault, which leave every pin as it was; each line's write is
  // logged.
  int write_values(std::span<const std::uint32_t> offsets, const std::uint8_t* values,
                   const std::uint8_t* levels, int refusal = 0);
  // The IRQ output wired to the line changed, at virtual time `at`.
  void irq_changed(std::uint32_t offset, bool asserted, Nanos at);
  // The board changed the line: every descriptor that watches it hears it.
  void line_changed(std::uint32_t offset, const BoardLine& line, LineChange change,
                    std::optional<Nanos> at);
  void watch(GpioChipFile* file);
  void unwatch(GpioChipFile* file);

  // The line information the kernel gives: v2 (a gpio_v2_line_info), and
  // v1 (a gpioline_info) as the kernel makes it from the v2 one.
  void fill_info(std::uint32_t offset, const BoardLine& line, gpio_v2_line_info& info) const;
  void fill_v1_info(std::uint32_t offset, const BoardLine& line, void* info) const;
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
  // The watched lines' changes: gpioline_info_changed records, or
  // gpio_v2_line_info_changed ones when the lines are watched with v2.
  long read(int fd, void* buf, std::size_t count) override;

  // One change of a watched line (a gpio_v2_line_info_changed record); the
  // record is made once for every file.
  void heard(std::uint32_t offset, const void* record);

 private:
  int chip_info(int fd, void* arg);
  int line_info(int fd, void* arg);
  int line_info_v2(int fd, void* arg);
  int line_handle(int fd, void* arg);
  int line_event(int fd, void* arg);
  int line_request(int fd, void* arg);
  int watch(int fd, void* arg);
  int watch_v2(int fd, void* arg);
  int unwatch(int fd, void* arg);
  // A watch of `offset` with ABI `version`: EPERM when the descriptor
  // watches lines with the other one (the first watch decides, as in the
  // kernel), EBUSY when the line is watched already.
  int start_watch(std::uint32_t offset, int version);
  // A line-information request's checks and log entry: 0 or the errno.
  int info_request(std::uint32_t offset);

  std::shared_ptr<GpioChip> chip_;
  std::vector<std::uint8_t> watched_;  // one byte per line, empty before the first watch
  std::unique_ptr<EventQueue> changes_;
  int watch_version_ = 0;  // the ABI of this descriptor's watches, 0 before the first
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
class LineEventFile final : public VirtualFile, public EdgeSink {
 public:
  LineEventFile(std::shared_ptr<GpioChip> chip, std::uint32_t offset, std::uint32_t handle_flags,
                std::uint32_t event_flags, std::uint64_t generation);
  ~LineEventFile() override;

  int ioctl(int fd, unsigned long request, void* arg) override;
  long read(int fd, void* buf, std::size_t count) override;
  void release() override;
  void held_as(std::uint64_t holder) { holder_ = holder; }
  // An edge, when asked for.
  void level_changed(std::uint32_t offset, int level, Nanos at) override;

 private:
  int get_values(int fd, void* arg);

  std::shared_ptr<GpioChip> chip_;
  std::uint32_t offset_;
  std::uint32_t event_flags_;
  bool active_low_;
  std::uint64_t holder_ = 0;
  EventQueue edges_;
};

// A v2 line request (GPIO_V2_GET_LINE_IOCTL): its lines' values and
// configuration, and the edge events of those that detect edges.
class LineRequestFile final : public VirtualFile, public EdgeSink {
 public:
  // One line of the request, as configured.
  struct Line {
    std::uint32_t offset = 0;
    std::uint64_t flags = 0;       // its GPIO_V2_LINE_FLAG_* (no USED)
    std::uint32_t debounce = 0;    // its debounce period, µs
    std::uint32_t line_seqno = 0;  // its events so far
  };

  // `capacity`: the events it queues (the kernel's kfifo, a power of 2).
  LineRequestFile(std::shared_ptr<GpioChip> chip, std::vector<Line> lines, std::size_t capacity,
                  std::uint64_t generation);
  ~LineRequestFile() override;

  int ioctl(int fd, unsigned long request, void* arg) override;
  // gpio_v2_line_event records.
  long read(int fd, void* buf, std::size_t count) override;
  void release() override;
  void held_as(std::uint64_t holder) { holder_ = holder; }
  // The lines' pins as the request (or a new configuration) sets them, with
  // the output values of `config`; the request hears its lines' edges.
  void apply(const gpio_v2_line_config& config);
  void level_changed(std::uint32_t offset, int level, Nanos at) override;

  // The kernel's checks of lines that detect edges or debounce, before
  // they are taken: EINVAL when the request queues fewer than 2 events
  // (the kernel's kfifo cannot be that small), ENXIO for a line the
  // controller gives no interrupt (a lineEvent fault). 0 when none fails.
  static int edge_error(Kernel& kernel, int chip, std::uint32_t offset, std::uint64_t flags,
                        bool debounced, std::size_t capacity);

 private:
  int get_values(int fd, void* arg);
  int set_values(int fd, void* arg);
  int set_config(int fd, void* arg);
  void unhear();

  std::shared_ptr<GpioChip> chip_;
  std::vector<Line> lines_;
  std::uint64_t holder_ = 0;
  EventQueue events_;
  std::uint32_t seqno_ = 0;  // the request's events so far, over all lines
  // CLOCK_REALTIME's reading, less the virtual clock's, when the request
  // asked for realtime stamps.
  std::optional<std::int64_t> realtime_offset_;
};

// A read's wait for records of the file it came on (`fd`, readable
// through its eventfd `ready_fd`): 0 once queued() holds, else -1 with
// errno: EAGAIN for a non-blocking descriptor (O_NONBLOCK on `fd`), EINTR for a signal, EBADF when
// every number of the file was closed meanwhile, ENODEV when its device went with a reset(). The
// simulator's lock is released while it waits (another thread's SPI message, or time passing there,
// brings the record).
int wait_for_records(Kernel& kernel, int fd, int ready_fd, const std::function<bool()>& queued);

}  // namespace kavra::sim
