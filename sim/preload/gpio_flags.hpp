// The flags of <linux/gpio.h>, v1 and v2 ABI, and the board's line flags,
// one in terms of the other, with the kernel's checks of them.
#pragma once

#include <linux/gpio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "sim/board/board.hpp"

namespace kavra::sim::gpio_flags {

// ---------------------------------------------------------------------------
// v1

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

// What a v1 request with these handle flags asks of a line. The kernel's
// v1 requests set no edge or event clock flags on the line, events
// included.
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

// ---------------------------------------------------------------------------
// v2

inline constexpr std::uint64_t kV2Direction = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
inline constexpr std::uint64_t kV2Drive =
    GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
inline constexpr std::uint64_t kV2Edges =
    GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
inline constexpr std::uint64_t kV2Bias = GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                         GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                         GPIO_V2_LINE_FLAG_BIAS_DISABLED;
inline constexpr std::uint64_t kV2Valid = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kV2Direction | kV2Drive |
                                          kV2Edges | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                                          GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE | kV2Bias;

// The board's line flags and the v2 flags of the same meaning (the
// direction aside).
struct FlagPair {
  std::uint32_t line;
  std::uint64_t v2;
};
inline constexpr FlagPair kV2Pairs[] = {
    {line_flags::kActiveLow, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {line_flags::kOpenDrain, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {line_flags::kOpenSource, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {line_flags::kBiasPullUp, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {line_flags::kBiasPullDown, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {line_flags::kBiasDisabled, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
    {line_flags::kEdgeRising, GPIO_V2_LINE_FLAG_EDGE_RISING},
    {line_flags::kEdgeFalling, GPIO_V2_LINE_FLAG_EDGE_FALLING},
    {line_flags::kEventClockRealtime, GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME},
    {line_flags::kEventClockHte, GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE},
};

// The kernel's check of one line's v2 flags, in its order: 0, EINVAL, or
// EOPNOTSUPP for hardware timestamps (the Raspberry Pi's kernel has no
// timestamp engine).
inline int v2_flags_error(std::uint64_t flags) {
  if ((flags & ~kV2Valid) != 0) return EINVAL;
  if ((flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) != 0) return EOPNOTSUPP;
  if ((flags & kV2Direction) == kV2Direction) return EINVAL;
  // Edges need an input, drive an output, bias a direction.
  if ((flags & kV2Edges) != 0 && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0) return EINVAL;
  if ((flags & kV2Drive) == kV2Drive) return EINVAL;
  if ((flags & kV2Drive) != 0 && (flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0) return EINVAL;
  if ((flags & kV2Bias) != 0 && (flags & kV2Direction) == 0) return EINVAL;
  const std::uint64_t bias = flags & kV2Bias;
  return (bias & (bias - 1)) == 0 ? 0 : EINVAL;  // at most one bias flag
}

// The attribute of kind `id` that holds line `index` of a request: the
// first one whose mask has the line, as the kernel looks them up.
inline const gpio_v2_line_attribute* v2_attribute(const gpio_v2_line_config& config,
                                                  std::uint32_t id, unsigned index) {
  const std::uint32_t n = std::min<std::uint32_t>(config.num_attrs, GPIO_V2_LINE_NUM_ATTRS_MAX);
  for (std::uint32_t i = 0; i < n; ++i) {
    const gpio_v2_line_config_attribute& a = config.attrs[i];
    if (a.attr.id == id && (a.mask & (std::uint64_t{1} << index)) != 0) return &a.attr;
  }
  return nullptr;
}

// Line `index`'s flags: its flags attribute's, else the configuration's.
inline std::uint64_t v2_line_flags(const gpio_v2_line_config& config, unsigned index) {
  const gpio_v2_line_attribute* a = v2_attribute(config, GPIO_V2_LINE_ATTR_ID_FLAGS, index);
  return a != nullptr ? a->flags : config.flags;
}

// Line `index`'s output value (as the program sees the line): its output
// values attribute's bit, else 0.
inline bool v2_output_value(const gpio_v2_line_config& config, unsigned index) {
  const gpio_v2_line_attribute* a = v2_attribute(config, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, index);
  return a != nullptr && (a->values & (std::uint64_t{1} << index)) != 0;
}

// Line `index`'s debounce period, when an attribute gives it one.
inline std::optional<std::uint32_t> v2_debounce(const gpio_v2_line_config& config, unsigned index) {
  const gpio_v2_line_attribute* a = v2_attribute(config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, index);
  if (a == nullptr) return std::nullopt;
  return a->debounce_period_us;
}

template <typename T, std::size_t N>
bool all_zero(const T (&words)[N]) {
  return std::all_of(words, words + N, [](T w) { return w == 0; });
}

// The kernel's check of a configuration for `lines` lines: the number of
// attributes, zeroed padding and unused attributes, each line's flags, and
// a debounce period only on an input. 0 or the errno.
inline int v2_config_error(const gpio_v2_line_config& config, unsigned lines) {
  if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return EINVAL;
  if (!all_zero(config.padding)) return EINVAL;
  for (std::uint32_t i = 0; i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
    const gpio_v2_line_config_attribute& a = config.attrs[i];
    if (i < config.num_attrs) {
      if (a.attr.padding != 0) return EINVAL;
    } else if (a.attr.id != 0 || a.attr.padding != 0 || a.attr.flags != 0 || a.mask != 0) {
      return EINVAL;  // an unused attribute holds something
    }
  }
  for (unsigned i = 0; i < lines; ++i) {
    const std::uint64_t flags = v2_line_flags(config, i);
    if (const int err = v2_flags_error(flags)) return err;
    if (v2_debounce(config, i) && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0) return EINVAL;
  }
  return 0;
}

// What v2 flags (checked) ask of a line.
inline LineSetting v2_setting(std::uint32_t offset, std::uint64_t flags,
                              std::uint32_t debounce_us) {
  LineSetting s;
  s.offset = offset;
  if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
    s.direction = Direction::Output;
  } else if ((flags & GPIO_V2_LINE_FLAG_INPUT) != 0) {
    s.direction = Direction::Input;
  }
  for (const FlagPair& p : kV2Pairs) {
    if ((flags & p.v2) != 0) s.flags |= p.line;
  }
  s.debounce_us = debounce_us;
  return s;
}

// GPIO_V2_GET_LINEINFO_IOCTL's flags: USED while requested (or held by a
// fault), INPUT or OUTPUT, ACTIVE_LOW (wired active-low, or requested so),
// and the request's drive, bias, edges and event clock.
inline std::uint64_t v2_info_flags(const BoardLine& line, bool wired_active_low, bool busy_fault) {
  std::uint64_t flags =
      (line.flags & line_flags::kIsOut) != 0 ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  for (const FlagPair& p : kV2Pairs) {
    if ((line.flags & p.line) != 0) flags |= p.v2;
  }
  if (line.held() || busy_fault) flags |= GPIO_V2_LINE_FLAG_USED;
  if (wired_active_low) flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  // One event clock at most is reported, the realtime one first.
  if ((flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0) {
    flags &= ~std::uint64_t{GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE};
  }
  return flags;
}

// The v1 line information's flags, as the kernel makes them from the v2
// ones: KERNEL for USED, IS_OUT for OUTPUT, the rest as they are (a v1
// line information has no edges or event clock).
inline std::uint32_t v1_info_flags(std::uint64_t v2) {
  struct Pair {
    std::uint64_t v2;
    std::uint32_t v1;
  };
  static constexpr Pair kPairs[] = {
      {GPIO_V2_LINE_FLAG_USED, GPIOLINE_FLAG_KERNEL},
      {GPIO_V2_LINE_FLAG_OUTPUT, GPIOLINE_FLAG_IS_OUT},
      {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW},
      {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOLINE_FLAG_OPEN_DRAIN},
      {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOLINE_FLAG_OPEN_SOURCE},
      {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_UP},
      {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_PULL_DOWN},
      {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOLINE_FLAG_BIAS_DISABLE},
  };
  std::uint32_t flags = 0;
  for (const Pair& p : kPairs) {
    if ((v2 & p.v2) != 0) flags |= p.v1;
  }
  return flags;
}

}  // namespace kavra::sim::gpio_flags
