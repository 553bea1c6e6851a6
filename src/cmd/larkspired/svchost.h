// The daemon's service roles: the service host that the Service Control Manager starts, the
// worker child it supervises ("/subproc none"), the kill-switch child ("/firewall <GUID>"), the
// install and remove subcommands, and the TUN creation and driver removal they need.
//
// The service host never runs the backend itself: it reports the service's states, starts the
// worker (a copy of this executable, detached, on pipes), copies the worker's output into its own
// log, restarts it when it ends and stops it by closing its standard input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"
#include "winapi/service.h"

namespace lkd {
class System;
}
namespace wireguard::tun {
class Device;
}

namespace cmd::larkspired {

// The service's name, display name and description.
inline constexpr std::string_view kServiceName = "Brackwood";
inline constexpr std::string_view kServiceDisplayName = "Ostrel";
inline constexpr std::string_view kServiceDescription =
    "Connects this computer to your other Devices on its Ostrel Network.";
// The application-defined control that stops the worker, removes the TUN driver and then stops
// the service.
inline constexpr uint32_t kControlUninstallWinTun = 128;

// ---- subcommands ----

// install-system-daemon: writes the service definition (and its systemd unit) for this
// executable, with nine restart recovery actions. Arguments are ignored.
base::Error installSystemDaemonWindows(const std::vector<std::string>& args);
// uninstall-system-daemon: runs the uninstall hooks, stops and deletes the service and waits up
// to 15 s for it to go. Arguments are ignored.
base::Error uninstallSystemDaemonWindows(const std::vector<std::string>& args);

// ---- service host ----

// Places the Group Policy lock restriction that lasts until the service reports running; called
// at program start when the process runs as the service. Idempotent.
void restrictGroupPolicyLocks();

// Runs the service host under the service dispatcher until the service stops; returns the
// dispatcher's error. The log policy is always empty here, so the worker's log id is "none".
base::Error runWindowsService();

// The text of a service control code for the log ("Stop", ..., "Unknown-Service-Cmd-%d").
std::string cmdName(uint32_t code);

// The service handler: supervises the worker while the service runs.
class vavService final : public winapi::ServiceHandler {
 public:
  // The log id the worker is started with ("none": this system has no log policy).
  std::string LogID = "none";
  // Where the service log writes (the event log when it opened); discards when empty.
  types::logger::Logf ServiceLog;

  Exit Execute(const std::vector<std::string>& args, winapi::ControlQueue& requests,
               winapi::StatusSink& status) override;
};

// Supervises the worker: starts this executable with args, copies its output to logf line by
// line, restarts it after each end with the backoff (n² × 10 ms, at most 30 s, randomised; at
// once after a run of 60 s or more), and stops it by closing its standard input when ctx ends
// or an interrupt or terminate signal arrives. Returns when it stops supervising.
void babysitProc(const base::Context& ctx, const std::vector<std::string>& args,
                 types::logger::Logf logf);

// Tests only: fn runs in babysitProc after each worker started and before it is recorded (the
// window a stop must still reach); null removes it.
void setBabysitStartedHookForTest(std::function<void()> fn);

// ---- child roles ----

// The daemon body the worker runs: startVAVServer of the assembly (context, logger, backend log
// id, registry).
using StartVAVServerFunc =
    std::function<base::Error(const base::Context& ctx, types::logger::Logf logf,
                              const types::logid::PublicID& logID, std::shared_ptr<lkd::System>)>;

// The worker role when argv (program name first) is exactly {prog, "/subproc", <log id>}, else
// the kill-switch role (tried first). Returns whether one of them took the process; the worker
// runs startVAVServer until its standard input ends and returns true after an orderly stop (its
// fatal errors end the process with status 1).
bool beWindowsSubprocess(std::span<const std::string> argv,
                         const StartVAVServerFunc& startVAVServer);
// The kill-switch child when argv is exactly {prog, "/firewall", <GUID>}: installs the kill
// switch for that interface and applies the route lists read from standard input; never
// returns when it applies (ends the process with status 1). False otherwise.
bool beFirewallKillswitch(std::span<const std::string> argv);

// Reads one byte from the inherited descriptor fd and ends the process with status 1 as soon as
// the read returns (the parent holding the other end has gone, or wrote). For LK_PARENT_DEATH_FD.
[[noreturn]] void dieOnPipeReadErrorOfFD(int fd);

// ---- TUN and driver ----

// The TUN constructor of the engine: net::lktun::New retried for up to 5 minutes with a backoff
// (at most 10 s), except when the driver library is missing (error 126), which fails at once
// with a message naming the library's version and download address.
base::Result<std::pair<std::unique_ptr<wireguard::tun::Device>, std::string>>
lktunNewWithWindowsRetries(types::logger::Logf logf, const std::string& name);
// Removes the TUN driver (and with it every adapter of this layer), logging each step.
void uninstallWinTun(types::logger::Logf logf);
// "wintun.dll" beside the running executable; the bare name when the path cannot be read.
std::string fullyQualifiedWintunPath(types::logger::Logf logf);
// The time since the system booted.
base::Duration windowsUptime();
// Answers a session-change request: on unlock (event 8), flushes the OS DNS cache in the
// background when the policy FlushDNSOnSessionUnlock is true.
void handleSessionChange(const winapi::ChangeRequest& r);

}  // namespace cmd::larkspired
