// The hardware of one transceiver on Linux: its spidev device, its CE line
// and, when wired, its IRQ line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // line offset of the chip's IRQ output on the same GPIO chip, if wired
  std::optional<std::uint32_t> irq_pin;
};

class LinuxHardware final : public radio::Hardware {
 public:
  // Finds the GPIO chip, requests the CE line as an output (low) and the IRQ
  // line (when given) as an input with falling-edge events, then opens and
  // configures the spidev device. On failure everything opened so far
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
  // The IRQ line's events, null when no IRQ pin was given.
  const GpioEventLine* irq_line() const noexcept { return irq_.get(); }

 private:
  LinuxHardware(std::unique_ptr<GpioLine> ce, std::unique_ptr<GpioEventLine> irq,
                Spidev spi) noexcept
      : ce_(std::move(ce)), irq_(std::move(irq)), spi_(std::move(spi)) {}

  std::unique_ptr<GpioLine> ce_;
  std::unique_ptr<GpioEventLine> irq_;
  Spidev spi_;
};

}  // namespace kavra::linux_io
