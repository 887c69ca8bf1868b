// Injected faults, each one rule: where it strikes (the point of the
// devices' code that asks), what it strikes there (a chip, a line, a
// device, a request; unnamed: any), when (a window of the events that
// match it: the nth from the moment it was armed, 0 the next, and
// count - 1 after it; a standing fault's window never ends), and the errno
// it fails the event with. The control API's fault kinds are rules of
// this shape (sim/preload/api.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::sim {

// The points of the devices' code where a fault may strike.
enum class FaultPoint : std::uint8_t {
  ListDev,     // opendir of /dev
  Open,        // open() of a device node; one refused with EACCES refuses access() too
  DeviceNode,  // the device node itself: absent (open, stat, the listing, sysfs)
  ChipInfo,    // GPIO_GET_CHIPINFO_IOCTL
  LineInfo,    // GPIO_GET_LINEINFO_IOCTL
  LineHolder,  // the line is held by another consumer ("kavra-sim-busy")
  LineEvent,   // GPIO_GET_LINEEVENT_IOCTL, after its checks of the request
  LineValues,  // GPIOHANDLE_SET_LINE_VALUES_IOCTL of an output
  EventRead,   // read() of a line-event handle
  SpiConfig,   // an SPI configuration request
  SpiMessage,  // an SPI message that passed the kernel's checks, read(), write()
};
inline constexpr int kFaultPoints = static_cast<int>(FaultPoint::SpiMessage) + 1;

// What an event is about; what it does not name is -1 or empty.
struct FaultTarget {
  int chip = -1;
  std::span<const std::uint32_t> lines;  // the lines of the request
  std::string_view device;               // spidev name
  int request = -1;                      // the SPI configuration request
};

inline FaultTarget chip_target(int chip, std::span<const std::uint32_t> lines = {}) {
  FaultTarget t;
  t.chip = chip;
  t.lines = lines;
  return t;
}

inline FaultTarget device_target(std::string_view device, int request = -1) {
  FaultTarget t;
  t.device = device;
  t.request = request;
  return t;
}

struct FaultRule {
  static constexpr std::uint64_t kAlways = ~std::uint64_t{0};

  FaultPoint point = FaultPoint::ListDev;
  int chip = -1;  // -1: any
  int line = -1;
  std::string device;  // empty: any
  int request = -1;
  std::uint64_t nth = 0;
  std::uint64_t count = kAlways;
  int error = 0;
  std::uint64_t seen = 0;  // matching events since it was armed

  bool matches(const FaultTarget& t) const;
};

class Faults {
 public:
  void arm(FaultRule rule);
  void clear();
  // Whether any rule strikes at `point`: a test cheap enough for every SPI message.
  bool armed(FaultPoint point) const { return (armed_ & bit(point)) != 0; }
  // The errno a rule fails this event with, 0 for none. The event counts
  // against every rule it matches; a rule whose window has passed goes.
  int strike(FaultPoint point, const FaultTarget& target);
  // The errno of a standing rule for the target, without counting (a line
  // held, a device absent), 0 for none.
  int standing(FaultPoint point, const FaultTarget& target) const;

 private:
  static constexpr std::uint32_t bit(FaultPoint p) { return 1u << static_cast<int>(p); }
  void recount();

  std::vector<FaultRule> rules_;
  std::uint32_t armed_ = 0;
};

}  // namespace kavra::sim
