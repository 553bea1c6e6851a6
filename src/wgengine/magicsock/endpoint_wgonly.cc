// WireGuard-only peers: no disco, so candidates are measured with ICMP echoes and the send goes
// to the one with the lowest latency.
#include <mutex>

#include "base/rand.h"
#include "wgengine/magicsock/endpoint.h"

namespace wgengine::magicsock {

namespace {

// Starting value of the lowest-latency search.
constexpr base::Duration wireguardLatencyCeiling = base::Hour;
// Deadline of one ICMP echo.
constexpr base::Duration wireguardPingDeadline = 5 * base::Second;

}  // namespace

std::pair<epAddr, bool> endpoint::addrForWireGuardSendLocked(monoTime now) {
  mu.AssertHeld();
  if (endpointStateMap.empty()) {
    c->logf()(
        "magicsock: addrForSendWireguardLocked: [unexpected] no candidates available for "
        "endpoint");
    return {epAddr{}, false};
  }
  bool first = true;
  monoTime oldestPing;
  base::Duration lowest = wireguardLatencyCeiling;
  base::netip::AddrPort chosen;
  for (const auto& [ap, st] : endpointStateMap) {
    if (first || oldestPing.IsZero()) {
      oldestPing = st.lastPing;
    } else if (st.lastPing.Before(oldestPing)) {
      oldestPing = st.lastPing;
    }
    first = false;
    auto lat = st.latencyLocked();
    if (!lat) continue;
    if (*lat < lowest || (*lat == lowest && ap.Addr().Is6())) {
      lowest = *lat;
      chosen = ap;
    }
  }
  bool needPing = endpointStateMap.size() > 1 && now.Sub(oldestPing) > wireguardPingInterval;
  if (!chosen.IsValid()) {
    int pick = base::RandIntn(int(endpointStateMap.size()));
    auto it = endpointStateMap.begin();
    std::advance(it, pick);
    chosen = it->first;
  }
  bestAddr.ap = chosen;
  bestAddr.vni = net::packet::VirtualNetworkID();
  trustBestAddrUntil = now.Add(wireguardOnlyChoiceTrust);
  return {bestAddr.path(), needPing};
}

void endpoint::sendWireGuardOnlyPingsLocked(monoTime now) {
  mu.AssertHeld();
  if (!lastFullPing.IsZero() && !(now.Sub(lastFullPing) > wireguardFullPingGap)) return;
  lastFullPing = now;
  auto self = shared_from_this();
  for (const auto& [ap, _] : endpointStateMap) {
    if (ap.Addr().Is4() && c->noV4()) continue;
    if (ap.Addr().Is6() && c->noV6()) continue;
    auto a = ap;
    c->goTask([self, a, now] { self->sendWireGuardOnlyPing(a, now); });
  }
}

void endpoint::sendWireGuardOnlyPing(base::netip::AddrPort ep, monoTime now) {
  auto [ctx, cancel] = base::WithTimeout(c->connCtx(), wireguardPingDeadline, c->clock());
  setLastPing(ep, now);
  ICMPPinger* p = c->wgPinger();
  if (!p) {
    c->logf()("[v2] magicsock: sendWireGuardOnlyPingLocked: pinger is nil");
    cancel();
    return;
  }
  auto r = p->Send(ctx, ep.Addr(), {});
  cancel();
  if (!r.has_value()) {
    c->logf()("[v2] magicsock: sendWireGuardOnlyPingLocked: %s", r.error());
    return;
  }
  std::lock_guard lk(mu);
  auto it = endpointStateMap.find(ep);
  if (it == endpointStateMap.end()) return;
  it->second.addPongReplyLocked(pongReply{*r, now, ep, {}});
}

void endpoint::setLastPing(base::netip::AddrPort ep, monoTime now) {
  std::lock_guard lk(mu);
  auto it = endpointStateMap.find(ep);
  if (it != endpointStateMap.end()) it->second.lastPing = now;
}

}  // namespace wgengine::magicsock
