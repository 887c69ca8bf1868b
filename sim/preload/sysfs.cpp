// The emulated part of sysfs: the entries that tools read to match a
// device node with its device (libgpiod 1.6 compares
// /sys/bus/gpio/devices/gpiochipN/dev with the node's st_rdev).
#include <cerrno>
#include <string>
#include <string_view>

#include "sim/preload/devices.hpp"
#include "sim/preload/nodes.hpp"

namespace kavra::sim {

namespace {

// All directories that build() makes lie under this path. The link targets there are cut with
// substr(4), which drops the leading "/sys", so the path must go on starting with those four
// characters.
constexpr std::string_view kSysDevice = "/sys/devices/platform/kavra-sim";
// The parts of sysfs the simulator answers for: what the topology has
// there exists, anything else of these names does not (the machine's own
// entries of these names are hidden, as its /dev entries are).
constexpr std::string_view kSysOwned[] = {
    "/sys/bus/gpio/devices/gpiochip",
    "/sys/class/spidev/spidev",
    "/sys/dev/char/254:",
    "/sys/dev/char/153:",
};

// The names in kSysOwned match as bare prefixes, so /sys/class/spidev/spidev9.9 counts as owned
// even when the topology has no such device. The device directory matches only as a whole
// component: a sibling such as /sys/devices/platform/kavra-sim2 is not owned.
bool sys_owned(std::string_view p) {
  for (std::string_view prefix : kSysOwned) {
    if (p.substr(0, prefix.size()) == prefix) return true;
  }
  return p.substr(0, kSysDevice.size()) == kSysDevice &&
         (p.size() == kSysDevice.size() || p[kSysDevice.size()] == '/');
}

constexpr std::uint64_t kSysInodeBase = 0x4B500000;

}  // namespace

void Sysfs::build(const Devices& devices) {
  nodes_.clear();
  const auto add = [&](const std::string& path, Type type, std::string text,
                       const std::string& spidev = std::string()) {
    Node node;
    node.type = type;
    node.text = std::move(text);
    node.spidev = spidev;
    // The count of nodes so far makes the inode number distinct, as nodes leave the map only when
    // it is cleared.
    node.ino = kSysInodeBase + nodes_.size();
    nodes_.emplace(path, std::move(node));
  };
  const auto device = [&](const std::string& dir, unsigned major, unsigned minor,
                          const std::string& name, const std::string& spidev) {
    add(dir, Type::Dir, std::string(), spidev);
    const std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
    add(dir + "/dev", Type::File, numbers + "\n", spidev);
    add(dir + "/uevent", Type::File,
        "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) +
            "\nDEVNAME=" + name + "\n",
        spidev);
    // The target is relative to the link's own directory: two steps up from /sys/dev/char reach
    // /sys, and the rest is the directory without "/sys". The links under /sys/bus/gpio/devices
    // lie one level deeper and need three steps.
    add("/sys/dev/char/" + numbers, Type::Link, "../.." + dir.substr(4), spidev);
  };
  const std::string base(kSysDevice);
  add(base, Type::Dir, std::string());
  for (const auto& c : devices.chips()) {
    const std::string name = "gpiochip" + std::to_string(c->number());
    const std::string dir = base + "/" + name;
    device(dir, kGpioMajor, static_cast<unsigned>(c->number()), name, std::string());
    add("/sys/bus/gpio/devices/" + name, Type::Link, "../../.." + dir.substr(4));
  }
  if (!devices.spidevs().empty()) add(base + "/spi_master", Type::Dir, std::string());
  for (const auto& s : devices.spidevs()) {
    const std::string bus = base + "/spi_master/spi" + std::to_string(s->bus());
    const std::string slave = bus + "/spi" + s->name();
    const std::string name = "spidev" + s->name();
    const std::string dir = slave + "/spidev/" + name;
    // Devices on the same bus share this directory. It carries no spidev name, so it stays visible
    // when one of them is absent.
    if (nodes_.count(bus) == 0) add(bus, Type::Dir, std::string());
    add(slave, Type::Dir, std::string(), s->name());
    add(slave + "/spidev", Type::Dir, std::string(), s->name());
    device(dir, kSpidevMajor, static_cast<unsigned>(s->index()), name, s->name());
    add("/sys/class/spidev/" + name, Type::Link, "../.." + dir.substr(4), s->name());
  }
}

// The fault is asked for on each call, so a device's entries vanish and return with it and the
// tree needs no rebuilding.
const Sysfs::Node* Sysfs::node(const std::string& path) const {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return nullptr;
  // An absent spidev device has no sysfs entries either.
  if (!it->second.spidev.empty() &&
      faults_.standing(FaultPoint::DeviceNode, device_target(it->second.spidev)) != 0) {
    return nullptr;
  }
  return &it->second;
}

// Walks the path one component at a time: `cur` is the part resolved so far, `rest` from `pos` on
// what is still to do. Returns 0 with the node, an errno value, or -1 when the path is none of the
// simulator's. Check the result before `node`, which can still point to a file or link after
// ENOTDIR or ELOOP.
int Sysfs::lookup(std::string_view path, bool follow, const Node*& node) const {
  std::string cur;
  std::string rest(path);
  std::size_t pos = 0;
  int links = 0;
  node = nullptr;
  bool trailing = false;
  for (;;) {
    while (pos < rest.size() && rest[pos] == '/') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string comp = rest.substr(pos, end - pos);
    pos = end;
    const std::size_t next = rest.find_first_not_of('/', pos);
    const bool last = next == std::string::npos;
    trailing = last && pos < rest.size();
    // Tested before "." and "..", so those too fail after a regular file.
    if (node != nullptr && node->type == Type::File) return ENOTDIR;
    if (comp == ".") continue;
    if (comp == "..") {
      std::size_t slash = cur.rfind('/');
      // At the root `cur` is empty and stays so. Since links were already replaced in `cur`, ".."
      // leads to the parent of the link's target.
      cur.resize(slash == std::string::npos ? 0 : slash);
      node = this->node(cur);
      continue;
    }
    cur += '/';
    cur += comp;
    node = this->node(cur);
    if (node != nullptr && node->type == Type::Link && (!last || follow || trailing)) {
      if (++links > 40) return ELOOP;
      const std::string target = node->text;
      // What is left starts with a slash or is empty, so it can be appended as it is. For
      // /sys/class/spidev/spidev0.0/dev, `rest` becomes
      // "../../devices/platform/kavra-sim/spi_master/spi0/spi0.0/spidev/spidev0.0/dev" and `cur`
      // goes back to /sys/class/spidev.
      rest = target + rest.substr(pos);
      pos = 0;
      if (!target.empty() && target[0] == '/') {
        cur.clear();
      } else {
        cur.resize(cur.rfind('/'));
      }
      node = this->node(cur);
      continue;
    }
    // Directories such as /sys/bus have no node, so a missing node alone must not end the walk. A
    // missing owned name must, or a following ".." could climb back out of an entry that does not
    // exist.
    if (node == nullptr && sys_owned(cur)) return ENOENT;
  }
  if (node == nullptr) return sys_owned(cur) ? ENOENT : -1;
  if (trailing && node->type == Type::File) return ENOTDIR;
  return 0;
}

}  // namespace kavra::sim
