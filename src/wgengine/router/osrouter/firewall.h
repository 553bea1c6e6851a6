// The firewall tweaker: keeps the Windows Firewall rules for the node's own mesh addresses and
// the daemon's program through netsh, and runs the exit-node kill switch in a child process,
// all on a background apply task so that the router never waits for either.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "winapi/guid.h"
#include "winapi/process.h"

namespace wgengine::router::osrouter {

using Prefixes = std::optional<std::vector<base::netip::Prefix>>;

class firewallTweaker : public std::enable_shared_from_this<firewallTweaker> {
 public:
  // logf gets "firewall: " in front of the caller's prefix; tunGUID names the tunnel interface.
  firewallTweaker(types::logger::Logf logf, winapi::GUID tunGUID);
  ~firewallTweaker();
  firewallTweaker(const firewallTweaker&) = delete;
  firewallTweaker& operator=(const firewallTweaker&) = delete;

  // Records the wanted state (local address texts, the configuration's routes and its permitted
  // local routes) and starts the apply task unless one runs. Never waits for netsh or the child.
  void set(std::vector<std::string> local, const Prefixes& routes, Prefixes localRoutes);

  // Waits up to d for the apply task to end; whether it did. Tests only.
  bool WaitIdleForTest(base::Duration d);
  // The pid of the recorded kill-switch child, or 0. Tests only (call while idle).
  pid_t ChildPidForTest();

 private:
  void doAsyncSet();
  base::Error doSet(const std::vector<std::string>& local, bool killswitch, bool clear,
                    bool procRule, const Prefixes& allowedRoutes);
  // Runs netsh with "advfirewall" "firewall" args; the elapsed time and the run's error.
  std::pair<base::Duration, base::Error> runFirewall(std::vector<std::string> args);
  const std::string& getNetshPath();
  base::Error startChild();
  // Closes the child's input, waits for it to end and forgets it.
  void stopChild();

  const types::logger::Logf logf_;
  const winapi::GUID tunGUID_;

  std::mutex mu_;               // guards the fields from didProcRule_ to lastKillswitch_
  std::condition_variable cv_;  // signalled when running_ clears
  bool didProcRule_ = false;
  bool running_ = false;
  bool known_ = false;
  std::vector<std::string> wantLocal_;
  std::vector<std::string> lastLocal_;
  Prefixes localRoutes_;
  Prefixes lastLocalRoutes_;
  bool wantKillswitch_ = false;
  bool lastKillswitch_ = false;

  // Touched by the apply task only.
  std::unique_ptr<winapi::Process> fwProc_;

  std::once_flag netshPathOnce_;
  std::string netshPath_;
};

// The permitted local routes as the child reads them: a JSON array of prefix texts, null when
// absent, and a line break.
std::string encodePermittedRoutes(const Prefixes& routes);

}  // namespace wgengine::router::osrouter
