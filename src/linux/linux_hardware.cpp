/*
 * Opens a transceiver's GPIO lines and SPI device in one pass, then forwards each radio primitive
 * to the object or function that performs it.
 */
#include "src/linux/linux_hardware.hpp"

#include "src/linux/sleep.hpp"

namespace kavra::linux_io {

Opened<std::unique_ptr<LinuxHardware>> LinuxHardware::open(const HardwareOptions& options) {
  std::shared_ptr<const GpioChip> chip = KAVRA_TRY(find_gpio_chip(options.gpio_chip));
  std::unique_ptr<GpioLine> ce = KAVRA_TRY(GpioLine::request(chip, options.ce_pin));
  std::unique_ptr<GpioEventLine> irq;
  if (options.irq_pin) {
    // The last use of chip, hence the move; both lines then share its ownership.
    irq = KAVRA_TRY(GpioEventLine::request(std::move(chip), *options.irq_pin, "IRQ pin"));
  }
  Spidev spi = KAVRA_TRY(open_spidev(options.spi_bus, options.chip_select, options.spi_speed));
  return std::unique_ptr<LinuxHardware>(
      new LinuxHardware(std::move(ce), std::move(irq), std::move(spi)));
}

int LinuxHardware::transfer(std::uint8_t* buf, std::size_t len) noexcept {
  return spi_.transfer(buf, len);
}

int LinuxHardware::set_ce(bool high) noexcept { return ce_->set(high); }

// Unqualified, the name would find this member and recurse without end.
void LinuxHardware::delay_us(std::uint32_t us) noexcept { linux_io::delay_us(us); }

void LinuxHardware::delay_ns(std::uint32_t ns) noexcept { linux_io::delay_ns(ns); }

}  // namespace kavra::linux_io
