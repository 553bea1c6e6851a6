// The "routecheck" feature: runs the route check client inside the daemon, asks it for a new
// run when the routers, the network or the self node's capabilities change, and serves its
// report to the exit-node suggestion and on the LocalAPI route "routecheck".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "larkcfg/record_views.h"
#include "net/routecheck/routecheck.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"

namespace ipnlocal {
class LocalBackend;
}
namespace util::eventbus {
class Client;
}
namespace vav {
struct Notify;
}

namespace feature::routecheck {

using net::routecheck::Client;

// Wrapped by the error a watcher start gives for a self node that does not qualify.
inline const base::Error& ErrNotEnabled = base::Sentinel("routecheck not enabled");

// A probe's ping timeout as asked for: negative or zero gives 5 s (a zero timeout would fail
// every ping at once), more than 60 s gives 60 s.
base::Duration ProbeTimeout(base::Duration asked);

// Watches the VAV bus for router changes while the self node qualifies for route checks.
class RouterTracker {
 public:
  RouterTracker(types::logger::Logf logf, ipnext::NotifyWatcher* bus);
  ~RouterTracker();

  std::function<void()> OnNetMapAvailable;
  std::function<void(const std::vector<larkcfg::NodeID>& added,
                     const std::vector<larkcfg::NodeID>& changed,
                     const std::vector<larkcfg::NodeID>& removed)>
      OnRoutersChange;

  // Starts or stops the watcher for a new self node; reports whether it did either.
  std::pair<bool, base::Error> StartStopWatcher(const larkcfg::NodeView& self);
  // Stops the watcher for good. Always no error.
  base::Error Close();

 private:
  base::Error startWatcherLocked(const larkcfg::NodeView& self);
  void stopWatcherLocked();
  bool onNotify(std::set<larkcfg::NodeID>& routers, const vav::Notify& n);

  types::logger::Logf logf_;
  ipnext::NotifyWatcher* bus_;
  base::Mutex mu_;
  bool closed_ = false;                  // guarded by mu_
  larkcfg::NodeView self_;               // guarded by mu_
  base::CancelFunc cancel_;              // guarded by mu_; set while a watcher runs
  std::optional<std::jthread> watcher_;  // guarded by mu_
};

class Extension final : public ipnext::Extension {
 public:
  Extension(types::logger::Logf logf, ipnext::SafeBackend& sb);
  ~Extension() override;

  base::Error Init(ipnext::Host& host) override;
  std::string Name() const override { return "routecheck"; }
  base::Error Shutdown() override;

  // The route check client; null until Init made it.
  std::shared_ptr<net::routecheck::Client> GetClient() const;

 private:
  class nodeBackender;
  class netMapper;
  class pinger;

  void reconcileWatcher(const larkcfg::NodeView& self);
  void reconcileLoop();

  mutable base::Mutex clientMu_;
  std::shared_ptr<net::routecheck::Client> client_;  // guarded by clientMu_

  types::logger::Logf logf_;
  ipnext::SafeBackend& backend_;
  std::shared_ptr<util::eventbus::Client> ec_;
  std::unique_ptr<nodeBackender> nb_;
  std::unique_ptr<netMapper> nm_;
  std::unique_ptr<pinger> pinger_;
  std::unique_ptr<RouterTracker> routers_;

  base::Mutex reconcileMu_;
  bool reconcileClosed_ = false;  // guarded by reconcileMu_
  base::Chan<larkcfg::NodeView> reconcileArgs_{1};
  std::optional<std::jthread> reconcileThread_;
  std::optional<std::jthread> startThread_;
  bool shutDown_ = false;
};

// The backend's route-check client, or null.
std::shared_ptr<net::routecheck::Client> ClientFor(ipnlocal::LocalBackend& b);

// Whether the feature registered itself at start (referring to it keeps a static link from
// dropping the registration).
bool Registered();

}  // namespace feature::routecheck
