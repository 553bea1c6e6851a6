// The own-endpoint tracker: remembers every endpoint of this node seen by a discovery pass for
// 310 s, so a pass that misses one (a lost STUN answer) does not take it out of what is
// advertised.
#pragma once

#include <unordered_map>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "larkcfg/hostinfo.h"

namespace wgengine::magicsock {

// How long an endpoint stays remembered after it was last discovered.
inline constexpr base::Duration endpointTrackerLifetime = 310 * base::Second;
// At most this many endpoints are remembered per IP address.
inline constexpr size_t endpointTrackerMaxPerAddr = 6;

// One remembered endpoint.
struct endpointTrackerEntry {
  larkcfg::Endpoint endpoint;
  base::Time until;  // when it stops being remembered
  int index = -1;    // position in its heap; -1 once removed
};

// The entries of one IP address, a min-heap by `until` under tempfork::heap.
class endpointHeap {
 public:
  size_t Len() const { return h_.size(); }
  bool Less(size_t i, size_t j) const { return h_[i].until.Before(h_[j].until); }
  void Swap(size_t i, size_t j);
  void Push(endpointTrackerEntry e);
  endpointTrackerEntry Pop();

  // Entries in heap array order.
  std::vector<endpointTrackerEntry>& entries() { return h_; }

 private:
  std::vector<endpointTrackerEntry> h_;
};

class endpointTracker {
 public:
  // Records eps (discovered at now) and returns them plus the still-remembered endpoints whose
  // address and port they lack.
  std::vector<larkcfg::Endpoint> update(base::Time now, std::vector<larkcfg::Endpoint> eps);

 private:
  void extendLocked(const larkcfg::Endpoint& ep, base::Time until);
  void addLocked(base::Time now, const larkcfg::Endpoint& ep, base::Time until);
  void removeExpiredLocked(base::Time now);

  base::Mutex mu_;  // guards endpoints_
  std::unordered_map<base::netip::Addr, endpointHeap> endpoints_;
};

}  // namespace wgengine::magicsock
