// Why the devices of a transceiver could not be opened. The JavaScript layer
// throws the message with code "InvalidArg" for a device or pin the caller
// named wrongly, "GenericFailure" for anything else.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavra::linux_io {

struct OpenError {
  enum class Kind { InvalidArgument, Failure };
  Kind kind;
  std::string message;
};

// The opened thing, or why not.
template <class T>
class [[nodiscard]] Opened {
 public:
  Opened(T value) : state_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  Opened(OpenError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  T& value() noexcept { return *std::get_if<0>(&state_); }
  OpenError& error() noexcept { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, OpenError> state_;
};

inline OpenError invalid_argument(std::string message) {
  return {OpenError::Kind::InvalidArgument, std::move(message)};
}

inline OpenError failure(std::string message) {
  return {OpenError::Kind::Failure, std::move(message)};
}

}  // namespace kavra::linux_io
