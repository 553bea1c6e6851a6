// UDP path lifetime probing: once traffic to a peer goes idle, one disco ping after each of a
// series of idle times (cliffs) shows how long the path's NAT mappings survive.
#include <mutex>

#include "base/format.h"
#include "wgengine/magicsock/endpoint.h"

namespace wgengine::magicsock {

namespace {

// A probe is aimed at this much before its cliff.
constexpr base::Duration udpLifetimeProbeCliffSlack = 2 * base::Second;
// A probe is sent when its timer fires within this of its aim.
constexpr base::Duration udpLifetimeProbeSchedulingTolerance = 250 * base::Millisecond;

const char* viaText(heartbeatForLifetimeVia v) {
  switch (v) {
    case heartbeatForLifetimeVia::sessionInactive:
      return "session-inactive";
    case heartbeatForLifetimeVia::self:
      return "self";
    case heartbeatForLifetimeVia::pongRx:
      return "pong-rx";
  }
  return "";
}

}  // namespace

bool ProbeUDPLifetimeConfig::Valid() const {
  if (Cliffs.empty() || CycleCanStartEvery <= base::Duration()) return false;
  for (size_t i = 0; i < Cliffs.size(); i++) {
    if (Cliffs[i] <= 2 * udpLifetimeProbeCliffSlack) return false;
    if (i > 0 && Cliffs[i] <= Cliffs[i - 1]) return false;
  }
  return true;
}

bool ProbeUDPLifetimeConfig::Equals(const ProbeUDPLifetimeConfig& o) const {
  return this == &o || (Cliffs == o.Cliffs && CycleCanStartEvery == o.CycleCanStartEvery);
}

const ProbeUDPLifetimeConfig& defaultProbeUDPLifetimeConfig() {
  static const ProbeUDPLifetimeConfig c{{10 * base::Second, 30 * base::Second, 60 * base::Second},
                                        24 * base::Hour};
  return c;
}

void probeUDPLifetime::resetCycleEndpointLocked() {
  if (timerArmed) timer.Stop();
  timerArmed = false;
  cycleActive = false;
  currentCliff = 0;
  bestAddr = epAddr{};
}

void probeUDPLifetime::cycleCompleteMaxCliffEndpointLocked(int i,
                                                           const endpointClientMetrics& m) const {
  if (!config.Equals(defaultProbeUDPLifetimeConfig())) return;
  switch (i) {
    case -1:
      m.udpLifetimeCycleCompleteNoCliffReached->Add(1);
      break;
    case 0:
      m.udpLifetimeCycleCompleteAt10sCliff->Add(1);
      break;
    case 1:
      m.udpLifetimeCycleCompleteAt30sCliff->Add(1);
      break;
    case 2:
      m.udpLifetimeCycleCompleteAt60sCliff->Add(1);
      break;
    default:
      break;
  }
}

void endpoint::setProbeUDPLifetimeOn(bool v) {
  std::lock_guard lk(mu);
  setProbeUDPLifetimeConfigLocked(v ? &defaultProbeUDPLifetimeConfig() : nullptr);
}

void endpoint::setProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* desired) {
  mu.AssertHeld();
  if (isWireguardOnly) return;
  if (!desired) {
    if (probeUDPLifetimeState) {
      probeUDPLifetimeState->resetCycleEndpointLocked();
      probeUDPLifetimeState.reset();
    }
    return;
  }
  if (!desired->Valid()) return;
  if (probeUDPLifetimeState) {
    if (probeUDPLifetimeState->config.Equals(*desired)) return;
    probeUDPLifetimeState->resetCycleEndpointLocked();
  } else {
    probeUDPLifetimeState.emplace();
  }
  probeUDPLifetimeState->config = *desired;
  probeUDPLifetimeState->resetCycleEndpointLocked();
}

std::pair<base::Duration, bool> endpoint::maybeProbeUDPLifetimeLocked() {
  mu.AssertHeld();
  auto& p = probeUDPLifetimeState;
  if (!p || !bestAddr.ap.IsValid()) return {base::Duration(), false};
  auto di = disco.Load();
  if (!di) return {base::Duration(), false};
  // Only the side with the lower disco key probes, so a pair does not probe twice.
  if (c->discoPublic().Compare(di->key()) >= 0) return {base::Duration(), false};
  if (!p->cycleActive && !p->cycleStartedAt.IsZero() &&
      c->clock().Now().Sub(p->cycleStartedAt) < p->config.CycleCanStartEvery) {
    return {base::Duration(), false};
  }
  base::Duration aim = p->config.Cliffs[size_t(p->currentCliff)] - udpLifetimeProbeCliffSlack;
  if (aim < base::Duration()) return {aim, false};
  return {aim, true};
}

void endpoint::scheduleHeartbeatForLifetimeLocked(base::Duration after,
                                                  heartbeatForLifetimeVia via) {
  mu.AssertHeld();
  auto& p = probeUDPLifetimeState;
  if (!p) return;
  c->logf()("[v1] magicsock: disco: scheduling UDP lifetime probe for cliff=%v via=%v to %v (%v)",
            p->config.Cliffs[size_t(p->currentCliff)], viaText(via), publicKey.ShortString(),
            discoShortLocked());
  p->bestAddr = bestAddr.path();
  if (p->timerArmed) p->timer.Stop();
  std::weak_ptr<endpoint> w = weak_from_this();
  p->timer = c->clock().AfterFunc(after, [w] {
    if (auto ep = w.lock()) ep->heartbeatForLifetime();
  });
  p->timerArmed = true;
  const auto& m = c->clientMetrics();
  (via == heartbeatForLifetimeVia::self ? m.udpLifetimeCliffsRescheduled
                                        : m.udpLifetimeCliffsScheduled)
      ->Add(1);
}

void endpoint::heartbeatForLifetime() {
  std::lock_guard lk(mu);
  auto& p = probeUDPLifetimeState;
  if (!p || !p->timerArmed) return;
  p->timerArmed = false;
  if (!p->bestAddr.ap.IsValid() || p->bestAddr != bestAddr.path()) {
    p->resetCycleEndpointLocked();
    return;
  }
  auto [aim, ok] = maybeProbeUDPLifetimeLocked();
  if (!ok) {
    p->resetCycleEndpointLocked();
    return;
  }
  monoTime now = c->monoNow();
  monoTime last = monoTime(std::max(lastRecvUDPAny.load(), lastSendAny.Nanos()));
  base::Duration delta = aim - now.Sub(last);
  if (delta.Abs() <= udpLifetimeProbeSchedulingTolerance) {
    if (p->currentCliff == 0) {
      p->cycleStartedAt = c->clock().Now();
      p->cycleActive = true;
    }
    c->logf()(
        "[v1] magicsock: disco: sending disco ping for UDP lifetime probe cliff=%v to %v "
        "(%v)",
        p->config.Cliffs[size_t(p->currentCliff)], publicKey.ShortString(), discoShortLocked());
    startDiscoPingLocked(bestAddr.path(), now, discoPingPurpose::HeartbeatForUDPLifetime, 0,
                         nullptr);
    return;
  }
  if (delta < base::Duration()) {
    c->clientMetrics().udpLifetimeCliffsMissed->Add(1);
    return;
  }
  scheduleHeartbeatForLifetimeLocked(delta, heartbeatForLifetimeVia::self);
}

void endpoint::probeUDPLifetimeCliffDoneLocked(discoPingResult result, const disco::TxID& txid) {
  mu.AssertHeld();
  auto& p = probeUDPLifetimeState;
  if (!p || !p->cycleActive || p->timerArmed || txid != p->lastTxID) return;
  const auto& m = c->clientMetrics();
  m.udpLifetimeCliffsCompleted->Add(1);
  const int last = int(p->config.Cliffs.size()) - 1;
  if (result == discoPingResult::pongReceived && p->currentCliff < last) {
    p->currentCliff++;
    auto [aim, ok] = maybeProbeUDPLifetimeLocked();
    if (ok) scheduleHeartbeatForLifetimeLocked(aim, heartbeatForLifetimeVia::pongRx);
    return;
  }
  int maxCliff = result == discoPingResult::pongReceived ? p->currentCliff : p->currentCliff - 1;
  p->cycleCompleteMaxCliffEndpointLocked(maxCliff, m);
  base::Duration cliff = maxCliff >= 0 ? p->config.Cliffs[size_t(maxCliff)] : base::Duration();
  c->logf()("[v1] magicsock: disco: UDP lifetime probe cycle completed max cliff=%v for %v (%v)",
            cliff, publicKey.ShortString(), discoShortLocked());
  m.udpLifetimeCyclesCompleted->Add(1);
  p->resetCycleEndpointLocked();
}

}  // namespace wgengine::magicsock
