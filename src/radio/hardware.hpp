// What the driver needs of the world outside it: the hardware beneath it
// (src/linux implements it with spidev, a GPIO character-device line and
// clock_nanosleep) and a place for the lines of its report. The driver sees
// only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavra::radio {

class Hardware {
 public:
  virtual ~Hardware() = default;

  // One full-duplex SPI message over buf[0..len), in place: the bytes
  // received replace the bytes sent. 0, or the errno of the failure.
  virtual int transfer(std::uint8_t* buf, std::size_t len) noexcept = 0;

  // Drives the chip's CE input high or low (the implementation accounts for
  // an active-low line). 0, or the errno of the failure.
  virtual int set_ce(bool high) noexcept = 0;

  // Sleeps at least us microseconds.
  virtual void delay_us(std::uint32_t us) noexcept = 0;

  // Sleeps ns nanoseconds; callers pass less than one second.
  virtual void delay_ns(std::uint32_t ns) noexcept = 0;
};

// Where the lines of the driver's report go. Each call hands one complete
// line, its line end included; the sink cannot fail the report.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void line(std::string_view text) noexcept = 0;
};

}  // namespace kavra::radio
