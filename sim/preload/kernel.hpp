// What the emulated drivers of one program share, as drivers share the
// kernel's services: the descriptor table, the board's kernel state, the
// world behind the devices, the injected faults, the log, and the lock
// every one of them is used under (a read that waits lets go of it).
#pragma once

#include "sim/board/board.hpp"
#include "sim/core/world.hpp"
#include "sim/preload/faults.hpp"
#include "sim/preload/file_table.hpp"
#include "sim/preload/log.hpp"
#include "sim/preload/sim_lock.hpp"

namespace kavra::sim {

struct Kernel {
  World& world;
  Board& board;
  FileTable& files;
  Faults& faults;
  Log& log;
  SimLock& lock;
};

}  // namespace kavra::sim
