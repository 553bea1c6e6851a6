// The daemon put together inside one process: the registry, the network monitor, the pipe
// listener and the VAV server on the calling task, and on a builder task the dialer, the engine,
// the network stack, the outbound proxies, the state store and the backend, which is handed to
// the VAV server once it has started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "cmd/larkspired/proxies.h"
#include "feature/feature.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"

namespace lkd {
class System;
class NetstackImpl;
}  // namespace lkd
namespace net::lkdial {
class Dialer;
}
namespace ipnlocal {
class LocalBackend;
}
namespace wgengine {
struct Config;
}

namespace cmd::larkspired {

// The console daemon: registry, configuration file, network monitor, clean-up of an earlier
// run's OS state, debug mux, then startVAVServer. Called by the entry point when no subcommand
// or child role applies.
base::Error run();

// Listens on --socket, serves the VAV server on the calling task until ctx ends, a signal
// arrives or the engine stops, and builds the backend on a second task. logID is the backend's
// log id. Also called by the worker child of the service host.
base::Error startVAVServer(const base::Context& ctx, types::logger::Logf logf,
                           const types::logid::PublicID& logID, std::shared_ptr<lkd::System> sys);

// Builds the backend from the registry in start-up order; the backend is not started.
base::Result<std::shared_ptr<ipnlocal::LocalBackend>> getLocalBackend(
    const base::Context& ctx, types::logger::Logf logf, const types::logid::PublicID& logID,
    std::shared_ptr<lkd::System> sys);

// Tries each name of the comma-separated --tun in order; returns whether the daemon runs on
// the network stack only.
base::Result<bool> createEngine(types::logger::Logf logf, lkd::System& sys);
// Builds the engine for one TUN name ("userspace-networking": no TUN device).
base::Result<bool> tryEngine(types::logger::Logf logf, lkd::System& sys, const std::string& name);

// LK_DEBUG_NETSTACK_SUBNETS when set, else true.
bool handleSubnetsInNetstack();

// The "serve-zurovuvaz" subcommand: the drive file-server child, given share/path pairs.
base::Error serveDrive(const std::vector<std::string>& args);

// ---- hooks filled by the daemon's optional parts ----

// Opens the outbound proxy listeners asked for by their flags (a failure ends the process) and
// returns the function that starts the proxies, or an empty function when none is asked for.
inline feature::Hook<ProxyStartFunc()> HookOutboundProxyListen;
// Creates the userspace network stack for the registry (the argument: netstack-only mode).
inline feature::Hook<base::Result<std::shared_ptr<lkd::NetstackImpl>>(
    types::logger::Logf, std::shared_ptr<lkd::System>, bool)>
    HookNewNetstack;
// Creates the stack, registers it, sets its two modes and, in netstack-only mode, routes the
// dialer's mesh dials through it.
base::Result<std::shared_ptr<lkd::NetstackImpl>> newNetstack(types::logger::Logf logf,
                                                             std::shared_ptr<lkd::System> sys,
                                                             bool onlyNetstack);
// Sets the engine configuration's local drive file system.
inline feature::Hook<void(wgengine::Config&, types::logger::Logf)> HookConfigureDriveForLocal;
// Stores the drive file system for remote peers in the registry.
inline feature::Hook<void(lkd::System&, types::logger::Logf)> HookSetDriveForRemote;

}  // namespace cmd::larkspired
