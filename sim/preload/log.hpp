// The ordered log of what the program did to the virtual devices, with
// virtual times: a ring of the newest entries.
//
// An entry is a fixed header (LogRecord, 40 bytes) followed by its data (the
// bytes of an SPI message, a path, the offsets of a GPIO request) rounded up
// to 8 bytes. Entries lie one after the other in one block of memory, which
// grows as entries come, up to `limit * kBytesPerEntry` bytes; beyond the
// limit of entries, or of bytes, the oldest make room. Every entry the module
// causes takes at most kBytesPerEntry (an SPI message of 33 bytes each way
// takes 112), so for its traffic the log holds exactly the newest `limit`
// entries. Logging copies the entry's data and allocates nothing once the
// block has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "sim/core/world.hpp"

namespace kavra::sim {

enum class LogKind : std::uint8_t { Spi, SpiConfig, Ce, Sleep, Gpio, Open, Close, Opendir };

enum class GpioRequest : std::uint8_t {
  ChipInfo,
  LineInfo,
  LineHandle,
  SetConfig,
  LineEvent,
  EventRead
};

// The header of an entry; its data follows it. Meaning by kind:
//   Spi:       device = spidev index; data = the bytes sent, then those
//              received (equal halves), or only those sent when it failed
//   SpiConfig: device, request = the SpiRequest, value
//   Ce:        chip, line, value, level, ce (-1: no radio), device = the
//              radio's world index (-1: none)
//   Sleep:     value = ns, request = 0 clock_nanosleep / 1 nanosleep,
//              line = the clock id
//   Gpio:      chip, request = the GpioRequest; LineInfo: line = offset;
//              LineHandle, SetConfig: value = flags, data = `lines` offsets
//              (u32 each), then `lines` default values (a byte each);
//              LineHandle also fd, and the consumer (a C string) after them;
//              LineEvent: lines = 1, data = the offset (u32), then the
//              consumer; value = handle flags | event flags << 32; fd;
//              EventRead: line = offset, fd, value = the records returned
//   Open, Close: data = the path (a C string), fd;  Opendir: data = the path
struct LogRecord {
  Nanos t = 0;
  std::uint64_t value = 0;
  std::int32_t device = -1;
  std::int32_t line = -1;
  std::int32_t fd = -1;
  std::uint16_t length = 0;  // bytes of data
  std::int16_t err = 0;      // the errno of a failed request
  std::int16_t chip = -1;
  LogKind kind = LogKind::Spi;
  bool ok = true;
  std::uint8_t request = 0;
  std::int8_t level = 0;
  std::int8_t ce = -1;
  std::uint8_t lines = 0;

  // The request's outcome: 0, or the errno it failed with.
  void set_result(int error) {
    ok = error == 0;
    err = static_cast<std::int16_t>(error);
  }

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  // Header and data, as the entry takes them in the block.
  std::size_t size() const { return stored_size(length); }

  static constexpr std::size_t stored_size(std::size_t length) {
    return sizeof(LogRecord) + (length + 7) / 8 * 8;
  }
};
static_assert(sizeof(LogRecord) == 40 && alignof(LogRecord) == 8);

class Log {
 public:
  static constexpr std::size_t kDefaultLimit = 32768;
  // The most entries log() returns: a million SPI entries take about 330 MB
  // of JavaScript heap (larger kinds are fewer within the bytes).
  static constexpr std::size_t kMaxLimit = 1000000;
  static constexpr std::size_t kBytesPerEntry = 128;
  // An SPI entry keeps at most this many bytes each way (no message moves
  // more with buffers), a path at most this many characters.
  static constexpr std::size_t kMaxFrameBytes = 4096;
  static constexpr std::size_t kMaxText = 4095;

  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  // Keeps the newest `limit` entries (and bytes for them); the block is
  // made no larger than they need.
  void set_limit(std::size_t limit);
  std::size_t limit() const { return limit_; }
  void clear();

  // A new entry with `length` bytes of data to fill (the header holds its
  // defaults), or null when nothing is logged (logging off, limit 0).
  // `length` is at most 2 * kMaxFrameBytes. Inline: every SPI message comes
  // here.
  LogRecord* add(LogKind kind, Nanos t, std::size_t length) {
    if (!enabled_ || limit_ == 0) [[unlikely]] {
      return nullptr;
    }
    if (length > 2 * kMaxFrameBytes) [[unlikely]] {
      length = 2 * kMaxFrameBytes;
    }
    if (count_ >= limit_) drop_oldest();
    const std::size_t size = LogRecord::stored_size(length);
    std::byte* at = nullptr;
    if (tail_ + size <= (wrapped_ ? head_ : block_size_)) [[likely]] {
      at = block_.get() + tail_;
      tail_ += size;
    } else {
      at = make_room(size);
    }
    auto* e = new (at) LogRecord;
    e->t = t;
    e->kind = kind;
    e->length = static_cast<std::uint16_t>(length);
    ++count_;
    used_ += size;
    return e;
  }
  // The same with `text` (cut at kMaxText) as its data, a C string.
  LogRecord* add_text(LogKind kind, Nanos t, std::string_view text);

  std::size_t size() const { return count_; }
  // The entries, oldest first, one after the other in `out`, for reading
  // after the lock is released.
  void copy(std::vector<std::byte>& out) const;

 private:
  static constexpr std::size_t kFirstBlock = 64 * 1024;

  std::size_t capacity() const;
  const LogRecord& at(std::size_t offset) const {
    return *std::launder(reinterpret_cast<const LogRecord*>(block_.get() + offset));
  }
  std::byte* make_room(std::size_t size);
  void grow(std::size_t needed);
  void compact(std::size_t block_size);

  // Only with entries in the log.
  void drop_oldest() {
    const std::size_t size = at(head_).size();
    head_ += size;
    used_ -= size;
    if (--count_ == 0) {
      head_ = tail_ = wrap_ = 0;
      wrapped_ = false;
    } else if (wrapped_ && head_ == wrap_) {
      head_ = 0;
      wrapped_ = false;
    }
  }

  // The block: the entries from head_ to tail_; once wrapped, from head_
  // to wrap_ and then from the start to tail_.
  std::unique_ptr<std::byte[]> block_;
  std::size_t block_size_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t wrap_ = 0;
  bool wrapped_ = false;
  std::size_t count_ = 0;
  std::size_t used_ = 0;  // bytes of the entries
  std::size_t limit_ = kDefaultLimit;
  bool enabled_ = true;
};

}  // namespace kavra::sim
