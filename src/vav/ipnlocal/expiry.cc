#include "vav/ipnlocal/expiry.h"

#include <limits>

#include "types/key/node.h"

namespace ipnlocal {

namespace {

// Clock differences up to this much are noise, not skew.
constexpr base::Duration kMinClockDelta = base::Minute;

// How long after a skewed expiry to look again.
constexpr base::Duration kSkewRetry = 30 * base::Second;

}  // namespace

expiryManager::expiryManager(types::logger::Logf logf, base::Clock* clock,
                             const std::shared_ptr<util::eventbus::Bus>& bus)
    : logf_(std::move(logf)), clock_(clock != nullptr ? clock : &base::RealClock()) {
  previouslyExpired_.Make();
  if (bus) eventClient_ = bus->Client("ipnlocal.expiryManager");
}

expiryManager::~expiryManager() { Close(); }

void expiryManager::Close() {
  if (eventClient_) eventClient_->Close();
}

void expiryManager::onControlTime(base::Time serverTime) {
  base::Duration delta = serverTime.Sub(clock_->Now());
  int64_t ns = delta.Nanoseconds();
  // The most negative value has no positive counterpart; it counts as the largest.
  uint64_t abs = ns == std::numeric_limits<int64_t>::min() ? uint64_t(1) << 63
                 : ns < 0                                  ? uint64_t(-ns)
                                                           : uint64_t(ns);
  if (abs <= uint64_t(kMinClockDelta.Nanoseconds())) {
    clockDelta_.store(0);
    return;
  }
  logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", delta);
  clockDelta_.store(ns);
}

larkcfg::NodeView ExpiredNodeCopy(const larkcfg::NodeView& n) {
  auto c = std::make_shared<larkcfg::Node>(*n);
  c->Expired = true;
  c->Endpoints.reset();
  c->HomeVARU = larkcfg::VARURegionID();
  c->Key = types::key::NodePublicWithBadOldPrefix(c->Key);
  return larkcfg::NodeView(std::move(c));
}

void expiryManager::flagExpiredPeers(types::netmap::NetworkMap& nm, base::Time localNow) {
  base::Time now = localNow.Add(clockDelta());
  if (now.Before(kExpiryHardcodedEpoch)) {
    logf_(
        "netmap: flagExpiredPeers: [unexpected] delta-adjusted current time is before "
        "hardcoded epoch; skipping");
    return;
  }
  for (auto& peer : nm.Peers) {
    if (!peer.Valid()) continue;
    const base::Time& exp = peer.KeyExpiry();
    if (exp.IsZero() || exp.After(now)) {
      if (previouslyExpired_.Len() != 0) previouslyExpired_.Delete(peer.StableID());
      continue;
    }
    if (peer.Expired()) continue;
    if (!previouslyExpired_.Contains(peer.StableID())) {
      logf_("[v1] netmap: flagExpiredPeers: clearing expired peer %v", peer.StableID());
      previouslyExpired_.Add(peer.StableID());
    }
    peer = ExpiredNodeCopy(peer);
  }
}

base::Time expiryManager::nextPeerExpiry(const types::netmap::NetworkMap* nm, base::Time localNow) {
  if (nm == nullptr) return {};
  base::Time now = localNow.Add(clockDelta());
  if (now.Before(kExpiryHardcodedEpoch)) {
    logf_(
        "netmap: nextPeerExpiry: [unexpected] delta-adjusted current time is before hardcoded "
        "epoch; skipping");
    return {};
  }
  base::Time next;
  for (const auto& peer : nm->Peers) {
    if (!peer.Valid() || peer.Expired()) continue;
    const base::Time& exp = peer.KeyExpiry();
    if (exp.IsZero() || exp.Before(now)) continue;
    if (next.IsZero() || exp.Before(next)) next = exp;
  }
  return finishNextExpiry(*nm, next, now, localNow);
}

bool expiryManager::wouldFlagExpiredPeers(const types::netmap::NetworkMap& nm, base::Time localNow,
                                          base::Time* next) {
  base::Time now = localNow.Add(clockDelta());
  // Either would log the clock's state, and the remembered expiries may need forgetting.
  if (now.Before(kExpiryHardcodedEpoch) || previouslyExpired_.Len() != 0) return true;
  base::Time soonest;
  // The expiries lie one per node: ask for those a few nodes ahead while this one is read.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < nm.Peers.size(); i++) {
    if (i + kAhead < nm.Peers.size() && nm.Peers[i + kAhead].Valid()) {
      __builtin_prefetch(&nm.Peers[i + kAhead]->KeyExpiry);
    }
    const larkcfg::NodeView& peer = nm.Peers[i];
    if (!peer.Valid()) continue;
    const base::Time& exp = peer.KeyExpiry();
    if (exp.IsZero()) continue;
    if (!exp.After(now)) {
      if (!peer.Expired()) return true;
      continue;
    }
    // Expired lies on another cache line than the expiry: read it only for a sooner one.
    if ((soonest.IsZero() || exp.Before(soonest)) && !peer.Expired()) soonest = exp;
  }
  *next = finishNextExpiry(nm, soonest, now, localNow);
  return false;
}

base::Time expiryManager::finishNextExpiry(const types::netmap::NetworkMap& nm, base::Time next,
                                           base::Time now, base::Time localNow) {
  if (nm.SelfNode.Valid()) {
    const base::Time& exp = nm.SelfNode.KeyExpiry();
    if (!exp.IsZero() && !exp.Before(now) && (next.IsZero() || exp.Before(next))) next = exp;
  }
  if (next.IsZero() || !next.Before(localNow)) return next;
  // The server's clock runs behind ours by more than the time to that expiry: waking at it
  // would fire at once, over and over. Look again shortly instead.
  logf_("netmap: nextPeerExpiry: skipping nextExpiry %q before local time %q due to clock skew",
        next.FormatRFC3339(), localNow.FormatRFC3339());
  return localNow.Add(kSkewRetry);
}

}  // namespace ipnlocal
