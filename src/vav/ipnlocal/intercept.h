// The cell that publishes the intercepted-port predicate to the packet path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "syncs/rcu.h"

namespace ipnlocal {

// Holds the current predicate over TCP ports. Calls run inside a read section and never write
// memory shared with other callers; Store swaps the predicate in whole and frees the old one
// once no call can still be running it. Not copyable.
class portPredCell {
 public:
  using Pred = std::function<bool(uint16_t)>;
  portPredCell() = default;
  portPredCell(const portPredCell&) = delete;
  portPredCell& operator=(const portPredCell&) = delete;
  ~portPredCell() { delete p_.load(std::memory_order_relaxed); }

  // The current predicate's answer for port; false before the first Store.
  [[gnu::always_inline]] bool Call(uint16_t port) const {
    syncs::detail::ReaderRec* r = syncs::detail::Reader();
    const bool outer = syncs::detail::ReadLock(r);
    const Pred* f = p_.load(std::memory_order_acquire);
    const bool v = f != nullptr && (*f)(port);
    syncs::detail::ReadUnlock(r, outer);
    return v;
  }
  // Replaces the predicate; waits until no call runs the old one, then frees it.
  void Store(Pred f) {
    const Pred* old = p_.exchange(new Pred(std::move(f)), std::memory_order_acq_rel);
    if (old == nullptr) return;
    syncs::detail::Synchronize();
    delete old;
  }

 private:
  std::atomic<const Pred*> p_{nullptr};
};

}  // namespace ipnlocal
