#include "vav/ipnlocal/local_backend.h"

#include <mutex>

#include "control/controlclient/auto.h"
#include "types/views/clone.h"
#include "vav/ipnlocal/expiry.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/watchdog.h"
#include "vav/store/mem/mem.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

LocalBackend::LocalBackend(Options opts) {
  logf_ = std::move(opts.Logf);
  health_ = std::move(opts.Health);
  polc_ = std::move(opts.PolicyClient);
  e_ = std::move(opts.Engine);
  clock_ = opts.Clock != nullptr ? opts.Clock : &base::RealClock();
  store_ = std::make_shared<vav::store::mem::Store>();
  profileManager::Options pmOpts;
  pmOpts.Clock = clock_;
  pmOpts.Owner = &mu_;
  std::lock_guard lk(mu_);
  auto pm = newProfileManagerWithGOOS(store_, logf_, health_.get(), "windows", pmOpts);
  if (!pm) base::Fatal(base::Sprintf("ipnlocal: in-memory profile manager: %v", pm.error()));
  pm_ = std::move(*pm);
}

LocalBackend::~LocalBackend() = default;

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
  return stripKeysFromPrefs(pm_->CurrentPrefs());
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
  // The commit path keeps the stored login state; a record installed whole brings its own.
  if (p->Persist) {
    if (base::Error err = pm_->SetPrefs(p, pm_->CurrentProfile()->NetworkProfile)) {
      logf_("failed to save new controlclient state: %v", err);
    }
  }
  setPrefsLocked(std::move(p));
}

std::shared_ptr<net::packet::CaptureSink> LocalBackend::GetOrSetCaptureSink(
    const std::function<std::shared_ptr<net::packet::CaptureSink>()>& make) {
  std::lock_guard lk(mu_);
  if (debugSink_) return debugSink_;
  debugSink_ = make();
  if (e_ && debugSink_) e_->InstallCaptureHook(debugSink_->Callback());
  return debugSink_;
}

void LocalBackend::ClearCaptureSink() {
  std::lock_guard lk(mu_);
  if (!debugSink_ || debugSink_->NumOutputs() != 0) return;
  if (e_) e_->InstallCaptureHook(nullptr);
  (void)debugSink_->Close();
  debugSink_.reset();
}

}  // namespace ipnlocal
