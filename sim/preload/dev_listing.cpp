/*
 * Builds the simulated half of a /dev listing and decides which of the machine's own entries stay
 * out of it. A listing starts with the logged opendir check, where a fault can refuse it; track()
 * then takes a snapshot of the virtual devices, kept under the directory handle until untrack().
 */
#include "sim/preload/dev_listing.hpp"

#include <cerrno>
#include <string_view>

#include "sim/preload/devices.hpp"
#include "sim/preload/nodes.hpp"

namespace kavra::sim {

bool DevListing::is_dev_dir(const char* path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p == "/dev";
}

bool DevListing::hides_real_entry(const char* name) {
  const std::string_view n(name);
  return n.substr(0, 8) == "gpiochip" || n.substr(0, 6) == "spidev";
}

bool DevListing::opendir_fails(const char* path) {
  const int err = kernel_.faults.strike(FaultPoint::ListDev, {});
  if (LogRecord* e = kernel_.log.add_text(LogKind::Opendir, kernel_.world.now(), path)) {
    e->set_result(err);
  }
  if (err != 0) errno = err;
  return err != 0;
}

void DevListing::track(void* dir) {
  DirState& d = dirs_[dir];
  // A handle's address can come back after a close, so leftovers of an earlier listing are
  // cleared.
  d = DirState{};
  for (const auto& c : devices_.chips()) {
    d.virtual_names.push_back("gpiochip" + std::to_string(c->number()));
    d.virtual_inodes.push_back(
        nodes_.device_identity(kGpioMajor, static_cast<unsigned>(c->number())).ino);
  }
  for (const auto& s : devices_.spidevs()) {
    // The skip comes before both pushes, so names and inodes stay paired by index.
    if (kernel_.faults.standing(FaultPoint::DeviceNode, device_target(s->name())) != 0) continue;
    d.virtual_names.push_back("spidev" + s->name());
    d.virtual_inodes.push_back(
        nodes_.device_identity(kSpidevMajor, static_cast<unsigned>(s->index())).ino);
  }
}

DirState* DevListing::state(void* dir) {
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? nullptr : &it->second;
}

void DevListing::untrack(void* dir) { dirs_.erase(dir); }

}  // namespace kavra::sim
