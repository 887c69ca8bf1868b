// The air tap: a pcapng file of every packet that leaves the air, from the
// moment it was opened (sim/preload/air_tap.cpp has the file's layout).
#pragma once

#include <cstdio>
#include <string>

#include "sim/core/world.hpp"

namespace kavra::sim {

class Devices;

// A call to the operating system that failed: its errno, the call ("open",
// "write") and the file, with a message that says all of it.
struct SystemFailure {
  int error = 0;
  const char* call = "";
  std::string path;
  std::string message;
};

class AirTap {
 public:
  explicit AirTap(const Devices& devices) : devices_(devices) {}

  // Listens to the world's packets (again after the world's listener was
  // replaced).
  void install(World& world);
  // Writes the file's header at once, so that a file that cannot be
  // written is refused there; a capture open before stays as it was then.
  bool open(const std::string& path, SystemFailure& failure);
  void close();
  // A write that failed after the capture opened (the capture stopped
  // then); false when there was none. Reading it forgets it.
  bool take_failure(SystemFailure& failure);
  // Whether a file is open: its reader sees each packet as it leaves the air.
  bool capturing() const { return file_ != nullptr; }

 private:
  void on_packet(const AirPacket& p);

  const Devices& devices_;
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
  SystemFailure failure_;
};

}  // namespace kavra::sim
