// The engine's status reports: the traffic summary, the node's own endpoints for the
// coordination client, and the state machine's Starting -> Running step.

#include <mutex>
#include <string>

#include "base/format.h"
#include "vav/ipnlocal/local_backend.h"
#include "version/version.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

bool sameEndpoints(const std::vector<larkcfg::Endpoint>& a,
                   const std::vector<larkcfg::Endpoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Addr != b[i].Addr || a[i].Type != b[i].Type) return false;
  }
  return true;
}

}  // namespace

void LocalBackend::setWgengineStatus(const wgengine::Status* s, base::Error err) {
  if (err) {
    logf_("wgengine status error: %v", err);
    return;
  }
  if (s == nullptr) {
    logf_("[unexpected] non-error wgengine update with status=nil: %v", err);
    return;
  }
  std::lock_guard lk(mu_);
  if (s->AsOf.Before(lastStatusTime_)) return;  // an older report than the one in hand
  lastStatusTime_ = s->AsOf;
  setWgengineStatusLocked(s);
}

void LocalBackend::setWgengineStatusLocked(const wgengine::Status* s) {
  mu_.AssertHeld();
  if (s == nullptr) return;
  engineStatus_ = parseWgStatusLocked(*s);
  bool changed = !endpoints_ || !sameEndpoints(s->LocalAddrs, *endpoints_);
  if (changed) endpoints_ = s->LocalAddrs;
  if (cc_) {
    if (changed) cc_->UpdateEndpoints(s->LocalAddrs);
    stateMachineLocked();
  }
  vav::Notify n;
  n.Engine = engineStatus_;
  sendToLocked(broadcastTarget, n);
}

vav::EngineStatus LocalBackend::parseWgStatusLocked(const wgengine::Status& s) {
  vav::EngineStatus es;
  std::string peerKeys, peerStats;
  for (const auto& p : s.Peers) {
    es.RBytes += p.RxBytes;
    es.WBytes += p.TxBytes;
    if (p.LastHandshake.IsZero()) continue;
    ++es.NumLive;
    es.LivePeers.emplace(p.NodeKey, p);
    peerKeys += ' ';
    peerKeys += p.NodeKey.ShortString();
    peerStats += base::Sprintf("%d/%d ", p.RxBytes, p.TxBytes);
  }
  es.LiveVARUs = s.VARUs;
  if (es.NumLive > 0) {
    if (keyLogf_) keyLogf_("[v1] peer keys: %s", peerKeys);
    if (statsLogf_) statsLogf_("[v1] v%v peers: %v", version::Short(), peerStats);
  }
  return es;
}

}  // namespace ipnlocal
