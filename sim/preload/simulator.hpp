// The simulator of one process: the virtual devices of its topology, the
// descriptors it holds on them, its board and its world, and the entry
// points the interposers reach them by. One instance per process; every
// member is used with `mutex` held, except is_virtual(), which the
// interposers call without it so that real files stay on a cheap path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>  // std::lock_guard, std::unique_lock over SimLock
#include <string>

#include "sim/board/board.hpp"
#include "sim/core/world.hpp"
#include "sim/preload/air_tap.hpp"
#include "sim/preload/dev_listing.hpp"
#include "sim/preload/devices.hpp"
#include "sim/preload/faults.hpp"
#include "sim/preload/file_table.hpp"
#include "sim/preload/kernel.hpp"
#include "sim/preload/log.hpp"
#include "sim/preload/nodes.hpp"
#include "sim/preload/sim_lock.hpp"
#include "sim/preload/topology.hpp"

namespace kavra::sim {

namespace link {
class Client;
}

class Simulator {
 public:
  static Simulator& instance();

  static bool is_virtual(int fd) { return FileTable::is_virtual(fd); }

  SimLock mutex;

  // Topology. apply_topology resets the board, devices, world, faults and
  // the log; the descriptors of the topology before stay open, their
  // devices gone.
  void apply_topology(const Topology& t);
  const Topology& topology() const { return topology_; }

  // Interposed entry points; they return the value the libc function
  // returns and set errno as the kernel would. False from ioctl, read and
  // write: `fd` is not (or no longer) virtual, the call passes through.
  bool ioctl(int fd, unsigned long request, void* arg, int& result);
  bool read(int fd, void* buf, std::size_t count, long& result);
  bool write(int fd, const void* buf, std::size_t count, long& result);
  int close_fd(int fd, int (*real_close)(int));
  // `to` is a real duplicate of the virtual descriptor `from` (dup, dup2,
  // dup3, F_DUPFD): it refers to the same open file.
  void share_descriptor(int from, int to) { files_.share(from, to); }
  // The number `fd` was closed or replaced, maybe behind the simulator's
  // back (close_range, an inline system call): it no longer refers to its
  // open file, which closes with its last number.
  void drop_descriptor(int fd) { files_.drop(fd); }
  int sleep(Nanos ns, bool nanosleep_call, int clock);

  Kernel& kernel() { return kernel_; }
  World& world() { return *world_; }
  Board& board() { return *board_; }
  Log& log() { return log_; }
  Faults& faults() { return faults_; }
  const FileTable& files() const { return files_; }
  Devices& devices() { return devices_; }
  Nodes& nodes() { return nodes_; }
  DevListing& listing() { return listing_; }
  AirTap& air_tap() { return air_tap_; }

 private:
  struct Start;
  Simulator();
  explicit Simulator(Start start);
  // Runs the file's operation after the prologue every one shares: the
  // descriptor's file, this thread marked as the one that drives the radio,
  // and ENODEV for a file whose device went away with the topology.
  template <typename Operation>
  bool dispatch(int fd, long& result, Operation operation);
  // The topology's devices on the board as it is.
  void use_topology(const Topology& t);

  // The program's connection to its air's server (null: a world of its
  // own), its world and its board.
  std::unique_ptr<link::Client> client_;
  std::unique_ptr<World> world_;
  std::unique_ptr<Board> board_;
  FileTable files_;
  Faults faults_;
  Log log_;
  Kernel kernel_;
  Topology topology_;
  Devices devices_;
  Nodes nodes_;
  DevListing listing_;
  AirTap air_tap_;
};

// Marks the calling thread as the one that drives the radio: its sleeps
// advance the virtual clock.
bool on_radio_thread();
void mark_radio_thread();

}  // namespace kavra::sim
