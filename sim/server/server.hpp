// The air server: one process holds the world of an air name and serves
// the programs on it (sim/link/client.hpp). It answers one request at a
// time, so the world stays single-threaded.
#pragma once

#include <string>

namespace kavra::sim::server {

// Serves the air `air` until a short while after its last program left,
// then ends the process (exit code 0; also when another server holds the
// name already, 1 when the socket cannot be made).
[[noreturn]] void serve(const std::string& air);

}  // namespace kavra::sim::server
