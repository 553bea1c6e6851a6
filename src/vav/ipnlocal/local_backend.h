// LocalBackend: the node's local backend. This part holds the state that the optional
// features read (the current network map, the preferences, the clock, the policy client, the
// health tracker and the active extensions); the backend's own machinery drives it through the
// setters.
#pragma once

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/sync.h"
#include "health/tracker.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/prefs.h"

namespace ipnlocal {

class LocalBackend {
 public:
  // The collaborators a backend is built from.
  struct Options {
    types::logger::Logf Logf{};
    // The backend's clock; null means the real clock. Must outlive the backend.
    base::Clock* Clock = nullptr;
    // The policy client; null means the process-wide one.
    std::shared_ptr<util::syspolicy::policyclient::Client> PolicyClient{};
    // The health tracker; may be null (an absent tracker).
    std::shared_ptr<health::Tracker> Health{};
  };

  explicit LocalBackend(Options opts);
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  const types::logger::Logf& Logf() const { return logf_; }
  // The backend's clock.
  base::Clock& Clock() const { return *clock_; }
  // The policy client the backend reads policy through.
  util::syspolicy::policyclient::Client& PolicyClient() const;
  // The health tracker; null when the backend has none.
  health::Tracker* HealthTracker() const { return health_.get(); }

  // The current network map (self node, DNS configuration, capabilities); null before the
  // first map.
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() const;
  // Replaces the current network map; the backend keeps it without its peers.
  void SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm);

  // The current preferences; the defaults until the first SetPrefs. Never the empty view.
  vav::PrefsView Prefs() const;
  // Replaces the current preferences; an empty view stands for the defaults.
  void SetPrefs(vav::PrefsView p);

  // The extension host.
  ExtensionHost& Extensions() { return exts_; }
  // Appends an extension that started to the active ones.
  void AddActiveExtension(std::shared_ptr<ipnext::Extension> ext) {
    exts_.AddActive(std::move(ext));
  }
  // The first active extension of type T, or null when there is none.
  template <class T>
  std::shared_ptr<T> GetExt() {
    std::shared_ptr<T> ext;
    FindMatchingExtension(&ext);
    return ext;
  }
  // Stores in *target the first active extension of type T; reports whether there was one.
  template <class T>
  bool FindMatchingExtension(std::shared_ptr<T>* target) {
    return ipnlocal::FindMatchingExtension(&exts_, target);
  }

 private:
  types::logger::Logf logf_;
  base::Clock* clock_;
  std::shared_ptr<util::syspolicy::policyclient::Client> polc_;
  std::shared_ptr<health::Tracker> health_;
  ExtensionHost exts_;

  mutable base::Mutex mu_;
  std::shared_ptr<const types::netmap::NetworkMap> netMapNoPeers_;  // guarded by mu_
  vav::PrefsView prefs_;                                            // guarded by mu_
};

}  // namespace ipnlocal
