// The hardware beneath the driver. src/linux implements it with spidev, a
// GPIO character-device line and clock_nanosleep; the driver sees only this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavra::radio {

class Hardware {
 public:
  virtual ~Hardware() = default;

  // One full-duplex SPI message over buf[0..len), in place: the bytes
  // received replace the bytes sent. False when the message failed.
  virtual bool transfer(std::uint8_t* buf, std::size_t len) noexcept = 0;

  // Drives the chip's CE input high or low (the implementation accounts for
  // an active-low line). False when the write failed.
  virtual bool set_ce(bool high) noexcept = 0;

  // Sleeps at least us microseconds.
  virtual void delay_us(std::uint32_t us) noexcept = 0;

  // Sleeps ns nanoseconds; callers pass less than one second.
  virtual void delay_ns(std::uint32_t ns) noexcept = 0;
};

}  // namespace kavra::radio
