#include "wgengine/magicsock/endpoint_tracker.h"

#include <mutex>
#include <unordered_set>

#include "tempfork/heap/heap.h"

namespace wgengine::magicsock {

namespace {

bool sameEndpoint(const larkcfg::Endpoint& a, const larkcfg::Endpoint& b) {
  return a.Addr == b.Addr && a.Type == b.Type;
}

}  // namespace

void endpointHeap::Swap(size_t i, size_t j) {
  std::swap(h_[i], h_[j]);
  h_[i].index = int(i);
  h_[j].index = int(j);
}

void endpointHeap::Push(endpointTrackerEntry e) {
  e.index = int(h_.size());
  h_.push_back(std::move(e));
}

endpointTrackerEntry endpointHeap::Pop() {
  endpointTrackerEntry e = std::move(h_.back());
  h_.pop_back();
  e.index = -1;
  return e;
}

void endpointTracker::extendLocked(const larkcfg::Endpoint& ep, base::Time until) {
  auto it = endpoints_.find(ep.Addr.Addr());
  if (it == endpoints_.end()) return;
  auto& h = it->second;
  for (size_t i = 0; i < h.Len(); i++) {
    if (sameEndpoint(h.entries()[i].endpoint, ep)) {
      h.entries()[i].until = until;
      tempfork::heap::Fix(h, i);
      return;
    }
  }
}

void endpointTracker::addLocked(base::Time now, const larkcfg::Endpoint& ep, base::Time until) {
  (void)now;
  auto& h = endpoints_[ep.Addr.Addr()];
  bool found = false;
  for (const auto& e : h.entries()) {
    if (sameEndpoint(e.endpoint, ep)) {
      found = true;
      break;
    }
  }
  if (!found) tempfork::heap::Push(h, endpointTrackerEntry{ep, until, -1});
  while (h.Len() > endpointTrackerMaxPerAddr) tempfork::heap::Pop(h);
}

void endpointTracker::removeExpiredLocked(base::Time now) {
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    auto& h = it->second;
    while (h.Len() > 0 && now.After(h.entries()[0].until)) tempfork::heap::Pop(h);
    if (h.Len() == 0) {
      it = endpoints_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<larkcfg::Endpoint> endpointTracker::update(base::Time now,
                                                       std::vector<larkcfg::Endpoint> eps) {
  std::unordered_set<base::netip::AddrPort> inList;
  for (const auto& ep : eps) inList.insert(ep.Addr);
  std::lock_guard lk(mu_);
  base::Time until = now.Add(endpointTrackerLifetime);
  for (const auto& ep : eps) extendLocked(ep, until);
  removeExpiredLocked(now);
  for (const auto& ep : eps) addLocked(now, ep, until);
  for (auto& [_, h] : endpoints_) {
    for (const auto& e : h.entries()) {
      if (inList.contains(e.endpoint.Addr) || now.After(e.until)) continue;
      eps.push_back(e.endpoint);
    }
  }
  return eps;
}

}  // namespace wgengine::magicsock
