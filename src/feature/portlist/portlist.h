// The port-list feature: while the coordination server asks for services and shields are down,
// polls the listening TCP ports every few seconds and publishes the interesting ones as
// ipnlocal::PortlistServices; answers the backend's ShouldUploadServices hook.
//
// The feature "portlist" registers the backend extension "portlist" at program start; the
// knob LK_PORTLIST=false makes the extension skip itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "larkcfg/hostinfo.h"
#include "portlist/portlist.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "vav/ipnext/ipnext.h"
#include "vav/ipnlocal/portlist_services.h"

namespace feature::portlist {

// The longest wait between polls after consecutive poll failures.
inline constexpr base::Duration kMaxPollBackoff = 5 * base::Minute;

// Whether a listed service is one worth advertising: the peer-API services and TCP ports of
// well-known remote-access, web and media servers.
bool ShouldAdvertise(const larkcfg::Service& s);

// How long the poll task waits after the n-th consecutive poll failure (n >= 1): twice the
// poll interval, doubling with each further failure, at most kMaxPollBackoff.
base::Duration PollBackoff(int n);

class Extension final : public ipnext::Extension {
 public:
  // Attaches to the event bus of sb's System as client "portlist". The poller reads the
  // system's TCP table, or `table` when given (tests).
  Extension(types::logger::Logf logf, ipnext::SafeBackend& sb,
            ::portlist::windowsImpl::TableFunc table = {});
  // Stops a poll task that Shutdown did not stop.
  ~Extension() override;

  std::string Name() const override { return "portlist"; }
  // Returns ErrSkipExtension when LK_PORTLIST is false. Otherwise installs the hooks, takes the
  // current profile's shields-up setting and starts the poll task. The hooks refer to this
  // extension, so the host keeps it alive for as long as it may run them.
  base::Error Init(ipnext::Host& host) override;
  // Ends the poll task and the bus client, waiting for the task to finish.
  base::Error Shutdown() override;

 private:
  void onChangeProfile(const vav::LoginProfileView& profile, const vav::PrefsView& prefs,
                       bool sameNode);
  // Recomputes whether services may be uploaded; wakes the poll task when that became true.
  void updateShouldUploadServices();
  void runPollLoop();

  ipnext::SafeBackend& sb_;
  ipnext::Host* host_ = nullptr;  // set by Init
  types::logger::Logf logf_;
  ::portlist::windowsImpl::TableFunc table_;

  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  base::Chan<std::monostate> pollerDone_;  // closed by the poll task on its way out
  base::Chan<std::monostate> wakePoller_;  // unbuffered: a wake reaches only a waiting task
  std::thread pollThread_;

  std::shared_ptr<util::eventbus::Client> busClient_;
  std::shared_ptr<util::eventbus::Publisher<ipnlocal::PortlistServices>> pub_;

  std::atomic<bool> shieldsUp_{false};
  std::atomic<bool> shouldUploadServicesAtomic_{false};
};

}  // namespace feature::portlist
