// Test support: reaches the backend's disk-cache, delta and policy internals.
#pragma once

#include <memory>
#include <mutex>

#include "vav/ipnlocal/expiry.h"
#include "vav/ipnlocal/local_backend.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

struct CacheTestPeer {
  static void HomeRelayChanged(LocalBackend& b, int from, int to) {
    std::lock_guard lk(b.mu_);
    b.onHomeVARUUpdateLocked({larkcfg::VARURegionID(from), larkcfg::VARURegionID(to)});
  }
  // What a restart forgets: the cache's bookkeeping.
  static void ForgetCache(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.diskCache_ = {};
  }
  static std::shared_ptr<const types::netmap::NetworkMap> Load(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.loadDiskCacheLocked();
  }
  // Start's use of the cache: load it and hand the map to the status intake as a logged-in
  // status from no client. Returns the loaded map (null when none).
  static std::shared_ptr<const types::netmap::NetworkMap> StartFromCache(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    auto nm = b.loadDiskCacheLocked();
    if (!nm) return nullptr;
    control::controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = nm;
    b.setControlClientStatusLocked(nullptr, st);
    return nm;
  }
  // The coordination server's clock as its map responses report it.
  static void ControlTime(LocalBackend& b, base::Time serverNow) {
    b.em_->onControlTime(serverNow);
  }
  // applySysPolicyLocked over p; whether it changed p.
  static bool ApplyPolicy(LocalBackend& b, vav::Prefs& p) {
    std::lock_guard lk(b.mu_);
    return b.applySysPolicyLocked(p);
  }
  static bool ResolveExitNodeIP(LocalBackend& b, vav::Prefs& p) {
    std::lock_guard lk(b.mu_);
    return b.resolveExitNodeIPLocked(p);
  }
  static bool ResolveAutoExitNode(LocalBackend& b, vav::Prefs& p) {
    std::lock_guard lk(b.mu_);
    return b.resolveAutoExitNodeLocked(p);
  }
  static void SetOverrides(LocalBackend& b, bool alwaysOn, bool exitNode) {
    std::lock_guard lk(b.mu_);
    b.overrideAlwaysOn_ = alwaysOn;
    b.overrideExitNodePolicy_ = exitNode;
  }
  static std::pair<bool, bool> Overrides(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return {b.overrideAlwaysOn_, b.overrideExitNodePolicy_};
  }
  // Registers the device-wide policy watch as NewLocalBackend does; returns its remover.
  static base::Result<std::function<void()>> RegisterPolicyWatch(LocalBackend& b) {
    return b.registerSysPolicyWatch();
  }
};

}  // namespace ipnlocal
