// A bounded lock-free pool of free blocks, for objects the packet path makes and drops at a high
// rate: handing a block back and taking one out costs one compare-and-swap each, no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// A bounded multi-producer, multi-consumer queue of pointers (D. Vyukov's design). Push fails
// when kSize pointers are already held; Pop returns null when none is.
template <size_t kSize>
class FreeList {
  static_assert(kSize >= 2 && (kSize & (kSize - 1)) == 0, "kSize must be a power of two");

 public:
  FreeList() {
    for (size_t i = 0; i < kSize; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  bool Push(void* p) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & (kSize - 1)];
      const size_t seq = c.seq.load(std::memory_order_acquire);
      const intptr_t d = intptr_t(seq) - intptr_t(pos);
      if (d == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.p = p;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (d < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  void* Pop() {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & (kSize - 1)];
      const size_t seq = c.seq.load(std::memory_order_acquire);
      const intptr_t d = intptr_t(seq) - intptr_t(pos + 1);
      if (d == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          void* p = c.p;
          c.seq.store(pos + kSize, std::memory_order_release);
          return p;
        }
      } else if (d < 0) {
        return nullptr;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    void* p = nullptr;
  };
  Cell cells_[kSize];
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace base
