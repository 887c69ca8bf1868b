// The GPIO character device, v1 ABI: chip information, line information,
// line handles and their values, with the kernel's structures and errors.
#include <linux/gpio.h>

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

}  // namespace

int Simulator::gpio_chip_ioctl(Vfd& v, unsigned long request, void* arg) {
  bool known = request == GPIO_GET_CHIPINFO_IOCTL || request == GPIO_GET_LINEINFO_IOCTL ||
               request == GPIO_GET_LINEHANDLE_IOCTL;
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
  const LineState& line = chip.lines[offset];
  bool busy = faults_.line_busy.count({chip.topo.number, static_cast<int>(offset)}) != 0;
  std::memset(&info, 0, sizeof info);
  info.line_offset = offset;
  info.flags = line_flags(line, busy);
  copy_name(info.name, line_name(chip.topo, static_cast<int>(offset)));
  if (line.requested) {
    copy_name(info.consumer, line.consumer.empty() ? kUnnamedConsumer : line.consumer);
  } else if (busy) {
    copy_name(info.consumer, kFaultConsumer);
  }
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
      line.out = false;
    }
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
      line.out = false;
    }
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

long Simulator::chip_read(Vfd&, void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

long Simulator::line_event_read(Vfd&, void*, std::size_t) {
  errno = EINVAL;
  return -1;
}

int Simulator::line_event_ioctl(Vfd&, unsigned long, void*) {
  errno = EINVAL;
  return -1;
}

}  // namespace kavra::sim
