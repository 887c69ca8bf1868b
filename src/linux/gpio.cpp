#include "src/linux/gpio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "src/linux/system_error.hpp"

namespace kavra::linux_io {

namespace {

constexpr char kConsumer[] = "kavra";

// Fixed-size, possibly unterminated kernel strings.
template <std::size_t N>
std::string kernel_string(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// How a line is named in messages: "/dev/gpiochip0 line 22".
std::string line_of(const GpioChip& chip, std::uint32_t offset) {
  return chip.path + " line " + std::to_string(offset);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// The chip behind path, or why it cannot be opened or does not answer
// (`message` is the error's text).
Opened<std::shared_ptr<GpioChip>> open_chip(const std::string& path, const std::string& message) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    return invalid_argument(message, error, "open", path);
  }
  gpiochip_info info;
  std::memset(&info, 0, sizeof info);
  if (ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    const int error = errno;
    return invalid_argument(message, error, "ioctl", path);
  }
  auto chip = std::make_shared<GpioChip>();
  chip->fd = std::move(fd);
  chip->path = path;
  chip->name = kernel_string(info.name);
  chip->label = kernel_string(info.label);
  chip->lines = info.lines;
  return chip;
}

}  // namespace

Opened<std::shared_ptr<const GpioChip>> find_gpio_chip(std::uint8_t number) {
  std::unique_ptr<DIR, DirCloser> dev(opendir("/dev"));
  if (!dev) {
    const int error = errno;
    return failure("Failed to get list of GPIO chips for the system", error, "opendir", "/dev");
  }

  // Exactly this name: gpiochip1 must not take /dev/gpiochip11.
  const std::string wanted = "gpiochip" + std::to_string(number);
  const std::string path = "/dev/" + wanted;
  const std::string not_found =
      "Could not find specified dev/gpiochip" + std::to_string(number) + " for this system.";
  // A read error ends the scan like the end of the directory.
  while (const dirent* entry = readdir(dev.get())) {
    if (entry->d_name != wanted) continue;
    // The chip is there: a refusal (EACCES, EPERM, EBUSY) or a chip that
    // does not answer keeps the message, with the system's reason.
    auto chip = KAVRA_TRY(open_chip(path, not_found));
    return std::shared_ptr<const GpioChip>(std::move(chip));
  }
  return invalid_argument(not_found);
}

Opened<GpioChipReport> describe_gpio_chip(const std::string& path) {
  auto chip = KAVRA_TRY(open_chip(path, "Failed to read the GPIO chip " + path));
  GpioChipReport report;
  report.name = chip->name;
  report.label = chip->label;
  report.lines = chip->lines;
  for (std::uint32_t offset = 0; offset < chip->lines; ++offset) {
    gpioline_info info;
    std::memset(&info, 0, sizeof info);
    info.line_offset = offset;
    if (ioctl(chip->fd.get(), GPIO_GET_LINEINFO_IOCTL, &info) < 0) {
      const int error = errno;
      return failure(request_failed("GPIO_GET_LINEINFO_IOCTL", line_of(*chip, offset), error),
                     error, "ioctl", path);
    }
    // The kernel marks a line that a consumer (a program, a driver) holds.
    if ((info.flags & GPIOLINE_FLAG_KERNEL) == 0) continue;
    report.held.push_back({offset, kernel_string(info.name), kernel_string(info.consumer),
                           (info.flags & GPIOLINE_FLAG_IS_OUT) != 0,
                           (info.flags & GPIOLINE_FLAG_ACTIVE_LOW) != 0,
                           (info.flags & GPIOLINE_FLAG_OPEN_DRAIN) != 0,
                           (info.flags & GPIOLINE_FLAG_OPEN_SOURCE) != 0});
  }
  return report;
}

GpioLine::GpioLine(std::shared_ptr<const GpioChip> chip, UniqueFd handle,
                   std::uint32_t offset) noexcept
    : chip_(std::move(chip)), handle_(std::move(handle)), offset_(offset) {}

Opened<std::unique_ptr<GpioLine>> GpioLine::request(std::shared_ptr<const GpioChip> chip,
                                                    std::uint32_t offset) {
  const std::string pin = "GPIO" + std::to_string(offset);
  if (offset >= chip->lines) {
    return invalid_argument(pin + " is unavailable: offset " + std::to_string(offset) +
                            " is out of range for " + chip->path + " with " +
                            std::to_string(chip->lines) + " lines");
  }

  gpiohandle_request request;
  std::memset(&request, 0, sizeof request);
  request.lineoffsets[0] = offset;
  request.flags = GPIOHANDLE_REQUEST_OUTPUT;
  request.default_values[0] = 0;
  std::memcpy(request.consumer_label, kConsumer, sizeof kConsumer);
  request.lines = 1;
  if (ioctl(chip->fd.get(), GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) {
    const int error = errno;
    return invalid_argument(
        pin + " is already in use: " +
            request_failed("GPIO_GET_LINEHANDLE_IOCTL", line_of(*chip, offset), error),
        error, "ioctl", chip->path);
  }
  UniqueFd handle(request.fd);

  gpioline_info info;
  std::memset(&info, 0, sizeof info);
  info.line_offset = offset;
  if (ioctl(chip->fd.get(), GPIO_GET_LINEINFO_IOCTL, &info) < 0) {
    const int error = errno;
    return failure(request_failed("GPIO_GET_LINEINFO_IOCTL", line_of(*chip, offset), error), error,
                   "ioctl", chip->path);
  }

  std::unique_ptr<GpioLine> line(new GpioLine(std::move(chip), std::move(handle), offset));
  line->active_low_ = (info.flags & GPIOLINE_FLAG_ACTIVE_LOW) != 0;
  return line;
}

int GpioLine::set(bool high) const noexcept {
  gpiohandle_data data;
  std::memset(&data, 0, sizeof data);
  // A line the system marks active-low is written inverted, so that the
  // chip's CE input gets the level asked for.
  data.values[0] = (high != active_low_) ? 1 : 0;
  if (ioctl(handle_.get(), GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) return errno;
  return 0;
}

std::string GpioLine::write_error(int error_number) const {
  return request_failed("GPIOHANDLE_SET_LINE_VALUES_IOCTL", line_of(*chip_, offset_), error_number);
}

Opened<std::unique_ptr<GpioEventLine>> GpioEventLine::request(std::shared_ptr<const GpioChip> chip,
                                                              std::uint32_t offset,
                                                              const char* role) {
  const std::string pin = std::string(role) + " GPIO" + std::to_string(offset);
  if (offset >= chip->lines) {
    return invalid_argument(pin + " is unavailable: offset " + std::to_string(offset) +
                            " is out of range for " + chip->path + " with " +
                            std::to_string(chip->lines) + " lines");
  }

  gpioevent_request request;
  std::memset(&request, 0, sizeof request);
  request.lineoffset = offset;
  request.handleflags = GPIOHANDLE_REQUEST_INPUT;
  request.eventflags = GPIOEVENT_REQUEST_FALLING_EDGE;
  std::memcpy(request.consumer_label, kConsumer, sizeof kConsumer);
  if (ioctl(chip->fd.get(), GPIO_GET_LINEEVENT_IOCTL, &request) < 0) {
    const int error = errno;
    const std::string reason =
        request_failed("GPIO_GET_LINEEVENT_IOCTL", line_of(*chip, offset), error);
    // A line another consumer holds is the caller's to choose differently;
    // anything else is the system's refusal.
    if (error == EBUSY)
      return invalid_argument(pin + " is already in use: " + reason, error, "ioctl", chip->path);
    return failure(pin + " cannot watch its edges: " + reason, error, "ioctl", chip->path);
  }
  UniqueFd handle(request.fd);

  // The watch reads the queue empty after each wake-up; a blocking read
  // would stop the event loop when the queue is empty.
  const int flags = fcntl(handle.get(), F_GETFL);
  if (flags < 0 || fcntl(handle.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    return failure(pin + " cannot watch its edges: " +
                       request_failed("F_SETFL O_NONBLOCK", line_of(*chip, offset), error),
                   error, "fcntl", chip->path);
  }
  return std::unique_ptr<GpioEventLine>(
      new GpioEventLine(std::move(chip), std::move(handle), offset));
}

std::string GpioEventLine::name() const {
  return "GPIO" + std::to_string(offset_) + " of " + chip_->path;
}

int GpioEventLine::drain() const noexcept {
  // The kernel queues 16 edges per line; a read takes as many whole records
  // as fit.
  std::array<gpioevent_data, 16> records;
  int total = 0;
  for (;;) {
    const ssize_t got = ::read(handle_.get(), records.data(), sizeof records);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
      return -errno;
    }
    total += static_cast<int>(static_cast<std::size_t>(got) / sizeof(gpioevent_data));
    if (static_cast<std::size_t>(got) < sizeof records) return total;
  }
}

}  // namespace kavra::linux_io
