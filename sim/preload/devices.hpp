// The devices of the current topology: its GPIO chips and spidev devices
// (a transceiver's bus or an empty one), their buses in the world and the
// pins that wire the radios' CE inputs and IRQ outputs to lines. Used with
// the simulator's lock held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/preload/gpio.hpp"
#include "sim/preload/kernel.hpp"
#include "sim/preload/spidev.hpp"
#include "sim/preload/topology.hpp"

namespace kavra::sim {

class Devices {
 public:
  explicit Devices(Kernel& kernel) : kernel_(kernel) {}

  // The devices of `t`, their radios added to the world (which has none
  // before) and their pins wired. Descriptors of the devices before stay
  // open, their devices gone.
  void build(const Topology& t);

  const std::vector<std::shared_ptr<GpioChip>>& chips() const { return chips_; }
  const std::vector<std::shared_ptr<Spidev>>& spidevs() const { return spidevs_; }
  GpioChip* chip(int number) const;
  Spidev* spidev(std::string_view name) const;

  // The device node at `path` (/dev/gpiochipN, /dev/spidevB.C) when the
  // topology has it and no fault makes it absent; `number` is a chip's
  // number as the path gives it, -1 for a path of no chip.
  struct Node {
    GpioChip* chip = nullptr;
    Spidev* spidev = nullptr;
    int number = -1;
    explicit operator bool() const { return chip != nullptr || spidev != nullptr; }
  };
  Node node(std::string_view path) const;
  // open() of a device node (the path is the simulator's): the descriptor,
  // or -1 with errno.
  int open(const char* path, int flags);

  // The transceiver on spidev `name` (its world index), -1 when there is
  // none; the spidev name of a world index ("" for none).
  int radio(std::string_view name) const;
  std::string radio_name(int radio) const;
  // The spidev names of the world's radios, by world index.
  std::vector<std::string> radio_names() const;

 private:
  void irq_changed(int radio, bool asserted, Nanos at);
  void line_changed(int chip, std::uint32_t offset, const BoardLine& line, LineChange change,
                    std::optional<Nanos> at);

  struct IrqPin {
    GpioChip* chip = nullptr;
    std::uint32_t offset = 0;
  };

  Kernel& kernel_;
  std::vector<std::shared_ptr<GpioChip>> chips_;
  std::vector<std::shared_ptr<Spidev>> spidevs_;
  std::vector<IrqPin> irq_pins_;  // by world index of the radio
};

// Plain decimal without leading zeros, as the kernel names its devices.
bool device_number(std::string_view s, int& out);

inline constexpr std::string_view kGpioChipPrefix = "/dev/gpiochip";
inline constexpr std::string_view kSpidevPrefix = "/dev/spidev";

// A path of /dev that the simulator owns: every /dev/gpiochip* and
// /dev/spidev*, whatever the machine has (one the topology lacks is ENOENT).
inline bool owns_device_path(std::string_view p) {
  return p.substr(0, kGpioChipPrefix.size()) == kGpioChipPrefix ||
         p.substr(0, kSpidevPrefix.size()) == kSpidevPrefix;
}

}  // namespace kavra::sim
