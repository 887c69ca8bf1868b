#include "src/linux/linux_hardware.hpp"

#include "src/linux/sleep.hpp"

namespace kavra::linux_io {

Opened<std::unique_ptr<LinuxHardware>> LinuxHardware::open(const HardwareOptions& options) {
  auto chip = find_gpio_chip(options.gpio_chip);
  if (!chip.ok()) return std::move(chip.error());
  auto line = GpioLine::request(std::move(chip.value()), options.ce_pin);
  if (!line.ok()) return std::move(line.error());
  auto spi = Spidev::open(options.spi_bus, options.chip_select, options.spi_speed);
  if (!spi.ok()) return std::move(spi.error());
  return std::unique_ptr<LinuxHardware>(
      new LinuxHardware(std::move(line.value()), std::move(spi.value())));
}

bool LinuxHardware::transfer(std::uint8_t* buf, std::size_t len) noexcept {
  return spi_.transfer(buf, len);
}

bool LinuxHardware::set_ce(bool high) noexcept { return ce_->set(high); }

void LinuxHardware::delay_us(std::uint32_t us) noexcept { linux_io::delay_us(us); }

void LinuxHardware::delay_ns(std::uint32_t ns) noexcept { linux_io::delay_ns(ns); }

}  // namespace kavra::linux_io
