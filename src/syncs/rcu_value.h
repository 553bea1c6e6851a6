// A value that packet paths read in place: readers take no lock, copy nothing and write no
// shared memory; a writer replaces the value whole and frees the old one once every reader that
// may still see it has left (Store therefore waits a few microseconds).
//
//   syncs::RCUValue<Table> t;          // holds Table{} until the first Store
//   t.Store(std::move(next));
//   bool hit = t.Read([&](const Table& v) { return v.contains(key); });
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "syncs/rcu.h"

namespace syncs {

template <class T>
class RCUValue {
 public:
  RCUValue() : cur_(new T()) {}
  RCUValue(const RCUValue&) = delete;
  RCUValue& operator=(const RCUValue&) = delete;
  // No Read or Store may run concurrently with destruction.
  ~RCUValue() { delete cur_.load(std::memory_order_relaxed); }

  // Calls f with the current value and returns its result. f must not Store into this value.
  template <class F>
  [[gnu::always_inline]] decltype(auto) Read(F&& f) const {
    detail::ReaderRec* r = detail::Reader();
    section s{r, detail::ReadLock(r)};
    return std::forward<F>(f)(*cur_.load(std::memory_order_acquire));
  }

  // Replaces the value.
  void Store(T v) {
    const T* old = cur_.exchange(new T(std::move(v)), std::memory_order_acq_rel);
    detail::Synchronize();
    delete old;
  }

 private:
  struct section {
    detail::ReaderRec* r;
    bool outer;
    ~section() { detail::ReadUnlock(r, outer); }
  };
  std::atomic<const T*> cur_;
};

}  // namespace syncs
