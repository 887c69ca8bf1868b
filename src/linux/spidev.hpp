// The transceiver's SPI device through spidev.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/linux/open_error.hpp"
#include "src/linux/unique_fd.hpp"

namespace kavra::linux_io {

class Spidev {
 public:
  // An opened device (open_spidev opens and configures it).
  explicit Spidev(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // One full-duplex message in place over buf[0..len). Speed, word size and
  // chip-select handling are the device's configured ones. 0, or the errno
  // of the failed request.
  int transfer(std::uint8_t* buf, std::size_t len) const noexcept;

 private:
  UniqueFd fd_;
};

// Opens /dev/spidev<bus>.<chip_select> and sets 8 bits per word, the clock
// and SPI mode 0 (clock idle low, leading-edge sampling, MSB first).
Opened<Spidev> open_spidev(std::uint8_t bus, std::uint8_t chip_select, std::uint32_t speed_hz);

}  // namespace kavra::linux_io
