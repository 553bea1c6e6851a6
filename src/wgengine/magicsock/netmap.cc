// Network-map intake: the peers of each full map and delta get, keep or lose their endpoints.
#include <unordered_set>

#include "base/format.h"
#include "larkcfg/peercap/peercap.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

namespace {

// Peers whose Cap is below this are left out of the relay candidates. updateRelayServersSet
// exempts the node itself from the check.
constexpr larkcfg::CapabilityVersion kMinRelayCapVer = 121;

// Copies the views out of the map so that the relay code can work on them after mu_ is released.
// Callers hold mu_ while this runs, and the order of the result is unspecified because the source
// is an unordered_map.
std::vector<larkcfg::NodeView> snapshot(
    const std::unordered_map<larkcfg::NodeID, larkcfg::NodeView>& m) {
  std::vector<larkcfg::NodeView> out;
  out.reserve(m.size());
  for (const auto& [_, n] : m) out.push_back(n);
  return out;
}

candidatePeerRelay candidateOf(const larkcfg::NodeView& n) {
  return {.nodeKey = n->Key,
          .discoKey = n->DiscoKey,
          .varuHomeRegionID = uint16_t(n->HomeVARU.value())};
}

}  // namespace

void Conn::SetNetworkMap(const larkcfg::NodeView& self,
                         const std::vector<larkcfg::NodeView>& peers) {
  setNetworkMapInternal(self, peers, false);
}

// Runs the same intake as SetNetworkMap. The flag ends up in usingCachedNetmap_, which a later
// uncached map or a call to UpdateNetmapDelta turns back to false.
void Conn::SetNetworkMapCached(const larkcfg::NodeView& self,
                               const std::vector<larkcfg::NodeView>& peers) {
  setNetworkMapInternal(self, peers, true);
}

// Works in three stages: updateNodes reconciles the peers under mu_, a second locked section flips
// the relay switch and copies what the relay code needs, and the relay manager is then called with
// mu_ released.
void Conn::setNetworkMapInternal(const larkcfg::NodeView& self,
                                 const std::vector<larkcfg::NodeView>& peers, bool cached) {
  auto [peersChanged, selfWasValid] = updateNodes(self, peers);
  // The relay client needs a valid self node that carries neither of these two capabilities.
  // Without a self node it is off.
  bool relayWanted =
      self.Valid() && !self->HasCap("disable-relay-client") && !self->HasCap("only-tcp-443");
  bool oldRelay, closed;
  std::shared_ptr<const wgengine::filter::Filter> filt;
  larkcfg::NodeView selfNow;
  std::vector<larkcfg::NodeView> snap;
  int64_t initAt;
  {
    std::lock_guard lk(mu_);
    oldRelay = relayClientEnabled_;
    relayClientEnabled_ = relayWanted;
    filt = filt_;
    selfNow = self_;
    snap = snapshot(peersByID_);
    closed = closed_;
    usingCachedNetmap_.store(cached);
    // While there is no valid self the start mark keeps moving forward, so the duration logged
    // below runs from the last moment the node had no self, not from the construction of the Conn.
    if (!self_.Valid()) initializedAt_.store(lktime::mono::Now().Nanos());
    initAt = initializedAt_.load();
  }
  if (closed) return;
  // True only on the step from no self to a valid one. A second map with a valid self logs nothing
  // here.
  if (self.Valid() && !selfWasValid)
    logf_("magicsock: new contact: control-netmap usec=%d cached=%v",
          lktime::mono::Since(monoTime(initAt)).Microseconds(), cached);
  // With the same peers and the same relay switch there is nothing to recompute. If the switch
  // flipped, the work is done even for an unchanged peer list.
  if (!peersChanged && relayWanted == oldRelay) return;
  if (relayWanted) {
    updateRelayServersSet(filt.get(), selfNow, snap);
  } else {
    // nullopt says that the relay client is off, which differs from the possibly empty vector that
    // updateRelayServersSet sends when the client is on but no node qualifies.
    relayManager_->handleRelayServersSet(std::nullopt);
  }
}

// Replaces self_ and the peer table and brings peerMap_ in line with them. The first result says
// whether the peers or debug flags changed, the second whether self_ was valid before this call; a
// closed Conn gives false for both.
std::pair<bool, bool> Conn::updateNodes(const larkcfg::NodeView& self,
                                        const std::vector<larkcfg::NodeView>& peers) {
  // Declared outside the locked block so that the references held here to removed endpoints are
  // released after mu_ is.
  std::vector<std::shared_ptr<endpoint>> swept;
  std::pair<bool, bool> result;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {false, false};
    C().netmapNumPeers->Set(int64_t(peers.size()));
    bool selfWasValid = self_.Valid();
    // Set before the unchanged test, so a map with identical peers still installs the new self
    // node.
    self_ = self;
    debugFlags flags = debugFlagsLocked();
    // The debug flags count as part of the map because upsertPeerLocked passes them into the
    // endpoints. A changed flag therefore forces a full pass even if no peer differs.
    bool unchanged = flags == lastFlags_ && peers.size() == peersByID_.size();
    if (unchanged) {
      for (const auto& p : peers) {
        auto it = peersByID_.find(p->ID);
        if (it == peersByID_.end() || !it->second.Equal(p)) {
          unchanged = false;
          break;
        }
      }
    }
    if (unchanged) return {false, selfWasValid};
    lastFlags_ = flags;
    dlogf("[v1] magicsock: got updated network map; %d peers", peers.size());
    int historySize = debugRingBufferSize(int(peers.size()));
    std::unordered_map<larkcfg::NodeID, larkcfg::NodeView> next;
    for (const auto& p : peers) {
      next[p->ID] = p;
      upsertPeerLocked(p, flags, historySize);
    }
    // A repeated ID overwrites the earlier entry in next, so the last one wins: three peers with
    // IDs 5, 6 and 5 give a table of two and this log line.
    if (peers.size() != next.size())
      logf_("[unexpected] magicsock.updateNodes: %d peers input but %d unique IDs", peers.size(),
            next.size());
    // Routes are stored by node key, so a key change needs the same cleanup as a departure: if ID
    // 7 goes from key K1 to K2, the routes of K1 are dropped. This must run before peersByID_ is
    // replaced, since the old keys are read from it.
    for (const auto& [id, old] : peersByID_) {
      auto it = next.find(id);
      if (it == next.end() || it->second->Key != old->Key) deleteVaruRoutesLocked(old->Key);
    }
    bool wasEmpty = peersByID_.empty();
    peersByID_ = std::move(next);
    // Starts an endpoint update when the first peers arrive, since shouldDoPeriodicReSTUNLocked
    // returns false while the table is empty. Without a private key the refresh is skipped.
    if (wasEmpty && !peersByID_.empty() && !privateKey_.IsZero()) startNonZeroPeersRefreshLocked();
    if (peerMap_.nodeCount() != peerMap_.nodeIDCount())
      devPanicf("internal error: peerMap.byNodeKey and byNodeID out of sync");
    // Sweep every endpoint whose key left the map. Comparing counts alone would miss a swap:
    // {A,B} -> {A,C} where C got no endpoint leaves the counts equal and B's endpoint alive.
    std::unordered_set<types::key::NodePublic> keep;
    for (const auto& [_, n] : peersByID_) keep.insert(n->Key);
    // Endpoints are collected first and deleted afterwards, because deleteEndpoint erases from the
    // very map that forEachEndpoint is walking.
    peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) {
      if (!keep.contains(ep->publicKey)) swept.push_back(ep);
    });
    for (const auto& ep : swept) peerMap_.deleteEndpoint(ep);
    // Runs after the sweep, because deleteEndpoint takes node keys out of the disco index. Done
    // earlier, the entries of departing peers would still look known and would stay.
    for (auto it = discoInfo_.begin(); it != discoInfo_.end();) {
      if (!peerMap_.knownPeerDiscoKey(it->first)) {
        it = discoInfo_.erase(it);
      } else {
        ++it;
      }
    }
    result = {true, selfWasValid};
  }
  return result;
}

// Callers hold mu_ and ReSTUN locks it too, so the call is handed to a task instead of being made
// here.
void Conn::startNonZeroPeersRefreshLocked() {
  goTask([this] { ReSTUN("non-zero-peers"); });
}

void Conn::deleteVaruRoutesLocked(const types::key::NodePublic& k) {
  mu_.AssertHeld();
  varuRoute_.erase(k);
  peerLastVaru_.erase(k);
}

// Brings the endpoint of one peer in line with its node view: it updates the endpoint in place,
// replaces it after a key change, drops it when the peer can no longer have one, or creates it.
// The peer's entry in peersByID_ is the caller's job.
void Conn::upsertPeerLocked(const larkcfg::NodeView& n, const debugFlags& flags, int historySize) {
  mu_.AssertHeld();
  if (n->ID.value() == 0) {
    devPanicf("node with zero ID");
    return;
  }
  if (n->Key.IsZero()) {
    devPanicf("node with zero key");
    return;
  }
  auto ep = peerMap_.endpointForNodeID(n->ID);
  // An endpoint is indexed under its public key, so a new key means a new endpoint. The old one is
  // removed here and the code below builds its successor.
  if (ep && ep->publicKey != n->Key) {
    peerMap_.deleteEndpoint(ep);
    ep = nullptr;
  }
  if (ep) {
    // A peer needs a disco key unless it is WireGuard-only. One that lost its key keeps its place
    // in peersByID_ but has no endpoint.
    if (n->DiscoKey.IsZero() && !n->IsWireGuardOnly) {
      peerMap_.deleteEndpoint(ep);
      return;
    }
    // The old disco key has to be read before updateFromNode can change it. upsertEndpoint uses it
    // to remove this node from the old key's entry in the disco index.
    types::key::DiscoPublic old;
    if (auto d = ep->discoLoad()) old = d->controlKey;
    ep->updateFromNode(n, flags.heartbeatDisabled, flags.probeUDPLifetimeOn);
    peerMap_.upsertEndpoint(ep, false, old);
    return;
  }
  // No endpoint is left for this ID at this point, so the key should be unused as well. If another
  // endpoint holds it, the peer is not added, which avoids two endpoints under one key.
  if (auto held = peerMap_.endpointForNodeKey(n->Key)) {
    if (held->nodeID == n->ID) {
      devPanicf("public key found in peerMap but not by nodeID");
    } else {
      devPanicf(base::Sprintf("public key moved between nodeIDs (old=%v new=%v, key=%s)",
                              held->nodeID.value(), n->ID.value(), n->Key.String()));
    }
    return;
  }
  if (n->DiscoKey.IsZero() && !n->IsWireGuardOnly) return;
  base::netip::Addr nodeAddr;
  // A node without addresses is accepted, and nodeAddr then stays the invalid default.
  if (!orEmpty(n->Addresses).empty()) nodeAddr = orEmpty(n->Addresses).front().Addr();
  ep = std::make_shared<endpoint>(this, n->ID, n->Key, nodeAddr, flags.heartbeatDisabled,
                                  n->IsWireGuardOnly, size_t(historySize));
  ep->initFakeUDPAddr();
  // When updateDiscoKey returns true, the trust time of the best address is zeroed and the disco
  // path invalidated, both under the endpoint's own mutex.
  if (ep->updateDiscoKey(n->DiscoKey)) {
    std::lock_guard elk(ep->mu);
    ep->trustBestAddrUntil = monoTime();
    ep->invalidateDiscoPathLocked();
  }
  if (K().debugPeerMap()) logEndpointCreated(n);
  // upsertEndpoint comes last because it reads the endpoint's disco key and, for a WireGuard-only
  // peer, its endpointStateMap. The zero old key means there is no earlier index entry to remove.
  ep->updateFromNode(n, flags.heartbeatDisabled, flags.probeUDPLifetimeOn);
  peerMap_.upsertEndpoint(ep, false, types::key::DiscoPublic());
}

void Conn::logEndpointCreated(const larkcfg::NodeView& n) {
  std::string rest;
  if (n->HomeVARU.value() != 0) {
    std::string code = varuRegionCodeLocked(int(n->HomeVARU.value()));
    base::Appendf(rest, "varu=%v%s ", n->HomeVARU.value(), code.empty() ? "" : "(" + code + ")");
  }
  for (const auto& p : orEmpty(n->AllowedIPs))
    base::Appendf(rest, "aip=%v ", p.IsSingleIP() ? p.Addr().String() : p.String());
  for (const auto& e : orEmpty(n->Endpoints)) base::Appendf(rest, "ep=%v ", e.String());
  std::string d;
  if (!n->DiscoKey.IsZero()) d = n->DiscoKey.ShortString();
  logf_("magicsock: created endpoint key=%s: disco=%s; %v", n->Key.ShortString(), d, rest);
}

// Handles one added or changed peer with the same endpoint logic as a full map, but leaves the
// other peers alone. The relay decision is made under mu_ and delivered after it is released.
void Conn::UpsertPeer(const larkcfg::NodeView& n) {
  std::optional<candidatePeerRelay> cand;
  bool relayOn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (n->ID.value() == 0) {
      devPanicf("UpsertPeer: node with zero ID");
      return;
    }
    debugFlags flags = debugFlagsLocked();
    // The stored view must be compared before it is overwritten below, as it is the source of the
    // old key.
    if (auto it = peersByID_.find(n->ID); it != peersByID_.end() && it->second->Key != n->Key)
      deleteVaruRoutesLocked(it->second->Key);
    bool wasEmpty = peersByID_.empty();
    peersByID_[n->ID] = n;
    if (wasEmpty && !privateKey_.IsZero()) startNonZeroPeersRefreshLocked();
    upsertPeerLocked(n, flags, debugRingBufferSize(int(peersByID_.size())));
    // cand stays empty for a peer that does not qualify. With the relay client on, that leads to a
    // removal below, so a peer that lost the capability is withdrawn.
    if (relayClientEnabled_) cand = relayCandidateLocked(n);
    relayOn = relayClientEnabled_;
  }
  if (!relayOn) return;
  if (cand) {
    relayManager_->handleRelayServerUpsert(*cand);
  } else {
    relayManager_->handleRelayServerRemove(n->Key);
  }
}

void Conn::RemovePeer(larkcfg::NodeID id) {
  types::key::NodePublic key;
  bool relayOn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = peersByID_.find(id);
    if (it == peersByID_.end()) return;
    larkcfg::NodeView n = it->second;
    key = n->Key;
    peersByID_.erase(it);
    deleteVaruRoutesLocked(key);
    if (auto ep = peerMap_.endpointForNodeID(id)) peerMap_.deleteEndpoint(ep);
    // Two peers can share a disco key, so its state goes only when no remaining node uses it. The
    // endpoint has to be deleted first, since that is what removes this node from the index being
    // asked.
    if (!n->DiscoKey.IsZero() && !peerMap_.knownPeerDiscoKey(n->DiscoKey))
      discoInfo_.erase(n->DiscoKey);
    relayOn = relayClientEnabled_;
  }
  if (relayOn) relayManager_->handleRelayServerRemove(key);
}

// Applies changes straight to existing endpoints, without touching peersByID_. Mutations for a
// node that has no endpoint are skipped.
void Conn::UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& muts) {
  std::lock_guard lk(mu_);
  for (const auto& m : muts) {
    auto ep = peerMap_.endpointForNodeID(types::netmap::NodeIDBeingMutated(m));
    if (!ep) continue;
    // A mutation that carries no endpoint list is applied as an empty list. setEndpointsLocked
    // needs the endpoint's own mutex, taken here while mu_ is held.
    if (auto* e = std::get_if<types::netmap::NodeMutationEndpoints>(&m)) {
      std::vector<base::netip::AddrPort> eps =
          e->Endpoints.value_or(std::vector<base::netip::AddrPort>{});
      std::lock_guard elk(ep->mu);
      ep->setEndpointsLocked(eps);
    } else if (auto* h = std::get_if<types::netmap::NodeMutationVARUHome>(&m)) {
      ep->setVARUHome(uint16_t(h->VARURegion.value()));
    }
  }
  usingCachedNetmap_.store(false);
}

// Capabilities come from the filter, so a new filter can change which nodes qualify as relays. The
// full set is recomputed from the peers present at the moment the filter was stored.
void Conn::SetFilter(std::shared_ptr<const wgengine::filter::Filter> f) {
  larkcfg::NodeView self;
  std::vector<larkcfg::NodeView> snap;
  bool relayOn;
  {
    std::lock_guard lk(mu_);
    filt_ = f;
    self = self_;
    snap = snapshot(peersByID_);
    relayOn = relayClientEnabled_;
  }
  if (relayOn) updateRelayServersSet(f.get(), self, snap);
}

// Asks the filter which capabilities src has towards dst. Without a filter, or if either node is
// invalid, the answer is no.
bool Conn::nodeHasCap(const wgengine::filter::Filter* filt, const larkcfg::NodeView& src,
                      const larkcfg::NodeView& dst, std::string_view cap) {
  if (filt == nullptr || !src.Valid() || !dst.Valid() || src->UnsignedPeerAPIOnly) return false;
  for (const auto& sp : orEmpty(src->Addresses)) {
    if (!sp.IsSingleIP()) continue;
    for (const auto& dp : orEmpty(dst->Addresses)) {
      if (!dp.IsSingleIP() || dp.Addr().Is4() != sp.Addr().Is4()) continue;
      // The first pair of single addresses of the same family decides, and later pairs are not
      // tried. If src lists an IPv4 then an IPv6 address and dst the reverse, the IPv4 pair is the
      // one asked about.
      auto caps = filt->CapsWithValues(sp.Addr(), dp.Addr());
      return caps && caps->contains(std::string(cap));
    }
  }
  return false;
}

// Applies the version and capability tests to a single peer, reading filt_ and self_, so mu_ must
// be held.
std::optional<candidatePeerRelay> Conn::relayCandidateLocked(const larkcfg::NodeView& n) {
  if (!n.Valid() || n->Cap < kMinRelayCapVer ||
      !nodeHasCap(filt_.get(), n, self_, larkcfg::peercap::kRelayTarget))
    return std::nullopt;
  return candidateOf(n);
}

// Builds the complete candidate list from copies, without needing mu_. The caller has to keep the
// filter alive for the duration of the call.
void Conn::updateRelayServersSet(const wgengine::filter::Filter* filt,
                                 const larkcfg::NodeView& self,
                                 const std::vector<larkcfg::NodeView>& peers) {
  std::vector<candidatePeerRelay> set;
  auto consider = [&](const larkcfg::NodeView& n) {
    if (!n.Valid()) return;
    bool isSelf = self.Valid() && n->ID == self->ID;
    // The node itself may be a candidate whatever its Cap says, while peers must reach the
    // minimum.
    if (!isSelf && n->Cap < kMinRelayCapVer) return;
    if (!nodeHasCap(filt, n, self, larkcfg::peercap::kRelayTarget)) return;
    set.push_back(candidateOf(n));
  };
  for (const auto& p : peers) consider(p);
  consider(self);
  relayManager_->handleRelayServersSet(std::move(set));
}

}  // namespace wgengine::magicsock
