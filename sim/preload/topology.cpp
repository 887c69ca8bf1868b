#include "sim/preload/topology.hpp"

#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

namespace kavra::sim {

namespace {

// Bus and chip-select numbers, like GPIO chip numbers, fit the module's
// 8-bit device options.
constexpr int kMaxDeviceNumber = 255;
constexpr int kMaxLines = 1024;

bool as_int(const Json& v, int lo, int hi, int& out) {
  if (!v.is_number()) return false;
  double n = v.as_number();
  if (n != std::floor(n) || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

bool only_members(const Json& obj, std::initializer_list<const char*> allowed,
                  const std::string& where, std::string& error) {
  for (const Json::Member& m : obj.members()) {
    bool known = false;
    for (const char* name : allowed) known = known || m.first == name;
    if (!known) {
      error = "unknown member '" + m.first + "' in " + where;
      return false;
    }
  }
  return true;
}

bool read_int(const Json& obj, const char* key, int lo, int hi, bool required, int& out,
              const std::string& where, std::string& error) {
  const Json* v = obj.find(key);
  if (v == nullptr) {
    if (!required) return true;
    error = where + "." + key + " is required";
    return false;
  }
  if (!as_int(*v, lo, hi, out)) {
    error = where + "." + key + " must be an integer from " + std::to_string(lo) + " to " +
            std::to_string(hi);
    return false;
  }
  return true;
}

bool read_chip(const Json& j, const std::string& where, ChipTopology& chip, std::string& error) {
  if (!j.is_object()) {
    error = where + " must be an object";
    return false;
  }
  if (!only_members(j, {"number", "label", "lines", "names"}, where, error)) return false;
  if (!read_int(j, "number", 0, kMaxDeviceNumber, true, chip.number, where, error)) return false;
  if (!read_int(j, "lines", 1, kMaxLines, true, chip.lines, where, error)) return false;
  chip.label = "kavra-sim-gpio";
  if (const Json* label = j.find("label")) {
    if (!label->is_string()) {
      error = where + ".label must be a string";
      return false;
    }
    chip.label = label->as_string();
  }
  if (const Json* names = j.find("names")) {
    if (!names->is_array() || names->items().size() > static_cast<std::size_t>(chip.lines)) {
      error = where + ".names must be an array of at most `lines` strings";
      return false;
    }
    for (const Json& n : names->items()) {
      if (!n.is_string()) {
        error = where + ".names must hold strings";
        return false;
      }
      chip.names.push_back(n.as_string());
    }
  }
  return true;
}

bool read_spidev(const Json& j, const std::string& where, int& bus, int& cs, std::string& error) {
  const Json* v = j.find("spidev");
  if (v == nullptr || !v->is_string() || !parse_spidev_name(v->as_string(), bus, cs)) {
    error = where + ".spidev must be a string \"B.C\" (bus and chip select, 0 to 255)";
    return false;
  }
  return true;
}

bool read_radio(const Json& j, const std::string& where, RadioTopology& radio, std::string& error) {
  if (!j.is_object()) {
    error = where + " must be an object";
    return false;
  }
  if (!only_members(j, {"spidev", "variant", "ce"}, where, error)) return false;
  if (!read_spidev(j, where, radio.bus, radio.cs, error)) return false;
  if (const Json* variant = j.find("variant")) {
    if (variant->is_string() && variant->as_string() == "plus") {
      radio.variant = Variant::Plus;
    } else if (variant->is_string() && variant->as_string() == "older") {
      radio.variant = Variant::Older;
    } else {
      error = where + ".variant must be \"plus\" or \"older\"";
      return false;
    }
  }
  const Json* ce = j.find("ce");
  std::string ce_where = where + ".ce";
  if (ce == nullptr || !ce->is_object()) {
    error = ce_where + " must be an object { chip, line, activeLow }";
    return false;
  }
  if (!only_members(*ce, {"chip", "line", "activeLow"}, ce_where, error)) return false;
  if (!read_int(*ce, "chip", 0, kMaxDeviceNumber, false, radio.ce_chip, ce_where, error)) {
    return false;
  }
  if (!read_int(*ce, "line", 0, kMaxLines - 1, true, radio.ce_line, ce_where, error)) {
    return false;
  }
  if (const Json* al = ce->find("activeLow")) {
    if (!al->is_bool()) {
      error = ce_where + ".activeLow must be a boolean";
      return false;
    }
    radio.ce_active_low = al->as_bool();
  }
  return true;
}

bool read_bus(const Json& j, const std::string& where, BusTopology& bus, std::string& error) {
  if (!j.is_object()) {
    error = where + " must be an object";
    return false;
  }
  if (!only_members(j, {"spidev", "floating"}, where, error)) return false;
  if (!read_spidev(j, where, bus.bus, bus.cs, error)) return false;
  int floating = 0;
  if (!read_int(j, "floating", 0, 255, false, floating, where, error)) return false;
  bus.floating = static_cast<std::uint8_t>(floating);
  return true;
}

const Json* array_member(const Json& doc, const char* key, std::string& error) {
  static const Json kEmpty = Json::array();
  const Json* v = doc.find(key);
  if (v == nullptr) return &kEmpty;
  if (!v->is_array()) {
    error = std::string("topology.") + key + " must be an array";
    return nullptr;
  }
  return v;
}

// Cross-checks: unique chip numbers and spidev names, CE lines that exist
// and are wired to one transceiver only.
bool check_wiring(const Topology& t, std::string& error) {
  std::set<int> chip_numbers;
  for (const ChipTopology& c : t.chips) {
    if (!chip_numbers.insert(c.number).second) {
      error = "gpiochip " + std::to_string(c.number) + " is listed twice";
      return false;
    }
  }
  std::set<std::pair<int, int>> devices;
  std::set<std::pair<int, int>> ce_lines;
  for (const RadioTopology& r : t.radios) {
    if (!devices.insert({r.bus, r.cs}).second) {
      error = "spidev " + spidev_name(r.bus, r.cs) + " is listed twice";
      return false;
    }
    const ChipTopology* chip = nullptr;
    for (const ChipTopology& c : t.chips) {
      if (c.number == r.ce_chip) chip = &c;
    }
    if (chip == nullptr) {
      error = "the CE line of radio " + spidev_name(r.bus, r.cs) + " is on gpiochip " +
              std::to_string(r.ce_chip) + ", which the topology does not list";
      return false;
    }
    if (r.ce_line >= chip->lines) {
      error = "the CE line of radio " + spidev_name(r.bus, r.cs) + " is line " +
              std::to_string(r.ce_line) + " of gpiochip " + std::to_string(r.ce_chip) +
              ", which has " + std::to_string(chip->lines) + " lines";
      return false;
    }
    if (!ce_lines.insert({r.ce_chip, r.ce_line}).second) {
      error = "line " + std::to_string(r.ce_line) + " of gpiochip " + std::to_string(r.ce_chip) +
              " is wired to the CE of two radios";
      return false;
    }
  }
  for (const BusTopology& b : t.buses) {
    if (!devices.insert({b.bus, b.cs}).second) {
      error = "spidev " + spidev_name(b.bus, b.cs) + " is listed twice";
      return false;
    }
  }
  return true;
}

}  // namespace

Topology default_topology() {
  Topology t;
  t.chips.push_back({0, "pinctrl-bcm2711", 58, {}});
  t.chips.push_back({1, "raspberrypi-exp-gpio", 8, {}});
  t.radios.push_back({0, 0, Variant::Plus, 0, 22, false});
  t.radios.push_back({0, 1, Variant::Plus, 0, 24, false});
  t.bus_overhead_ns = 1000;
  return t;
}

bool topology_from_json(const Json& doc, Topology& out, std::string& error) {
  if (!doc.is_object()) {
    error = "the topology must be a JSON object";
    return false;
  }
  if (!only_members(doc, {"gpiochips", "radios", "buses", "busOverheadNs"}, "topology", error)) {
    return false;
  }
  Topology t;
  const Json* chips = array_member(doc, "gpiochips", error);
  const Json* radios = array_member(doc, "radios", error);
  const Json* buses = array_member(doc, "buses", error);
  if (chips == nullptr || radios == nullptr || buses == nullptr) return false;
  for (std::size_t i = 0; i < chips->items().size(); ++i) {
    ChipTopology chip;
    if (!read_chip(chips->items()[i], "gpiochips[" + std::to_string(i) + "]", chip, error)) {
      return false;
    }
    t.chips.push_back(std::move(chip));
  }
  for (std::size_t i = 0; i < radios->items().size(); ++i) {
    RadioTopology radio;
    if (!read_radio(radios->items()[i], "radios[" + std::to_string(i) + "]", radio, error)) {
      return false;
    }
    t.radios.push_back(radio);
  }
  for (std::size_t i = 0; i < buses->items().size(); ++i) {
    BusTopology bus;
    if (!read_bus(buses->items()[i], "buses[" + std::to_string(i) + "]", bus, error)) {
      return false;
    }
    t.buses.push_back(bus);
  }
  if (const Json* overhead = doc.find("busOverheadNs")) {
    if (!overhead->is_number() || overhead->as_number() < 0 || overhead->as_number() > 1e12 ||
        overhead->as_number() != std::floor(overhead->as_number())) {
      error = "topology.busOverheadNs must be a whole number of nanoseconds, 0 or more";
      return false;
    }
    t.bus_overhead_ns = static_cast<std::uint64_t>(overhead->as_number());
  }
  if (!check_wiring(t, error)) return false;
  out = std::move(t);
  return true;
}

Json topology_to_json(const Topology& t) {
  Json doc = Json::object();
  Json& chips = doc.set("gpiochips", Json::array());
  for (const ChipTopology& c : t.chips) {
    Json j = Json::object();
    j.set("number", Json::number(c.number));
    j.set("label", Json::string(c.label));
    j.set("lines", Json::number(c.lines));
    Json names = Json::array();
    for (int i = 0; i < c.lines; ++i) names.push(Json::string(line_name(c, i)));
    j.set("names", std::move(names));
    chips.push(std::move(j));
  }
  Json& radios = doc.set("radios", Json::array());
  for (const RadioTopology& r : t.radios) {
    Json j = Json::object();
    j.set("spidev", Json::string(spidev_name(r.bus, r.cs)));
    j.set("variant", Json::string(r.variant == Variant::Plus ? "plus" : "older"));
    Json ce = Json::object();
    ce.set("chip", Json::number(r.ce_chip));
    ce.set("line", Json::number(r.ce_line));
    ce.set("activeLow", Json::boolean(r.ce_active_low));
    j.set("ce", std::move(ce));
    radios.push(std::move(j));
  }
  Json& buses = doc.set("buses", Json::array());
  for (const BusTopology& b : t.buses) {
    Json j = Json::object();
    j.set("spidev", Json::string(spidev_name(b.bus, b.cs)));
    j.set("floating", Json::number(b.floating));
    buses.push(std::move(j));
  }
  doc.set("busOverheadNs", Json::number(static_cast<double>(t.bus_overhead_ns)));
  return doc;
}

std::string spidev_name(int bus, int cs) { return std::to_string(bus) + "." + std::to_string(cs); }

namespace {

bool parse_decimal(const std::string& s, std::size_t begin, std::size_t end, int& out) {
  // No sign, no leading zeros (the kernel names devices in plain decimal).
  if (begin >= end || end - begin > 3) return false;
  if (s[begin] == '0' && end - begin > 1) return false;
  int n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
  }
  if (n > kMaxDeviceNumber) return false;
  out = n;
  return true;
}

}  // namespace

bool parse_spidev_name(const std::string& name, int& bus, int& cs) {
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  int b = 0;
  int c = 0;
  if (!parse_decimal(name, 0, dot, b) || !parse_decimal(name, dot + 1, name.size(), c)) {
    return false;
  }
  bus = b;
  cs = c;
  return true;
}

std::string line_name(const ChipTopology& chip, int offset) {
  if (offset >= 0 && static_cast<std::size_t>(offset) < chip.names.size()) {
    return chip.names[static_cast<std::size_t>(offset)];
  }
  return "GPIO" + std::to_string(offset);
}

}  // namespace kavra::sim
