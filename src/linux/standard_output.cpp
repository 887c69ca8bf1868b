/*
 * Writes report text to standard output, going on after partial writes and interrupting signals.
 */
#include "src/linux/standard_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kavra::linux_io {

void StandardOutput::line(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // With 3 of 10 bytes written, 7 remain.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kavra::linux_io
