// The v1 ABI's flags of <linux/gpio.h> and the board's line flags, one in
// terms of the other.
#pragma once

#include <linux/gpio.h>

#include <cstdint>

#include "sim/board/board.hpp"

namespace kavra::sim::gpio_flags {

inline constexpr std::uint32_t kValidHandleFlags =
    GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW |
    GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE |
    GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
    GPIOHANDLE_REQUEST_BIAS_DISABLE;
inline constexpr std::uint32_t kBiasFlags = GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                            GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                            GPIOHANDLE_REQUEST_BIAS_DISABLE;
// The kernel's v1 event request takes the handle flags of an input and the
// two edges.
inline constexpr std::uint32_t kValidEventFlags = GPIOEVENT_REQUEST_BOTH_EDGES;

// The same checks, in the same order, as the kernel's v1 line requests.
inline bool valid_handle_flags(std::uint32_t flags) {
  if ((flags & ~kValidHandleFlags) != 0) return false;
  const bool input = (flags & GPIOHANDLE_REQUEST_INPUT) != 0;
  const bool output = (flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
  const bool drain = (flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) != 0;
  const bool source = (flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) != 0;
  if (input && output) return false;
  if (drain && source) return false;
  if (!output && (drain || source)) return false;
  if (!input && !output && (flags & kBiasFlags) != 0) return false;
  const std::uint32_t bias = flags & kBiasFlags;
  return (bias & (bias - 1)) == 0;  // at most one bias flag
}

inline bool valid_event_handle_flags(std::uint32_t flags) {
  if ((flags & ~kValidHandleFlags) != 0) return false;
  // Events are never looked for on an output.
  if ((flags & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                GPIOHANDLE_REQUEST_OPEN_SOURCE)) != 0) {
    return false;
  }
  const std::uint32_t bias = flags & kBiasFlags;
  return (bias & (bias - 1)) == 0;  // at most one bias flag
}

// What a v1 request with these handle flags asks of a line.
inline LineSetting setting_of(std::uint32_t offset, std::uint32_t handle_flags) {
  LineSetting s;
  s.offset = offset;
  if ((handle_flags & GPIOHANDLE_REQUEST_OUTPUT) != 0) {
    s.direction = Direction::Output;
  } else if ((handle_flags & GPIOHANDLE_REQUEST_INPUT) != 0) {
    s.direction = Direction::Input;
  }
  const auto flag = [&](std::uint32_t request, std::uint32_t line) {
    return (handle_flags & request) != 0 ? line : 0;
  };
  s.flags = flag(GPIOHANDLE_REQUEST_ACTIVE_LOW, line_flags::kActiveLow) |
            flag(GPIOHANDLE_REQUEST_OPEN_DRAIN, line_flags::kOpenDrain) |
            flag(GPIOHANDLE_REQUEST_OPEN_SOURCE, line_flags::kOpenSource) |
            flag(GPIOHANDLE_REQUEST_BIAS_PULL_UP, line_flags::kBiasPullUp) |
            flag(GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, line_flags::kBiasPullDown) |
            flag(GPIOHANDLE_REQUEST_BIAS_DISABLE, line_flags::kBiasDisabled);
  return s;
}

// GPIO_GET_LINEINFO_IOCTL's flags: KERNEL while requested (or held by a
// fault), IS_OUT, ACTIVE_LOW (wired active-low, or requested so), and the
// request's drive and bias.
inline std::uint32_t v1_line_flags(const BoardLine& line, bool wired_active_low, bool busy_fault) {
  const auto flag = [&](std::uint32_t board, std::uint32_t info) {
    return (line.flags & board) != 0 ? info : 0;
  };
  std::uint32_t flags = flag(line_flags::kIsOut, GPIOLINE_FLAG_IS_OUT) |
                        flag(line_flags::kOpenDrain, GPIOLINE_FLAG_OPEN_DRAIN) |
                        flag(line_flags::kOpenSource, GPIOLINE_FLAG_OPEN_SOURCE) |
                        flag(line_flags::kBiasPullUp, GPIOLINE_FLAG_BIAS_PULL_UP) |
                        flag(line_flags::kBiasPullDown, GPIOLINE_FLAG_BIAS_PULL_DOWN) |
                        flag(line_flags::kBiasDisabled, GPIOLINE_FLAG_BIAS_DISABLE);
  if (line.held() || busy_fault) flags |= GPIOLINE_FLAG_KERNEL;
  if (wired_active_low || (line.flags & line_flags::kActiveLow) != 0) {
    flags |= GPIOLINE_FLAG_ACTIVE_LOW;
  }
  return flags;
}

}  // namespace kavra::sim::gpio_flags
