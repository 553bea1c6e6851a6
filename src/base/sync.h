// Locks and coordination primitives: an owner-aware Mutex, a readers-writer lock, a WaitGroup
// and Once.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace base {

// A mutual-exclusion lock that records which thread holds it, so that code which requires the
// lock (methods named ...Locked) can assert it. Usable with std::lock_guard / std::unique_lock
// and std::condition_variable_any. Not recursive.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is held by the calling thread. Locking it again from the holder is a
  // programming error (Fatal).
  void Lock();
  // Releases the lock; Fatal unless the calling thread holds it.
  void Unlock();
  // Takes the lock if it is free; reports whether it did.
  bool TryLock();
  // Calls base::Fatal("mutex is not locked") unless the calling thread holds the lock.
  void AssertHeld() const;
  // Reports whether the calling thread holds the lock.
  bool HeldByMe() const;

  // The standard Lockable names.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the holder; default id when free
};

// A readers-writer lock: any number of readers or one writer. Usable with std::unique_lock
// (writer) and std::shared_lock (reader).
class RWMutex {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  bool try_lock_shared() { return TryRLock(); }

 private:
  std::shared_mutex mu_;
};

// Calls ready() up to `tries` times, with a pause between, until it returns true; reports
// whether it did. For a hand-off the other side completes within microseconds, where sleeping
// and being woken cost more than the wait.
template <class F>
bool Spin(F&& ready, int tries) {
  for (int i = 0; i < tries; i++) {
    if (ready()) return true;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

// Takes mu (a Mutex, or an RWMutex shared when kShared), trying it `tries` times with a pause
// between before sleeping on it: for a lock held so briefly that a sleep and its wake-up cost
// more than the wait.
template <bool kShared = false, class M>
void LockSpinning(M& mu, int tries) {
  if constexpr (kShared) {
    if (!Spin([&] { return mu.TryRLock(); }, tries)) mu.RLock();
  } else {
    if (!Spin([&] { return mu.TryLock(); }, tries)) mu.Lock();
  }
}

// Waits for a set of tasks to finish. Add(n) before starting work, Done() when each finishes,
// Wait() blocks until the count is zero. Go(fn) does all three for fn run on a new thread, which
// Wait joins. The counter going negative is a programming error (Fatal).
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  // Joins any threads started by Go (waiting for them first).
  ~WaitGroup();

  void Add(int n);
  void Done();
  // Blocks until the counter is zero, then joins the threads started by Go so far.
  void Wait();
  // Adds one, runs fn on a new thread and calls Done when it returns.
  void Go(std::function<void()> fn);

 private:
  std::mutex mu_;                 // guards count_ and threads_
  std::condition_variable zero_;  // signalled when count_ reaches zero
  int64_t count_ = 0;
  std::vector<std::thread> threads_;  // started by Go, not yet joined
};

// Runs a function exactly once; concurrent callers of Do wait until that run has finished.
class Once {
 public:
  void Do(const std::function<void()>& fn);
  // Reports whether a Do has completed.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;  // serialises the first run
};

// Whether a reader should poll rather than sleep, after traffic: a polling while of `window`
// nanoseconds opens only when traffic comes within `window` of the traffic before it, so a run
// of exchanges keeps its reader polling while a lone packet now and then (an idle link) costs
// none. Times are the caller's monotonic nanoseconds; safe for concurrent use.
class TrafficPoll {
 public:
  explicit TrafficPoll(int64_t window = 0) : window_(window) {}
  void SetWindow(int64_t window) { window_.store(window, std::memory_order_relaxed); }
  // Notes traffic at now; whether a polling while opened or goes on.
  bool Note(int64_t now) {
    const int64_t w = window_.load(std::memory_order_relaxed);
    if (w <= 0) return false;
    const int64_t prev = last_.exchange(now, std::memory_order_relaxed);
    if (now - prev >= w) return false;
    until_.store(now + w, std::memory_order_relaxed);
    return true;
  }
  bool Polling(int64_t now) const { return now < until_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> window_;
  std::atomic<int64_t> last_{INT64_MIN / 2}, until_{0};
};

}  // namespace base
