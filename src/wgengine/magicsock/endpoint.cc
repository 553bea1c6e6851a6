// The peer endpoint's record, path ranking, destination choice and sending.
#include "wgengine/magicsock/endpoint.h"

#include <cerrno>
#include <mutex>

#include "base/endian.h"
#include "base/errno.h"
#include "base/format.h"

namespace wgengine::magicsock {

namespace {

const base::Error& errExpired = base::Sentinel("peer's node key has expired");
const base::Error& errNoUDPOrVARU = base::Sentinel("no UDP or VARU addr");

// A value unique to each endpoint of the process, for its fake device address.
std::atomic<uint64_t> fakeAddrCounter{0};

// Address bonus points of betterAddr.
int addrPoints(const base::netip::Addr& a) {
  int p = 0;
  if (a.IsLoopback()) {
    p += 50;
  } else if (a.IsLinkLocalUnicast()) {
    p += 30;
  } else if (a.IsPrivate()) {
    p += 20;
  }
  if (a.Is6()) p += 10;
  return p;
}

}  // namespace

bool isDirect(const epAddr& p) {
  return p.ap.IsValid() && p.ap.Addr() != disco::VARUMagicIPAddr() && !p.vni.IsSet();
}

std::string addrQuality::String() const {
  return base::Sprintf("%v@%v+%v", path().String(), latency, wireMTU);
}

std::string changeJSON(const std::string& s) { return base::Sprintf("%q", s); }

std::string changeJSON(const std::vector<base::netip::AddrPort>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ",";
    out += changeJSON(l[i].String());
  }
  return out + "]";
}

bool betterAddr(const addrQuality& a, const addrQuality& b) {
  if (a.path() == b.path()) return a.wireMTU > b.wireMTU;
  if (!b.ap.IsValid()) return true;
  if (!a.ap.IsValid()) return false;
  if (!a.vni.IsSet() && b.vni.IsSet()) return true;
  if (a.vni.IsSet() && !b.vni.IsSet()) return false;

  int aPoints = 0, bPoints = 0;
  if (b.latency < a.latency && a.latency > base::Duration()) {
    bPoints = int(100 - b.latency.Nanoseconds() * 100 / a.latency.Nanoseconds());
  } else if (b.latency > base::Duration()) {
    aPoints = int(100 - a.latency.Nanoseconds() * 100 / b.latency.Nanoseconds());
  }
  aPoints += addrPoints(a.ap.Addr());
  bPoints += addrPoints(b.ap.Addr());
  // Two near-equal paths do not flap.
  if (aPoints <= 1 && bPoints == 0) return false;
  return aPoints > bPoints;
}

// --- endpointState.

void endpointState::addPongReplyLocked(const pongReply& r) {
  if (recentPongs.size() < pongHistoryCount) {
    recentPongs.push_back(r);
    recentPong = uint16_t(recentPongs.size() - 1);
    return;
  }
  size_t i = (size_t(recentPong) + 1) % pongHistoryCount;
  recentPongs[i] = r;
  recentPong = uint16_t(i);
}

std::optional<base::Duration> endpointState::latencyLocked() const {
  if (recentPongs.empty()) return std::nullopt;
  return recentPongs[recentPong].latency;
}

bool endpointState::shouldDeleteLocked(base::Time now) const {
  if (!callMeMaybeTime.IsZero()) return false;
  if (!lastGotPing.IsZero()) return now.Sub(lastGotPing) > sessionActiveTimeout;
  return index == -1;
}

void endpointState::clear() {
  int16_t keepIndex = index;
  base::Time keepGotPing = lastGotPing;
  *this = endpointState{};
  index = keepIndex;
  lastGotPing = keepGotPing;
}

// --- endpoint.

endpoint::endpoint(EndpointHost* c, larkcfg::NodeID nodeID, types::key::NodePublic publicKey,
                   base::netip::Addr nodeAddr, bool heartbeatDisabled, bool isWireguardOnly,
                   size_t debugUpdatesCap)
    : debugUpdates(debugUpdatesCap),
      c(c),
      nodeID(nodeID),
      publicKey(publicKey),
      publicKeyHex(publicKey.UntypedHexString()),
      nodeAddr(nodeAddr),
      heartbeatDisabled(heartbeatDisabled),
      isWireguardOnly(isWireguardOnly),
      heartbeatDisabledHint_(heartbeatDisabled) {}

endpoint::~endpoint() {
  // Timers hold only weak references; stop them so nothing fires for a dead record.
  heartBeatTimer.Stop();
  for (auto& [_, sp] : sentPingMap) sp.timer.Stop();
  if (probeUDPLifetimeState) probeUDPLifetimeState->timer.Stop();
}

void endpoint::initFakeUDPAddr() {
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  b[1] = 0x00;
  uint64_t v = fakeAddrCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 0; i < 8; i++) b[2 + i] = uint8_t(v >> (56 - 8 * i));
  fakeWGAddr = base::netip::AddrPortFrom(base::netip::AddrFrom16(b), fakeWGPort);
}

std::vector<uint8_t> endpoint::DstToBytes() const {
  std::vector<uint8_t> out(18);
  auto a = fakeWGAddr.Addr().As16();
  std::copy(a.begin(), a.end(), out.begin());
  out[16] = uint8_t(fakeWGAddr.Port());
  out[17] = uint8_t(fakeWGAddr.Port() >> 8);
  return out;
}

std::string endpoint::discoShort() const {
  auto d = disco.Load();
  return d ? d->short_() : std::string();
}

std::string endpoint::discoShortLocked() const { return discoShort(); }

std::string endpoint::String() const {
  return base::Sprintf("magicsock.endpoint{%v, %v}", publicKey.ShortString(), discoShort());
}

void endpoint::logChange(std::string what, std::string from, std::string to) {
  debugUpdates.Add(EndpointChange{c->clock().Now(), std::move(what),
                                  base::json::RawMessage(std::move(from)),
                                  base::json::RawMessage(std::move(to))});
}

void endpoint::setBestAddrLocked(const addrQuality& v) {
  mu.AssertHeld();
  if (v.path() != bestAddr.path()) {
    if (probeUDPLifetimeState) probeUDPLifetimeState->resetCycleEndpointLocked();
    if (!bestAddr.ap.IsValid() && v.ap.IsValid()) {
      bool cached = c->usingCachedNetmap();
      if (cached) c->clientMetrics().cachedPeerContactDirect->Add(1);
      c->logf()("magicsock: new contact: peer=%s usec=%d cached=%v via=direct",
                publicKey.ShortString(), c->monoNow().Sub(c->initializedAt()).Microseconds(),
                cached);
    }
  }
  bestAddr = v;
}

void endpoint::clearBestAddrLocked() {
  setBestAddrLocked(addrQuality{});
  bestAddrAt = monoTime();
  trustBestAddrUntil = monoTime();
}

endpoint::sendAddrs endpoint::addrForSendLocked(monoTime now) {
  mu.AssertHeld();
  sendAddrs r;
  r.udpAddr = bestAddr.path();
  if (r.udpAddr.ap.IsValid() && !now.After(trustBestAddrUntil)) return r;
  if (!isWireguardOnly) {
    r.varuAddr = varuAddr;
    return r;
  }
  auto [ep, shouldPing] = addrForWireGuardSendLocked(now);
  r.udpAddr = ep;
  r.shouldPing = shouldPing;
  return r;
}

endpoint::sendAddrs endpoint::addrForPingSizeLocked(monoTime now, int size) {
  mu.AssertHeld();
  if (size == 0) {
    auto r = addrForSendLocked(now);
    r.shouldPing = false;
    return r;
  }
  int pktLen = size + 8;
  pktLen += (!bestAddr.ap.IsValid() || bestAddr.ap.Addr().Is4()) ? 20 : 40;
  if (bestAddr.vni.IsSet()) pktLen += 8;
  sendAddrs r;
  if (bestAddr.ap.IsValid() && int64_t(bestAddr.wireMTU) >= pktLen) {
    r.udpAddr = bestAddr.path();
    if (now.After(trustBestAddrUntil)) r.varuAddr = varuAddr;
    return r;
  }
  r.varuAddr = varuAddr;
  return r;
}

void endpoint::armHeartbeatLocked() {
  if (heartBeatArmed || heartbeatDisabled) return;
  heartBeatArmed = true;
  // The timer is made once; later arms reuse it, so a send allocates nothing.
  if (heartBeatTimerMade_) {
    heartBeatTimer.Reset(heartbeatInterval);
    return;
  }
  std::weak_ptr<endpoint> w = weak_from_this();
  heartBeatTimer = c->clock().AfterFunc(heartbeatInterval, [w] {
    if (auto ep = w.lock()) ep->heartbeat();
  });
  heartBeatTimerMade_ = true;
}

base::Error endpoint::send(std::span<const std::span<uint8_t>> bufs, int offset) {
  mu.Lock();
  if (expired) {
    mu.Unlock();
    return errExpired;
  }
  monoTime now = c->monoNow();
  sendAddrs a = addrForSendLocked(now);
  if (isWireguardOnly) {
    if (a.shouldPing) sendWireGuardOnlyPingsLocked(now);
  } else if (!isDirect(a.udpAddr) || now.After(trustBestAddrUntil)) {
    sendDiscoPingsLocked(now, true);
    if (wantUDPRelayPathDiscoveryLocked(now)) discoverUDPRelayPathsLocked(now);
  }
  lastSendExt = now;
  armHeartbeatLocked();
  lastSendAny = now;
  mu.Unlock();

  if (!a.udpAddr.ap.IsValid() && !a.varuAddr.IsValid()) {
    int region = c->fallbackVARURegionForPeer(publicKey);
    if (region == 0) return errNoUDPOrVARU;
    a.varuAddr = base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), uint16_t(region));
  }

  int64_t bytes = 0;
  for (const auto& b : bufs) bytes += int64_t(b.size()) - offset;
  const int64_t packets = int64_t(bufs.size());

  base::Error err;
  if (a.udpAddr.ap.IsValid()) {
    err = c->sendUDPBatch(a.udpAddr, bufs, offset);
    if (err && base::ErrnoOf(err) == EHOSTUNREACH) noteBadEndpoint(a.udpAddr);
    auto& m = c->outboundMetrics();
    const bool v4 = a.udpAddr.ap.Addr().Is4();
    const bool relay = a.udpAddr.vni.IsSet();
    auto& pk = v4 ? (relay ? m.outboundPacketsPeerRelayIPv4Total : m.outboundPacketsIPv4Total)
                  : (relay ? m.outboundPacketsPeerRelayIPv6Total : m.outboundPacketsIPv6Total);
    auto& by = v4 ? (relay ? m.outboundBytesPeerRelayIPv4Total : m.outboundBytesIPv4Total)
                  : (relay ? m.outboundBytesPeerRelayIPv6Total : m.outboundBytesIPv6Total);
    pk.fetch_add(packets, std::memory_order_relaxed);
    by.fetch_add(bytes, std::memory_order_relaxed);
    if (!err && c->hasConnCounter()) {
      c->countConn(0, base::netip::AddrPortFrom(nodeAddr, 0), a.udpAddr.ap, packets, bytes, false);
    }
  }

  if (a.varuAddr.IsValid()) {
    auto r = c->sendVARUBatch(a.varuAddr, publicKey, bufs, offset);
    const bool allOK = r.has_value() && *r;
    if (c->hasConnCounter()) {
      c->countConn(0, base::netip::AddrPortFrom(nodeAddr, 0), a.varuAddr, packets, bytes, false);
    }
    if (allOK) return nullptr;
  }
  return err;
}

bool endpoint::noteRecvActivity(const epAddr& src, monoTime now) {
  if (isWireguardOnly) {
    std::lock_guard lk(mu);
    bestAddr.ap = src.ap;
    bestAddrAt = now;
    trustBestAddrUntil = now.Add(wireguardOnlyRecvTrust);
  } else if (heartbeatDisabledHint_.load(std::memory_order_relaxed)) {
    // Only silent-disco peers extend trust here, so the others take no lock per packet.
    std::lock_guard lk(mu);
    if (heartbeatDisabled && src == bestAddr.path()) {
      trustBestAddrUntil = now.Add(trustUDPAddrDuration);
    }
  }
  int64_t last = lastRecvWG.load(std::memory_order_relaxed);
  if (now.Nanos() - last > recvActivityGap.Nanoseconds()) {
    lastRecvWG.store(now.Nanos(), std::memory_order_relaxed);
    return true;
  }
  return false;
}

void endpoint::populatePeerStatus(vav::ipnstate::PeerStatus& ps) {
  std::lock_guard lk(mu);
  if (varuAddr.IsValid()) ps.Relay = c->varuRegionCodeLocked(int(varuAddr.Port()));
  if (lastSendExt.IsZero()) return;
  monoTime now = c->monoNow();
  ps.LastWrite = c->clock().Now().Add(-now.Sub(lastSendExt));
  ps.Active = now.Sub(lastSendExt) < sessionActiveTimeout;
  sendAddrs a = addrForSendLocked(now);
  if (a.udpAddr.ap.IsValid() && !a.varuAddr.IsValid()) {
    if (a.udpAddr.vni.IsSet()) {
      ps.PeerRelay = a.udpAddr.String();
    } else {
      ps.CurAddr = a.udpAddr.String();
    }
  }
}

}  // namespace wgengine::magicsock
