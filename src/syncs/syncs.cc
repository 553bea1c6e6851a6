/*
 * Holds the non-template parts of the toolkit; misuse of a lock or a semaphore ends in
 * base::Fatal, not in an error to the caller.
 */
#include "syncs/syncs.h"

#include <sched.h>

#include <thread>

#include "base/errors.h"

namespace syncs {

void AssertLocked(base::Mutex& mu) {
  // The holder itself must not try-lock (not recursive); for anyone else a successful attempt
  // proves the mutex was free.
  if (mu.HeldByMe()) return;
  if (mu.TryLock()) {
    mu.Unlock();
    base::Fatal("mutex is not locked");
  }
}

base::Chan<std::monostate> ClosedChan() {
  static const base::Chan<std::monostate> closed = [] {
    base::Chan<std::monostate> c;
    c.Close();
    return c;
  }();
  return closed;
}

void WaitGroupChan::Add(int64_t delta) {
  // fetch_add returns the old count: from 1, Add(-1) gives 1 - 1 = 0 and closes. The count may
  // reach 0 again later, hence call_once.
  if (n_.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) {
    std::call_once(closed_, [this] { done_.Close(); });
  }
}

std::unique_ptr<WaitGroupChan> NewWaitGroupChan() { return std::make_unique<WaitGroupChan>(); }

void Semaphore::Release() {
  if (!c_.TryRecv()) base::Fatal("syncs: Semaphore.Release without a slot taken");
}

ShardedInt::ShardedInt() {
  // hardware_concurrency may return 0, which would leave no shard and a modulo by zero in Add.
  n_ = std::max(1u, std::thread::hardware_concurrency());
  shards_ = std::make_unique<Shard[]>(n_);
}

void ShardedInt::Add(int64_t delta) {
  int cpu = sched_getcpu();
  // Without a CPU number shard 0 serves; the modulo keeps high numbers in range.
  size_t i = cpu < 0 ? 0 : size_t(cpu) % n_;
  shards_[i].v.fetch_add(delta, std::memory_order_relaxed);
}

int64_t ShardedInt::Value() const {
  int64_t sum = 0;
  for (size_t i = 0; i < n_; i++) sum += shards_[i].v.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace syncs
