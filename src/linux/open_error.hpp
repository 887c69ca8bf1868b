// Why the devices of a transceiver could not be opened. The JavaScript layer
// throws the message with code "InvalidArg" for a device or pin the caller
// named wrongly, "GenericFailure" for anything else, and with the errno and
// the system call where the operating system refused.
#pragma once

#include <string>
#include <utility>

#include "src/radio/result.hpp"

namespace kavra::linux_io {

struct OpenError {
  enum class Kind { InvalidArgument, Failure };
  Kind kind = Kind::Failure;
  std::string message;
  // The operating system's reason, 0 when the failure is not the system's.
  int os_errno = 0;
  // The system call that failed ("open", "ioctl", ...), when os_errno is set.
  const char* syscall = nullptr;
  // The file the call was about ("/dev/gpiochip0"), when there is one.
  std::string path;
};

// The opened thing, or why not.
template <class T>
using Opened = kavra::Result<T, OpenError>;

inline OpenError invalid_argument(std::string message, int os_errno = 0,
                                  const char* syscall = nullptr, std::string path = {}) {
  return {OpenError::Kind::InvalidArgument, std::move(message), os_errno, syscall, std::move(path)};
}

inline OpenError failure(std::string message, int os_errno = 0, const char* syscall = nullptr,
                         std::string path = {}) {
  return {OpenError::Kind::Failure, std::move(message), os_errno, syscall, std::move(path)};
}

}  // namespace kavra::linux_io
