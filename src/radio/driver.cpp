/*
 * Frames commands for the chip in the one shared buffer, command byte first and data after it, and
 * sends them through transfer, which overwrites that buffer with the reply. The two cache
 * functions change only what the driver remembers and start no transaction.
 */
#include "src/radio/driver.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavra::radio {

Driver::Driver(std::unique_ptr<Hardware> hardware) noexcept : hardware_(std::move(hardware)) {}

Status Driver::write_register(std::uint8_t reg, std::uint8_t value) noexcept {
  buffer_[0] = cmd::W_REGISTER | reg;
  buffer_[1] = value;
  return transfer(2);
}

Status Driver::update_register(std::uint8_t reg, std::uint8_t keep, std::uint8_t set) noexcept {
  // A bit in both masks ends up set: clearing pipe 0 with keep 0xFE and set 0 turns 0x03 into
  // 0x02.
  return update_register(
      reg, [=](std::uint8_t value) { return static_cast<std::uint8_t>((value & keep) | set); });
}

Status Driver::write_register_bytes(std::uint8_t reg, std::span<const std::uint8_t> data) noexcept {
  return payload_command(cmd::W_REGISTER | reg, data.data(), data.size());
}

Status Driver::command(std::uint8_t command_byte) noexcept {
  buffer_[0] = command_byte;
  return transfer(1);
}

Status Driver::payload_command(std::uint8_t command_byte, const std::uint8_t* data,
                               std::size_t len) noexcept {
  // Excess bytes are dropped silently, so command and data fit the buffer.
  len = std::min<std::size_t>(len, MAX_PAYLOAD);
  buffer_[0] = command_byte;
  // memmove: a caller may pass bytes that already sit in the buffer.
  if (data != nullptr && len != 0) std::memmove(buffer_.data() + 1, data, len);
  return transfer(1 + len);
}

Status Driver::set_ce(bool high) noexcept {
  if (const int error = hardware_->set_ce(high); error != 0) return RadioError::gpo(error);
  return kOk;
}

// A refused length leaves the previous one in force; as_rx and as_tx slice five-byte addresses by
// it.
void Driver::cache_address_length(std::uint8_t length) noexcept {
  // The address buffers hold 5 bytes; a width the chip cannot hold is not taken.
  if (length >= setup_aw::ADDRESS_LENGTH_OFFSET && length <= MAX_ADDRESS_LENGTH) {
    address_length_ = length;
  }
}

// A shorter address keeps the old tail: three new bytes leave bytes 3 and 4 unchanged.
void Driver::cache_tx_address(std::span<const std::uint8_t> bytes) noexcept {
  std::copy_n(bytes.begin(), std::min(bytes.size(), tx_address_.size()), tx_address_.begin());
}

}  // namespace kavra::radio
