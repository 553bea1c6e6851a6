#include "vav/ipnlocal/local_backend.h"

#include <mutex>

#include "types/views/clone.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

LocalBackend::LocalBackend(Options opts)
    : logf_(std::move(opts.Logf)),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::RealClock()),
      polc_(std::move(opts.PolicyClient)),
      health_(std::move(opts.Health)),
      e_(std::move(opts.Engine)),
      prefs_(vav::NewPrefs()->View()) {}

util::syspolicy::policyclient::Client& LocalBackend::PolicyClient() const {
  return polc_ ? *polc_ : util::syspolicy::policyclient::Get();
}

std::shared_ptr<const types::netmap::NetworkMap> LocalBackend::NetMapNoPeers() const {
  std::lock_guard lk(mu_);
  return netMapNoPeers_;
}

void LocalBackend::SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  std::shared_ptr<types::netmap::NetworkMap> noPeers;
  std::map<larkcfg::NodeID, larkcfg::NodeView> peers;
  if (nm) {
    noPeers = std::make_shared<types::netmap::NetworkMap>(*nm);
    noPeers->Peers.clear();
    for (const auto& p : nm->Peers) {
      if (p.Valid()) peers.emplace(p.ID(), p);
    }
  }
  std::lock_guard lk(mu_);
  netMapNoPeers_ = std::move(noPeers);
  peersByID_ = std::move(peers);
}

}  // namespace ipnlocal

namespace ipnlocal {

vav::PrefsView LocalBackend::Prefs() const {
  std::lock_guard lk(mu_);
  return stripKeysFromPrefs(prefs_);
}

vav::PrefsView stripKeysFromPrefs(const vav::PrefsView& p) {
  if (!p.Valid() || !p->Persist) return p;
  const types::persist::Persist& in = *p->Persist;
  if (in.PrivateNodeKey.IsZero() && in.OldPrivateNodeKey.IsZero() && in.NetworkLockKey.IsZero() &&
      !in.AttestationKey) {
    return p;  // nothing to remove
  }
  auto c = p.AsStruct();
  auto persist = c->Persist->Clone();
  persist->PrivateNodeKey = {};
  persist->OldPrivateNodeKey = {};
  persist->NetworkLockKey = {};
  persist->AttestationKey = nullptr;
  c->Persist = std::move(persist);
  return c->View();
}

void LocalBackend::SetPrefs(vav::PrefsView p) {
  if (!p.Valid()) p = vav::NewPrefs()->View();
  std::lock_guard lk(mu_);
  prefs_ = std::move(p);
}

}  // namespace ipnlocal
