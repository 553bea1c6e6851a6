// The queue between the receive tasks and the handshake workers: bounded, lock-free on both
// ends, so a receive task never waits behind workers taking messages out, and workers never
// wait behind each other. Sleeping workers are woken through a semaphore, one per wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/errors.h"
#include "wireguard/device/pools.h"

namespace wireguard::device {

// A bounded multi-producer, multi-consumer FIFO of T (a ring of cells, each with a sequence
// number that says whose turn it is). Capacity is rounded up to a power of two.
template <class T>
class LockFreeWorkQueue {
 public:
  explicit LockFreeWorkQueue(size_t cap) {
    size_t n = 1;
    while (n < cap) n <<= 1;
    mask_ = n - 1;
    cells_ = std::make_unique<Cell[]>(n);
    for (size_t i = 0; i < n; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  LockFreeWorkQueue(const LockFreeWorkQueue&) = delete;

  // Moves in the longest prefix of vs that fits, in order, and returns its length. Fatal once
  // closed.
  size_t TrySendMany(std::span<T> vs) {
    if (closed_.load(std::memory_order_relaxed)) base::Fatal("send on closed work queue");
    size_t n = 0;
    while (n < vs.size() && tryPush(vs[n])) n++;
    if (n != 0) wakeOne();
    return n;
  }

  // Takes up to out.size() of the oldest items. While the queue is empty it first polls it up
  // to `spins` times, then sleeps; 0 once closed and drained.
  size_t RecvMany(std::span<T> out, int spins) {
    for (;;) {
      size_t n = 0;
      while (n < out.size() && tryPop(out[n])) n++;
      if (n != 0) {
        // Work left behind goes to a sleeping worker rather than waiting for this one.
        if (Len() != 0) wakeOne();
        return n;
      }
      if (closed_.load(std::memory_order_acquire)) return 0;
      for (int i = 0; i < spins && Len() == 0; i++) Pause();
      if (Len() != 0) continue;
      sleep();
    }
  }

  // Ends the stream: receivers drain what is queued, then see it closed. Fatal twice.
  void Close() {
    if (closed_.exchange(true, std::memory_order_seq_cst))
      base::Fatal("close of closed work queue");
    int sleeping = sleepers_.exchange(0, std::memory_order_seq_cst);
    if (sleeping > 0) ready_.Post(sleeping);
  }

  // The number of queued items (a moment's view).
  size_t Len() const {
    size_t tail = tail_.load(std::memory_order_seq_cst);
    size_t head = head_.load(std::memory_order_seq_cst);
    return tail > head ? tail - head : 0;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };

  static void Pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  bool tryPush(T& v) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto dif = intptr_t(seq) - intptr_t(pos);
      if (dif == 0) {
        // Sequentially consistent, like the sleepers_ operations: a worker about to sleep
        // either sees this push or is seen by the wakeOne after it.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          c.value = std::move(v);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  bool tryPop(T& out) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto dif = intptr_t(seq) - intptr_t(pos + 1);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(c.value);
          c.seq.store(pos + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // empty, or a push still finishing
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Wakes one sleeping worker, if any: claims its place in sleepers_, then posts.
  void wakeOne() {
    int s = sleepers_.load(std::memory_order_seq_cst);
    while (s > 0) {
      if (sleepers_.compare_exchange_weak(s, s - 1, std::memory_order_seq_cst)) {
        ready_.Post(1);
        return;
      }
    }
  }

  // Sleeps until woken, unless work or the close arrived after the caller last looked. Every
  // place taken in sleepers_ is given back either by this worker or by exactly one post.
  void sleep() {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (Len() != 0 || closed_.load(std::memory_order_seq_cst)) {
      int s = sleepers_.load(std::memory_order_relaxed);
      while (s > 0) {
        if (sleepers_.compare_exchange_weak(s, s - 1, std::memory_order_seq_cst)) return;
      }
      // A producer claimed the place already: its post is this worker's to take.
    }
    ready_.Wait();
  }

  std::unique_ptr<Cell[]> cells_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> tail_{0};   // next position to push
  alignas(64) std::atomic<size_t> head_{0};   // next position to pop
  alignas(64) std::atomic<int> sleepers_{0};  // workers asleep or about to sleep, not yet woken
  std::atomic<bool> closed_{false};
  WakeSemaphore ready_;
};

}  // namespace wireguard::device
