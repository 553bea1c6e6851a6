// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include <mutex>

#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

void LocalBackend::setNetMapLocked(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  mu_.AssertHeld();
  auto node = currentNodeAtomic_.load();
  if (!node) {
    node = std::make_shared<nodeBackend>(ctx_, logf_, nullptr);
    node->ready();
    currentNodeAtomic_.store(node);
  }
  node->SetNetMap(nm);
  netMapNoPeers_ = std::move(nm);
  peersByID_.clear();
}

void LocalBackend::closePeerAPIListenersLocked() {
  mu_.AssertHeld();
  peerAPIListeners_.clear();
}

void LocalBackend::popBrowserAuthNowLocked(const std::string& url, bool keyExpired,
                                           std::shared_ptr<vav::ipnauth::Actor> recipient) {
  mu_.AssertHeld();
  logf_("popBrowserAuthNow(%q): url=%v, key-expired=%v",
        recipient ? recipient->UserID().String() : "", !url.empty(), keyExpired);
  if (keyExpired) {
    logf_("blockEngineUpdates(%v)", true);
    blocked_ = true;
    stopEngineAndWaitLocked();
    if (state_ == vav::State::Running) enterStateLocked(vav::State::Starting);
  }
  vav::Notify n;
  n.BrowseToURL = url;
  sendToLocked(toNotificationTarget(recipient.get()), n);
}

base::Error LocalBackend::clearMachineKeyLocked() {
  mu_.AssertHeld();
  if (base::Error err = store_->WriteState(vav::StateKey("_machinekey"), std::nullopt)) return err;
  machinePrivKey_ = {};
  logf_("machine key cleared");
  return nullptr;
}

void LocalBackend::setWgengineStatusLocked(const wgengine::Status*) { mu_.AssertHeld(); }

base::Error LocalBackend::Start(const StartOptions& opts) {
  std::shared_ptr<control::controlclient::Client> cc;
  control::controlclient::LoginFlags flags = 0;
  base::Error err;
  {
    std::lock_guard lk(mu_);
    err = startLocked(opts, cc, flags);
  }
  if (cc) cc->Login(flags);
  return err;
}

base::Error LocalBackend::startLocked(const StartOptions& opts,
                                      std::shared_ptr<control::controlclient::Client>& ccToLogin,
                                      control::controlclient::LoginFlags& flags) {
  mu_.AssertHeld();
  logf_("Start");
  if (auto prev = resetControlClientLocked()) goTracker_.Go([prev] { prev->Shutdown(); });
  setStateLocked(vav::State::NoState);
  if (opts.UpdatePrefs.Valid()) setPrefsLocked(opts.UpdatePrefs);
  vav::PrefsView prefs = pm_->CurrentPrefs();
  if (!ccGen_) return base::NewError("no coordination client factory");
  control::controlclient::Options co;
  if (prefs->Persist) co.Persist = *prefs->Persist;
  co.ServerURL = prefs.ControlURLOrDefault(PolicyClient());
  co.AuthKey = opts.AuthKey;
  co.Observer = this;
  co.Logf = logf_;
  auto cc = ccGen_(co);
  if (!cc) return cc.error();
  setControlClientLocked(*cc);
  vav::Notify n;
  n.Prefs = stripKeysFromPrefs(prefs);
  sendToLocked(broadcastTarget, n);
  if (!prefs.LoggedOut() && (hasNodeKeyLocked() || !opts.AuthKey.empty())) {
    ccToLogin = cc_;
    flags = loginFlags_;
  }
  stateMachineLocked();
  return nullptr;
}

void LocalBackend::SetControlClientGetterForTesting(ControlClientGenerator gen) {
  std::lock_guard lk(mu_);
  ccGen_ = std::move(gen);
}

void LocalBackend::SetVarRoot(std::string dir) {
  std::lock_guard lk(mu_);
  varRoot_ = std::move(dir);
}

}  // namespace ipnlocal
