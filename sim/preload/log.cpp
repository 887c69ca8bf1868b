#include "sim/preload/log.hpp"

#include <algorithm>
#include <utility>

namespace kavra::sim {

void Log::set_limit(std::size_t limit) {
  limit_ = limit;
  linearize();
  if (size_ > limit_) {
    std::size_t excess = size_ - limit_;
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(excess));
    size_ = limit_;
    dropped_ += excess;
  }
  ring_.resize(size_);
  ring_.shrink_to_fit();
}

void Log::clear() {
  start_ = 0;
  size_ = 0;
  dropped_ = 0;
}

void Log::linearize() {
  if (start_ == 0) {
    ring_.resize(size_);
    return;
  }
  std::vector<LogEntry> ordered;
  ordered.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i)
    ordered.push_back(std::move(ring_[(start_ + i) % ring_.size()]));
  ring_ = std::move(ordered);
  start_ = 0;
}

LogEntry& Log::add(LogKind kind, Nanos t) {
  LogEntry* slot = nullptr;
  if (size_ < ring_.size()) {
    slot = &ring_[(start_ + size_) % ring_.size()];
    ++size_;
  } else if (ring_.size() < limit_) {
    // Only reached unwrapped: the ring wraps once it holds `limit_` entries.
    ring_.emplace_back();
    slot = &ring_.back();
    ++size_;
  } else if (!ring_.empty()) {
    slot = &ring_[start_];
    start_ = (start_ + 1) % ring_.size();
    ++dropped_;
  } else {
    // A limit of 0 keeps nothing; the caller still gets a slot to fill.
    static thread_local LogEntry scratch;
    slot = &scratch;
    ++dropped_;
  }
  LogEntry& e = *slot;
  e.t = t;
  e.kind = kind;
  e.ok = true;
  e.err = 0;
  e.device = e.chip = e.line = e.fd = e.ce = e.radio = -1;
  e.request = 0;
  e.level = 0;
  e.value = 0;
  e.ns = 0;
  e.bytes.clear();
  e.defaults.clear();
  e.text.clear();
  return e;
}

}  // namespace kavra::sim
