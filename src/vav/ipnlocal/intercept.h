// The intercepted-port predicate and the cell that publishes it to the packet path.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "syncs/rcu.h"

namespace ipnlocal {

// A set of TCP ports picked for its size: up to three ports are compared directly; four and
// more live in a bit set with one bit per port, a single load per lookup whatever the count.
class portSet {
 public:
  // The set of ports; ports is sorted and de-duplicated in place.
  explicit portSet(std::vector<uint16_t>& ports);
  // Whether port is in the set.
  [[gnu::always_inline]] bool Has(uint16_t port) const {
    if (big_) return big_->test(port);
    // Branch-free: the three comparisons are or-ed as integers.
    return n_ != 0 &&
           (int(small_[0] == port) | int(small_[1] == port) | int(small_[2] == port)) != 0;
  }

 private:
  size_t n_ = 0;
  // Sorted; the slots past n_ repeat the last port, so they never add a wrong answer.
  std::array<uint16_t, 3> small_{};
  std::unique_ptr<std::bitset<65536>> big_;  // set when there are more than three ports
};

// Holds the current port set. Lookups run inside a read section and never write memory shared
// with other callers; Store swaps the set in whole and frees the old one once no lookup can still
// be reading it. Not copyable.
class portPredCell {
 public:
  portPredCell() = default;
  portPredCell(const portPredCell&) = delete;
  portPredCell& operator=(const portPredCell&) = delete;
  ~portPredCell() { delete p_.load(std::memory_order_relaxed); }

  // Whether the current set holds port; false before the first Store.
  [[gnu::always_inline]] bool Has(uint16_t port) const {
    syncs::detail::ReaderRec* r = syncs::detail::Reader();
    const bool outer = syncs::detail::ReadLock(r);
    const portSet* s = p_.load(std::memory_order_acquire);
    const bool v = s != nullptr && s->Has(port);
    syncs::detail::ReadUnlock(r, outer);
    return v;
  }
  // Replaces the set; waits until no lookup reads the old one, then frees it.
  void Store(std::unique_ptr<const portSet> s) {
    const portSet* old = p_.exchange(s.release(), std::memory_order_acq_rel);
    if (old == nullptr) return;
    syncs::detail::Synchronize();
    delete old;
  }

 private:
  std::atomic<const portSet*> p_{nullptr};
};

}  // namespace ipnlocal
