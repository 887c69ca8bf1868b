// The CE and IRQ lines through the GPIO character device (version 1 of its
// ioctls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/linux/open_error.hpp"
#include "src/linux/unique_fd.hpp"

namespace kavra::linux_io {

// An opened /dev/gpiochipN with what the kernel reports of it.
struct GpioChip {
  UniqueFd fd;
  std::string path;
  std::string name;
  std::string label;
  std::uint32_t lines = 0;
};

// Finds /dev/gpiochip<number> by listing /dev: the entry named exactly
// "gpiochip" followed by the number in decimal, and answering the chip
// information request. Entries that cannot be opened or do not answer are
// passed over.
// A chip that exists but cannot be opened (EACCES, EPERM, EBUSY) or does not
// answer keeps the "not found" error, with the system's reason and the path.
Opened<std::shared_ptr<const GpioChip>> find_gpio_chip(std::uint8_t number);

// What the kernel reports of a GPIO chip and of the lines held on it.
struct GpioChipReport {
  struct HeldLine {
    std::uint32_t offset = 0;
    std::string name;
    std::string consumer;  // who holds it, as the kernel names the request
    bool output = false;
    bool active_low = false;
    bool open_drain = false;
    bool open_source = false;
  };
  std::string name;
  std::string label;
  std::uint32_t lines = 0;
  std::vector<HeldLine> held;  // in offset order
};

// Opens the chip at `path` (a /dev/gpiochipN), reads its information and
// that of every line, and closes it again. Requests nothing.
Opened<GpioChipReport> describe_gpio_chip(const std::string& path);

// One line requested as an output. The chip stays open while any line made
// from it exists.
class GpioLine {
 public:
  // Requests line `offset` of chip as an output, initially low, under the
  // consumer label "kavra", then reads the line's information (for its
  // ACTIVE_LOW flag).
  static Opened<std::unique_ptr<GpioLine>> request(std::shared_ptr<const GpioChip> chip,
                                                   std::uint32_t offset);

  // Drives the line's logical level; an active-low line is written inverted.
  // 0, or the errno of the failed request.
  int set(bool high) const noexcept;

  // A write that failed with error_number, as
  // "GPIOHANDLE_SET_LINE_VALUES_IOCTL on ... failed: EIO (5): ...".
  std::string write_error(int error_number) const;

 private:
  GpioLine(std::shared_ptr<const GpioChip> chip, UniqueFd handle, std::uint32_t offset) noexcept;

  std::shared_ptr<const GpioChip> chip_;
  UniqueFd handle_;
  std::uint32_t offset_;
  bool active_low_ = false;
};

// One input line whose falling edges are queued by the kernel: the chip's IRQ
// output, which goes low when an unmasked STATUS event is set. The event
// descriptor is non-blocking, for a watch from an event loop.
class GpioEventLine {
 public:
  // Requests line `offset` of chip as an input with falling-edge events
  // under the consumer label "kavra". `role` names the line in messages
  // ("IRQ pin").
  static Opened<std::unique_ptr<GpioEventLine>> request(std::shared_ptr<const GpioChip> chip,
                                                        std::uint32_t offset, const char* role);

  // The descriptor that is readable while edges are queued.
  int fd() const noexcept { return handle_.get(); }
  // How the line is named in messages: "GPIO23 of /dev/gpiochip0".
  std::string name() const;

  // Reads and discards every queued edge record. The number of records read,
  // or the errno of a failed read as a negative number.
  int drain() const noexcept;

 private:
  GpioEventLine(std::shared_ptr<const GpioChip> chip, UniqueFd handle,
                std::uint32_t offset) noexcept
      : chip_(std::move(chip)), handle_(std::move(handle)), offset_(offset) {}

  std::shared_ptr<const GpioChip> chip_;
  UniqueFd handle_;
  std::uint32_t offset_;
};

}  // namespace kavra::linux_io
