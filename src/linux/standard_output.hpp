// The report's sink on Linux: the process's standard output.
#pragma once

#include <string_view>

#include "src/radio/hardware.hpp"

namespace kavra::linux_io {

// File descriptor 1, one write per line so that lines of other writers never
// split one. A report is a diagnostic: when standard output is closed or a
// broken pipe, its lines are dropped and the report goes on (Node.js ignores
// SIGPIPE).
class StandardOutput final : public radio::ReportSink {
 public:
  void line(std::string_view text) noexcept override;
};

}  // namespace kavra::linux_io
