// The GPIO character device, v1 ABI: chip information, line information,
// line handles and their values, line events and watched line information,
// with the kernel's structures and errors.
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/preload/simulator.hpp"

namespace kavra::sim {

namespace {

constexpr std::uint32_t kValidHandleFlags =
    GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW |
    GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE |
    GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
    GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr std::uint32_t kBiasFlags = GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                     GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                     GPIOHANDLE_REQUEST_BIAS_DISABLE;
// The consumer the kernel shows for a line that a request without a label holds.
constexpr const char* kUnnamedConsumer = "?";
// The consumer shown for a line that an injected fault holds.
constexpr const char* kFaultConsumer = "kavra-sim-busy";

// The kernel copies names into fixed fields, truncated, always terminated.
void copy_name(char (&field)[GPIO_MAX_NAME_SIZE], const std::string& s) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, s.c_str(), sizeof field - 1);
}

// The same checks, in the same order, as the kernel's v1 line requests.
bool valid_handle_flags(std::uint32_t flags) {
  if ((flags & ~kValidHandleFlags) != 0) return false;
  bool input = (flags & GPIOHANDLE_REQUEST_INPUT) != 0;
  bool output = (flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
  bool drain = (flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) != 0;
  bool source = (flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) != 0;
  if (input && output) return false;
  if (drain && source) return false;
  if (!output && (drain || source)) return false;
  if (!input && !output && (flags & kBiasFlags) != 0) return false;
  std::uint32_t bias = flags & kBiasFlags;
  return (bias & (bias - 1)) == 0;  // at most one bias flag
}

std::uint32_t line_flags(const LineState& line, bool busy_fault) {
  std::uint32_t flags = 0;
  if (line.requested || busy_fault) flags |= GPIOLINE_FLAG_KERNEL;
  if (line.out) flags |= GPIOLINE_FLAG_IS_OUT;
  if (line.wired_active_low || (line.requested && line.handle_active_low)) {
    flags |= GPIOLINE_FLAG_ACTIVE_LOW;
  }
  if (line.requested) {
    if ((line.handle_flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) != 0) flags |= GPIOLINE_FLAG_OPEN_DRAIN;
    if ((line.handle_flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) != 0) {
      flags |= GPIOLINE_FLAG_OPEN_SOURCE;
    }
    if ((line.handle_flags & GPIOHANDLE_REQUEST_BIAS_PULL_UP) != 0) {
      flags |= GPIOLINE_FLAG_BIAS_PULL_UP;
    }
    if ((line.handle_flags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) != 0) {
      flags |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
    }
    if ((line.handle_flags & GPIOHANDLE_REQUEST_BIAS_DISABLE) != 0) {
      flags |= GPIOLINE_FLAG_BIAS_DISABLE;
    }
  }
  return flags;
}

void fill_line_info(const ChipTopology& topo, const LineState& line, std::uint32_t offset,
                    bool busy, gpioline_info& info) {
  std::memset(&info, 0, sizeof info);
  info.line_offset = offset;
  info.flags = line_flags(line, busy);
  copy_name(info.name, line_name(topo, static_cast<int>(offset)));
  if (line.requested) {
    copy_name(info.consumer, line.consumer.empty() ? kUnnamedConsumer : line.consumer);
  } else if (busy) {
    copy_name(info.consumer, kFaultConsumer);
  }
}

// The kernel's v1 event request takes the handle flags of an input and the
// two edges.
constexpr std::uint32_t kValidEventFlags = GPIOEVENT_REQUEST_BOTH_EDGES;
// Edges queued per line event, and line-information changes per chip
// descriptor, as the kernel's kfifos hold them.
constexpr std::size_t kLineEventQueue = 16;
constexpr std::size_t kLineInfoQueue = 32;

bool valid_event_handle_flags(std::uint32_t flags) {
  if ((flags & ~kValidHandleFlags) != 0) return false;
  // Events are never looked for on an output.
  if ((flags & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                GPIOHANDLE_REQUEST_OPEN_SOURCE)) != 0) {
    return false;
  }
  std::uint32_t bias = flags & kBiasFlags;
  return (bias & (bias - 1)) == 0;  // at most one bias flag
}

// The eventfd behind a descriptor counts the records queued on it: 1 while
// there are any, 0 when there are none. Direct system calls, which the
// interposers pass through (syscall() is interposed for SYS_close and reads
// six arguments, so six are always given).
void signal_ready(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0) (void)::syscall(SYS_write, static_cast<long>(fd), &one, sizeof one, 0L, 0L, 0L);
}

// Called as the queue becomes empty: its counter is nonzero then (it is
// exactly while the queue holds records), so the read does not block.
void clear_ready(int fd) {
  if (fd < 0) return;
  std::uint64_t count = 0;
  (void)::syscall(SYS_read, static_cast<long>(fd), &count, sizeof count, 0L, 0L, 0L);
}

bool nonblocking(int fd) {
  const long flags =
      ::syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_GETFL), 0L, 0L, 0L, 0L);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

bool EventQueue::push(const void* r) {
  if (count == slots) return false;  // full: the new record is dropped
  std::memcpy(bytes.data() + ((head + count) % slots) * record, r, record);
  ++count;
  return true;
}

void EventQueue::pop(void* out) {
  std::memcpy(out, bytes.data() + head * record, record);
  head = (head + 1) % slots;
  --count;
}

int Simulator::gpio_chip_ioctl(Vfd& v, unsigned long request, void* arg) {
  bool known = request == GPIO_GET_CHIPINFO_IOCTL || request == GPIO_GET_LINEINFO_IOCTL ||
               request == GPIO_GET_LINEHANDLE_IOCTL || request == GPIO_GET_LINEEVENT_IOCTL ||
               request == GPIO_GET_LINEINFO_WATCH_IOCTL ||
               request == GPIO_GET_LINEINFO_UNWATCH_IOCTL;
  if (known && unmapped(arg)) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL:
      return chip_info(v, arg);
    case GPIO_GET_LINEINFO_IOCTL:
      return line_info(v, arg);
    case GPIO_GET_LINEHANDLE_IOCTL:
      return line_handle(v, arg);
    case GPIO_GET_LINEEVENT_IOCTL:
      return line_event(v, arg);
    case GPIO_GET_LINEINFO_WATCH_IOCTL:
    case GPIO_GET_LINEINFO_UNWATCH_IOCTL:
      return watch_line(v, request, arg);
    default:
      // The GPIO character device answers requests it does not know with EINVAL.
      errno = EINVAL;
      return -1;
  }
}

int Simulator::chip_info(Vfd& v, void* arg) {
  const ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  int err = faults_.chip_info.count(chip.topo.number) != 0 ? EIO : 0;
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip.topo.number);
    e->request = static_cast<std::uint8_t>(GpioRequest::ChipInfo);
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  gpiochip_info info;
  std::memset(&info, 0, sizeof info);
  copy_name(info.name, "gpiochip" + std::to_string(chip.topo.number));
  copy_name(info.label, chip.topo.label);
  info.lines = static_cast<std::uint32_t>(chip.topo.lines);
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

int Simulator::line_info(Vfd& v, void* arg) {
  const ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  std::uint32_t offset = info.line_offset;
  int err = 0;
  if (faults_.line_info.count(chip.topo.number) != 0) {
    err = EIO;
  } else if (offset >= static_cast<std::uint32_t>(chip.topo.lines)) {
    err = EINVAL;
  }
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip.topo.number);
    e->request = static_cast<std::uint8_t>(GpioRequest::LineInfo);
    e->line = static_cast<std::int32_t>(offset);
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  bool busy = faults_.line_busy.count({chip.topo.number, static_cast<int>(offset)}) != 0;
  fill_line_info(chip.topo, chip.lines[offset], offset, busy, info);
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

int Simulator::line_handle(Vfd& v, void* arg) {
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpiohandle_request req;
  std::memcpy(&req, arg, sizeof req);
  req.consumer_label[sizeof req.consumer_label - 1] = '\0';
  int err = 0;
  if (req.lines == 0 || req.lines > GPIOHANDLES_MAX || !valid_handle_flags(req.flags)) {
    err = EINVAL;
  }
  for (std::uint32_t i = 0; err == 0 && i < req.lines; ++i) {
    std::uint32_t offset = req.lineoffsets[i];
    if (offset >= static_cast<std::uint32_t>(chip.topo.lines)) {
      err = EINVAL;
      break;
    }
    bool repeated = false;
    for (std::uint32_t j = 0; j < i; ++j) repeated = repeated || req.lineoffsets[j] == offset;
    if (chip.lines[offset].requested || repeated ||
        faults_.line_busy.count({chip.topo.number, static_cast<int>(offset)}) != 0) {
      err = EBUSY;
    }
  }
  int fd = -1;
  if (err == 0) {
    fd = new_descriptor(VfdKind::LineHandle, v.index, "anon_inode:gpiohandle", true);
    if (fd < 0) err = errno;
  }
  const std::uint32_t n = req.lines <= GPIOHANDLES_MAX ? req.lines : GPIOHANDLES_MAX;
  const std::size_t consumer = std::strlen(req.consumer_label) + 1;
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), n * 5 + consumer)) {
    e->chip = static_cast<std::int16_t>(chip.topo.number);
    e->request = static_cast<std::uint8_t>(GpioRequest::LineHandle);
    e->lines = static_cast<std::uint8_t>(n);
    std::memcpy(e->data(), req.lineoffsets, n * sizeof(std::uint32_t));
    std::memcpy(e->data() + n * 4, req.default_values, n);
    std::memcpy(e->data() + n * 5, req.consumer_label, consumer);
    e->value = req.flags;
    e->fd = fd;
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  Vfd& handle = *vfd(fd);
  bool active_low = (req.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
  for (std::uint32_t i = 0; i < req.lines; ++i) {
    std::uint32_t offset = req.lineoffsets[i];
    handle.offsets.push_back(offset);
    LineState& line = chip.lines[offset];
    line.requested = true;
    line.consumer = req.consumer_label;
    line.handle_flags = req.flags;
    line.handle_active_low = active_low;
    if ((req.flags & GPIOHANDLE_REQUEST_OUTPUT) != 0) {
      line.out = true;
      drive_line(chip, static_cast<int>(offset), (req.default_values[i] != 0) != active_low);
    } else if ((req.flags & GPIOHANDLE_REQUEST_INPUT) != 0) {
      set_input(chip, offset);
    }
    line_info_changed(v.index, static_cast<int>(offset), GPIOLINE_CHANGED_REQUESTED);
  }
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

void Simulator::drive_line(ChipState& chip, int offset, int level) {
  LineState& line = chip.lines[static_cast<std::size_t>(offset)];
  line.level = level;
  if (line.radio >= 0) world().set_ce(line.radio, (level != 0) != line.wired_active_low);
}

// A line becomes an input: one wired to a chip's IRQ shows the chip's pin
// again (high while the IRQ is not asserted).
void Simulator::set_input(ChipState& chip, std::uint32_t offset) {
  LineState& line = chip.lines[offset];
  line.out = false;
  if (line.irq_radio >= 0) line.level = world().irq_asserted(line.irq_radio) ? 0 : 1;
}

int Simulator::line_handle_ioctl(Vfd& v, unsigned long request, void* arg) {
  bool known = request == GPIOHANDLE_SET_LINE_VALUES_IOCTL ||
               request == GPIOHANDLE_GET_LINE_VALUES_IOCTL ||
               request == GPIOHANDLE_SET_CONFIG_IOCTL;
  if (known && unmapped(arg)) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      return set_line_values(v, arg);
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      return get_line_values(v, arg);
    case GPIOHANDLE_SET_CONFIG_IOCTL:
      return set_line_config(v, arg);
    default:
      errno = EINVAL;
      return -1;
  }
}

int Simulator::set_line_values(Vfd& v, void* arg) {
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpiohandle_data data;
  std::memcpy(&data, arg, sizeof data);
  int err = 0;
  // Only outputs take values.
  if (!chip.lines[v.offsets[0]].out) err = EPERM;
  const auto on_this_line = [&](const CountedFault& f) {
    if (f.chip >= 0 && f.chip != chip.topo.number) return false;
    if (f.line < 0) return true;
    for (std::uint32_t o : v.offsets) {
      if (static_cast<int>(o) == f.line) return true;
    }
    return false;
  };
  if (err == 0 && count_fault(faults_.ce_write, on_this_line)) err = EIO;
  Nanos now = world().now();
  for (std::size_t i = 0; i < v.offsets.size(); ++i) {
    int offset = static_cast<int>(v.offsets[i]);
    LineState& line = chip.lines[v.offsets[i]];
    int value = data.values[i] != 0 ? 1 : 0;
    int level = value != (line.handle_active_low ? 1 : 0) ? 1 : 0;
    if (err == 0) drive_line(chip, offset, level);
    if (LogRecord* e = log_.add(LogKind::Ce, now, 0)) {
      e->chip = static_cast<std::int16_t>(chip.topo.number);
      e->line = offset;
      e->value = static_cast<std::uint64_t>(value);
      e->level = static_cast<std::int8_t>(err == 0 ? level : line.level);
      e->ce = static_cast<std::int8_t>(
          line.radio >= 0 ? ((e->level != 0) != line.wired_active_low ? 1 : 0) : -1);
      e->device = line.radio;
      e->ok = err == 0;
      e->err = static_cast<std::int16_t>(err);
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int Simulator::set_line_config(Vfd& v, void* arg) {
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpiohandle_config config;
  std::memcpy(&config, arg, sizeof config);
  int err = valid_handle_flags(config.flags) ? 0 : EINVAL;
  const std::size_t n = v.offsets.size();
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), n * 5)) {
    e->chip = static_cast<std::int16_t>(chip.topo.number);
    e->request = static_cast<std::uint8_t>(GpioRequest::SetConfig);
    e->lines = static_cast<std::uint8_t>(n);
    std::memcpy(e->data(), v.offsets.data(), n * sizeof(std::uint32_t));
    std::memcpy(e->data() + n * 4, config.default_values, n);
    e->value = config.flags;
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  bool active_low = (config.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
  for (std::size_t i = 0; i < v.offsets.size(); ++i) {
    LineState& line = chip.lines[v.offsets[i]];
    line.handle_flags = config.flags;
    line.handle_active_low = active_low;
    // Without a direction the line keeps the one it has.
    if ((config.flags & GPIOHANDLE_REQUEST_OUTPUT) != 0) {
      line.out = true;
      drive_line(chip, static_cast<int>(v.offsets[i]),
                 (config.default_values[i] != 0) != active_low);
    } else if ((config.flags & GPIOHANDLE_REQUEST_INPUT) != 0) {
      set_input(chip, v.offsets[i]);
    }
    line_info_changed(v.index, static_cast<int>(v.offsets[i]), GPIOLINE_CHANGED_CONFIG);
  }
  return 0;
}

int Simulator::get_line_values(Vfd& v, void* arg) {
  const ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  for (std::size_t i = 0; i < v.offsets.size(); ++i) {
    const LineState& line = chip.lines[v.offsets[i]];
    data.values[i] = static_cast<std::uint8_t>((line.level != 0) != line.handle_active_low);
  }
  std::memcpy(arg, &data, sizeof data);
  return 0;
}

int Simulator::line_event(Vfd& v, void* arg) {
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  gpioevent_request req;
  std::memcpy(&req, arg, sizeof req);
  req.consumer_label[sizeof req.consumer_label - 1] = '\0';
  const std::uint32_t offset = req.lineoffset;
  // The kernel's order: the line, the flags, then whether it is free.
  int err = 0;
  if (offset >= static_cast<std::uint32_t>(chip.topo.lines)) {
    err = EINVAL;
  } else if (!valid_event_handle_flags(req.handleflags) ||
             (req.eventflags & ~kValidEventFlags) != 0) {
    err = EINVAL;
  } else if (chip.lines[offset].requested ||
             faults_.line_busy.count({chip.topo.number, static_cast<int>(offset)}) != 0) {
    err = EBUSY;
  } else if (faults_.line_event.count({chip.topo.number, static_cast<int>(offset)}) != 0) {
    err = ENODEV;  // as for a line whose controller gives it no interrupt
  }
  int fd = -1;
  if (err == 0) {
    fd = new_descriptor(VfdKind::LineEvent, v.index, "anon_inode:gpio-event", true);
    if (fd < 0) err = errno;
  }
  const std::size_t consumer = std::strlen(req.consumer_label) + 1;
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), 4 + consumer)) {
    e->chip = static_cast<std::int16_t>(chip.topo.number);
    e->request = static_cast<std::uint8_t>(GpioRequest::LineEvent);
    e->lines = 1;
    std::memcpy(e->data(), &offset, sizeof offset);
    std::memcpy(e->data() + 4, req.consumer_label, consumer);
    e->value = req.handleflags | (static_cast<std::uint64_t>(req.eventflags) << 32);
    e->fd = fd;
    e->ok = err == 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  Vfd& handle = *vfd(fd);
  handle.offsets.push_back(offset);
  handle.event_flags = req.eventflags;
  handle.events = std::make_unique<EventQueue>(sizeof(gpioevent_data), kLineEventQueue);
  ready_fd_of(handle);
  LineState& line = chip.lines[offset];
  line.requested = true;
  line.consumer = req.consumer_label;
  line.handle_flags = req.handleflags;
  line.handle_active_low = (req.handleflags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
  line.event_holder = &handle;
  set_input(chip, offset);
  line_info_changed(v.index, static_cast<int>(offset), GPIOLINE_CHANGED_REQUESTED);
  req.fd = fd;
  std::memcpy(arg, &req, sizeof req);
  return 0;
}

int Simulator::watch_line(Vfd& v, unsigned long request, void* arg) {
  const ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  const auto lines = static_cast<std::uint32_t>(chip.topo.lines);
  if (request == GPIO_GET_LINEINFO_UNWATCH_IOCTL) {
    std::uint32_t offset = 0;
    std::memcpy(&offset, arg, sizeof offset);
    int err = 0;
    if (offset >= lines) {
      err = EINVAL;
    } else if (v.watched.empty() || v.watched[offset] == 0) {
      err = EBUSY;  // not watched
    }
    if (err != 0) {
      errno = err;
      return -1;
    }
    v.watched[offset] = 0;
    return 0;
  }
  gpioline_info info;
  std::memcpy(&info, arg, sizeof info);
  const std::uint32_t offset = info.line_offset;
  int err = 0;
  if (offset >= lines) {
    err = EINVAL;
  } else if (!v.watched.empty() && v.watched[offset] != 0) {
    err = EBUSY;  // watched already
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  if (v.watched.empty()) v.watched.assign(lines, 0);
  if (!v.events) {
    v.events = std::make_unique<EventQueue>(sizeof(gpioline_info_changed), kLineInfoQueue);
  }
  ready_fd_of(v);
  v.watched[offset] = 1;
  bool busy = faults_.line_busy.count({chip.topo.number, static_cast<int>(offset)}) != 0;
  fill_line_info(chip.topo, chip.lines[offset], offset, busy, info);
  std::memcpy(arg, &info, sizeof info);
  return 0;
}

int Simulator::ready_fd_of(Vfd& v) {
  if (v.ready_fd >= 0) return v.ready_fd;
  for (std::size_t fd = 0; fd < vfds_.size(); ++fd) {
    if (vfds_[fd].get() != &v) continue;
    // F_DUPFD_CLOEXEC by a direct system call: the interposed fcntl would
    // make the copy another number of the open file.
    const long copy = ::syscall(SYS_fcntl, static_cast<long>(fd),
                                static_cast<long>(F_DUPFD_CLOEXEC), 0L, 0L, 0L, 0L);
    if (copy >= 0) v.ready_fd = static_cast<int>(copy);
    break;
  }
  return v.ready_fd;
}

void Simulator::line_info_changed(int chip_index, int offset, std::uint32_t event) {
  const ChipState& chip = chips_[static_cast<std::size_t>(chip_index)];
  const auto at = static_cast<std::size_t>(offset);
  bool filled = false;
  gpioline_info_changed change;
  const Vfd* previous = nullptr;
  for (const std::shared_ptr<Vfd>& p : vfds_) {
    // An open file with several numbers hears the change once (its
    // duplicates are usually next to each other; a rarer order is checked
    // against every number before it).
    if (p.get() == previous || (p && !first_number(p.get(), &p))) continue;
    previous = p.get();
    if (!p || p->kind != VfdKind::GpioChip || p->index != chip_index || !current(*p) ||
        !p->events || at >= p->watched.size() || p->watched[at] == 0) {
      continue;
    }
    if (!filled) {
      std::memset(&change, 0, sizeof change);
      bool busy = faults_.line_busy.count({chip.topo.number, offset}) != 0;
      fill_line_info(chip.topo, chip.lines[at], static_cast<std::uint32_t>(offset), busy,
                     change.info);
      change.timestamp = world().now();
      change.event_type = event;
      filled = true;
    }
    const bool was_empty = p->events->empty();
    if (p->events->push(&change) && was_empty) signal_ready(p->ready_fd);
  }
}

void Simulator::lines_released(const Vfd& v) {
  ChipState& chip = chips_[static_cast<std::size_t>(v.index)];
  for (std::uint32_t offset : v.offsets) {
    if (v.kind == VfdKind::LineEvent) chip.lines[offset].event_holder = nullptr;
    line_info_changed(v.index, static_cast<int>(offset), GPIOLINE_CHANGED_RELEASED);
  }
}

// ---------------------------------------------------------------------------
// The IRQ pins and line events

void Simulator::wire_irqs() {
  World& w = world();
  for (std::size_t i = 0; i < topology_.radios.size() && i < spis_.size(); ++i) {
    const RadioTopology& r = topology_.radios[i];
    // A missing IRQ wire leaves the line an input that nothing drives.
    if (r.irq_line < 0 || !r.wiring.irq_connected) continue;
    SpiState& s = spis_[i];
    s.irq_chip = chip_index(r.irq_chip);
    s.irq_line = r.irq_line;
    LineState& line =
        chips_[static_cast<std::size_t>(s.irq_chip)].lines[static_cast<std::size_t>(r.irq_line)];
    line.irq_radio = s.world;
    // The pin is active-low: high while the IRQ is not asserted.
    line.level = w.irq_asserted(s.world) ? 0 : 1;
  }
  w.set_irq_listener([this](int radio, bool asserted, Nanos at) { on_irq(radio, asserted, at); });
}

void Simulator::on_irq(int radio, bool asserted, Nanos at) {
  for (const SpiState& s : spis_) {
    if (s.world != radio || s.irq_line < 0) continue;
    ChipState& chip = chips_[static_cast<std::size_t>(s.irq_chip)];
    LineState& line = chip.lines[static_cast<std::size_t>(s.irq_line)];
    const int level = asserted ? 0 : 1;
    // A line the program drives as an output shows what it drives.
    if (line.out || line.level == level) return;
    line.level = level;
    line_level_changed(chip, s.irq_line, at);
    return;
  }
}

// An edge of an input line reaches the event handle that holds the line,
// when it asked for that edge. Edges are as the program sees the line:
// inverted for a request with GPIOHANDLE_REQUEST_ACTIVE_LOW.
void Simulator::line_level_changed(ChipState& chip, int offset, Nanos at) {
  const LineState& line = chip.lines[static_cast<std::size_t>(offset)];
  Vfd* e = line.event_holder;
  if (e == nullptr || e->kind != VfdKind::LineEvent || !e->events) return;
  const bool value = (line.level != 0) != line.handle_active_low;
  const std::uint32_t edge = value ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE;
  if ((e->event_flags & edge) == 0) return;
  gpioevent_data event;
  std::memset(&event, 0, sizeof event);
  event.timestamp = at;
  event.id = value ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
  const bool was_empty = e->events->empty();
  // A full queue drops the new edge, as the kernel's does.
  if (e->events->push(&event) && was_empty) signal_ready(e->ready_fd);
}

long Simulator::chip_read(Vfd& v, void* buf, std::size_t count) {
  // The kernel checks the size once a record is there to read.
  return wait_for_events(v, true, buf, count);
}

long Simulator::line_event_read(Vfd& v, void* buf, std::size_t count) {
  const int fd = io_fd_;
  const int chip = chips_[static_cast<std::size_t>(v.index)].topo.number;
  const int offset = static_cast<int>(v.offsets[0]);
  long n = -1;
  const auto on_this_line = [&](const CountedFault& f) {
    return (f.chip < 0 || f.chip == chip) && (f.line < 0 || f.line == offset);
  };
  if (!faults_.event_read.empty() && count_fault(faults_.event_read, on_this_line)) {
    errno = EIO;  // the queue stays as it was
  } else if (count < sizeof(gpioevent_data)) {
    errno = EINVAL;
  } else {
    n = wait_for_events(v, false, buf, count);
  }
  const int err = n < 0 ? errno : 0;
  // Logged when it returns (a blocking read may have waited).
  if (LogRecord* e = log_.add(LogKind::Gpio, world().now(), 0)) {
    e->chip = static_cast<std::int16_t>(chip);
    e->request = static_cast<std::uint8_t>(GpioRequest::EventRead);
    e->line = offset;
    e->fd = fd;
    e->value = n > 0 ? static_cast<std::uint64_t>(n) / sizeof(gpioevent_data) : 0;
    e->ok = n >= 0;
    e->err = static_cast<std::int16_t>(err);
  }
  if (n < 0) errno = err;
  return n;
}

// Whole records while they fit, at least one: a blocking read with none
// queued waits on the descriptor's eventfd with the simulator's lock
// released (another thread's SPI message, or time passing there, brings
// the edge), then looks again.
long Simulator::wait_for_events(Vfd& v, bool info_records, void* buf, std::size_t count) {
  const int fd = ready_fd_of(v);
  Vfd* d = &v;
  while (!d->events || d->events->empty()) {
    if (nonblocking(fd)) {
      errno = EAGAIN;
      return -1;
    }
    // In a virtual event loop the world's next event comes now rather than
    // never: it may bring the record.
    if (virtual_loop_on()) {
      World& w = world();
      const Nanos next = w.next_event_time();
      if (next != World::kNoEvent) {
        w.advance(next > w.now() ? next - w.now() : 0);
        continue;
      }
    }
    // The record stays while this waits; the program may close every number
    // of it meanwhile, or reset the topology.
    std::shared_ptr<Vfd> hold = vfds_[static_cast<std::size_t>(io_fd_)];
    pollfd p{fd, POLLIN, 0};
    mutex.unlock();
    const long r = ::syscall(SYS_ppoll, &p, 1L, nullptr, nullptr, 0L, 0L);
    const int err = errno;
    mutex.lock();
    if (r < 0) {
      errno = err;  // EINTR: a signal came
      return -1;
    }
    if (hold.use_count() == 1) {
      release_lines(*hold);  // closed meanwhile: the last number went while this waited
      errno = EBADF;
      return -1;
    }
    d = hold.get();
    if (!current(*d)) {
      errno = ENODEV;  // its device went away with a reset()
      return -1;
    }
  }
  const std::size_t size = info_records ? sizeof(gpioline_info_changed) : sizeof(gpioevent_data);
  // The kernel goes on while a record of the larger v2 kind would still fit.
  const std::size_t stride = info_records ? sizeof(gpio_v2_line_info_changed) : size;
  if (count < size) {
    errno = EINVAL;
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t n = 0;
  do {
    d->events->pop(out + n);
    n += size;
  } while (!d->events->empty() && count >= n + stride);
  if (d->events->empty()) clear_ready(fd);
  return static_cast<long>(n);
}

int Simulator::line_event_ioctl(Vfd& v, unsigned long request, void* arg) {
  if (request != GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
    errno = EINVAL;
    return -1;
  }
  if (unmapped(arg)) {
    errno = EFAULT;
    return -1;
  }
  const LineState& line = chips_[static_cast<std::size_t>(v.index)].lines[v.offsets[0]];
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  data.values[0] = static_cast<std::uint8_t>((line.level != 0) != line.handle_active_low);
  std::memcpy(arg, &data, sizeof data);
  return 0;
}

}  // namespace kavra::sim
