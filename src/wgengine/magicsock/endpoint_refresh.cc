// Keeping a peer endpoint in step with the network map (expiry, home region, endpoint list,
// capability) and with the disco keys the peer uses (from the map, from LKMP, on the wire).
#include <mutex>

#include "base/format.h"
#include "larkcfg/node.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/relaymanager.h"

namespace wgengine::magicsock {

namespace {

// Positions beyond this in the map's endpoint list are ignored.
constexpr size_t maxEndpointIndex = 32767;

base::netip::AddrPort varuAddrFor(uint16_t region) {
  return base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), region);
}

// A record with both keys zero is no record at all.
std::shared_ptr<const endpointDisco> orNone(std::shared_ptr<endpointDisco> d) {
  if (d->controlKey.IsZero() && d->lkmpKey.IsZero()) return nullptr;
  return d;
}

}  // namespace

void endpoint::updateFromNode(const larkcfg::NodeView& nv, bool heartbeatDisabledArg,
                              bool probeUDPLifetimeOn) {
  if (!nv.Valid()) base::Fatal("nil node when updating endpoint");
  const larkcfg::Node& n = *nv;
  std::lock_guard lk(mu);
  heartbeatDisabled = heartbeatDisabledArg;
  heartbeatDisabledHint_.store(heartbeatDisabledArg, std::memory_order_relaxed);
  setProbeUDPLifetimeConfigLocked(probeUDPLifetimeOn ? &defaultProbeUDPLifetimeConfig() : nullptr);
  expired = n.Expired;

  auto d = disco.Load();
  types::key::DiscoPublic oldControl = d ? d->controlKey : types::key::DiscoPublic();
  if (oldControl != n.DiscoKey) {
    c->logf()("[v1] magicsock: disco: node %s changed control learned key from %s to %s",
              publicKey.ShortString(), oldControl.String(), n.DiscoKey.String());
    if (updateDiscoKey(n.DiscoKey)) {
      trustBestAddrUntil = monoTime();
      invalidateDiscoPathLocked();
    }
    logChange("updateFromNode-disco-key-changed");
  }

  const int64_t home = n.HomeVARU.value();
  if (home != 0) {
    auto nv4 = varuAddrFor(uint16_t(home));
    if (nv4 != varuAddr) {
      logChange("updateFromNode-VARU", varuAddr.IsValid() ? changeJSON(varuAddr.String()) : "",
                changeJSON(nv4.String()));
    }
    varuAddr = nv4;
  } else if (varuAddr.IsValid()) {
    logChange("updateFromNode-remove-VARU", changeJSON(varuAddr.String()));
    varuAddr = base::netip::AddrPort();
  }

  static const std::vector<base::netip::AddrPort> none;
  setEndpointsLocked(n.Endpoints ? *n.Endpoints : none);
  relayCapable = n.Cap > 120;
}

void endpoint::setEndpointsLocked(std::span<const base::netip::AddrPort> eps) {
  mu.AssertHeld();
  for (auto& [_, st] : endpointStateMap) st.index = -1;
  std::vector<base::netip::AddrPort> newEPs;
  for (size_t i = 0; i < eps.size() && i <= maxEndpointIndex; i++) {
    const auto& ep = eps[i];
    if (!ep.IsValid()) {
      std::string all;
      for (const auto& e : eps) {
        if (!all.empty()) all += " ";
        all += e.String();
      }
      c->logf()("magicsock: bogus netmap endpoint from %v", "[" + all + "]");
      continue;
    }
    auto it = endpointStateMap.find(ep);
    if (it != endpointStateMap.end()) {
      it->second.index = int16_t(i);
      continue;
    }
    endpointState st;
    st.index = int16_t(i);
    endpointStateMap.emplace(ep, std::move(st));
    newEPs.push_back(ep);
  }
  if (!newEPs.empty()) logChange("updateFromNode-new-Endpoints", {}, changeJSON(newEPs));

  base::Time now = c->clock().Now();
  std::vector<base::netip::AddrPort> gone;
  for (const auto& [ep, st] : endpointStateMap) {
    if (st.shouldDeleteLocked(now)) gone.push_back(ep);
  }
  for (const auto& ep : gone) deleteEndpointLocked("updateFromNode", ep);
}

bool endpoint::addCandidateEndpoint(base::netip::AddrPort ep, const disco::TxID& txid) {
  std::lock_guard lk(mu);
  base::Time now = c->clock().Now();
  auto it = endpointStateMap.find(ep);
  if (it != endpointStateMap.end()) {
    bool duplicate = it->second.lastGotPingTxID == txid;
    if (!duplicate) it->second.lastGotPingTxID = txid;
    if (!it->second.lastGotPing.IsZero()) it->second.lastGotPing = now;
    return duplicate;
  }
  c->logf()("[v1] magicsock: disco: adding %v as candidate endpoint for %v (%s)", ep.String(),
            discoShortLocked(), publicKey.ShortString());
  endpointState st;
  st.lastGotPing = now;
  st.lastGotPingTxID = txid;
  endpointStateMap.emplace(ep, std::move(st));

  if (endpointStateMap.size() > candidatePruneThreshold) {
    size_t before = endpointStateMap.size();
    std::vector<base::netip::AddrPort> gone;
    for (const auto& [a, s] : endpointStateMap) {
      if (s.shouldDeleteLocked(now)) gone.push_back(a);
    }
    for (const auto& a : gone) deleteEndpointLocked("addCandidateEndpoint", a);
    c->logf()(
        "[v1] magicsock: disco: addCandidateEndpoint pruned %v (%s) candidate set from %v "
        "to %v entries",
        discoShortLocked(), publicKey.ShortString(), before, endpointStateMap.size());
  }
  return false;
}

void endpoint::deleteEndpointLocked(std::string_view why, base::netip::AddrPort ep) {
  mu.AssertHeld();
  logChange("deleteEndpointLocked-" + std::string(why), changeJSON(ep.String()));
  endpointStateMap.erase(ep);
  if (bestAddr.ap == ep && !bestAddr.vni.IsSet()) {
    logChange("deleteEndpointLocked-bestAddr-" + std::string(why), changeJSON(bestAddr.String()));
    bestAddr = addrQuality{};
  }
}

void endpoint::setVARUHome(uint16_t regionID) {
  std::lock_guard lk(mu);
  varuAddr = varuAddrFor(regionID);
  if (c->relayMgr().hasPeerRelayServers()) {
    c->relayMgr().handleVARUHomeChange(publicKey, regionID);
  }
}

bool endpoint::updateDiscoKey(const types::key::DiscoPublic& key) {
  std::shared_ptr<const endpointDisco> oldd, newd;
  for (;;) {
    oldd = disco.Load();
    if (!oldd && key.IsZero()) return false;
    types::key::DiscoPublic oldControl = oldd ? oldd->controlKey : types::key::DiscoPublic();
    if (oldControl == key && !(oldd && oldd->lkmpActive) && !key.IsZero()) return false;
    auto nd = std::make_shared<endpointDisco>();
    if (oldd) {
      nd->lkmpKey = oldd->lkmpKey;
      nd->lkmpShort = oldd->lkmpShort;
      nd->lkmpActive = oldd->lkmpActive || key.IsZero();
    }
    if (!key.IsZero()) {
      nd->controlKey = key;
      nd->controlShort = key.ShortString();
    }
    newd = orNone(std::move(nd));
    if (disco.CompareAndSwap(oldd, newd)) break;
  }
  logKeyChange(oldd, newd, "controlClientUpdate");
  return true;
}

bool endpoint::updateLKMPDiscoKey(const types::key::DiscoPublic& key) {
  std::shared_ptr<const endpointDisco> oldd, newd;
  for (;;) {
    oldd = disco.Load();
    if (!oldd && key.IsZero()) return false;
    types::key::DiscoPublic oldLKMP = oldd ? oldd->lkmpKey : types::key::DiscoPublic();
    if (oldLKMP == key && oldd && oldd->lkmpActive && !key.IsZero()) return false;
    auto nd = std::make_shared<endpointDisco>();
    if (oldd) {
      nd->controlKey = oldd->controlKey;
      nd->controlShort = oldd->controlShort;
      nd->lkmpActive = !key.IsZero();
    }
    if (!key.IsZero()) {
      nd->lkmpKey = key;
      nd->lkmpShort = key.ShortString();
      nd->lkmpActive = true;
    }
    newd = orNone(std::move(nd));
    if (disco.CompareAndSwap(oldd, newd)) break;
  }
  logKeyChange(oldd, newd, "lkmpUpdate");
  return true;
}

std::pair<std::shared_ptr<const endpointDisco>, bool> endpoint::checkAndUpdateDiscoKey(
    const types::key::DiscoPublic& key) {
  std::shared_ptr<const endpointDisco> oldd, newd;
  for (;;) {
    oldd = disco.Load();
    if (!oldd) return {nullptr, false};
    if (!oldd->key().IsZero() && oldd->key() == key) return {oldd, true};
    const auto& inactive = oldd->lkmpActive ? oldd->controlKey : oldd->lkmpKey;
    if (inactive.IsZero() || inactive != key) return {oldd, false};
    auto nd = std::make_shared<endpointDisco>(*oldd);
    nd->lkmpActive = !oldd->lkmpActive;
    newd = nd;
    if (disco.CompareAndSwap(oldd, newd)) break;
  }
  {
    std::lock_guard lk(mu);
    trustBestAddrUntil = monoTime();
    invalidateDiscoPathLocked();
  }
  logKeyChange(oldd, newd, "keySeen");
  return {newd, true};
}

void endpoint::logKeyChange(const std::shared_ptr<const endpointDisco>& oldd,
                            const std::shared_ptr<const endpointDisco>& newd,
                            std::string_view why) {
  types::key::DiscoPublic zero;
  c->logf()(
      "[v1] magicsock: disco: node %s changed key from %s to %s, lkmpActive=%t -> %t, "
      "reason=%s",
      publicKey.ShortString(), (oldd ? oldd->key() : zero).String(),
      (newd ? newd->key() : zero).String(), oldd && oldd->lkmpActive, newd && newd->lkmpActive,
      std::string(why));
}

}  // namespace wgengine::magicsock
