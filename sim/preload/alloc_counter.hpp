// The heap-allocation counter: every malloc, calloc, realloc and aligned
// allocation the program makes on the radio thread, outside the simulator
// itself, is counted. The benchmark reads it around driver operations,
// which must not allocate.
#pragma once

#include <cstdint>

namespace kavra::sim {

// Allocations counted since the last reset.
std::uint64_t allocations();
void reset_allocations();

// While one is alive on a thread, that thread's allocations are the
// simulator's own (device emulation, the air, the log, the control API) and
// are not counted.
class AllocationPause {
 public:
  AllocationPause() noexcept;
  ~AllocationPause();
  AllocationPause(const AllocationPause&) = delete;
  AllocationPause& operator=(const AllocationPause&) = delete;
};

}  // namespace kavra::sim

// For native code in the program (found with dlsym(RTLD_DEFAULT, ...)): the
// count, and its reset.
extern "C" std::uint64_t kavra_sim_allocations();
extern "C" void kavra_sim_reset_allocations();
