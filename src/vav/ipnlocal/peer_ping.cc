// Peer WireGuard session states reported by the engine, pings of mesh addresses, and peer
// names for the engine's WireGuard log lines.

#include <mutex>

#include "base/http/client.h"
#include "base/http/request.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

// The gauge that counts peers held in state s; null for None.
util::clientmetric::Metric* peerWGStateGauge(vav::PeerWireGuardState s) {
  // The three gauges are made together on the first call, whatever s is, and kept for the life of
  // the process, so all backends in one process add to the same counts.
  static util::clientmetric::Metric* const handshake =
      util::clientmetric::NewGauge("localbackend_peer_wireguard_state_handshake");
  static util::clientmetric::Metric* const established =
      util::clientmetric::NewGauge("localbackend_peer_wireguard_state_established");
  static util::clientmetric::Metric* const expired =
      util::clientmetric::NewGauge("localbackend_peer_wireguard_state_expired");
  switch (s) {
    case vav::PeerWireGuardState::Handshake:
      return handshake;
    case vav::PeerWireGuardState::Established:
      return established;
    case vav::PeerWireGuardState::Expired:
      return expired;
    // None means no entry, so a peer in that state is counted nowhere.
    default:
      return nullptr;
  }
}

// Does nothing for None, which lets callers pass an old or a new state without a check.
void addToGauge(vav::PeerWireGuardState s, int64_t delta) {
  if (auto* g = peerWGStateGauge(s)) g->Add(delta);
}

// t rounded to the nearest 10 ms, without a monotonic reading.
base::Time roundTo10ms(base::Time t) {
  constexpr int64_t kStep = 10'000'000;
  int64_t ns = t.UnixNano();
  // Integer division cuts toward zero, so half a step is first added away from zero: 6,234,000 ns
  // becomes 11,234,000 / 10,000,000 = 1, which is 10 ms. Times before 1970 are negative and need
  // the half step subtracted.
  int64_t r = ns >= 0 ? (ns + kStep / 2) / kStep : (ns - kStep / 2) / kStep;
  return base::Time::UnixNano(r * kStep);
}

}  // namespace

// NoSession becomes None, which handlePeerWireGuardState takes as the removal of the peer's entry.
// A value outside the four ends the process.
vav::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState s) {
  switch (s) {
    case wgengine::PeerWireGuardState::NoSession:
      return vav::PeerWireGuardState::None;
    case wgengine::PeerWireGuardState::Handshaking:
      return vav::PeerWireGuardState::Handshake;
    case wgengine::PeerWireGuardState::Established:
      return vav::PeerWireGuardState::Established;
    case wgengine::PeerWireGuardState::Expired:
      return vav::PeerWireGuardState::Expired;
  }
  base::Fatal(base::Sprintf("unexpected wgengine.PeerWireGuardState %d", static_cast<int>(s)));
}

// Both callbacks hold a bare this, so the engine must not call them once the backend is gone.
void LocalBackend::installPeerWGCallbacks() {
  if (!e_) return;
  // Both run on the engine's tasks: neither waits for mu_.
  e_->SetPeerSessionStateFunc(
      [this](const types::key::NodePublic& k, wgengine::PeerWireGuardState s) {
        onPeerWireGuardState(k, s);
      });
  e_->SetWGPeerLookup([this](const std::string& s) -> std::optional<std::string> {
    auto [name, ok] = lookupPeerWireGuardString(s);
    if (!ok) return std::nullopt;
    return name;
  });
}

void LocalBackend::onPeerWireGuardState(const types::key::NodePublic& k,
                                        wgengine::PeerWireGuardState s) {
  vav::PeerWireGuardState st = peerWireGuardStateFromEngine(s);
  // The time is taken here, not in the queued task, so it tells when the engine reported the state
  // and not when the queue got to it.
  base::Time at = roundTo10ms(clock_->Now());
  // The key is captured by value, since the engine's reference may end before the task runs.
  peerWGStateQueue_.Add([this, k, st, at] { handlePeerWireGuardState(k, st, at); });
}

// Looks up the peer's stable ID, changes its entry and the gauges, and tells the watchers, all
// under mu_, so that messages go out in the order of the changes.
void LocalBackend::handlePeerWireGuardState(const types::key::NodePublic& k,
                                            vav::PeerWireGuardState st, base::Time at) {
  std::lock_guard lk(mu_);
  larkcfg::StableNodeID sid;
  // The ID kept with an entry comes first, so a peer that has left the network map can still
  // change state or be removed. Only a key without an entry is looked up in the node state.
  if (auto it = peerWGStableIDByKey_.find(k); it != peerWGStableIDByKey_.end()) {
    sid = it->second;
  } else {
    std::shared_ptr<nodeBackend> nb = currentNode();
    std::optional<larkcfg::NodeID> id = nb->NodeByKey(k);
    if (!id) {
      logf_("[unexpected] WireGuard session state for unknown peer %v", k.ShortString());
      return;
    }
    std::optional<larkcfg::NodeView> n = nb->NodeByID(*id);
    if (!n) {
      logf_("[unexpected] WireGuard session state for unknown node %v", id->value());
      return;
    }
    sid = (*n)->StableID;
  }

  if (st != vav::PeerWireGuardState::None) {
    vav::PeerWireGuardState old = vav::PeerWireGuardState::None;
    if (auto it = peerWGState_.find(sid); it != peerWGState_.end())
      old = it->second.PeerWireGuardState;
    // A repeated state leaves the entry as it is, with the time of its first report, and sends
    // nothing.
    if (old == st) return;
    // Each entry counts in exactly one gauge: Handshake to Established is -1 on the first and +1
    // on the second. For a new entry old is None, so only the +1 has an effect.
    addToGauge(old, -1);
    peerWGState_[sid] = vav::PeerState{st, at};
    peerWGStableIDByKey_[k] = sid;
    addToGauge(st, +1);
  } else {
    auto it = peerWGState_.find(sid);
    if (it == peerWGState_.end()) return;
    addToGauge(it->second.PeerWireGuardState, -1);
    peerWGState_.erase(it);
    peerWGStableIDByKey_.erase(k);
  }

  // Reached after a removal too: watchers then get None with its time.
  vav::Notify n;
  n.PeerState.emplace();
  n.PeerState->emplace(sid, vav::PeerState{st, at});
  sendToLocked(broadcastTarget, n);
}

base::Result<vav::ipnstate::PingResult> LocalBackend::Ping(const base::Context& ctx,
                                                           const base::netip::Addr& ip,
                                                           const larkcfg::PingType& pingType,
                                                           int size) {
  using vav::ipnstate::PingResult;
  if (pingType == larkcfg::kPingPeerAPI) {
    base::Time start = clock_->Now();
    auto [peer, base, err] = pingPeerAPI(ctx, ip);
    // ctx is the caller's own. The 10 second limit in pingPeerAPI is on a child context, so when
    // only that runs out the call still succeeds and r.Err tells the failure.
    if (err && ctx.Err()) return std::unexpected(ctx.Err());
    PingResult r;
    r.IP = ip.String();
    r.NodeIP = r.IP;
    r.LatencySeconds = clock_->Now().Sub(start).Seconds();
    if (err) {
      r.Err = err.String();
    } else {
      r.PeerAPIURL = base;
      // peer is set whenever err is null, so it can be read here without a check.
      r.NodeName = (*peer)->Name;
    }
    return r;
  }
  // The engine answers only the kinds it knows; any other would never answer at all.
  if (pingType != larkcfg::kPingDisco && pingType != larkcfg::kPingLKMP &&
      pingType != larkcfg::kPingICMP) {
    return std::unexpected(base::Errorf("unknown ping type %q", pingType));
  }
  if (!e_) return std::unexpected(base::NewError("no engine"));
  // One slot: the first result is kept, a second is dropped and a late one never blocks the
  // engine.
  base::Chan<PingResult> ch(1);
  // The callback keeps its own handle on the channel, so an answer that comes after Ping has
  // returned still has somewhere to go.
  e_->Ping(ip, pingType, size, [ch](const PingResult& r) { (void)ch.TrySend(r); });
  std::optional<PingResult> got;
  base::Select(base::Recv(ch, [&](PingResult r, bool) { got = std::move(r); }),
               base::OnDone(ctx, [] {}));
  // got stays empty only when ctx ended the wait.
  if (!got) return std::unexpected(ctx.Err());
  return *got;
}

std::tuple<std::optional<larkcfg::NodeView>, std::string, base::Error> LocalBackend::pingPeerAPI(
    const base::Context& parent, const base::netip::Addr& ip) {
  // The earlier of the parent's deadline and 10 seconds applies; the guard below releases the
  // timer on every return.
  auto [ctx, cancel] = base::WithTimeout(parent, 10 * base::Second);
  struct cancelOnExit {
    base::CancelFunc& c;
    ~cancelOnExit() { c(); }
  } guard{cancel};

  std::shared_ptr<nodeBackend> nb = currentNode();
  std::optional<larkcfg::NodeView> peer;
  if (std::optional<larkcfg::NodeID> id = nb->NodeByAddr(ip)) peer = nb->PeerByID(*id);
  larkcfg::NodeView self = nb->Self();
  if (!peer) return {std::nullopt, "", base::Errorf("no peer found with Larkspire IP %v", ip)};
  const larkcfg::Node& p = **peer;
  // A zero KeyExpiry means no expiry time is set, so it must not be compared with the clock.
  if (p.Expired || (!p.KeyExpiry.IsZero() && p.KeyExpiry.Before(clock_->Now()))) {
    return {std::nullopt, "", base::NewError("peer's node key has expired")};
  }
  std::string base = peerAPIBase(self, *peer);
  if (base.empty()) {
    return {std::nullopt, "",
            base::Errorf("no PeerAPI base found for peer %v (%v)", p.ID.value(), ip)};
  }
  base::http::Client c;
  if (dialer_) c.Transport = dialer_->PeerAPITransport();
  base::Result<base::http::Response> res = c.Head(ctx, base);
  if (!res) return {std::nullopt, "", res.error()};
  if (res->Body) (void)res->Body->Close();
  if (res->StatusCode != 200) {
    return {std::nullopt, "", base::Errorf("HTTP status %v", res->Status)};
  }
  return {peer, base, nullptr};
}

std::pair<std::string, bool> LocalBackend::lookupPeerWireGuardString(const std::string& s) {
  // Called from the engine's logging, possibly under the engine's own locks: the node state's
  // lock only, never mu_.
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::optional<larkcfg::NodeID> id = nb->NodeByWireGuardString(s);
  if (!id) return {"", false};
  std::optional<larkcfg::NodeView> n = nb->NodeByID(*id);
  if (!n) return {"", false};
  return {(*n)->Key.ShortString(), true};
}

}  // namespace ipnlocal
