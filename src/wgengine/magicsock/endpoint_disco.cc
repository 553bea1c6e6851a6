// The peer endpoint's disco pings, pongs, call-me-maybe, heartbeat and peer-relay path intake.
#include <mutex>

#include "base/format.h"
#include "base/rand.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/relaymanager.h"

namespace wgengine::magicsock {

namespace {

// The size of a ping's datagram on the wire (IP and UDP headers, Geneve with a VNI); the safe
// wire MTU for ordinary pings.
uint32_t pingWireSize(int size, const epAddr& p) {
  if (size == 0) return safeWireMTU;
  int n = std::min(size, maxDiscoPingSize) + 8;
  n += p.ap.Addr().Is4() ? 20 : 40;
  if (p.vni.IsSet()) n += 8;
  return uint32_t(n);
}

// The first 6 bytes of a transaction ID, for log lines.
std::span<const uint8_t> txShort(const disco::TxID& t) { return std::span(t).first(6); }

}  // namespace

void endpoint::startDiscoPingLocked(const epAddr& dst, monoTime now, discoPingPurpose purpose,
                                    int size, std::shared_ptr<pingResultAndCallback> resCB) {
  mu.AssertHeld();
  if (c->debugNeverDirectUDP() && !dst.vni.IsSet() && dst.ap.Addr() != disco::VARUMagicIPAddr()) {
    return;
  }
  auto di = disco.Load();
  if (!di) return;
  if (purpose != discoPingPurpose::CLI && !dst.vni.IsSet()) {
    auto it = endpointStateMap.find(dst.ap);
    if (it == endpointStateMap.end()) {
      c->logf()("magicsock: disco: [unexpected] attempt to ping no longer live endpoint %v",
                dst.String());
      return;
    }
    it->second.lastPing = now;
  }
  if (purpose == discoPingPurpose::CLI) {
    lastSendExt = now;
    armHeartbeatLocked();
  }
  lastSendAny = now;

  disco::TxID txid;
  base::CryptoRandom(txid);
  std::weak_ptr<endpoint> w = weak_from_this();
  sentPing sp;
  sp.to = dst;
  sp.at = now;
  sp.purpose = purpose;
  sp.size = size;
  sp.resCB = std::move(resCB);
  if (dst.vni.IsSet() && dst == bestAddr.path()) sp.relayServerDisco = bestAddr.relayServerDisco;
  sp.timer = c->clock().AfterFunc(pingTimeoutDuration, [w, txid] {
    if (auto ep = w.lock()) ep->discoPingTimeout(txid);
  });
  sentPingMap[txid] = std::move(sp);
  if (purpose == discoPingPurpose::HeartbeatForUDPLifetime && probeUDPLifetimeState) {
    probeUDPLifetimeState->lastTxID = txid;
  }
  discoLogLevel level = purpose == discoPingPurpose::Heartbeat ? discoLogLevel::discoVerboseLog
                                                               : discoLogLevel::discoLog;
  auto self = shared_from_this();
  types::key::DiscoPublic key = di->key();
  c->goTask(
      [self, dst, key, txid, size, level] { self->sendDiscoPing(dst, key, txid, size, level); });
}

void endpoint::sendDiscoPing(const epAddr& ep, const types::key::DiscoPublic& discoKey,
                             const disco::TxID& txid, int size, discoLogLevel level) {
  int capped = std::min(size, maxDiscoPingSize);
  disco::Ping ping;
  ping.TxID = txid;
  ping.NodeKey = c->publicKeyAtomic();
  ping.Padding = std::max(0, capped - discoPingHeaderLen);
  auto sent = c->sendDiscoMessage(ep, publicKey, discoKey, disco::Message(ping), level);
  if (!sent.has_value() || !*sent) {
    forgetDiscoPing(txid);
    return;
  }
  if (size != 0) {
    const auto& m = c->clientMetrics();
    m.discoSentPeerMTUProbes->Add(1);
    m.discoSentPeerMTUProbeBytes->Add(int64_t(pingWireSize(size, ep)));
  }
}

void endpoint::removeSentDiscoPingLocked(const disco::TxID& txid, discoPingResult why) {
  mu.AssertHeld();
  auto it = sentPingMap.find(txid);
  if (it == sentPingMap.end()) return;
  it->second.timer.Stop();
  bool lifetime = it->second.purpose == discoPingPurpose::HeartbeatForUDPLifetime;
  sentPingMap.erase(it);
  if (lifetime) probeUDPLifetimeCliffDoneLocked(why, txid);
}

void endpoint::forgetDiscoPing(const disco::TxID& txid) {
  std::lock_guard lk(mu);
  removeSentDiscoPingLocked(txid, discoPingResult::sendFailed);
}

void endpoint::discoPingTimeout(const disco::TxID& txid) {
  std::lock_guard lk(mu);
  auto it = sentPingMap.find(txid);
  if (it == sentPingMap.end()) return;
  monoTime now = c->monoNow();
  bool untrusted = now.After(trustBestAddrUntil);
  epAddr to = it->second.to;
  // The lifetime prober hears of the timeout before the path is cleared: clearing resets its
  // cycle, and the timeout is how a cycle normally ends.
  removeSentDiscoPingLocked(txid, discoPingResult::timedOut);
  if (to == bestAddr.path() && untrusted) clearBestAddrLocked();
  if (c->debugDisco() || !bestAddr.ap.IsValid() || untrusted) {
    c->logf()("[v1] magicsock: disco: timeout waiting for pong %x from %v (%v, %v)", txShort(txid),
              to.String(), publicKey.ShortString(), discoShortLocked());
  }
}

void endpoint::sendDiscoPingsLocked(monoTime now, bool sendCallMeMaybe) {
  mu.AssertHeld();
  if (c->debugNeverDirectUDP()) return;
  lastFullPing = now;
  base::Time wallNow = c->clock().Now();
  bool sentAny = false;
  // Collect first: deleting and pinging both touch the map being walked.
  std::vector<base::netip::AddrPort> due, gone;
  for (auto& [ap, st] : endpointStateMap) {
    if (st.shouldDeleteLocked(wallNow)) {
      gone.push_back(ap);
      continue;
    }
    if (!st.lastPing.IsZero() && now.Sub(st.lastPing) < discoPingInterval) continue;
    due.push_back(ap);
  }
  for (const auto& ap : gone) deleteEndpointLocked("sendPingsLocked", ap);
  for (const auto& ap : due) {
    if (!sentAny && sendCallMeMaybe) {
      c->logf()("[v1] magicsock: disco: send, starting discovery for %v (%v)",
                publicKey.ShortString(), discoShortLocked());
    }
    sentAny = true;
    startDiscoPingLocked(epAddr{ap, {}}, now, discoPingPurpose::Discovery, 0, nullptr);
  }
  if (sentAny && sendCallMeMaybe && varuAddr.IsValid()) {
    auto self = shared_from_this();
    auto va = varuAddr;
    c->goTask([self, va] { self->c->enqueueCallMeMaybe(va, self); });
  }
}

bool endpoint::wantFullPingLocked(monoTime now) {
  mu.AssertHeld();
  if (!isDirect(bestAddr.path())) return true;
  if (lastFullPing.IsZero()) return true;
  if (now.After(trustBestAddrUntil)) return true;
  if (bestAddr.latency <= goodEnoughLatency) return false;
  return now.Sub(lastFullPing) >= upgradeUDPDirectInterval;
}

void endpoint::heartbeat() {
  std::lock_guard lk(mu);
  if (probeUDPLifetimeState && probeUDPLifetimeState->timerArmed) {
    probeUDPLifetimeState->timer.Stop();
    probeUDPLifetimeState->timerArmed = false;
  }
  heartBeatArmed = false;
  if (heartbeatDisabled || lastSendExt.IsZero()) return;
  monoTime now = c->monoNow();
  if (now.Sub(lastSendExt) > sessionActiveTimeout) {
    c->logf()("[v1] magicsock: disco: ending heartbeats for idle session to %v (%v)",
              publicKey.ShortString(), discoShortLocked());
    auto [aim, ok] = maybeProbeUDPLifetimeLocked();
    if (ok) {
      monoTime last = monoTime(std::max(lastRecvUDPAny.load(), lastSendAny.Nanos()));
      base::Duration after = aim - now.Sub(last);
      if (after >= base::Duration()) {
        scheduleHeartbeatForLifetimeLocked(after, heartbeatForLifetimeVia::sessionInactive);
      }
    }
    return;
  }
  sendAddrs a = addrForSendLocked(now);
  if (a.udpAddr.ap.IsValid()) {
    startDiscoPingLocked(a.udpAddr, now, discoPingPurpose::Heartbeat, 0, nullptr);
  }
  if (wantFullPingLocked(now)) sendDiscoPingsLocked(now, true);
  if (wantUDPRelayPathDiscoveryLocked(now)) discoverUDPRelayPathsLocked(now);
  armHeartbeatLocked();
}

void endpoint::setHeartbeatDisabled(bool v) {
  std::lock_guard lk(mu);
  heartbeatDisabled = v;
  heartbeatDisabledHint_.store(v, std::memory_order_relaxed);
}

bool endpoint::handlePongConnLocked(const disco::Pong& m,
                                    const std::shared_ptr<const endpointDisco>& di,
                                    const epAddr& src) {
  (void)di;
  c->mu().AssertHeld();
  std::lock_guard lk(mu);
  const bool isVARU = src.ap.Addr() == disco::VARUMagicIPAddr();
  auto it = sentPingMap.find(m.TxID);
  if (it == sentPingMap.end()) return false;
  const sentPing sp = it->second;  // the copy shares the timer, which removal stops
  removeSentDiscoPingLocked(m.TxID, discoPingResult::pongReceived);

  const uint32_t pktLen = pingWireSize(sp.size, src);
  if (sp.size != 0) {
    c->getPeerMTUsProbedMetric(pktLen)->Add(1);
    auto* g = c->clientMetrics().maxPeerMTUProbed;
    if (int64_t(pktLen) > g->Value()) g->Set(int64_t(pktLen));
  }
  monoTime now = c->monoNow();
  base::Duration latency = now.Sub(sp.at);

  if (!isVARU && !src.vni.IsSet()) {
    auto st = endpointStateMap.find(sp.to.ap);
    if (st == endpointStateMap.end()) return true;
    c->setNodeKeyForEpAddrLocked(src, publicKey);
    st->second.addPongReplyLocked(pongReply{latency, now, src.ap, m.Src});
  }

  if (sp.purpose != discoPingPurpose::Heartbeat &&
      sp.purpose != discoPingPurpose::HeartbeatForUDPLifetime) {
    std::string pingTo;
    if (sp.to != src) pingTo = " ping.to=" + sp.to.String();
    c->logf()(
        "[v1] magicsock: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v "
        "pong.src=%v%v",
        c->discoShort(), discoShortLocked(), publicKey.ShortString(), src.String(), txShort(m.TxID),
        latency.Round(base::Millisecond), pktLen, m.Src.String(), pingTo);
  }

  if (sp.resCB && !sp.resCB->taken.exchange(true)) {
    if (sp.purpose == discoPingPurpose::CLI) {
      c->populateCLIPingResponseLocked(sp.resCB->res, latency, sp.to);
    }
    auto cb = sp.resCB;
    c->goTask([cb] { cb->cb(cb->res); });
  }

  if (!isVARU) {
    addrQuality thisPong;
    static_cast<epAddr&>(thisPong) = sp.to;
    thisPong.latency = latency;
    thisPong.wireMTU = pingWireSize(sp.size, sp.to);
    // A relayed path keeps the key of the relay server the ping went out through.
    thisPong.relayServerDisco = sp.relayServerDisco;
    if (betterAddr(thisPong, bestAddr) || now.After(trustBestAddrUntil)) {
      c->logf()("magicsock: disco: node %v %v now using %v mtu=%v tx=%x", publicKey.ShortString(),
                discoShortLocked(), sp.to.String(), thisPong.wireMTU, txShort(m.TxID));
      logChange("handlePongConnLocked-bestAddr-update", changeJSON(bestAddr.String()),
                changeJSON(thisPong.String()));
      setBestAddrLocked(thisPong);
    }
    if (bestAddr.path() == thisPong.path()) {
      logChange("handlePongConnLocked-bestAddr-latency", changeJSON(bestAddr.String()),
                changeJSON(thisPong.String()));
      bestAddr.latency = latency;
      bestAddrAt = now;
      trustBestAddrUntil = now.Add(trustUDPAddrDuration);
    }
  }
  return true;
}

void endpoint::handleCallMeMaybe(const disco::CallMeMaybe& m) {
  std::lock_guard lk(mu);
  base::Time wallNow = c->clock().Now();
  for (auto& [_, v] : isCallMeMaybeEP) v = false;
  std::vector<base::netip::AddrPort> newEPs;
  for (const auto& ep : m.MyNumber) {
    if (ep.Addr().Is6() && ep.Addr().IsLinkLocalUnicast()) continue;
    isCallMeMaybeEP[ep] = true;
    auto it = endpointStateMap.find(ep);
    if (it == endpointStateMap.end()) {
      it = endpointStateMap.emplace(ep, endpointState{}).first;
      newEPs.push_back(ep);
    }
    it->second.callMeMaybeTime = wallNow;
  }
  if (!newEPs.empty()) {
    logChange("handleCallMeMaybe-new-endpoints", {}, changeJSON(newEPs));
    std::string texts;
    for (const auto& e : newEPs) {
      if (!texts.empty()) texts += ", ";
      texts += e.String();
    }
    c->logf()("[v1] magicsock: disco: call-me-maybe from %v %v added new endpoints: %v",
              publicKey.ShortString(), discoShortLocked(), texts);
  }
  std::vector<base::netip::AddrPort> stale;
  for (const auto& [ep, want] : isCallMeMaybeEP) {
    if (!want) stale.push_back(ep);
  }
  for (const auto& ep : stale) {
    isCallMeMaybeEP.erase(ep);
    deleteEndpointLocked("handleCallMeMaybe", ep);
  }
  for (auto& [_, st] : endpointStateMap) st.lastPing = monoTime();
  monoTime now = c->monoNow();
  sendDiscoPingsLocked(now, false);
  if (wantUDPRelayPathDiscoveryLocked(now)) discoverUDPRelayPathsLocked(now);
}

void endpoint::discoPing(vav::ipnstate::PingResult res, int size,
                         std::function<void(const vav::ipnstate::PingResult&)> cb) {
  std::lock_guard lk(mu);
  if (expired) {
    res.Err = "peer's node key has expired";
    cb(res);
    return;
  }
  if (size > maxDiscoPingSize) {
    res.Err = "ping size too big";
    cb(res);
    return;
  }
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->res = std::move(res);
  rc->cb = std::move(cb);
  monoTime now = c->monoNow();
  sendAddrs a = addrForPingSizeLocked(now, size);
  if (a.varuAddr.IsValid()) {
    startDiscoPingLocked(epAddr{a.varuAddr, {}}, now, discoPingPurpose::CLI, size, rc);
  }
  if (a.udpAddr.ap.IsValid() && now.Before(trustBestAddrUntil)) {
    startDiscoPingLocked(a.udpAddr, now, discoPingPurpose::CLI, size, rc);
    if (!a.udpAddr.vni.IsSet()) return;
  }
  std::vector<base::netip::AddrPort> eps;
  for (const auto& [ep, _] : endpointStateMap) eps.push_back(ep);
  for (const auto& ep : eps) {
    startDiscoPingLocked(epAddr{ep, {}}, now, discoPingPurpose::CLI, size, rc);
  }
  if (wantUDPRelayPathDiscoveryLocked(now)) discoverUDPRelayPathsLocked(now);
}

void endpoint::noteBadEndpoint(const epAddr& e) {
  std::lock_guard lk(mu);
  clearBestAddrLocked();
  if (!e.vni.IsSet()) {
    auto it = endpointStateMap.find(e.ap);
    if (it != endpointStateMap.end()) it->second.clear();
  }
}

void endpoint::noteConnectivityChange() {
  std::lock_guard lk(mu);
  clearBestAddrLocked();
  for (auto& [_, st] : endpointStateMap) st.clear();
}

void endpoint::invalidateDiscoPathLocked() {
  mu.AssertHeld();
  lastSendExt = monoTime();
  lastFullPing = monoTime();
  lastUDPRelayPathDiscovery = monoTime();
  for (auto& [_, st] : endpointStateMap) st.lastPing = monoTime();
  if (!isWireguardOnly) {
    std::vector<disco::TxID> ids;
    for (const auto& [id, _] : sentPingMap) ids.push_back(id);
    for (const auto& id : ids) removeSentDiscoPingLocked(id, discoPingResult::discarded);
  }
  if (probeUDPLifetimeState) probeUDPLifetimeState->resetCycleEndpointLocked();
  c->relayMgr().stopWork(shared_from_this());
}

void endpoint::resetLocked() {
  mu.AssertHeld();
  clearBestAddrLocked();
  invalidateDiscoPathLocked();
}

void endpoint::stopAndReset() {
  numStopAndResetAtomic.fetch_add(1);
  std::lock_guard lk(mu);
  if (!c->closing()) {
    if (isWireguardOnly) {
      c->logf()("[v1] magicsock: doing cleanup for wireguard key %s", publicKey.ShortString());
    } else {
      c->logf()("[v1] magicsock: doing cleanup for discovery key %s", discoShortLocked());
    }
  }
  logChange("stopAndReset-resetLocked");
  resetLocked();
  heartBeatTimer.Stop();
  heartBeatArmed = false;
}

bool endpoint::wantUDPRelayPathDiscoveryLocked(monoTime now) {
  mu.AssertHeld();
  if (!c->relayMgr().hasPeerRelayServers() || !relayCapable) return false;
  if (isDirect(bestAddr.path()) && now.Before(trustBestAddrUntil)) return false;
  if (!lastUDPRelayPathDiscovery.IsZero() &&
      now.Sub(lastUDPRelayPathDiscovery) < discoverUDPRelayPathsInterval) {
    return false;
  }
  if (now.After(trustBestAddrUntil)) return true;
  return !lastUDPRelayPathDiscovery.IsZero() &&
         now.Sub(lastUDPRelayPathDiscovery) >= upgradeUDPRelayInterval;
}

void endpoint::discoverUDPRelayPathsLocked(monoTime now) {
  mu.AssertHeld();
  lastUDPRelayPathDiscovery = now;
  c->relayMgr().startUDPRelayPathDiscoveryFor(shared_from_this(), bestAddr,
                                              c->monoNow().Before(trustBestAddrUntil));
}

void endpoint::udpRelayEndpointReady(const addrQuality& maybeBest) {
  std::lock_guard lk(mu);
  monoTime now = c->monoNow();
  bool trusted = now.Before(trustBestAddrUntil);
  bool sameServer = bestAddr.vni.IsSet() && bestAddr.relayServerDisco == maybeBest.relayServerDisco;
  if (!trusted || sameServer || betterAddr(maybeBest, bestAddr)) {
    c->logf()("magicsock: disco: node %v %v now using %v mtu=%v", publicKey.ShortString(),
              discoShortLocked(), maybeBest.path().String(), maybeBest.wireMTU);
    setBestAddrLocked(maybeBest);
    trustBestAddrUntil = now.Add(trustUDPAddrDuration);
  }
}

}  // namespace wgengine::magicsock
