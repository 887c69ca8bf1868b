#include "sim/preload/log.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kavra::sim {

namespace {

constexpr std::size_t kLargestEntry = LogRecord::stored_size(2 * Log::kMaxFrameBytes);

}  // namespace

std::size_t Log::capacity() const { return std::max(limit_ * kBytesPerEntry, kLargestEntry); }

void Log::set_limit(std::size_t limit) {
  limit_ = limit;
  while (count_ > limit_ || (count_ != 0 && used_ > capacity())) drop_oldest();
  compact(std::min(capacity(), std::max(used_, kFirstBlock)));
}

void Log::clear() {
  head_ = tail_ = wrap_ = count_ = used_ = 0;
  wrapped_ = false;
  // A block grown for a long log is given back.
  if (block_size_ > kFirstBlock) {
    block_.reset();
    block_size_ = 0;
  }
}

void Log::copy(std::vector<std::byte>& out) const {
  out.resize(used_);
  if (used_ == 0) return;
  const std::size_t first = (wrapped_ ? wrap_ : tail_) - head_;
  std::memcpy(out.data(), block_.get() + head_, first);
  if (wrapped_) std::memcpy(out.data() + first, block_.get(), tail_);
}

// Moves the entries to the start of a new block of block_size bytes.
void Log::compact(std::size_t block_size) {
  std::unique_ptr<std::byte[]> fresh(block_size != 0 ? new std::byte[block_size] : nullptr);
  if (used_ != 0) {
    const std::size_t first = (wrapped_ ? wrap_ : tail_) - head_;
    std::memcpy(fresh.get(), block_.get() + head_, first);
    if (wrapped_) std::memcpy(fresh.get() + first, block_.get(), tail_);
  }
  block_ = std::move(fresh);
  block_size_ = block_size;
  head_ = wrap_ = 0;
  tail_ = used_;
  wrapped_ = false;
}

// Only called unwrapped, with the block smaller than the capacity.
void Log::grow(std::size_t needed) {
  compact(std::min(capacity(), std::max({needed, 2 * block_size_, kFirstBlock})));
}

// Room for an entry of `size` bytes at the tail when it does not fit there
// as things stand: made by growing the block, by wrapping to its start, or
// by dropping the oldest entries.
std::byte* Log::make_room(std::size_t size) {
  for (;;) {
    if (wrapped_) {
      if (tail_ + size <= head_) break;
    } else {
      if (tail_ + size <= block_size_) break;
      if (block_size_ < capacity()) {
        grow(tail_ + size);
        continue;
      }
      if (size <= head_) {
        wrap_ = tail_;
        tail_ = 0;
        wrapped_ = true;
        continue;
      }
    }
    // The block is as large as it may be, and no entry is larger than it.
    drop_oldest();
  }
  std::byte* at = block_.get() + tail_;
  tail_ += size;
  return at;
}

LogRecord* Log::add_text(LogKind kind, Nanos t, std::string_view text) {
  text = text.substr(0, kMaxText);
  LogRecord* e = add(kind, t, text.size() + 1);
  if (e != nullptr) {
    std::memcpy(e->data(), text.data(), text.size());
    e->data()[text.size()] = 0;
  }
  return e;
}

}  // namespace kavra::sim
