// Line handles, line events and v2 line requests: the requests of a chip's
// descriptor that hold lines, and the descriptors they return.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "sim/preload/gpio.hpp"
#include "sim/preload/gpio_flags.hpp"

namespace kavra::sim {

namespace {

// Edges queued per line event, as the kernel's kfifo holds them.
constexpr std::size_t kLineEventQueue = 16;

// Line `i` of a request: EINVAL beyond the chip, EBUSY held already (or
// named before in the request, or held by a fault).
int check_line(const GpioChip& chip, const std::uint32_t* offsets, std::uint32_t i) {
  const std::uint32_t offset = offsets[i];
  if (offset >= chip.lines()) return EINVAL;
  bool repeated = false;
  for (std::uint32_t j = 0; j < i; ++j) repeated = repeated || offsets[j] == offset;
  if (repeated || chip.board_line(offset).held() || chip.held_by_fault(offset)) return EBUSY;
  return 0;
}

// Every line of a request, in its order, as the kernel takes the lines one
// by one.
int check_lines(const GpioChip& chip, const std::uint32_t* offsets, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (const int err = check_line(chip, offsets, i)) return err;
  }
  return 0;
}

// Events queued per v2 line request: the kernel's kfifo of the request's
// event_buffer_size records (16 a line when it asks for 0, 1024 at most),
// rounded up to a power of 2 as a kfifo is.
std::size_t event_capacity(std::uint32_t asked, std::uint32_t lines) {
  constexpr std::uint32_t kPerLine = 16;
  const std::uint32_t size =
      asked == 0 ? lines * kPerLine : std::min<std::uint32_t>(asked, GPIO_V2_LINES_MAX * kPerLine);
  return std::bit_ceil(size);
}

// The flags of a line's edge detector: a change of them sets it up again.
constexpr std::uint64_t kEdgeDetector =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE | gpio_flags::kV2Edges;

// The handle's descriptor, and its lines held on the board for it: 0 with
// `fd`, or the errno (a descriptor that cannot be made; on a shared board,
// a line another program took first).
template <class File>
int hold_lines(Kernel& k, int chip, std::shared_ptr<File> file, std::span<const LineSetting> lines,
               const char* consumer, int& fd) {
  // The kernel's line handles and line-event handles close on exec.
  fd = k.files.add(file, O_CLOEXEC);
  if (fd < 0) return errno;
  std::uint64_t holder = 0;
  const int err = k.board.request(chip, lines, consumer, holder);
  if (err != 0) {
    k.files.drop(fd);
    // The system call itself: close() would take the simulator's lock.
    (void)::syscall(SYS_close, static_cast<long>(fd), 0L, 0L, 0L, 0L, 0L);
    fd = -1;
    return err;
  }
  file->held_as(holder);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line handles

int GpioChipFile::line_handle(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpiohandle_request req;
  std::memcpy(&req, arg, sizeof req);
  req.consumer_label[sizeof req.consumer_label - 1] = '\0';
  int err = 0;
  if (req.lines == 0 || req.lines > GPIOHANDLES_MAX || !gpio_flags::valid_handle_flags(req.flags)) {
    err = EINVAL;
  } else {
    err = check_lines(*chip_, req.lineoffsets, req.lines);
  }
  int fd = -1;
  std::shared_ptr<LineHandleFile> handle;
  if (err == 0) {
    handle = std::make_shared<LineHandleFile>(
        chip_, std::vector<std::uint32_t>(req.lineoffsets, req.lineoffsets + req.lines), req.flags,
        k.files.generation());
    std::vector<LineSetting> settings;
    for (std::uint32_t i = 0; i < req.lines; ++i) {
      settings.push_back(gpio_flags::setting_of(req.lineoffsets[i], req.flags));
    }
    err = hold_lines(k, chip_->number(), handle, settings, req.consumer_label, fd);
  }
  const std::uint32_t n = req.lines <= GPIOHANDLES_MAX ? req.lines : GPIOHANDLES_MAX;
  const std::size_t consumer = std::strlen(req.consumer_label) + 1;
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), n * 5 + consumer)) {
    e->chip = static_cast<std::int16_t>(chip_->number());
    e->request = static_cast<std::uint8_t>(GpioRequest::LineHandle);
    e->lines = static_cast<std::uint8_t>(n);
    std::memcpy(e->data(), req.lineoffsets, n * sizeof(std::uint32_t));
    std::memcpy(e->data() + n * 4, req.default_values, n);
    std::memcpy(e->data() + n * 5, req.consumer_label, consumer);
    e->value = req.flags;
    e->fd = fd;
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  handle->apply(req.flags, req.default_values);
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

LineHandleFile::LineHandleFile(std::shared_ptr<GpioChip> chip, std::vector<std::uint32_t> offsets,
                               std::uint32_t flags, std::uint64_t generation)
    : VirtualFile(FileKind::LineHandle, "anon_inode:gpio-linehandle", generation),
      chip_(std::move(chip)),
      offsets_(std::move(offsets)),
      active_low_((flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0) {}

void LineHandleFile::apply(std::uint32_t flags, const std::uint8_t* defaults) {
  active_low_ = (flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    // Output lines take their default values; without a direction a line
    // keeps the one it has.
    if ((flags & GPIOHANDLE_REQUEST_OUTPUT) != 0) {
      chip_->drive(offsets_[i], (defaults[i] != 0) != active_low_);
    } else if ((flags & GPIOHANDLE_REQUEST_INPUT) != 0) {
      chip_->follow_pin(offsets_[i]);
    }
  }
  output_ = (chip_->board_line(offsets_[0]).flags & line_flags::kIsOut) != 0;
}

void LineHandleFile::release() { chip_->kernel().board.release(holder_); }

int LineHandleFile::ioctl(int fd, unsigned long request, void* arg) {
  static constexpr Request<LineHandleFile> kRequests[] = {
      {GPIOHANDLE_SET_LINE_VALUES_IOCTL, &LineHandleFile::set_values},
      {GPIOHANDLE_GET_LINE_VALUES_IOCTL, &LineHandleFile::get_values},
      {GPIOHANDLE_SET_CONFIG_IOCTL, &LineHandleFile::set_config},
  };
  return answer_request(*this, kRequests, fd, request, arg);
}

int LineHandleFile::set_values(int, void* arg) {
  gpiohandle_data data;
  std::memcpy(&data, arg, sizeof data);
  std::uint8_t values[GPIOHANDLES_MAX];
  std::uint8_t levels[GPIOHANDLES_MAX];
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    values[i] = data.values[i] != 0 ? 1 : 0;
    levels[i] = values[i] != (active_low_ ? 1 : 0) ? 1 : 0;
  }
  // Only outputs take values.
  const int err = chip_->write_values(offsets_, values, levels, output_ ? 0 : EPERM);
  if (err != 0) return refused(err);
  return 0;
}

int LineHandleFile::get_values(int, void* arg) {
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    data.values[i] =
        static_cast<std::uint8_t>((chip_->line(offsets_[i]).level != 0) != active_low_);
  }
  std::memcpy(arg, &data, sizeof data);
  return 0;
}

int LineHandleFile::set_config(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpiohandle_config config;
  std::memcpy(&config, arg, sizeof config);
  // The kernel reconfigures lines only as inputs or outputs.
  const bool directed =
      (config.flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT)) != 0;
  const int err = gpio_flags::valid_handle_flags(config.flags) && directed ? 0 : EINVAL;
  const std::size_t n = offsets_.size();
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), n * 5)) {
    e->chip = static_cast<std::int16_t>(chip_->number());
    e->request = static_cast<std::uint8_t>(GpioRequest::SetConfig);
    e->lines = static_cast<std::uint8_t>(n);
    std::memcpy(e->data(), offsets_.data(), n * sizeof(std::uint32_t));
    std::memcpy(e->data() + n * 4, config.default_values, n);
    e->value = config.flags;
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  std::vector<LineSetting> settings;
  for (std::uint32_t offset : offsets_)
    settings.push_back(gpio_flags::setting_of(offset, config.flags));
  k.board.reconfigure(holder_, settings);
  apply(config.flags, config.default_values);
  return 0;
}

// ---------------------------------------------------------------------------
// Line events

int GpioChipFile::line_event(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpioevent_request req;
  std::memcpy(&req, arg, sizeof req);
  req.consumer_label[sizeof req.consumer_label - 1] = '\0';
  const std::uint32_t offset = req.lineoffset;
  const std::uint32_t lines[] = {offset};
  // The kernel's order: the line, the flags, then whether it is free.
  int err = 0;
  if (offset >= chip_->lines()) {
    err = EINVAL;
  } else if (!gpio_flags::valid_event_handle_flags(req.handleflags) ||
             (req.eventflags & ~gpio_flags::kValidEventFlags) != 0) {
    err = EINVAL;
  } else {
    err = check_lines(*chip_, lines, 1);
  }
  // As for a line whose controller gives it no interrupt.
  if (err == 0) err = k.faults.strike(FaultPoint::LineEvent, chip_target(chip_->number(), lines));
  int fd = -1;
  std::shared_ptr<LineEventFile> handle;
  if (err == 0) {
    handle = std::make_shared<LineEventFile>(chip_, offset, req.handleflags, req.eventflags,
                                             k.files.generation());
    // An input; the kernel marks no edges on the line for a v1 request.
    LineSetting setting = gpio_flags::setting_of(offset, req.handleflags);
    setting.direction = Direction::Input;
    err = hold_lines(k, chip_->number(), handle, std::span<const LineSetting>(&setting, 1),
                     req.consumer_label, fd);
  }
  const std::size_t consumer = std::strlen(req.consumer_label) + 1;
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), 4 + consumer)) {
    e->chip = static_cast<std::int16_t>(chip_->number());
    e->request = static_cast<std::uint8_t>(GpioRequest::LineEvent);
    e->lines = 1;
    std::memcpy(e->data(), &offset, sizeof offset);
    std::memcpy(e->data() + 4, req.consumer_label, consumer);
    e->value = req.handleflags | (static_cast<std::uint64_t>(req.eventflags) << 32);
    e->fd = fd;
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  chip_->line(offset).edge_sink = handle.get();
  chip_->follow_pin(offset);
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

LineEventFile::LineEventFile(std::shared_ptr<GpioChip> chip, std::uint32_t offset,
                             std::uint32_t handle_flags, std::uint32_t event_flags,
                             std::uint64_t generation)
    : VirtualFile(FileKind::LineEvent, "anon_inode:gpio-event", generation, Readiness::Records),
      chip_(std::move(chip)),
      offset_(offset),
      event_flags_(event_flags),
      active_low_((handle_flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0),
      edges_(sizeof(gpioevent_data), kLineEventQueue) {}

// A stale handle (its topology gone) is not released, but its line no
// longer points at it either.
LineEventFile::~LineEventFile() {
  GpioLine& line = chip_->line(offset_);
  if (line.edge_sink == this) line.edge_sink = nullptr;
}

void LineEventFile::release() {
  GpioLine& line = chip_->line(offset_);
  if (line.edge_sink == this) line.edge_sink = nullptr;
  chip_->kernel().board.release(holder_);
}

// An edge of the input line, as the program sees the line: inverted for a
// request with GPIOHANDLE_REQUEST_ACTIVE_LOW.
void LineEventFile::level_changed(std::uint32_t, int level, Nanos at) {
  const bool value = (level != 0) != active_low_;
  const std::uint32_t edge = value ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE;
  if ((event_flags_ & edge) == 0) return;
  gpioevent_data event;
  std::memset(&event, 0, sizeof event);
  event.timestamp = at;
  event.id = value ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
  const bool was_empty = edges_.empty();
  // A full queue drops the new edge, as the kernel's does.
  if (edges_.push(&event) && was_empty) signal_ready();
}

int LineEventFile::ioctl(int fd, unsigned long request, void* arg) {
  static constexpr Request<LineEventFile> kRequests[] = {
      {GPIOHANDLE_GET_LINE_VALUES_IOCTL, &LineEventFile::get_values},
  };
  return answer_request(*this, kRequests, fd, request, arg);
}

int LineEventFile::get_values(int, void* arg) {
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  data.values[0] = static_cast<std::uint8_t>((chip_->line(offset_).level != 0) != active_low_);
  std::memcpy(arg, &data, sizeof data);
  return 0;
}

long LineEventFile::read(int fd, void* buf, std::size_t count) {
  Kernel& k = chip_->kernel();
  const int chip = chip_->number();
  const std::uint32_t lines[] = {offset_};
  long n = -1;
  if (const int failed = k.faults.strike(FaultPoint::EventRead, chip_target(chip, lines))) {
    errno = failed;  // the queue stays as it was
  } else if (count < sizeof(gpioevent_data)) {
    errno = EINVAL;
  } else {
    if (wait_for_records(k, fd, ready_fd(), [this] { return !edges_.empty(); }) == 0) {
      n = take_records(edges_, buf, count, sizeof(gpioevent_data), sizeof(gpioevent_data));
    }
  }
  const int err = n < 0 ? errno : 0;
  // Logged when it returns (a blocking read may have waited).
  if (LogRecord* e = k.log.add(LogKind::Gpio, k.world.now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip);
    e->request = static_cast<std::uint8_t>(GpioRequest::EventRead);
    e->line = static_cast<std::int32_t>(offset_);
    e->fd = fd;
    e->value = n > 0 ? static_cast<std::uint64_t>(n) / sizeof(gpioevent_data) : 0;
    e->ok = n >= 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (n < 0) errno = err;
  return n;
}

// ---------------------------------------------------------------------------
// v2 line requests

int LineRequestFile::edge_error(Kernel& kernel, int chip, std::uint32_t offset, std::uint64_t flags,
                                bool debounced, std::size_t capacity) {
  const bool edges = (flags & gpio_flags::kV2Edges) != 0;
  if (edges && capacity < 2) return EINVAL;
  if (!edges && !debounced) return 0;
  // Edges and the software debouncer take the line's interrupt.
  const std::uint32_t lines[] = {offset};
  return kernel.faults.strike(FaultPoint::LineEvent, chip_target(chip, lines)) != 0 ? ENXIO : 0;
}

int GpioChipFile::line_request(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpio_v2_line_request req;
  std::memcpy(&req, arg, sizeof req);
  req.consumer[sizeof req.consumer - 1] = '\0';
  if (req.num_lines == 0 || req.num_lines > GPIO_V2_LINES_MAX) return refused(EINVAL);
  if (!gpio_flags::all_zero(req.padding)) return refused(EINVAL);
  if (const int err = gpio_flags::v2_config_error(req.config, req.num_lines)) {
    return refused(err);
  }
  const std::size_t capacity = event_capacity(req.event_buffer_size, req.num_lines);
  std::vector<LineRequestFile::Line> lines(req.num_lines);
  std::vector<LineSetting> settings;
  // Line by line, in the request's order, as the kernel takes them.
  for (std::uint32_t i = 0; i < req.num_lines; ++i) {
    const std::uint32_t offset = req.offsets[i];
    const std::uint64_t flags = gpio_flags::v2_line_flags(req.config, i);
    const std::uint32_t debounce = gpio_flags::v2_debounce(req.config, i).value_or(0);
    int err = check_line(*chip_, req.offsets, i);
    if (err == 0) {
      err = LineRequestFile::edge_error(k, chip_->number(), offset, flags, debounce != 0, capacity);
    }
    if (err != 0) return refused(err);
    lines[i] = {offset, flags, debounce, 0};
    settings.push_back(gpio_flags::v2_setting(offset, flags, debounce));
  }
  auto file =
      std::make_shared<LineRequestFile>(chip_, std::move(lines), capacity, k.files.generation());
  int fd = -1;
  if (const int err = hold_lines(k, chip_->number(), file, settings, req.consumer, fd)) {
    return refused(err);
  }
  file->apply(req.config);
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

LineRequestFile::LineRequestFile(std::shared_ptr<GpioChip> chip, std::vector<Line> lines,
                                 std::size_t capacity, std::uint64_t generation)
    : VirtualFile(FileKind::LineRequest, "anon_inode:gpio-line", generation, Readiness::Records),
      chip_(std::move(chip)),
      lines_(std::move(lines)),
      events_(sizeof(gpio_v2_line_event), capacity) {}

// A stale request (its topology gone) is not released, but its lines no
// longer point at it either.
LineRequestFile::~LineRequestFile() { unhear(); }

void LineRequestFile::unhear() {
  for (const Line& l : lines_) {
    GpioLine& line = chip_->line(l.offset);
    if (line.edge_sink == this) line.edge_sink = nullptr;
  }
}

void LineRequestFile::release() {
  unhear();
  chip_->kernel().board.release(holder_);
}

void LineRequestFile::apply(const gpio_v2_line_config& config) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    chip_->line(l.offset).edge_sink = this;
    // A line given no direction stays as it is.
    const std::uint64_t flags = gpio_flags::v2_line_flags(config, static_cast<unsigned>(i));
    const bool active_low = (l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
      const bool value = gpio_flags::v2_output_value(config, static_cast<unsigned>(i));
      chip_->drive(l.offset, value != active_low ? 1 : 0);
    } else if ((flags & GPIO_V2_LINE_FLAG_INPUT) != 0) {
      chip_->follow_pin(l.offset);
    }
    if ((l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0 && !realtime_offset_) {
      // Realtime stamps: the virtual time of the edge on the wall clock, as
      // far ahead of the virtual clock as CLOCK_REALTIME is now.
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      const std::int64_t wall = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      realtime_offset_ = wall - static_cast<std::int64_t>(chip_->kernel().world.now());
    }
  }
}

// An edge of an input line that detects it, as the program sees the line
// (inverted for an active-low line), numbered in the line's events and in
// the request's.
void LineRequestFile::level_changed(std::uint32_t offset, int level, Nanos at) {
  for (Line& l : lines_) {
    if (l.offset != offset) continue;
    const std::uint64_t edges = l.flags & gpio_flags::kV2Edges;
    const bool value = (level != 0) != ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0);
    if (edges == 0 || (edges == GPIO_V2_LINE_FLAG_EDGE_RISING && !value) ||
        (edges == GPIO_V2_LINE_FLAG_EDGE_FALLING && value)) {
      return;
    }
    gpio_v2_line_event event;
    std::memset(&event, 0, sizeof event);
    event.timestamp_ns = at;
    if ((l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0 && realtime_offset_) {
      event.timestamp_ns =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + *realtime_offset_);
    }
    event.id = value ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    event.offset = offset;
    event.line_seqno = ++l.line_seqno;
    event.seqno = lines_.size() == 1 ? event.line_seqno : ++seqno_;
    const bool was_empty = events_.empty();
    // A full queue drops its oldest event for the new one, as the kernel's does.
    events_.push_over(&event);
    if (was_empty) signal_ready();
    return;
  }
}

int LineRequestFile::ioctl(int fd, unsigned long request, void* arg) {
  static constexpr Request<LineRequestFile> kRequests[] = {
      {GPIO_V2_LINE_GET_VALUES_IOCTL, &LineRequestFile::get_values},
      {GPIO_V2_LINE_SET_VALUES_IOCTL, &LineRequestFile::set_values},
      {GPIO_V2_LINE_SET_CONFIG_IOCTL, &LineRequestFile::set_config},
  };
  return answer_request(*this, kRequests, fd, request, arg);
}

int LineRequestFile::get_values(int, void* arg) {
  gpio_v2_line_values values;
  std::memcpy(&values, arg, sizeof values);
  // Output lines read back what they drive.
  std::uint64_t bits = 0;
  bool any = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((values.mask & bit) == 0) continue;
    any = true;
    const bool active_low = (lines_[i].flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    if ((chip_->line(lines_[i].offset).level != 0) != active_low) bits |= bit;
  }
  if (!any) return refused(EINVAL);
  values.bits = bits;
  std::memcpy(arg, &values, sizeof values);
  return 0;
}

int LineRequestFile::set_values(int, void* arg) {
  gpio_v2_line_values values;
  std::memcpy(&values, arg, sizeof values);
  std::uint32_t offsets[GPIO_V2_LINES_MAX];
  std::uint8_t written[GPIO_V2_LINES_MAX];
  std::uint8_t levels[GPIO_V2_LINES_MAX];
  std::size_t n = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((values.mask & bit) == 0) continue;
    // Only outputs take values.
    if ((chip_->board_line(lines_[i].offset).flags & line_flags::kIsOut) == 0) {
      return refused(EPERM);
    }
    const bool active_low = (lines_[i].flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    offsets[n] = lines_[i].offset;
    written[n] = (values.bits & bit) != 0 ? 1 : 0;
    levels[n] = (written[n] != 0) != active_low ? 1 : 0;
    ++n;
  }
  if (n == 0) return refused(EINVAL);
  const int err = chip_->write_values(std::span<const std::uint32_t>(offsets, n), written, levels);
  if (err != 0) return refused(err);
  return 0;
}

int LineRequestFile::set_config(int, void* arg) {
  Kernel& k = chip_->kernel();
  gpio_v2_line_config config;
  std::memcpy(&config, arg, sizeof config);
  const auto count = static_cast<unsigned>(lines_.size());
  if (const int err = gpio_flags::v2_config_error(config, count)) return refused(err);
  // Each line given a direction takes its new configuration; the others
  // stay as they are. Edge detection set up anew is checked first.
  std::vector<LineSetting> settings;
  std::vector<Line> next = lines_;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint64_t flags = gpio_flags::v2_line_flags(config, i);
    if ((flags & gpio_flags::kV2Direction) == 0) continue;
    Line& l = next[i];
    const bool input = (flags & GPIO_V2_LINE_FLAG_INPUT) != 0;
    const std::uint32_t debounce = input ? gpio_flags::v2_debounce(config, i).value_or(0) : 0;
    const bool changed =
        (flags & kEdgeDetector) != (l.flags & kEdgeDetector) || debounce != l.debounce;
    if (input && changed) {
      const int err =
          edge_error(k, chip_->number(), l.offset, flags, debounce != 0, events_.capacity());
      if (err != 0) return refused(err);
    }
    l.flags = flags;
    l.debounce = debounce;
    settings.push_back(gpio_flags::v2_setting(l.offset, flags, debounce));
  }
  lines_ = std::move(next);
  k.board.reconfigure(holder_, settings);
  apply(config);
  return 0;
}

long LineRequestFile::read(int fd, void* buf, std::size_t count) {
  if (count < sizeof(gpio_v2_line_event)) return refused(EINVAL);
  if (wait_for_records(chip_->kernel(), fd, ready_fd(), [this] { return !events_.empty(); }) != 0) {
    return -1;
  }
  return take_records(events_, buf, count, sizeof(gpio_v2_line_event), sizeof(gpio_v2_line_event));
}

}  // namespace kavra::sim
