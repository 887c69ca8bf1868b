// Line handles and line events: the requests of a chip's descriptor that
// hold lines, and the descriptors they return.
#include <linux/gpio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/preload/gpio.hpp"
#include "sim/preload/gpio_flags.hpp"

namespace kavra::sim {

namespace {

// Edges queued per line event, as the kernel's kfifo holds them.
constexpr std::size_t kLineEventQueue = 16;

// A line beyond the chip is EINVAL, one held already (or named twice, or
// held by a fault) EBUSY: in the request's order, as the kernel takes the
// lines one by one.
int check_lines(const GpioChip& chip, const std::uint32_t* offsets, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t offset = offsets[i];
    if (offset >= chip.lines()) return EINVAL;
    bool repeated = false;
    for (std::uint32_t j = 0; j < i; ++j) repeated = repeated || offsets[j] == offset;
    if (repeated || chip.board_line(offset).held() || chip.held_by_fault(offset)) return EBUSY;
  }
  return 0;
}

// The handle's descriptor, and its lines held on the board for it: 0 with
// `fd`, or the errno (a descriptor that cannot be made; on a shared board,
// a line another program took first).
template <class File>
int hold_lines(Kernel& k, int chip, std::shared_ptr<File> file, std::span<const LineSetting> lines,
               const char* consumer, int& fd) {
  fd = k.files.add(file, true);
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
    : VirtualFile(FileKind::LineHandle, "anon_inode:gpiohandle", generation),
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
  Kernel& k = chip_->kernel();
  gpiohandle_data data;
  std::memcpy(&data, arg, sizeof data);
  // Only outputs take values.
  int err = output_ ? 0 : EPERM;
  if (err == 0 && k.faults.armed(FaultPoint::LineValues)) {
    err = k.faults.strike(FaultPoint::LineValues, chip_target(chip_->number(), offsets_));
  }
  const Nanos now = k.world.now();
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    const std::uint32_t offset = offsets_[i];
    GpioLine& line = chip_->line(offset);
    const int value = data.values[i] != 0 ? 1 : 0;
    const int level = value != (active_low_ ? 1 : 0) ? 1 : 0;
    if (err == 0) chip_->drive(offset, level);
    if (LogRecord* e = k.log.add(LogKind::Ce, now, 0)) {
      e->chip = static_cast<std::int16_t>(chip_->number());
      e->line = static_cast<std::int32_t>(offset);
      e->value = static_cast<std::uint64_t>(value);
      e->level = static_cast<std::int8_t>(err == 0 ? level : line.level);
      e->ce = static_cast<std::int8_t>(
          line.ce_radio >= 0 ? ((e->level != 0) != line.wired_active_low ? 1 : 0) : -1);
      e->device = line.ce_radio;
      e->ok = err == 0;
      e->err = static_cast<std::int16_t>(err);
    }
  }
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
  const int err = gpio_flags::valid_handle_flags(config.flags) ? 0 : EINVAL;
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
    LineSetting setting = gpio_flags::setting_of(offset, req.handleflags);
    setting.direction = Direction::Input;
    if ((req.eventflags & GPIOEVENT_REQUEST_RISING_EDGE) != 0) {
      setting.flags |= line_flags::kEdgeRising;
    }
    if ((req.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) != 0) {
      setting.flags |= line_flags::kEdgeFalling;
    }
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
  handle->ready_fd(fd);
  chip_->line(offset).event_holder = handle.get();
  chip_->follow_pin(offset);
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

LineEventFile::LineEventFile(std::shared_ptr<GpioChip> chip, std::uint32_t offset,
                             std::uint32_t handle_flags, std::uint32_t event_flags,
                             std::uint64_t generation)
    : VirtualFile(FileKind::LineEvent, "anon_inode:gpio-event", generation),
      chip_(std::move(chip)),
      offset_(offset),
      event_flags_(event_flags),
      active_low_((handle_flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0),
      edges_(sizeof(gpioevent_data), kLineEventQueue) {}

// A stale handle (its topology gone) is not released, but its line no
// longer points at it either.
LineEventFile::~LineEventFile() {
  GpioLine& line = chip_->line(offset_);
  if (line.event_holder == this) line.event_holder = nullptr;
}

void LineEventFile::release() {
  GpioLine& line = chip_->line(offset_);
  if (line.event_holder == this) line.event_holder = nullptr;
  chip_->kernel().board.release(holder_);
}

// An edge of the input line, as the program sees the line: inverted for a
// request with GPIOHANDLE_REQUEST_ACTIVE_LOW.
void LineEventFile::level_changed(int level, Nanos at) {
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
    const int ready = ready_fd(fd);
    if (wait_for_records(k, fd, ready, [this] { return !edges_.empty(); }) == 0) {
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

}  // namespace kavra::sim
