#include "src/linux/system_error.hpp"

#include <cstring>

namespace kavra::linux_io {

std::string errno_text(int error_number) {
  const char* name = strerrorname_np(error_number);
  const char* description = strerrordesc_np(error_number);
  std::string text = name != nullptr ? name : "E?";
  text += " (" + std::to_string(error_number) + "): ";
  text += description != nullptr ? description : "Unknown error";
  return text;
}

std::string request_failed(const char* request, const std::string& path, int error_number) {
  return std::string(request) + " on " + path + " failed: " + errno_text(error_number);
}

}  // namespace kavra::linux_io
