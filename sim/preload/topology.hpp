// The simulated board: GPIO chips, transceivers on spidev devices and empty
// spidev buses. Read from a JSON document (the topology file, reset()) or
// the built-in default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/world.hpp"

namespace kavra::sim {

struct ChipTopology {
  int number = 0;
  std::string label;
  int lines = 0;
  std::vector<std::string> names;  // may be shorter than lines; the rest are "GPIO<n>"
};

struct RadioTopology {
  int bus = 0;
  int cs = 0;
  Variant variant = Variant::Plus;
  int ce_chip = 0;
  int ce_line = 0;
  bool ce_active_low = false;
  // The input line the chip's IRQ output (active-low) is wired to; -1: not wired.
  int irq_chip = -1;
  int irq_line = -1;
  Wiring wiring;  // the board's wiring and power faults; a sound board by default
};

struct BusTopology {
  int bus = 0;
  int cs = 0;
  std::uint8_t floating = 0x00;
};

struct Topology {
  std::vector<ChipTopology> chips;
  std::vector<RadioTopology> radios;
  std::vector<BusTopology> buses;
  std::uint64_t bus_overhead_ns = 1000;
  // A shared air (sim/link): the air's name and the board's, empty when
  // not given. KAVRA_SIM_AIR and KAVRA_SIM_BOARD win over them.
  std::string air;
  std::string board;
};

Topology default_topology();
// Reads and validates a whole JSON document; on failure `out` is untouched
// and `error` names the offending member.
bool topology_from_json(std::string_view text, Topology& out, std::string& error);
// The topology as JSON, with every default filled in.
std::string topology_to_json(const Topology& topology);

std::string spidev_name(int bus, int cs);  // "B.C"
bool parse_spidev_name(const std::string& name, int& bus, int& cs);
std::string line_name(const ChipTopology& chip, int offset);

}  // namespace kavra::sim
