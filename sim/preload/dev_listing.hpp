// The /dev listing as the program sees it: the machine's real entries but
// its gpiochip and spidev ones, then the virtual devices in topology order.
// Used with the simulator's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/preload/kernel.hpp"

namespace kavra::sim {

class Devices;
class Nodes;

// One listing of /dev being read.
struct DirState {
  std::vector<std::string> virtual_names;
  std::size_t next_virtual = 0;
  bool real_done = false;
  std::vector<std::uint64_t> virtual_inodes;  // as stat() gives them, by name
  alignas(8) unsigned char entry[512];        // a dirent / dirent64 handed to the caller
};

class DevListing {
 public:
  DevListing(Kernel& kernel, const Devices& devices, const Nodes& nodes)
      : kernel_(kernel), devices_(devices), nodes_(nodes) {}

  static bool is_dev_dir(const char* path);
  // Every real gpiochip and spidev entry is hidden: the program sees the
  // simulated board only, whatever the machine has.
  static bool hides_real_entry(const char* name);
  // Logs the opendir; true when a fault makes the listing fail.
  bool opendir_fails(const char* path);
  void track(void* dir);  // a listing of /dev, opened
  DirState* state(void* dir);
  void untrack(void* dir);

 private:
  Kernel& kernel_;
  const Devices& devices_;
  const Nodes& nodes_;
  std::unordered_map<void*, DirState> dirs_;
};

}  // namespace kavra::sim
