#include "src/linux/sleep.hpp"

#include <time.h>

#include <cerrno>

namespace kavra::linux_io {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
// The longest step of delay_us: 4294967 us is the most whose nanoseconds
// (4294967000) still fit an unsigned 32-bit number.
constexpr std::uint32_t kMaxStepUs = 4'294'967;

void sleep_ns(std::uint64_t ns) noexcept {
  timespec request{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  timespec remaining{};
  // clock_nanosleep returns the error instead of setting errno.
  while (clock_nanosleep(CLOCK_REALTIME, 0, &request, &remaining) == EINTR) {
    request = remaining;
  }
}

}  // namespace

void delay_us(std::uint32_t us) noexcept {
  while (us > kMaxStepUs) {
    sleep_ns(std::uint64_t{kMaxStepUs} * 1000);
    us -= kMaxStepUs;
  }
  sleep_ns(std::uint64_t{us} * 1000);
}

void delay_ns(std::uint32_t ns) noexcept { sleep_ns(ns); }

}  // namespace kavra::linux_io
