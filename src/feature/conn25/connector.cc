/*
 * Maps a peer's address and a transit address to the real destination, and answers the requests
 * that fill this table. Conn25::handleConnectorTransitIPRequest screens each entry for duplicates,
 * capability, app and destination, then passes it to connector::handleTransitIPRequest, which
 * checks family and pool and records it. Lookups read the table, and expireTransitIPs drops
 * mappings once they are an hour old. Map and expiry queue change together under mu_: one queue
 * entry per mapping, oldest first.
 */
#include <algorithm>
#include <thread>

#include "base/format.h"
#include "feature/conn25/conn25.h"
#include "net/lkaddr/lkaddr.h"
#include "net/packet/packet.h"

namespace feature::conn25 {

namespace {

constexpr base::Duration kMappingLifetime = base::Hour;
// One sweep handles at most 1000 batches of 100 mappings, 100000 in all, and takes mu_ anew for
// each batch so that lookups can run in between.
constexpr int kSweepBatches = 1000;
constexpr int kSweepBatchSize = 100;

}  // namespace

// The views point at string literals, so they stay valid without an owner. TransitIPOK and unknown
// codes give an empty message.
std::string_view transitIPMessage(int code) {
  switch (code) {
    case TransitIPDuplicate:
      return "Duplicate transit address in ConnectorTransitIPRequest";
    case TransitIPNoPeerAddrOfFamily:
      return "No peer IP found with matching IP family";
    case TransitIPFamilyMismatch:
      return "Transit and Destination addresses must have matching IP family";
    case TransitIPAppNotConfigured:
      return "The App name in the request does not match a configured App";
    case TransitIPNoPermission:
      return "You do not have permission to use this App";
    case TransitIPNotInPool:
      return "The transit address is not in a configured transit IP pool";
    default:
      return "";
  }
}

bool destinationAllowed(const Addr& dst, std::span<const Prefix> selfAddrs) {
  Addr a = dst.Unmap();
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() ||
      a.IsLinkLocalUnicast()) {
    return false;
  }
  if (a.Is4() && a == base::netip::MustParseAddr("255.255.255.255")) return false;
  for (const Prefix& p : selfAddrs) {
    if (p.Addr().Unmap() == a) return false;
  }
  return true;
}

connector::connector(types::logger::Logf logf, base::Clock& clock,
                     std::function<bool(const Addr&)> inTransitSets)
    : logf_(std::move(logf)), clock_(&clock), inTransitSets_(std::move(inTransitSets)) {}

bool connector::transitIPInPool(const Addr& a) { return inTransitSets_(a); }

// Expects addresses already unmapped, since the family tests take them as they come. The first
// failing check decides the code: matching families, then pool, then whether the peer has an
// address of that family.
std::pair<int, std::string_view> connector::handleTransitIPRequest(
    const larkcfg::NodeView& peer, const std::optional<Addr>& peerV4,
    const std::optional<Addr>& peerV6, const TransitIPRequest& req) {
  std::string node = peer.Valid() ? peer->StableID.String() : std::string();
  const Addr& tip = req.TransitIP;
  if (tip.Is4() != req.DestinationIP.Is4()) {
    logf_(
        "[Unexpected] peer attempt to map a transit IP to dest IP did not have matching "
        "families: node: %s, tIPv4: %v dIPv4: %v",
        node, tip.Is4(), req.DestinationIP.Is4());
    return {TransitIPFamilyMismatch, transitIPMessage(TransitIPFamilyMismatch)};
  }
  if (!transitIPInPool(tip)) {
    logf_(
        "[Unexpected] peer attempt to map a transit IP outside of the configured pools: node: "
        "%s, IP: %v",
        node, tip);
    return {TransitIPNotInPool, transitIPMessage(TransitIPNotInPool)};
  }
  const std::optional<Addr>& peerIP = tip.Is4() ? peerV4 : peerV6;
  if (!peerIP) {
    logf_(
        "[Unexpected] peer attempt to map a transit IP did not have a matching address family: "
        "node: %s, IPv4: %v",
        node, tip.Is4());
    return {TransitIPNoPeerAddrOfFamily, transitIPMessage(TransitIPNoPeerAddrOfFamily)};
  }
  std::lock_guard l(mu_);
  auto& byTransit = transitIPs_[*peerIP];
  auto it = byTransit.find(tip);
  // If the old queue entry stayed, a mapping made at minute 0 and replaced at minute 30 would be
  // deleted at minute 60 instead of 90.
  if (it != byTransit.end()) expiryQueue_.erase(it->second.expiryEntry);
  // Appending with the current time keeps the queue sorted by age, which lets the sweep stop at
  // the first young entry.
  expiryQueue_.push_back({*peerIP, tip, clock_->Now()});
  byTransit[tip] = appAddr{req.App, req.DestinationIP, std::prev(expiryQueue_.end())};
  return {TransitIPOK, ""};
}

std::optional<Addr> connector::realIPForTransitIPConnection(const Addr& peer, const Addr& transit) {
  // Counts threads waiting for mu_: raised before the lock is asked for and lowered once it is
  // held. The sweep reads it as a mere hint, so relaxed order is enough.
  lookupsWaiting_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock l(mu_);
  lookupsWaiting_.fetch_sub(1, std::memory_order_relaxed);
  auto p = transitIPs_.find(peer);
  if (p == transitIPs_.end()) return std::nullopt;
  auto t = p->second.find(transit);
  if (t == p->second.end()) return std::nullopt;
  return t->second.addr;
}

std::pair<bool, std::string_view> connector::packetFilterAllow(const net::packet::Parsed& p) {
  // Runs on every packet to a transit address: the sets are read in place.
  if (inTransitSets_(p.Dst.Addr())) return {true, "app connector transit IP"};
  return {false, ""};
}

size_t connector::expireTransitIPs(base::Time now) {
  size_t removed = 0;
  for (int batch = 0; batch < kSweepBatches; batch++) {
    // A lock just released is usually taken again at once; lookups that wait get it first.
    for (int spin = 0; spin < 1000 && lookupsWaiting_.load(std::memory_order_relaxed) > 0; spin++) {
      std::this_thread::yield();
    }
    // A client's emptied map is freed after the lock is released: a large one takes long.
    std::vector<std::unordered_map<Addr, appAddr>> emptied;
    // Declared after emptied and so destroyed before it: mu_ is released first, then the maps are
    // freed.
    std::lock_guard l(mu_);
    bool more = true;
    for (int i = 0; i < kSweepBatchSize; i++) {
      // The front entry is the oldest, so if it is younger than an hour the sweep is done. An age
      // of exactly one hour counts as expired.
      if (expiryQueue_.empty() || now.Sub(expiryQueue_.front().createdAt) < kMappingLifetime) {
        more = false;
        break;
      }
      const transitIPExpiryEntry& e = expiryQueue_.front();
      auto p = transitIPs_.find(e.peerIP);
      if (p != transitIPs_.end()) {
        p->second.erase(e.transitIP);
        if (p->second.empty()) {
          emptied.push_back(std::move(p->second));
          transitIPs_.erase(p);
        }
      }
      // Comes last, because e refers to this front entry.
      expiryQueue_.pop_front();
      removed++;
    }
    if (!more) return removed;
  }
  return removed;
}

void connector::reset() {
  std::lock_guard l(mu_);
  transitIPs_.clear();
  expiryQueue_.clear();
}

std::vector<transitMapping> connector::mappings() {
  std::lock_guard l(mu_);
  std::vector<transitMapping> out;
  out.reserve(expiryQueue_.size());
  for (const transitIPExpiryEntry& e : expiryQueue_) {
    // at() relies on each queue entry having its mapping; it would throw for an entry without one.
    const appAddr& a = transitIPs_.at(e.peerIP).at(e.transitIP);
    out.push_back({e.peerIP, e.transitIP, a.addr, a.app, e.createdAt});
  }
  return out;
}

std::vector<TransitIPResponse> Conn25::handleConnectorTransitIPRequest(
    const larkcfg::NodeView& peer, const larkcfg::PeerCapMap& caps,
    std::span<const Prefix> selfAddrs, const std::vector<TransitIPRequest>& reqs) {
  std::vector<TransitIPResponse> out;
  out.reserve(reqs.size());
  std::shared_ptr<const config> c = cfg();
  auto code = [](int n) {
    return TransitIPResponse{.Code = n, .Message = std::string(transitIPMessage(n))};
  };
  if (!c->isConfigured) {
    // Gives one response per entry, so that out[i] answers reqs[i] here as in the loop below.
    for (size_t i = 0; i < reqs.size(); i++) out.push_back(code(TransitIPAppNotConfigured));
    return out;
  }
  std::optional<Addr> v4, v6;
  if (peer.Valid() && peer->Addresses) {
    for (const Prefix& p : *peer->Addresses) {
      if (!p.IsSingleIP() || !net::lkaddr::IsLarkspireIP(p.Addr())) continue;
      if (p.Addr().Is4() && !v4) v4 = p.Addr();
      if (p.Addr().Is6() && !v6) v6 = p.Addr();
    }
  }
  std::string node = peer.Valid() ? peer->StableID.String() : std::string();
  std::unordered_set<Addr> seen;
  for (TransitIPRequest r : reqs) {
    r.TransitIP = r.TransitIP.Unmap();
    r.DestinationIP = r.DestinationIP.Unmap();
    if (seen.contains(r.TransitIP)) {
      logf("[Unexpected] peer attempt to map a transit IP reused a transitIP: node: %s, IP: %v",
           node, r.TransitIP);
      out.push_back(code(TransitIPDuplicate));
      continue;
    }
    if (!larkcfg::HasCapability(caps, appPeerCap(r.App))) {
      out.push_back(code(TransitIPNoPermission));
      continue;
    }
    if (!c->appsByName.contains(r.App)) {
      logf(
          "[Unexpected] peer attempt to map a transit IP referenced unknown app: node: %s, app: "
          "%q",
          node, r.App);
      out.push_back(code(TransitIPAppNotConfigured));
      continue;
    }
    // Noted after the permission and app checks, so an entry refused there does not block a later
    // one with the same address. An entry refused from here on does: the repeat gets the duplicate
    // code.
    seen.insert(r.TransitIP);
    // The app's capability grants reaching the app's servers, not this node itself or
    // addresses that only make sense on its own links.
    if (!destinationAllowed(r.DestinationIP, selfAddrs)) {
      logf("peer attempt to map a transit IP to a refused destination: node: %s, IP: %v", node,
           r.DestinationIP);
      out.push_back(code(TransitIPNoPermission));
      continue;
    }
    auto [n, msg] = connector_.handleTransitIPRequest(peer, v4, v6, r);
    out.push_back(TransitIPResponse{.Code = n, .Message = std::string(msg)});
  }
  return out;
}

}  // namespace feature::conn25
