#include "src/linux/spidev.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "src/linux/system_error.hpp"

namespace kavra::linux_io {

namespace {

// Named objects rather than literals, because the requests take the address of their value.
constexpr std::uint8_t kBitsPerWord = 8;
constexpr std::uint8_t kMode = SPI_MODE_0;

}  // namespace

Opened<Spidev> open_spidev(std::uint8_t bus, std::uint8_t chip_select, std::uint32_t speed_hz) {
  const std::string path = "/dev/spidev" + std::to_string(bus) + "." + std::to_string(chip_select);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    return invalid_argument("SPI bus " + std::to_string(bus) + " with CS pin option " +
                                std::to_string(chip_select) + " is not available in this system",
                            error, "open", path);
  }

  // Word size first, then the clock, then the mode: each request fails on its own.
  const auto configure = [&](unsigned long request, const char* name,
                             const void* value) -> Opened<bool> {
    if (ioctl(fd.get(), request, value) >= 0) return true;
    const int error = errno;
    return failure(request_failed(name, path, error), error, "ioctl", path);
  };
  KAVRA_TRY(configure(SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD", &kBitsPerWord));
  KAVRA_TRY(configure(SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ", &speed_hz));
  KAVRA_TRY(configure(SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE", &kMode));
  return Spidev(std::move(fd));
}

int Spidev::transfer(std::uint8_t* buf, std::size_t len) const noexcept {
  spi_ioc_transfer message;
  // Zero speed and word size in the message select the values open_spidev configured.
  std::memset(&message, 0, sizeof message);
  message.tx_buf = reinterpret_cast<std::uintptr_t>(buf);
  message.rx_buf = reinterpret_cast<std::uintptr_t>(buf);
  message.len = static_cast<std::uint32_t>(len);
  if (ioctl(fd_.get(), SPI_IOC_MESSAGE(1), &message) < 0) return errno;
  return 0;
}

}  // namespace kavra::linux_io
