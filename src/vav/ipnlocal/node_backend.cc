// The node state's record, life cycle and read operations.

#include "vav/ipnlocal/node_backend.h"

#include "vav/ipnlocal/local_backend.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/wgstring.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"

namespace ipnlocal {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using types::key::NodePublic;
using types::netmap::NetworkMap;

namespace {

// The ID looked up in an index, or nullopt.
template <class M, class K>
std::optional<NodeID> findID(const M& m, const K& k) {
  // The ID is returned by value, so the caller may use it after mu_ is released and the index has
  // changed.
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The capability map form of the filter's answer.
larkcfg::PeerCapMap toPeerCapMap(std::optional<wgengine::filter::CapValues> caps) {
  // No answer and an answer without capabilities both become an empty map. The values are moved
  // out, which is fine because caps is this function's own copy.
  larkcfg::PeerCapMap out;
  if (!caps) return out;
  for (auto& [name, vals] : *caps) out.emplace(name, std::move(vals));
  return out;
}

}  // namespace

bool routeCheckEnabled(const NodeView& self) {
  // The validity test comes first so that an empty view counts as off without being asked for
  // capabilities.
  return self.Valid() && self.HasCap(larkcfg::nodecap::kClientSideReachability) &&
         self.HasCap(larkcfg::nodecap::kClientSideReachabilityRoutecheck);
}

Addr nodeIP(const NodeView& n, const std::function<bool(const Addr&)>& pred) {
  if (!n.Valid() || !n->Addresses) return Addr();
  for (const Prefix& p : *n->Addresses) {
    if (p.IsSingleIP() && pred(p.Addr())) return p.Addr();
  }
  return Addr();
}

// A family is usable when self has a single address in it and the peer has both a port and a
// single address in it. IPv4 is tried first: if both nodes have both families but the peer's IPv4
// port is 0, the IPv6 URL is returned.
std::string peerAPIBase(const NodeView& self, const NodeView& peer) {
  if (!self.Valid() || !peer.Valid() || !peer->Hostinfo.Valid()) return "";
  bool have4 = false, have6 = false;
  if (self->Addresses) {
    for (const Prefix& p : *self->Addresses) {
      if (!p.IsSingleIP()) continue;
      (p.Addr().Is4() ? have4 : have6) = true;
    }
  }
  const auto [p4, p6] = peerAPIPorts(peer);
  Addr a4 = nodeIP(peer, [](const Addr& a) { return a.Is4(); });
  Addr a6 = nodeIP(peer, [](const Addr& a) { return a.Is6(); });
  if (have4 && p4 != 0 && a4.IsValid()) {
    return "http://" + base::netip::AddrPortFrom(a4, p4).String();
  }
  if (have6 && p6 != 0 && a6.IsValid()) {
    return "http://" + base::netip::AddrPortFrom(a6, p6).String();
  }
  return "";
}

std::string peerAPIBase(const NetworkMap* nm, const NodeView& peer) {
  return nm ? peerAPIBase(nm->SelfNode, peer) : "";
}

uint64_t wireGuardStringBits(const NodePublic& k) {
  // bit_cast needs source and target of equal size, so the key type must hold its raw bytes and
  // nothing else; an added field stops the build here.
  static_assert(sizeof(NodePublic) == NodePublic::kSize);
  return base::WireGuardStringBits(std::bit_cast<std::array<uint8_t, NodePublic::kSize>>(k));
}

std::optional<uint64_t> parseWireGuardStringBits(std::string_view s) {
  return base::ParseWireGuardStringBits(s);
}

std::string_view wireGuardStringOfBits(uint64_t bits, std::array<char, 24>& buf) {
  return base::WireGuardStringOfBits(bits, buf);
}

// The text is made from the same bits that key nodeByWGString_, so a logged form can be parsed
// back and looked up.
std::string_view wireGuardGoString(const NodePublic& k, std::array<char, 24>& buf) {
  return wireGuardStringOfBits(wireGuardStringBits(k), buf);
}

namespace {
// The last lookups version handed out, by any node state.
std::atomic<uint64_t> lastLookupsVersion{0};
}  // namespace

// Values come from one counter shared by the node states, so none is handed out twice. Two new
// states get 1 and 2, and a change in the first then moves it to 3. The relaxed increment is
// enough for uniqueness; the release store pairs with the acquire load in lookupsVersion(), so a
// reader that sees the new value also sees the writes made before it.
void nodeBackend::lookupsChangedLocked() {
  mu_.AssertHeld();
  lookupsVersion_.store(lastLookupsVersion.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

nodeBackend::nodeBackend(const base::Context& parent, types::logger::Logf logf,
                         const std::shared_ptr<util::eventbus::Bus>& bus)
    : logf_(std::move(logf)),
      lookupsVersion_(lastLookupsVersion.fetch_add(1, std::memory_order_relaxed) + 1),
      routeMgr_(logf_) {
  auto [ctx, cancel] = base::WithCancelCause(parent);
  ctx_ = std::move(ctx);
  ctxCancel_ = std::move(cancel);
  if (bus) {
    eventClient_ = bus->Client("ipnlocal.nodeBackend");
    varuMapViewPub_ = util::eventbus::Publish<larkcfg::VARUMapView>(eventClient_);
  }
  // A filter built from no rules is stored at once, so filter() has one to return before the first
  // map arrives.
  filterAtomic_.Store(wgengine::filter::Filter::New({}, nullptr, {}, {}, nullptr, {}));
}

nodeBackend::~nodeBackend() {
  if (eventClient_) eventClient_->Close();
}

void nodeBackend::ready() {
  std::lock_guard lk(mu_);
  // After shutdown the channel is nil and this does nothing. The flag keeps a second call from
  // closing the channel again.
  if (!readyCh_.IsNil() && !readyClosed_) {
    readyCh_.Close();
    readyClosed_ = true;
  }
}

base::Error nodeBackend::Wait(const base::Context& ctx) {
  base::Chan<std::monostate> ready;
  {
    std::lock_guard lk(mu_);
    // The channel handle is copied so that the wait below runs without mu_; ready() and shutdown()
    // both need that lock and could not end a wait that held it.
    ready = readyCh_;
  }
  // The result is the position of the chosen case: 0 for ready, 1 for this node state's own end, 2
  // for the caller's context.
  int taken = base::Select(base::Recv(ready), base::Recv(ctx_.Done()), base::Recv(ctx.Done()));
  if (taken == 0) return nullptr;
  if (taken == 1) return base::Cause(ctx_);
  return ctx.Err();
}

void nodeBackend::shutdown(base::Error cause) {
  // The Once makes the first cause the one that counts. The context is cancelled so that waiters
  // holding a copy of the old channel wake through ctx_.
  shutdownOnce_.Do([&] {
    std::lock_guard lk(mu_);
    ctxCancel_(cause);
    // With the channel nil, a Wait that starts after shutdown reports the cause even if the node
    // state had been ready before.
    readyCh_ = base::Chan<std::monostate>::Nil();
    if (eventClient_) eventClient_->Close();
  });
}

std::shared_ptr<const NetworkMap> nodeBackend::NetMap() {
  std::lock_guard lk(mu_);
  return netMap_;
}

// The copy starts from the installed map, then takes the peers, profiles and filter rules that may
// have moved on since. They are all read in one hold of mu_ and so agree with each other; sorting
// the peers needs no lock and is left until after it.
std::shared_ptr<NetworkMap> nodeBackend::netMapWithPeers() {
  std::vector<NodeView> peers;
  std::shared_ptr<NetworkMap> out;
  {
    std::lock_guard lk(mu_);
    if (!netMap_) return nullptr;
    out = std::make_shared<NetworkMap>(*netMap_);
    peers.reserve(peers_.size());
    for (const auto& [_, v] : peers_) peers.push_back(v);
    out->UserProfiles =
        userProfiles_.value_or(std::map<larkcfg::UserID, larkcfg::UserProfileView>{});
    out->PacketFilterRules = packetFilterRules_;
    out->PacketFilter = packetFilter_;
  }
  std::sort(peers.begin(), peers.end(),
            [](const NodeView& a, const NodeView& b) { return a->ID < b->ID; });
  out->Peers = std::move(peers);
  return out;
}

std::shared_ptr<const NetworkMap> nodeBackend::netMapWithPeersShared() {
  {
    std::lock_guard lk(mu_);
    if (!netMap_) return nullptr;
    // Handing out the installed map is right only while the peer table still equals its peers in
    // ID order and no profile was merged in.
    if (mapHoldsPeersLocked() && !profilesMerged_) return netMap_;
  }
  // The lock is released before this call, which takes it again. A map installed or removed in
  // between is what the caller then gets, so the result may still be null.
  return netMapWithPeers();
}

NodeView nodeBackend::Self() {
  std::lock_guard lk(mu_);
  return netMap_ ? netMap_->SelfNode : NodeView();
}

bool nodeBackend::SelfHasCapOr(std::string_view cap, bool def) {
  std::lock_guard lk(mu_);
  // def stands in only for a missing map: with a map that lacks cap the answer is false even when
  // def is true.
  if (!netMap_) return def;
  return netMap_->AllCaps.Contains(std::string(cap));
}

vav::NetworkProfile nodeBackend::NetworkProfile() {
  std::lock_guard lk(mu_);
  if (!netMap_) return {};
  return vav::NetworkProfile{types::netmap::RurerUZOSuffix(netMap_.get()), netMap_->Domain,
                             types::netmap::LarknetDisplayName(netMap_.get())};
}

larkcfg::VARUMapView nodeBackend::VARUMap() {
  std::lock_guard lk(mu_);
  return netMap_ ? larkcfg::VARUMapView(netMap_->VARUMap) : larkcfg::VARUMapView();
}

bool nodeBackend::CollectServices() {
  std::lock_guard lk(mu_);
  return netMap_ && netMap_->CollectServices;
}

std::optional<NodeID> nodeBackend::NodeByAddr(const Addr& ip) {
  std::lock_guard lk(mu_);
  return findID(nodeByAddr_, ip);
}

std::optional<NodeID> nodeBackend::NodeByKey(const NodePublic& k) {
  std::lock_guard lk(mu_);
  return findID(nodeByKey_, k);
}

std::optional<NodeID> nodeBackend::NodeByWireGuardString(std::string_view s) {
  // Parsing needs no lock, and a text that is no key's log form ends here without a probe.
  const auto bits = parseWireGuardStringBits(s);
  if (!bits) return std::nullopt;
  std::lock_guard lk(mu_);
  return findID(nodeByWGString_, *bits);
}

std::optional<NodeID> nodeBackend::NodeByName(std::string_view name) {
  std::lock_guard lk(mu_);
  return findID(nodeByName_, name);
}

std::optional<Addr> nodeBackend::ExtraDNSByName(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = extraDNS_.find(name);
  if (it == extraDNS_.end()) return std::nullopt;
  return it->second;
}

bool nodeBackend::isSelfLocked(NodeID id) const {
  mu_.AssertHeld();
  return netMap_ && netMap_->SelfNode.Valid() && netMap_->SelfNode->ID == id;
}

std::optional<NodeView> nodeBackend::nodeByIDLocked(NodeID id) const {
  mu_.AssertHeld();
  // The self node is kept in the map and not in peers_, so its ID has to be tested before the
  // table is probed.
  if (isSelfLocked(id)) return netMap_->SelfNode;
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeView> nodeBackend::NodeByID(NodeID id) {
  std::lock_guard lk(mu_);
  return nodeByIDLocked(id);
}

std::optional<NodeView> nodeBackend::PeerByID(NodeID id) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeView> nodeBackend::PeerByStableID(const larkcfg::StableNodeID& id) {
  std::lock_guard lk(mu_);
  // Both probes run in one hold of mu_, so the index and the peer table are read in the same
  // state.
  auto nid = findID(nodeByStableID_, id);
  if (!nid) return std::nullopt;
  auto it = peers_.find(*nid);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<larkcfg::UserProfileView> nodeBackend::UserByID(larkcfg::UserID id) {
  std::lock_guard lk(mu_);
  if (!userProfiles_) return std::nullopt;
  auto it = userProfiles_->find(id);
  if (it == userProfiles_->end()) return std::nullopt;
  return it->second;
}

std::vector<NodeView> nodeBackend::Peers() {
  std::lock_guard lk(mu_);
  std::vector<NodeView> out;
  out.reserve(peers_.size());
  for (const auto& [_, v] : peers_) out.push_back(v);
  return out;
}

// The peers are copied under mu_, then sorted and tested without it. pred may therefore call back
// into this node state, and may be shown a peer that has just been replaced or removed. Entries
// already in base keep their place; only the added ones are in ID order.
std::vector<NodeView> nodeBackend::AppendMatchingPeers(
    std::vector<NodeView> base, const std::function<bool(const NodeView&)>& pred) {
  std::vector<NodeView> tmp;
  {
    std::lock_guard lk(mu_);
    tmp.reserve(peers_.size());
    for (const auto& [_, v] : peers_) tmp.push_back(v);
  }
  std::sort(tmp.begin(), tmp.end(),
            [](const NodeView& a, const NodeView& b) { return a->ID < b->ID; });
  for (const NodeView& v : tmp) {
    if (pred(v)) base.push_back(v);
  }
  return base;
}

std::map<NodePublic, types::key::DiscoPublic> nodeBackend::peerDiscoKeys() {
  std::lock_guard lk(mu_);
  std::map<NodePublic, types::key::DiscoPublic> out;
  for (const auto& [_, v] : peers_) {
    // Peers with a zero disco key are left out, so a key missing from the result means none is
    // known.
    if (!v->DiscoKey.IsZero()) out.emplace(v->Key, v->DiscoKey);
  }
  return out;
}

std::optional<std::vector<Prefix>> nodeBackend::PeerAllowedIPs(const NodePublic& k) {
  std::lock_guard lk(mu_);
  // Only keys of the current nodes have entries: a peer that goes away or changes key is
  // reported with an empty list under its old key.
  auto it = allowedIPs_.find(k);
  if (it == allowedIPs_.end()) return std::nullopt;
  const auto pool = allowedPool_.begin() + it->second.at;
  // The prefixes are copied while mu_ is held, because a later commit may grow the pool, write
  // over this run or move it.
  return std::vector<Prefix>(pool, pool + it->second.size);
}

net::routemanager::PeersWithRouteChanges nodeBackend::commitLocked(net::routemanager::Mutation& m) {
  mu_.AssertHeld();
  // The change list is mirrored where the manager builds it, for a large commit on a worker
  // beside the rest of the commit; this thread holds mu_ and touches none of the table meanwhile.
  auto changes = m.Commit(
      [this](const net::routemanager::PeersWithRouteChanges& c) { mirrorRouteChanges(c); });
  // A commit that gives no change list is passed on as an empty one, so callers see no changes.
  if (!changes) return {};
  return std::move(*changes);
}

// Each key of allowedIPs_ names a run of allowedPool_. Two totals must follow each insert, resize
// and erase: allowedLive_, the sum of the run sizes, and allowedKeySum_, the sum of the key
// hashes. The first decides when the pool is compacted, the second whether the whole table can be
// dropped at once.
void nodeBackend::mirrorRouteChanges(const net::routemanager::PeersWithRouteChanges& changes) {
  // The change list names each key once, an empty list for a key whose list is gone. When the
  // keys of the empty lists are exactly the table's keys (as many, with the same sum of
  // hashes: a map with one key on two peers can report a key the table no longer holds),
  // every key goes, and the table and pool start empty instead of erasing the keys one by one.
  size_t gone = 0;
  uint64_t goneSum = 0;
  for (const auto& [k, list] : changes) {
    if (!list.empty()) continue;
    gone++;
    goneSum += allowedIPs_.hash_of(k);
  }
  // With table keys hashing to 5 and 9, the sum is 14. Empty lists for those two match in count
  // and sum, and the table is cleared; empty lists for 5 and an absent key hashing to 7 give 12,
  // so the keys are erased singly. The sums may wrap, but both wrap alike.
  const bool allGo = gone != 0 && gone == allowedIPs_.size() && goneSum == allowedKeySum_;
  if (allGo) {
    allowedIPs_.clear();
    allowedPool_.clear();
    allowedLive_ = 0;
    allowedKeySum_ = 0;
  }
  // Each key's slot and each list's prefixes are asked for a few changes ahead (an insert that
  // grows the table only makes those requests useless).
  constexpr size_t kAhead = 16;
  auto at = changes.begin();
  const size_t n = changes.size();
  auto ask = [&](size_t i) {
    allowedIPs_.prefetch(at[i].first);
    if (!at[i].second.empty()) __builtin_prefetch(at[i].second.data());
  };
  // The first 16 changes are requested here and the loop then requests change i + 16 while
  // handling change i, so each is asked for once.
  for (size_t i = 0; i < kAhead && i < n; i++) ask(i);
  for (size_t i = 0; i < n; i++) {
    if (i + kAhead < n) ask(i + kAhead);
    const auto& [k, list] = at[i];
    if (list.empty()) {
      // The table was cleared above, so there is nothing left to erase or to take off the totals.
      if (allGo) continue;
      // A reported key may not be in the table; the totals go down only for one that is.
      if (auto it = allowedIPs_.find(k); it != allowedIPs_.end()) {
        allowedLive_ -= it->second.size;
        allowedKeySum_ -= allowedIPs_.hash_of(k);
        allowedIPs_.erase(it);
      }
      continue;
    }
    // A new key starts with a run of size 0, so its list, which is not empty here, counts as
    // longer and gets its own space in the pool.
    auto [it, added] = allowedIPs_.try_emplace(k);
    if (added) allowedKeySum_ += allowedIPs_.hash_of(k);
    allowedRun& run = it->second;
    // The difference may be negative in effect: a list going from 5 prefixes to 2 wraps in
    // unsigned arithmetic, and the addition wraps back to a total lower by 3.
    allowedLive_ += list.size() - run.size;
    // A list no longer than the one it replaces takes its place in the pool.
    if (list.size() > run.size) {
      // The start is the pool's size before it grows. The key's former run, if it had one, stays
      // behind as garbage.
      run.at = uint32_t(allowedPool_.size());
      allowedPool_.resize(allowedPool_.size() + list.size());
    }
    // A shorter list written over an old run leaves the rest of that run unused: 2 prefixes over 5
    // leave 3 as garbage.
    std::copy(list.begin(), list.end(), allowedPool_.begin() + run.at);
    run.size = uint32_t(list.size());
  }
  // Once most of the pool is garbage, the live runs move to the front of the spare pool, in
  // table order.
  if (allowedPool_.size() > 2 * allowedLive_ + 1024) {
    // With 1,000 live prefixes this happens once the pool exceeds 3,024. The constant part keeps a
    // small table from being compacted again and again.
    allowedPoolSpare_.clear();
    for (auto& [_, run] : allowedIPs_) {
      // The old position must be read before run.at is set to the new one on the next line.
      const auto from = allowedPool_.begin() + run.at;
      run.at = uint32_t(allowedPoolSpare_.size());
      allowedPoolSpare_.insert(allowedPoolSpare_.end(), from, from + run.size);
    }
    // The swap keeps the old pool's memory as the spare, so a later compaction can reuse its
    // capacity.
    std::swap(allowedPool_, allowedPoolSpare_);
  }
}

larkcfg::PeerCapMap nodeBackend::peerCapsLocked(const Addr& src, const Addr& dst) const {
  mu_.AssertHeld();
  // The filter is loaded once, since setFilter can replace it without mu_; the whole answer then
  // comes from one filter.
  auto filt = filterAtomic_.Load();
  if (!filt) return {};
  auto caps = filt->CapsWithValues(src, dst);
  auto owner = findID(nodeByAddr_, src);
  // A source address that no node owns gets the filter's answer unchanged, as does one whose owner
  // is not marked UnsignedPeerAPIOnly.
  if (!owner) return toPeerCapMap(std::move(caps));
  auto node = nodeByIDLocked(*owner);
  if (!node || !(*node)->UnsignedPeerAPIOnly) return toPeerCapMap(std::move(caps));
  // A node outside the key authority's trust gets the ingress capability at most.
  larkcfg::PeerCapMap out;
  if (caps) {
    // When the filter did not grant the ingress capability, nothing is added and the result stays
    // empty.
    if (auto it = caps->find(std::string(larkcfg::peercap::kIngress)); it != caps->end()) {
      out.emplace(it->first, std::move(it->second));
    }
  }
  return out;
}

larkcfg::PeerCapMap nodeBackend::peerCapsSelfLocked(const Addr& src) const {
  mu_.AssertHeld();
  if (!netMap_ || !filterAtomic_.Load() || !netMap_->SelfNode.Valid()) return {};
  const auto& addrs = netMap_->SelfNode->Addresses;
  if (!addrs) return {};
  for (const Prefix& p : *addrs) {
    // Only the first single address of src's family is asked about. An IPv6 source and a self node
    // with IPv4 addresses alone give no capabilities.
    if (!p.IsSingleIP() || p.Addr().Is4() != src.Is4()) continue;
    return peerCapsLocked(src, p.Addr());
  }
  return {};
}

larkcfg::PeerCapMap nodeBackend::PeerCaps(Addr src) {
  std::lock_guard lk(mu_);
  return peerCapsSelfLocked(src);
}

larkcfg::PeerCapMap nodeBackend::PeerCapsForIP(const Addr& src, const Addr& dst) {
  std::lock_guard lk(mu_);
  if (!netMap_) return {};
  return peerCapsLocked(src, dst);
}

larkcfg::PeerCapMap nodeBackend::PeerCapsForService(const Addr& src,
                                                    const larkcfg::ServiceName& svc) {
  std::lock_guard lk(mu_);
  if (!netMap_) return {};
  auto m = types::netmap::GetVIPServiceIPMap(netMap_.get());
  if (!m) return {};
  auto it = m->find(svc);
  // The service may be listed without addresses, which counts the same as not being listed.
  if (it == m->end() || !it->second) return {};
  for (const Addr& a : *it->second) {
    if (a.Is4() == src.Is4()) return peerCapsLocked(src, a);
  }
  return {};
}

bool nodeBackend::PeerHasCap(const NodeView& peer, std::string_view cap) {
  if (!peer.Valid() || !peer->Addresses) return false;
  // The lock is taken once for the whole loop, so the peer's addresses are all judged against one
  // map.
  std::lock_guard lk(mu_);
  for (const Prefix& p : *peer->Addresses) {
    if (peerCapsSelfLocked(p.Addr()).contains(cap)) return true;
  }
  return false;
}

std::string nodeBackend::PeerAPIBase(const NodeView& peer) {
  // The shared pointer keeps this map alive after NetMap() has released the lock, even if another
  // is installed meanwhile.
  std::shared_ptr<const NetworkMap> nm = NetMap();
  return peerAPIBase(nm.get(), peer);
}

// Without a map or the first capability the peer's Online flag decides. With only the first
// capability a valid peer counts as reachable, even one marked offline. With both, the report
// decides, and the Online flag fills in where there is no report or it says Unknown. The self node
// is reachable as soon as the first capability is present.
bool nodeBackend::PeerIsReachable(const RouteCheckReport* report, const NodeView& peer) {
  std::shared_ptr<const NetworkMap> nm = NetMap();
  bool online = peer.Valid() && peer->Online.value_or(false);
  if (!nm || !peer.Valid()) return online;
  const NodeView& self = nm->SelfNode;
  // The capabilities are looked for in two places, on the self node and in the map's AllCaps.
  // Having both on the self node is enough to pass the two tests below without AllCaps.
  bool routeCheck = routeCheckEnabled(self);
  auto selfHas = [&](std::string_view cap) { return nm->AllCaps.Contains(std::string(cap)); };
  if (!routeCheck && !selfHas(larkcfg::nodecap::kClientSideReachability)) return online;
  if (self.Valid() && self->ID == peer->ID) return true;
  if (!routeCheck && !selfHas(larkcfg::nodecap::kClientSideReachabilityRoutecheck)) return true;
  if (!report) return online;
  switch (report->IsReachable(peer->ID)) {
    case Reachability::Unknown:
      return online;
    case Reachability::Reachable:
      return true;
    default:
      return false;
  }
}

std::vector<wgengine::filter::filtertype::Match> nodeBackend::PacketFilter() {
  std::lock_guard lk(mu_);
  return packetFilter_;
}

}  // namespace ipnlocal
