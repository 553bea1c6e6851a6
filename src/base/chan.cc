#include "base/chan.h"

#include <algorithm>
#include <chrono>

#include "base/time.h"

namespace base::detail {

void Waiter::Wake() {
  // Notifying under the lock keeps the waiter (which may return and be destroyed as soon as it
  // sees woken_) alive until we are done with it.
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_one();
}

bool Waiter::Park(int64_t deadline_ns) {
  std::unique_lock lk(mu_);
  if (deadline_ns < 0) {
    cv_.wait(lk, [&] { return woken_; });
    return true;
  }
  auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
  if (cv_.wait_until(lk, until, [&] { return woken_; })) return true;
  int expected = kNone;
  if (selected_.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel)) {
    return false;
  }
  // A peer claimed us just as the deadline passed; it is about to wake us.
  cv_.wait(lk, [&] { return woken_; });
  return true;
}

void WaitQueue::Push(WaitEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->queued = true;
}

void WaitQueue::Remove(WaitEntry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->queued = false;
}

WaitEntry* WaitQueue::PopClaimable() {
  while (WaitEntry* e = head_) {
    Remove(e);
    if (e->waiter->Claim(e->index)) return e;
  }
  return nullptr;
}

void ChanCore::CloseLocked() {
  closed = true;
  while (WaitEntry* e = recvq.PopClaimable()) {
    e->closed = true;
    e->waiter->Wake();
  }
  while (WaitEntry* e = sendq.PopClaimable()) {
    e->closed = true;
    e->waiter->Wake();
  }
}

namespace {

// A per-thread xorshift generator for the choice among ready cases.
uint32_t FastRand() {
  thread_local uint64_t state = [] {
    uint64_t s = uint64_t(MonoNanos()) ^ reinterpret_cast<uintptr_t>(&state);
    // splitmix64 finaliser to spread the seed.
    s += 0x9e3779b97f4a7c15ULL;
    s = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ULL;
    s = (s ^ (s >> 27)) * 0x94d049bb133111ebULL;
    return (s ^ (s >> 31)) | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return uint32_t(state >> 32);
}

// Small arrays on the stack for the usual handful of cases.
template <class T>
class SmallVec {
 public:
  explicit SmallVec(int n) {
    if (n > int(inline_.size())) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = inline_.data();
    }
  }
  T& operator[](int i) { return data_[i]; }
  T* data() { return data_; }

 private:
  std::array<T, 8> inline_{};
  std::vector<T> heap_;
  T* data_;
};

}  // namespace

int SelectImpl(CaseBase* const* cases, int n, int64_t deadline_ns) {
  // Poll order: a uniformly random permutation (Fisher-Yates).
  SmallVec<int> order(n);
  for (int i = 0; i < n; i++) {
    int j = int(FastRand() % uint32_t(i + 1));
    order[i] = order[j];
    order[j] = i;
  }
  // Lock the distinct channels in address order, so concurrent Selects cannot deadlock.
  SmallVec<ChanCore*> locks(n);
  int nlocks = 0;
  int default_index = -1;
  for (int i = 0; i < n; i++) {
    if (cases[i]->is_default) default_index = i;
    if (cases[i]->core) locks[nlocks++] = cases[i]->core;
  }
  std::sort(locks.data(), locks.data() + nlocks);
  nlocks = int(std::unique(locks.data(), locks.data() + nlocks) - locks.data());
  for (int i = 0; i < nlocks; i++) locks[i]->mu.lock();
  auto unlock_all = [&] {
    for (int i = nlocks - 1; i >= 0; i--) locks[i]->mu.unlock();
  };

  for (int k = 0; k < n; k++) {
    CaseBase* c = cases[order[k]];
    if (c->core && c->TryLocked()) {
      unlock_all();
      return order[k];
    }
  }
  if (default_index >= 0) {
    unlock_all();
    return default_index;
  }

  // Nothing ready: register on every channel and sleep until a peer completes one case.
  Waiter w;
  for (int i = 0; i < n; i++) {
    CaseBase* c = cases[i];
    if (!c->core) continue;
    c->entry.waiter = &w;
    c->entry.index = i;
    c->entry.closed = false;
    (c->send ? c->core->sendq : c->core->recvq).Push(&c->entry);
  }
  unlock_all();
  bool completed = w.Park(deadline_ns);
  for (int i = 0; i < n; i++) {
    CaseBase* c = cases[i];
    if (!c->core) continue;
    std::lock_guard lk(c->core->mu);
    if (c->entry.queued) (c->send ? c->core->sendq : c->core->recvq).Remove(&c->entry);
  }
  if (!completed) return Waiter::kTimedOut;
  int sel = w.selected();
  if (cases[sel]->send && cases[sel]->entry.closed) Fatal("send on closed channel");
  return sel;
}

}  // namespace base::detail
