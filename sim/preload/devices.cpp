/*
 * Turns a board topology into chips, spidev devices and wiring, then serves as the lookup between
 * device paths, radio numbers and those objects. build() fills the tables and registers listeners;
 * from then on an IRQ change in the world or a line change on the board is routed here to the chip
 * concerned. Opens go through node(), which resolves the path, and end in a log record whether
 * they succeed or not.
 */
#include "sim/preload/devices.hpp"

#include <fcntl.h>

#include <cerrno>

#include "sim/preload/clock.hpp"

namespace kavra::sim {

// Accepts one spelling per number, so two paths can't name the same device: "0" and "12" pass, "",
// "07" and "1234" don't. Three digits at most also keep the sum far from overflow. `out` is
// written only on success.
bool device_number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

void Devices::build(const Topology& t) {
  World& w = kernel_.world;
  chips_.clear();
  spidevs_.clear();
  irq_pins_.clear();
  for (const ChipTopology& c : t.chips) chips_.push_back(std::make_shared<GpioChip>(kernel_, c));
  // One spidev device with its bus in the world, a chip on it or not.
  const auto add_spidev = [&](const RadioSpec& spec) -> Spidev& {
    const int radio = w.add_radio(spec);
    // The index is the list's size before this device joins it, so it equals the device's
    // position.
    spidevs_.push_back(std::make_shared<Spidev>(kernel_, static_cast<int>(spidevs_.size()),
                                                spec.spi_bus, spec.spi_cs, radio, spec.attached));
    return *spidevs_.back();
  };
  for (const RadioTopology& r : t.radios) {
    RadioSpec spec;
    spec.spi_bus = r.bus;
    spec.spi_cs = r.cs;
    spec.variant = r.variant;
    spec.ce_chip = r.ce_chip;
    spec.ce_line = r.ce_line;
    spec.wiring = r.wiring;
    const Spidev& s = add_spidev(spec);
    // Chips are built first because this looks one up by number; the topology must name a chip
    // that exists.
    chip(r.ce_chip)->wire_ce(static_cast<std::uint32_t>(r.ce_line), s.radio(), r.ce_active_low);
  }
  // Buses without a radio come after all radios, so that spidevs_[i] still belongs to t.radios[i]
  // in the IRQ loop below.
  for (const BusTopology& b : t.buses) {
    RadioSpec spec;
    spec.spi_bus = b.bus;
    spec.spi_cs = b.cs;
    spec.attached = false;
    spec.floating = b.floating;
    spec.ce_chip = -1;
    spec.ce_line = -1;
    add_spidev(spec);
  }
  w.set_bus_overhead(t.bus_overhead_ns);
  w.reset_state();
  // The IRQ outputs, each on its input line.
  irq_pins_.resize(static_cast<std::size_t>(w.radio_count()));
  for (std::size_t i = 0; i < t.radios.size(); ++i) {
    const RadioTopology& r = t.radios[i];
    // A missing IRQ wire leaves the line an input that nothing drives.
    if (r.irq_line < 0 || !r.wiring.irq_connected) continue;
    IrqPin& pin = irq_pins_[static_cast<std::size_t>(spidevs_[i]->radio())];
    pin.chip = chip(r.irq_chip);
    pin.offset = static_cast<std::uint32_t>(r.irq_line);
    pin.chip->wire_irq(pin.offset, spidevs_[i]->radio());
  }
  // Both listeners capture `this`, so the object must stay at its address while they are
  // installed.
  w.set_irq_listener(
      [this](int radio, bool asserted, Nanos at) { irq_changed(radio, asserted, at); });
  kernel_.board.set_line_listener(
      [this](int chip, std::uint32_t offset, const BoardLine& line, LineChange change,
             std::optional<Nanos> at) { line_changed(chip, offset, line, change, at); });
  // The CE inputs follow the pins, which start low: an active-low wiring
  // therefore starts with CE asserted, as on a board.
  for (const auto& c : chips_) {
    for (std::uint32_t offset = 0; offset < c->lines(); ++offset) {
      const GpioLine& line = c->line(offset);
      // At level 0, active-low wiring gives (false != true), so CE is asserted; active-high gives
      // (false != false), so it isn't.
      if (line.ce_radio >= 0) w.set_ce(line.ce_radio, (line.level != 0) != line.wired_active_low);
    }
  }
}

GpioChip* Devices::chip(int number) const {
  for (const auto& c : chips_) {
    if (c->number() == number) return c.get();
  }
  return nullptr;
}

Spidev* Devices::spidev(std::string_view name) const {
  for (const auto& s : spidevs_) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

Devices::Node Devices::node(std::string_view p) const {
  Node n;
  if (p.substr(0, kGpioChipPrefix.size()) == kGpioChipPrefix) {
    if (device_number(p.substr(kGpioChipPrefix.size()), n.number)) n.chip = chip(n.number);
  } else if (p.substr(0, kSpidevPrefix.size()) == kSpidevPrefix) {
    const std::string_view name = p.substr(kSpidevPrefix.size());
    // A device under a standing node fault is left unresolved, so open() reports ENOENT, just as
    // for an unknown name.
    if (kernel_.faults.standing(FaultPoint::DeviceNode, device_target(name)) == 0) {
      n.spidev = spidev(name);
    }
  }
  return n;
}

int Devices::open(const char* path, int flags) {
  const std::string_view p(path);
  const Node n = node(p);
  int err = ENOENT;
  if (n) {
    // The fault is asked first and outranks the flag checks. It is struck only for a path that
    // resolved.
    err = kernel_.faults.strike(FaultPoint::Open, n.chip != nullptr
                                                      ? chip_target(n.number)
                                                      : device_target(n.spidev->name()));
    if (err != 0) {
      // refused as the fault says
    } else if ((flags & O_DIRECTORY) != 0) {
      err = ENOTDIR;
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      err = EEXIST;
    }
  }
  int fd = -1;
  if (err == 0) {
    fd = n.chip != nullptr ? n.chip->open(std::string(p), flags)
                           : n.spidev->open(std::string(p), flags);
    // errno is read at once, before the clock and log calls below can change it.
    if (fd < 0) err = errno;
  }
  // Events due by now happen before the record is stamped, so the log shows the open at the
  // program's current time.
  catch_up(kernel_.world);
  if (LogRecord* e = kernel_.log.add_text(LogKind::Open, kernel_.world.now(), p)) {
    e->fd = fd;
    e->set_result(err);
  }
  if (err != 0) return refused(err);
  return fd;
}

// A bus with no chip on it gives -1, the same as an unknown name.
int Devices::radio(std::string_view name) const {
  const Spidev* s = spidev(name);
  return s != nullptr && s->attached() ? s->radio() : -1;
}

std::string Devices::radio_name(int radio) const {
  for (const auto& s : spidevs_) {
    if (s->radio() == radio) return s->name();
  }
  return std::string();
}

// Indexed by the world's radio number rather than by list order; a number that no spidev holds
// keeps an empty name.
std::vector<std::string> Devices::radio_names() const {
  std::vector<std::string> names(static_cast<std::size_t>(kernel_.world.radio_count()));
  for (const auto& s : spidevs_) {
    if (s->radio() >= 0 && static_cast<std::size_t>(s->radio()) < names.size()) {
      names[static_cast<std::size_t>(s->radio())] = s->name();
    }
  }
  return names;
}

void Devices::irq_changed(int radio, bool asserted, Nanos at) {
  if (radio < 0 || static_cast<std::size_t>(radio) >= irq_pins_.size()) return;
  const IrqPin& pin = irq_pins_[static_cast<std::size_t>(radio)];
  // The chip is null for a radio whose IRQ isn't wired, and its changes stop here.
  if (pin.chip != nullptr) pin.chip->irq_changed(pin.offset, asserted, at);
}

void Devices::line_changed(int chip, std::uint32_t offset, const BoardLine& line, LineChange change,
                           std::optional<Nanos> at) {
  if (GpioChip* c = this->chip(chip)) c->line_changed(offset, line, change, at);
}

}  // namespace kavra::sim
