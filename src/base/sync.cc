/*
 * Implements the owner-checked mutex, the wait group and the run-once guard. Mutex stores its
 * holder's thread id beside the std::mutex and calls Fatal on misuse. WaitGroup counts tasks and
 * keeps the threads it started until a Wait joins them.
 */
#include "base/sync.h"

#include "base/errors.h"

namespace base {

void Mutex::Lock() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    Fatal("mutex: Lock called by the thread that holds it");
  }
  mu_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Mutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    Fatal("mutex: Unlock of a mutex not held by this thread");
  }
  // Cleared before unlocking; afterwards this store could erase the id of the next holder.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.unlock();
}

bool Mutex::TryLock() {
  if (!mu_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool Mutex::HeldByMe() const {
  // Only the holder itself can observe its own id here, so a relaxed load is exact for the
  // question "does this thread hold it".
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void Mutex::AssertHeld() const {
  if (!HeldByMe()) Fatal("mutex is not locked");
}

WaitGroup::~WaitGroup() { Wait(); }

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) Fatal("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    zero_.wait(lk, [&] { return count_ == 0; });
    // Swapping under the lock hands each thread to one Wait only, so none is joined twice.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WaitGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  count_++;
  // Done needs mu_, still held here, so the count cannot drop back before the thread is in
  // threads_.
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

void Once::Do(const std::function<void()>& fn) {
  if (done_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(mu_);
  // A caller that waited on mu_ during the first run returns here.
  if (done_.load(std::memory_order_relaxed)) return;
  fn();
  done_.store(true, std::memory_order_release);
}

}  // namespace base
