#include "src/radio/driver.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavra::radio {

Driver::Driver(std::unique_ptr<Hardware> hardware) noexcept : hardware_(std::move(hardware)) {}

Status Driver::write_register(std::uint8_t reg, std::uint8_t value) noexcept {
  buffer_[1] = value;
  return write_back(reg);
}

Status Driver::write_register_bytes(std::uint8_t reg, const std::uint8_t* data,
                                    std::size_t len) noexcept {
  return payload_command(cmd::W_REGISTER | reg, data, len);
}

Status Driver::write_back(std::uint8_t reg) noexcept {
  buffer_[0] = cmd::W_REGISTER | reg;
  return transfer(2);
}

Status Driver::update_register(std::uint8_t reg, std::uint8_t keep, std::uint8_t set) noexcept {
  KAVRA_TRY(read_register_bytes(reg, 1));
  buffer_[1] = static_cast<std::uint8_t>((buffer_[1] & keep) | set);
  return write_back(reg);
}

Status Driver::command(std::uint8_t command_byte) noexcept {
  buffer_[0] = command_byte;
  return transfer(1);
}

Status Driver::payload_command(std::uint8_t command_byte, const std::uint8_t* data,
                               std::size_t len) noexcept {
  len = std::min<std::size_t>(len, MAX_PAYLOAD);
  buffer_[0] = command_byte;
  // memmove: a caller may pass bytes that already sit in the buffer.
  if (data != nullptr) std::memmove(buffer_.data() + 1, data, len);
  return transfer(1 + len);
}

Status Driver::set_ce(bool high) noexcept {
  if (!hardware_->set_ce(high)) return RadioError::Gpo;
  return kOk;
}

}  // namespace kavra::radio
