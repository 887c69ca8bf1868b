// The ordered log of what the program did to the virtual devices, with
// virtual times. Bounded: beyond the limit the oldest entries are dropped.
// Entries are recycled in place so that logging an SPI message does not
// allocate once the ring has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/world.hpp"

namespace kavra::sim {

enum class LogKind : std::uint8_t { Spi, SpiConfig, Ce, Sleep, Gpio, Open, Close, Opendir };

enum class GpioRequest : std::uint8_t { ChipInfo, LineInfo, LineHandle, SetConfig };

struct LogEntry {
  Nanos t = 0;
  LogKind kind = LogKind::Spi;
  bool ok = true;
  int err = 0;
  // Meaning by kind:
  //   Spi:       device = spidev index, bytes = tx then rx (equal halves)
  //   SpiConfig: device, request = index into the request names, value
  //   Ce:        chip, line, value, level, ce (-1: no radio), radio (-1: none)
  //   Sleep:     ns, request = 0 clock_nanosleep / 1 nanosleep, value = clock id
  //   Gpio:      chip, request = GpioRequest; LineInfo: line = offset;
  //              LineHandle, SetConfig: bytes = offsets (u32 each),
  //              value = flags, defaults in `defaults`; LineHandle also
  //              text = consumer, fd
  //   Open / Close: text = path, fd;  Opendir: text = path
  int device = -1;
  int chip = -1;
  int line = -1;
  int request = 0;
  int fd = -1;
  int level = 0;
  int ce = -1;
  int radio = -1;
  std::uint64_t value = 0;
  std::uint64_t ns = 0;
  std::string bytes;
  std::string defaults;
  std::string text;
};

class Log {
 public:
  static constexpr std::size_t kDefaultLimit = 1000000;

  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  void set_limit(std::size_t limit);
  std::size_t limit() const { return limit_; }
  void clear();

  // A slot for a new entry, reset except for its buffers' capacity.
  LogEntry& add(LogKind kind, Nanos t);

  std::size_t size() const { return size_; }
  std::uint64_t dropped() const { return dropped_; }
  const LogEntry& at(std::size_t i) const { return ring_[(start_ + i) % ring_.size()]; }

 private:
  void linearize();

  std::vector<LogEntry> ring_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_ = kDefaultLimit;
  std::uint64_t dropped_ = 0;
  bool enabled_ = true;
};

}  // namespace kavra::sim
