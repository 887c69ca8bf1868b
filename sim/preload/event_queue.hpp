// A bounded queue of fixed-size records, as the kernel's kfifo of a line
// event or of a chip's watched lines: once full, new records are dropped
// (push), or the oldest makes room for them (push_over, as a v2 line
// request's events). Its storage is taken once, when it is made.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace kavra::sim {

class EventQueue {
 public:
  EventQueue(std::size_t record_size, std::size_t capacity)
      : record_(record_size), slots_(capacity), bytes_(record_size * capacity) {}

  bool empty() const { return count_ == 0; }
  std::size_t capacity() const { return slots_; }
  // False when the queue is full: the new record is dropped.
  bool push(const void* record) {
    if (count_ == slots_) return false;
    std::memcpy(bytes_.data() + ((head_ + count_) % slots_) * record_, record, record_);
    ++count_;
    return true;
  }
  // Always stored; the oldest record goes when the queue is full.
  void push_over(const void* record) {
    if (count_ == slots_) {
      head_ = (head_ + 1) % slots_;
      --count_;
    }
    push(record);
  }
  void pop(void* out) {
    std::memcpy(out, bytes_.data() + head_ * record_, record_);
    head_ = (head_ + 1) % slots_;
    --count_;
  }

 private:
  std::size_t record_;
  std::size_t slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<unsigned char> bytes_;
};

}  // namespace kavra::sim
