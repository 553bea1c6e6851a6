// The backend's reactions to bus events (network, health and home-relay changes), pausing of the
// coordination client, the state setter that extensions watch, and the configuration file.

#include <mutex>

#include "envknob/envknob.h"
#include "health/tracker.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

// Runs under mu_ from start to end, so the reconfiguration and the listener retry are handed to
// goTracker_ instead of being called here.
void LocalBackend::linkChange(const net::netmon::ChangeDelta& delta) {
  std::lock_guard lk(mu_);
  // Must come before the pause decision, which reads interfaceState_.
  interfaceState_ = delta.CurrentState();
  pauseOrResumeControlClientLocked();

  vav::PrefsView prefs = pm_ ? pm_->CurrentPrefs() : vav::PrefsView();
  bool needReconfig = false;
  if (delta.RebindLikelyRequired && prefs.Valid() && !prefs->AutoExitNode.IsZero()) {
    refreshAutoExitNode_ = true;
  }
  // The LAN routes kept beside an exit node depend on the local networks, so a likely rebind puts
  // them out of date.
  if (delta.RebindLikelyRequired && prefs.Valid() && !prefs->ExitNodeID.IsZero() &&
      prefs->ExitNodeAllowLANAccess) {
    logf_("linkChange: in state %v; updating LAN routes", vav::String(state_));
    needReconfig = true;
  }
  if (delta.HasPACOrProxyConfigChanged) {
    logf_("linkChange: in state %v; PAC or proxyConfig changed; updating routes",
          vav::String(state_));
    needReconfig = true;
  }
  // Several reasons still lead to one reconfiguration, and in NoState or Stopped to none.
  if (needReconfig && state_ != vav::State::NoState && state_ != vav::State::Stopped) {
    goTracker_.Go([this] { authReconfig(); });
  }
  // Listeners that failed to open (an address not yet up) get another try.
  if (state_ == vav::State::Running) {
    auto nb = currentNode();
    auto nm = nb ? nb->NetMap() : nullptr;
    // One listener is expected for each self address: with two addresses and one listener the
    // start is tried again.
    if (nm && nm->SelfNode.Valid() && nm->SelfNode->Addresses &&
        peerAPIListeners_.size() < nm->SelfNode->Addresses->size()) {
      logf_("linkChange: peerAPIListeners too low; trying again");
      goTracker_.Go([this] { initPeerAPIListener(); });
    }
  }
  // The packet filter follows once its owner reads the new interfaces.
}

// Catches a network change that came before the backend was listening, by comparing the recorded
// state with the monitor's. The lock covers only the copy, because linkChange takes mu_ itself.
void LocalBackend::refreshInterfaceState(net::netmon::Monitor& mon) {
  net::netmon::StatePtr cur = mon.InterfaceState();
  net::netmon::StatePtr recorded;
  {
    std::lock_guard lk(mu_);
    recorded = interfaceState_;
  }
  if (net::netmon::StatesEqual(recorded, cur)) return;
  base::Result<net::netmon::ChangeDelta> delta =
      net::netmon::NewChangeDelta(recorded, cur, base::Duration(), false);
  if (!delta) {
    logf_("[unexpected] refreshInterfaceState: %v", delta.error());
    return;
  }
  logf_("refreshInterfaceState: network changed during LocalBackend construction");
  linkChange(*delta);
}

// Logs the single change, then publishes the whole health state. The lock is taken only after
// SendNotify, for the use of cc_.
void LocalBackend::onHealthChange(const health::Change& c) {
  if (c.WarnableChanged && c.Warnable != nullptr) {
    if (c.UnhealthyState) {
      logf_("health(warnable=%s): error: %s", c.Warnable->Code, c.UnhealthyState->Text);
    } else {
      logf_("health(warnable=%s): ok", c.Warnable->Code);
    }
  }
  if (!health_) return;
  auto st = std::make_shared<health::State>(health_->CurrentState());
  vav::Notify n;
  n.Health = st;
  SendNotify(n);
  // Computed anew on each change, so the client also hears when the warning has gone. No warnings
  // at all counts as not broken.
  bool forwardingBroken = st->Warnings && st->Warnings->contains("ip-forwarding-off");
  std::lock_guard lk(mu_);
  if (cc_) cc_->SetIPForwardingBroken(forwardingBroken);
}

void LocalBackend::onHomeVARUUpdate(const wgengine::magicsock::HomeVARUChanged& c) {
  std::lock_guard lk(mu_);
  onHomeVARUUpdateLocked(c);
}

// Records a new home region if the map knows it and the recorded region is still c.Old. With 1
// recorded, a change from 1 to 2 stores 2; a late change from 1 to 3 then finds 2 and is dropped.
void LocalBackend::onHomeVARUUpdateLocked(const wgengine::magicsock::HomeVARUChanged& c) {
  mu_.AssertHeld();
  // The node state keeps the home region and the disk cache its self part; until they hold
  // them a change is only checked against the map.
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb) return;
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb->NetMap();
  if (!nm || !nm->VARUMap) return;
  const auto& regions = nm->VARUMap->Regions;
  if (!regions || regions->empty() || !regions->contains(c.New)) return;
  int64_t old = c.Old.value();
  // A failed exchange overwrites old with the recorded value, which is why it works on a local
  // copy.
  if (!nb->homeVARU().compare_exchange_strong(old, c.New.value())) return;
  // Only while caching is allowed: a write regardless would leave a stale self, filter and DNS
  // map on disk after the server withdrew caching, for the next start to load.
  if (!diskCacheWantedLocked()) return;
  if (base::Error err = writeNetmapToDiskLockedWithoutPeers(*nm)) {
    logf_("update netmap cache: %v", err);
  }
}

bool LocalBackend::shouldPauseControlClientLocked(const vav::PrefsView& p) {
  mu_.AssertHeld();
  if (p.Valid() && p->Sync.EqualBool(false)) return true;  // unset does not count
  // Stopped alone does not pause: without a network map the client keeps running.
  if (state_ == vav::State::Stopped && currentNode()->NetMap()) return true;
  // No recorded interface state counts as down, so a client attached early stays paused until a
  // state with IPv4 or IPv6 arrives.
  bool networkUp = interfaceState_ && (interfaceState_->HaveV4 || interfaceState_->HaveV6);
  if (!networkUp && !envknob::Bool("LK_ASSUME_NETWORK_UP_FOR_TEST")) return true;
  return false;
}

// Hands the decision over each time, even if it is unchanged. It depends on the preferences,
// state_ and interfaceState_, so it has to run again after one of them changes; setStateLocked
// does not call it itself.
void LocalBackend::pauseOrResumeControlClientLocked() {
  mu_.AssertHeld();
  if (!cc_) return;
  cc_->SetPaused(shouldPauseControlClientLocked(pm_ ? pm_->CurrentPrefs() : vav::PrefsView()));
}

// The hooks run with mu_ held and after state_ is stored, so they see the new state. Setting the
// same state again runs none of them.
void LocalBackend::setStateLocked(vav::State st) {
  mu_.AssertHeld();
  if (st == state_) return;
  state_ = st;
  for (const auto& f : extHost_->Hooks().BackendStateChange) f(st);
}

// Puts the file's settings over the current preferences at start-up. The edits go to a copy, so a
// parse error leaves everything as it was, and conf_ is set last, so after a failure ReloadConfig
// still finds no configuration in use.
base::Error LocalBackend::initPrefsFromConfig(std::shared_ptr<const vav::conffile::Config> conf) {
  mu_.AssertHeld();
  auto p = pm_->CurrentPrefs().AsStruct();
  base::Result<vav::MaskedPrefs> mp = conf->Parsed.ToPrefs();
  if (!mp) return base::Errorf("error parsing config to prefs: %w", mp.error());
  p->ApplyEdits(*mp);
  if (base::Error err = pm_->SetPrefs(p->View(), vav::NetworkProfile{})) return err;
  updateWarnSync(p->View());
  setStaticEndpointsFromConfigLocked(*conf);
  conf_ = std::move(conf);
  return nullptr;
}

// The flag tells whether a new configuration took effect. False without an error means that no
// configuration file is in use.
std::pair<bool, base::Error> LocalBackend::ReloadConfig() {
  std::lock_guard lk(mu_);
  if (!conf_) return {false, nullptr};
  base::Result<vav::conffile::Config> loaded = vav::conffile::Load(conf_->Path);
  // A file that fails to load returns here, before the preferences or conf_ are touched.
  if (!loaded) return {false, loaded.error()};
  auto next = std::make_shared<const vav::conffile::Config>(std::move(*loaded));
  if (base::Error err = setConfigLocked(std::move(next))) {
    return {false, base::Errorf("error setting config: %w", err)};
  }
  return {true, nullptr};
}

base::Error LocalBackend::setConfigLocked(std::shared_ptr<const vav::conffile::Config> conf) {
  mu_.AssertHeld();
  auto p = pm_->CurrentPrefs().AsStruct();
  base::Result<vav::MaskedPrefs> mp = conf->Parsed.ToPrefs();
  if (!mp) return base::Errorf("error parsing config to prefs: %w", mp.error());
  p->ApplyEdits(*mp);
  // Has to run before conf_ is replaced, since it compares the new endpoints with those in conf_.
  setStaticEndpointsFromConfigLocked(*conf);
  setPrefsLocked(p->View());
  conf_ = std::move(conf);
  return nullptr;
}

// Passes on the endpoints only when they differ from those in conf_. An absent list and an empty
// one count as equal: going from absent to empty does nothing, while going from one address to
// absent sends an empty list, which clears it.
void LocalBackend::setStaticEndpointsFromConfigLocked(const vav::conffile::Config& conf) {
  const auto& next = conf.Parsed.StaticEndpoints;
  const std::optional<std::vector<base::netip::AddrPort>>* prev =
      conf_ ? &conf_->Parsed.StaticEndpoints : nullptr;
  if (!next && (prev == nullptr || !*prev)) return;
  bool apply = false;
  // With no earlier configuration there is nothing to clear, so only a non-empty list matters.
  if (prev == nullptr) {
    apply = next && !next->empty();
  } else {
    std::vector<base::netip::AddrPort> empty;
    const auto& a = next ? *next : empty;
    const auto& b = *prev ? **prev : empty;
    apply = a != b;
  }
  if (!apply) return;
  std::shared_ptr<wgengine::magicsock::Conn> mc = magicConn_;
  if (!mc) {
    logf_("[unexpected] ReloadConfig: MagicSock not set");
    return;
  }
  mc->SetStaticEndpoints(next ? *next : std::vector<base::netip::AddrPort>{});
}

}  // namespace ipnlocal
