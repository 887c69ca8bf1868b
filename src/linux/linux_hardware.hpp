// The hardware of one transceiver on Linux: its spidev device and its CE line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/linux/gpio.hpp"
#include "src/linux/open_error.hpp"
#include "src/linux/spidev.hpp"
#include "src/radio/hardware.hpp"

namespace kavra::linux_io {

// The system call behind transfer() and set_ce() (an SPI message, a CE
// write), for the errors that carry their errno.
inline constexpr const char* kPrimitiveSyscall = "ioctl";

// Where the transceiver is wired.
struct HardwareOptions {
  std::uint32_t ce_pin = 0;              // line offset of CE on the GPIO chip
  std::uint8_t chip_select = 0;          // C of /dev/spidevB.C
  std::uint8_t gpio_chip = 0;            // N of /dev/gpiochipN
  std::uint8_t spi_bus = 0;              // B of /dev/spidevB.C
  std::uint32_t spi_speed = 10'000'000;  // Hz
};

class LinuxHardware final : public radio::Hardware {
 public:
  // Finds the GPIO chip, requests the CE line as an output (low), then opens
  // and configures the spidev device. On failure everything opened so far
  // is closed again.
  static Opened<std::unique_ptr<LinuxHardware>> open(const HardwareOptions& options);

  // Closing the devices sends nothing to the chip (the driver's owner quiets
  // it first); what CE does after its release is up to the kernel.
  ~LinuxHardware() override = default;

  int transfer(std::uint8_t* buf, std::size_t len) noexcept override;
  int set_ce(bool high) noexcept override;
  void delay_us(std::uint32_t us) noexcept override;
  void delay_ns(std::uint32_t ns) noexcept override;

  // The CE line, e.g. for the message of a failed write (GpioLine::write_error).
  const GpioLine& ce_line() const noexcept { return *ce_; }
  const Spidev& spi() const noexcept { return spi_; }

 private:
  LinuxHardware(std::unique_ptr<GpioLine> ce, Spidev spi) noexcept
      : ce_(std::move(ce)), spi_(std::move(spi)) {}

  std::unique_ptr<GpioLine> ce_;
  Spidev spi_;
};

}  // namespace kavra::linux_io
