/*
 * Converts a board description between JSON text and a Topology, and supplies the default board.
 * topology_from_json() passes each array's items to a reader that checks and fills one struct;
 * check_wiring() runs once all are read, because it compares items with one another. The readers
 * stop at the first fault, return false and leave a message in `error`, built from the `where`
 * path handed down to them. The result is collected in a local Topology, so a failed call leaves
 * the caller's untouched. topology_to_json() writes the same member names that the readers accept.
 */
#include "sim/preload/topology.hpp"

#include "sim/link/protocol.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

namespace kavra::sim {

namespace {

// Members keep the order of the document, so that the first unknown one is
// the one named, and topology() lists them as written here. The library is
// built without exceptions: parse() is called in its non-throwing form and
// every value's type is checked before it is read.
using Json = nlohmann::ordered_json;

// Bus and chip-select numbers, like GPIO chip numbers, fit the module's
// 8-bit device options.
constexpr int kMaxDeviceNumber = 255;
// Bounds both a chip's line count and, less one, the line offsets that a radio may name.
constexpr int kMaxLines = 1024;
// The fixed time of one SPI message: at most 1000 s.
constexpr double kMaxBusOverheadNs = 1e12;

// nullptr means that the member is absent; a member holding JSON null gives a pointer to that
// null, and callers that accept null test for it themselves. The pointer is into `obj` and lives
// no longer than it.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Goes through double, so 3.0 passes as 3 while 2.5 is refused. The range is tested before the
// cast, since converting a double that does not fit an int is undefined. `out` is written only on
// success.
bool as_int(const Json& v, int lo, int hi, int& out) {
  if (!v.is_number()) return false;
  const double n = v.get<double>();
  if (n != std::floor(n) || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

// Without this check a misspelt optional member, say "activelow", would be passed over and its
// default used without a word.
bool only_members(const Json& obj, std::initializer_list<const char*> allowed,
                  const std::string& where, std::string& error) {
  for (const auto& m : obj.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || m.key() == name;
    if (!known) {
      error = "unknown member '" + m.key() + "' in " + where;
      return false;
    }
  }
  return true;
}

// An optional member that is absent leaves `out` as it was, so the caller must have put the
// default there beforehand.
bool read_int(const Json& obj, const char* key, int lo, int hi, bool required, int& out,
              const std::string& where, std::string& error) {
  const Json* v = member(obj, key);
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

// Labels and line names reach the program as C strings, which a NUL
// character would cut short.
bool c_string(const Json& v, const std::string& where, std::string& error) {
  // get_ref() needs a string, which the callers check first: with exceptions off, a wrong type
  // would end the program instead of giving an error.
  if (v.get_ref<const std::string&>().find('\0') == std::string::npos) return true;
  error = where + " must not hold a NUL character";
  return false;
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
  if (const Json* label = member(j, "label")) {
    if (!label->is_string()) {
      error = where + ".label must be a string";
      return false;
    }
    if (!c_string(*label, where + ".label", error)) return false;
    chip.label = label->get_ref<const std::string&>();
  }
  if (const Json* names = member(j, "names")) {
    // Relies on "lines" having been read above. Fewer names than lines are fine, as line_name()
    // makes up the others; more would name lines that the chip does not have.
    if (!names->is_array() || names->size() > static_cast<std::size_t>(chip.lines)) {
      error = where + ".names must be an array of at most `lines` strings";
      return false;
    }
    for (std::size_t i = 0; i < names->size(); ++i) {
      const Json& n = (*names)[i];
      if (!n.is_string()) {
        error = where + ".names must hold strings";
        return false;
      }
      if (!c_string(n, where + ".names[" + std::to_string(i) + "]", error)) return false;
      chip.names.push_back(n.get_ref<const std::string&>());
    }
  }
  return true;
}

bool read_spidev(const Json& j, const std::string& where, int& bus, int& cs, std::string& error) {
  const Json* v = member(j, "spidev");
  if (v == nullptr || !v->is_string() ||
      !parse_spidev_name(v->get_ref<const std::string&>(), bus, cs)) {
    error = where + ".spidev must be a string \"B.C\" (bus and chip select, 0 to 255)";
    return false;
  }
  return true;
}

// The choices of a member that takes one of a few names.
template <typename Value, std::size_t N>
bool read_choice(const Json& obj, const char* key,
                 const std::pair<const char*, Value> (&choices)[N], Value& out,
                 const std::string& where, std::string& error) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  // A value that is not a string matches no choice and ends in the same message as an unknown
  // name. An absent member has already returned true, with `out` unchanged.
  for (const auto& [name, value] : choices) {
    if (v->is_string() && *v == name) {
      out = value;
      return true;
    }
  }
  error = where + "." + key + " must be";
  // Each round closes the quote of the name before it and opens its own. Three choices give: must
  // be "connected", "open" or "ground".
  for (std::size_t i = 0; i < N; ++i) {
    error += std::string(i == 0 ? " \"" : i + 1 == N ? "\" or \"" : "\", \"") + choices[i].first;
  }
  error += "\"";
  return false;
}

constexpr std::pair<const char*, Wiring::Miso> kMisoChoices[] = {
    {"connected", Wiring::Miso::Connected},
    {"open", Wiring::Miso::Open},
    {"ground", Wiring::Miso::Ground},
};
constexpr std::pair<const char*, bool> kWireChoices[] = {{"connected", true}, {"open", false}};
// A brown-out after at most 1000 s of transmission; SPI clocks as spidev takes them.
constexpr int kMaxBrownOutUs = 1000000000;
// The largest 32-bit unsigned value, so that the cast of an accepted clock to std::uint32_t fits.
// A double holds it exactly.
constexpr double kMaxSpiHz = 4294967295.0;

// A radio's wiring faults: what the board got wrong, a sound board unless said.
bool read_wiring(const Json& j, const std::string& where, Wiring& wiring, std::string& error) {
  if (!j.is_object()) {
    error = where + " must be an object";
    return false;
  }
  if (!only_members(j, {"miso", "powered", "ce", "irq", "brownOutAfterUs", "bitErrorsAboveHz"},
                    where, error)) {
    return false;
  }
  if (!read_choice(j, "miso", kMisoChoices, wiring.miso, where, error) ||
      !read_choice(j, "ce", kWireChoices, wiring.ce_connected, where, error) ||
      !read_choice(j, "irq", kWireChoices, wiring.irq_connected, where, error)) {
    return false;
  }
  if (const Json* powered = member(j, "powered")) {
    if (!powered->is_boolean()) {
      error = where + ".powered must be a boolean";
      return false;
    }
    wiring.powered = powered->get<bool>();
  }
  // null, like an absent member, is a sound supply and wires short enough.
  if (const Json* v = member(j, "brownOutAfterUs"); v != nullptr && !v->is_null()) {
    int us = 0;
    // Passed as required although the member is known to be there; what matters here is the range.
    // Its lower bound of 1 keeps a given time apart from 0, which wiring_to_json() writes as null.
    if (!read_int(j, "brownOutAfterUs", 1, kMaxBrownOutUs, true, us, where, error)) {
      error += " (or null)";
      return false;
    }
    // Widened before the multiplication: the largest value, 1000000000 us, times 1000 would
    // overflow an int.
    wiring.brown_out_after = static_cast<Nanos>(us) * 1000;
  }
  if (const Json* v = member(j, "bitErrorsAboveHz"); v != nullptr && !v->is_null()) {
    // Anything that is not a number becomes 0 and fails the test for less than 1, so one message
    // covers both. as_int() would not do, as the upper limit is beyond int.
    const double hz = v->is_number() ? v->get<double>() : 0;
    if (hz < 1 || hz > kMaxSpiHz || hz != std::floor(hz)) {
      error = where + ".bitErrorsAboveHz must be an integer from 1 to 4294967295 (or null)";
      return false;
    }
    wiring.bit_errors_above_hz = static_cast<std::uint32_t>(hz);
  }
  return true;
}

// "spidev" and "ce" with its "line" are required; the other members keep what the RadioTopology
// was created with. Whether the chips and lines named here exist is left to check_wiring(), since
// only this one radio is at hand.
bool read_radio(const Json& j, const std::string& where, RadioTopology& radio, std::string& error) {
  if (!j.is_object()) {
    error = where + " must be an object";
    return false;
  }
  if (!only_members(j, {"spidev", "variant", "ce", "irq", "wiring"}, where, error)) return false;
  if (const Json* wiring = member(j, "wiring")) {
    if (!read_wiring(*wiring, where + ".wiring", radio.wiring, error)) return false;
  }
  if (!read_spidev(j, where, radio.bus, radio.cs, error)) return false;
  if (const Json* variant = member(j, "variant")) {
    if (variant->is_string() && *variant == "plus") {
      radio.variant = Variant::Plus;
    } else if (variant->is_string() && *variant == "older") {
      radio.variant = Variant::Older;
    } else {
      error = where + ".variant must be \"plus\" or \"older\"";
      return false;
    }
  }
  const Json* ce = member(j, "ce");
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
  if (const Json* al = member(*ce, "activeLow")) {
    if (!al->is_boolean()) {
      error = ce_where + ".activeLow must be a boolean";
      return false;
    }
    radio.ce_active_low = al->get<bool>();
  }
  // The IRQ pin: absent or null, not wired.
  const Json* irq = member(j, "irq");
  // Returns with irq_line as it was. A negative irq_line is what check_wiring() and
  // topology_to_json() take as no IRQ.
  if (irq == nullptr || irq->is_null()) return true;
  std::string irq_where = where + ".irq";
  if (!irq->is_object()) {
    error = irq_where + " must be an object { chip, line } or null";
    return false;
  }
  if (!only_members(*irq, {"chip", "line"}, irq_where, error)) return false;
  radio.irq_chip = 0;
  if (!read_int(*irq, "chip", 0, kMaxDeviceNumber, false, radio.irq_chip, irq_where, error) ||
      !read_int(*irq, "line", 0, kMaxLines - 1, true, radio.irq_line, irq_where, error)) {
    return false;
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
  // MISO of an empty bus floats to one level or the other.
  if (const Json* floating = member(j, "floating")) {
    int level = 0;
    // The range 0 to 255 admits whole bytes only; of these just the two that a constant level can
    // produce are kept.
    if (!as_int(*floating, 0, 255, level) || (level != 0x00 && level != 0xFF)) {
      error = where + ".floating must be 0 (MISO reads 0x00) or 255 (0xFF)";
      return false;
    }
    bus.floating = static_cast<std::uint8_t>(level);
  }
  return true;
}

// An absent array reads as an empty one, so nullptr is left to mean an error. The empty array is
// static because the caller keeps the pointer after the return.
const Json* array_member(const Json& doc, const char* key, std::string& error) {
  static const Json kEmpty = Json::array();
  const Json* v = member(doc, key);
  if (v == nullptr) return &kEmpty;
  if (!v->is_array()) {
    error = std::string("topology.") + key + " must be an array";
    return nullptr;
  }
  return v;
}

// Reads every member of an array of topology.<key> with `read`.
template <typename Item, typename Read>
bool read_items(const Json& items, const char* key, std::vector<Item>& out, Read read,
                std::string& error) {
  // The index goes into the path that messages start with. A bad CE line of the second radio is
  // reported as "radios[1].ce.line must be an integer from 0 to 1023".
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item item;
    if (!read(items[i], std::string(key) + "[" + std::to_string(i) + "]", item, error)) {
      return false;
    }
    out.push_back(std::move(item));
  }
  return true;
}
// Cross-checks: unique chip numbers and spidev names, CE and IRQ lines that
// exist, each line wired to one pin only.
const ChipTopology* find_chip(const Topology& t, int number) {
  // The result points into t.chips and holds only while that vector is not changed.
  for (const ChipTopology& c : t.chips) {
    if (c.number == number) return &c;
  }
  return nullptr;
}

// `pin` is "CE" or "IRQ".
bool check_line(const Topology& t, const RadioTopology& r, const char* pin, int chip_number,
                int line, std::string& error) {
  const ChipTopology* chip = find_chip(t, chip_number);
  const std::string radio = spidev_name(r.bus, r.cs);
  if (chip == nullptr) {
    error = std::string("the ") + pin + " line of radio " + radio + " is on gpiochip " +
            std::to_string(chip_number) + ", which the topology does not list";
    return false;
  }
  if (line >= chip->lines) {
    error = std::string("the ") + pin + " line of radio " + radio + " is line " +
            std::to_string(line) + " of gpiochip " + std::to_string(chip_number) + ", which has " +
            std::to_string(chip->lines) + " lines";
    return false;
  }
  return true;
}

bool check_wiring(const Topology& t, std::string& error) {
  std::set<int> chip_numbers;
  for (const ChipTopology& c : t.chips) {
    if (!chip_numbers.insert(c.number).second) {
      error = "gpiochip " + std::to_string(c.number) + " is listed twice";
      return false;
    }
  }
  // Shared by the radios and the empty buses, so a bus cannot take the spidev name of a radio
  // either.
  std::set<std::pair<int, int>> devices;
  // Every wired line, with the pin it is wired to ("the CE of radio 0.0").
  std::map<std::pair<int, int>, std::string> wired;
  const auto wire = [&](int chip, int line, const std::string& pin) {
    // emplace() leaves an existing entry alone, so on a clash it->second still names the pin that
    // came first.
    auto [it, fresh] = wired.emplace(std::make_pair(chip, line), pin);
    if (fresh) return true;
    // Recognises a CE by the start of its text, so the wording passed to wire() below and this
    // prefix must change together.
    const bool both_ce = it->second.rfind("the CE", 0) == 0 && pin.rfind("the CE", 0) == 0;
    error = "line " + std::to_string(line) + " of gpiochip " + std::to_string(chip) +
            (both_ce ? std::string(" is wired to the CE of two radios")
                     : " is wired to " + it->second + " and to " + pin);
    return false;
  };
  for (const RadioTopology& r : t.radios) {
    if (!devices.insert({r.bus, r.cs}).second) {
      error = "spidev " + spidev_name(r.bus, r.cs) + " is listed twice";
      return false;
    }
    if (!check_line(t, r, "CE", r.ce_chip, r.ce_line, error)) return false;
    if (!wire(r.ce_chip, r.ce_line, "the CE of radio " + spidev_name(r.bus, r.cs))) return false;
  }
  for (const RadioTopology& r : t.radios) {
    if (r.irq_line < 0) continue;
    if (!check_line(t, r, "IRQ", r.irq_chip, r.irq_line, error)) return false;
    if (!wire(r.irq_chip, r.irq_line, "the IRQ of radio " + spidev_name(r.bus, r.cs))) {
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

// The shared air's names: "air" and "board", 1 to 64 characters of
// A-Z a-z 0-9 . _ - (they become part of a socket's name).
bool read_air_names(const Json& doc, Topology& t, std::string& error) {
  // The first letter of the key picks the field it is stored in, so another key in this list would
  // need a different way to choose.
  for (const char* key : {"air", "board"}) {
    const Json* v = member(doc, key);
    if (v == nullptr) continue;
    if (!v->is_string() || !link::valid_name(v->get_ref<const std::string&>())) {
      error = std::string("topology.") + key + " must be a string of " + link::kNameRule;
      return false;
    }
    (key[0] == 'a' ? t.air : t.board) = v->get_ref<const std::string&>();
  }
  return true;
}

// The counterpart of read_wiring(). A 0 in the last two fields stands for no such fault and
// becomes null, which read_wiring() takes like an absent member; the brown-out time goes from
// nanoseconds back to microseconds.
Json wiring_to_json(const Wiring& w) {
  const auto wire = [](bool connected) { return connected ? "connected" : "open"; };
  const auto miso = w.miso == Wiring::Miso::Connected ? "connected"
                    : w.miso == Wiring::Miso::Open    ? "open"
                                                      : "ground";
  return {
      {"miso", miso},
      {"powered", w.powered},
      {"ce", wire(w.ce_connected)},
      {"irq", wire(w.irq_connected)},
      {"brownOutAfterUs", w.brown_out_after == 0 ? Json(nullptr) : Json(w.brown_out_after / 1000)},
      {"bitErrorsAboveHz",
       w.bit_errors_above_hz == 0 ? Json(nullptr) : Json(w.bit_errors_above_hz)},
  };
}

}  // namespace

Topology default_topology() {
  Topology t;
  t.chips.push_back({0, "pinctrl-bcm2711", 58, {}});
  t.chips.push_back({1, "raspberrypi-exp-gpio", 8, {}});
  // Each radio's IRQ on the line after its CE.
  t.radios.push_back({0, 0, Variant::Plus, 0, 22, false, 0, 23, {}});
  t.radios.push_back({0, 1, Variant::Plus, 0, 24, false, 0, 25, {}});
  t.bus_overhead_ns = 1000;
  return t;
}

bool topology_from_json(std::string_view text, Topology& out, std::string& error) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    error = "the topology is not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    error = "the topology must be a JSON object";
    return false;
  }
  if (!only_members(doc, {"gpiochips", "radios", "buses", "busOverheadNs", "air", "board"},
                    "topology", error)) {
    return false;
  }
  Topology t;
  const Json* chips = array_member(doc, "gpiochips", error);
  const Json* radios = array_member(doc, "radios", error);
  const Json* buses = array_member(doc, "buses", error);
  if (chips == nullptr || radios == nullptr || buses == nullptr) return false;
  if (!read_items(*chips, "gpiochips", t.chips, read_chip, error) ||
      !read_items(*radios, "radios", t.radios, read_radio, error) ||
      !read_items(*buses, "buses", t.buses, read_bus, error)) {
    return false;
  }
  if (const Json* overhead = member(doc, "busOverheadNs")) {
    // A value that is not a number becomes -1 and fails the range test. The upper limit is far
    // below 2^53, so whole numbers up to it are exact in a double.
    const double ns = overhead->is_number() ? overhead->get<double>() : -1;
    if (ns < 0 || ns > kMaxBusOverheadNs || ns != std::floor(ns)) {
      error = "topology.busOverheadNs must be a whole number of nanoseconds from 0 to " +
              std::to_string(static_cast<std::uint64_t>(kMaxBusOverheadNs));
      return false;
    }
    t.bus_overhead_ns = static_cast<std::uint64_t>(ns);
  }
  if (!read_air_names(doc, t, error)) return false;
  // Comes after all three arrays are read, because a radio may name any chip of the document,
  // wherever the document lists it.
  if (!check_wiring(t, error)) return false;
  out = std::move(t);
  return true;
}

std::string topology_to_json(const Topology& t) {
  Json chips = Json::array();
  for (const ChipTopology& c : t.chips) {
    Json names = Json::array();
    // Writes a name for each line, the made-up ones included, so a reader of the text need not
    // know the fallback of line_name(). The array is then exactly `lines` long, which read_chip()
    // still accepts.
    for (int i = 0; i < c.lines; ++i) names.push_back(line_name(c, i));
    chips.push_back(
        {{"number", c.number}, {"label", c.label}, {"lines", c.lines}, {"names", names}});
  }
  Json radios = Json::array();
  for (const RadioTopology& r : t.radios) {
    Json radio = {
        {"spidev", spidev_name(r.bus, r.cs)},
        {"variant", r.variant == Variant::Plus ? "plus" : "older"},
        {"ce", {{"chip", r.ce_chip}, {"line", r.ce_line}, {"activeLow", r.ce_active_low}}},
        {"irq",
         r.irq_line < 0 ? Json(nullptr) : Json({{"chip", r.irq_chip}, {"line", r.irq_line}})},
    };
    // A sound board's radios list no wiring; a faulty one's, all of it.
    if (r.wiring != Wiring{}) radio["wiring"] = wiring_to_json(r.wiring);
    radios.push_back(std::move(radio));
  }
  Json buses = Json::array();
  for (const BusTopology& b : t.buses) {
    buses.push_back({{"spidev", spidev_name(b.bus, b.cs)}, {"floating", b.floating}});
  }
  Json doc = {
      {"gpiochips", chips},
      {"radios", radios},
      {"buses", buses},
      {"busOverheadNs", t.bus_overhead_ns},
  };
  // Left out when empty, like a member that was not given.
  if (!t.air.empty()) doc["air"] = t.air;
  if (!t.board.empty()) doc["board"] = t.board;
  // Labels and names came from valid JSON or from here; should one still be
  // no valid UTF-8, it is replaced rather than ending the program.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The inverse of parse_spidev_name(): bus 0 and chip select 1 give "0.1". The text also serves as
// the device's name in error messages.
std::string spidev_name(int bus, int cs) { return std::to_string(bus) + "." + std::to_string(cs); }

namespace {

bool parse_decimal(const std::string& s, std::size_t begin, std::size_t end, int& out) {
  // No sign, no leading zeros (the kernel names devices in plain decimal).
  if (begin >= end || end - begin > 3) return false;
  // A lone "0" passes, "00" and "01" do not, so each number has one spelling. At most three digits
  // reach the loop, which keeps `n` at 999 or less, clear of overflow, until the limit of 255 is
  // applied.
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

// Splits at the first dot; a second one, as in "0.1.2", falls into the chip select and fails there
// as a non-digit. Both halves are parsed into locals, so `bus` and `cs` change together or not at
// all.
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

// With names {"LED"}, offset 0 gives "LED" and offset 1 gives "GPIO1". An empty string in the list
// is returned as it is. The sign is tested first because a negative offset would turn into a huge
// index in the cast.
std::string line_name(const ChipTopology& chip, int offset) {
  if (offset >= 0 && static_cast<std::size_t>(offset) < chip.names.size()) {
    return chip.names[static_cast<std::size_t>(offset)];
  }
  return "GPIO" + std::to_string(offset);
}

}  // namespace kavra::sim
