// A FIFO over a vector that reuses its storage: the router's bounded queue and each client's
// unbounded delivery queue.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace util::eventbus {

template <class T>
class queue {
 public:
  // A queue holding at most capacity elements; 0 means unbounded.
  explicit queue(size_t capacity = 0) : capacity_(capacity) {}

  bool Empty() const { return start_ == vals_.size(); }
  size_t Len() const { return vals_.size() - start_; }
  bool Full() const { return capacity_ != 0 && Len() == capacity_; }
  // The oldest element, left in place. The queue must not be empty.
  const T& Peek() const { return vals_[start_]; }
  // Removes the oldest element; an emptied queue returns its storage indices to 0.
  void Drop() {
    vals_[start_] = T{};
    start_++;
    if (Empty()) {
      vals_.clear();
      start_ = 0;
    }
  }
  // Appends v. Adding to a full queue is a programming error.
  void Add(T v) {
    if (Full()) base::Fatal("Add on a full queue");
    // When the storage is full but the front has free slots, move the held elements forward.
    if (vals_.size() == vals_.capacity() && start_ > 0) {
      vals_.erase(vals_.begin(), vals_.begin() + ptrdiff_t(start_));
      start_ = 0;
    }
    vals_.push_back(std::move(v));
  }
  // A copy of the held elements, oldest first.
  std::vector<T> Snapshot() const {
    return std::vector<T>(vals_.begin() + ptrdiff_t(start_), vals_.end());
  }

 private:
  std::vector<T> vals_;
  size_t start_ = 0;
  size_t capacity_;
};

}  // namespace util::eventbus
