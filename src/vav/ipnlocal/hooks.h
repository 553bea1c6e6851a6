// Feature hooks whose functions take the local backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "feature/feature.h"
#include "larkcfg/hostinfo.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "vav/prefs.h"

namespace ipnlocal {

class LocalBackend;
class RouteCheckReport;
struct funnelFlow;

// Runs the doctor's checks for the backend, writing their lines to the logger until the context
// ends; installed by the "doctor" feature.
inline feature::Hook<void(const base::Context&, LocalBackend&, types::logger::Logf)>
    HookVisitDoctor;

// Re-announces the network-drive shares to watchers after a new network map; installed by the
// network-drive code.
inline feature::Hook<void(LocalBackend&)> HookSetNetMapDrive;
// Hands the local drive file system the backend as its source of remotes; the backend runs it
// once while it is being built. Installed by the network-drive code.
inline feature::Hook<void(LocalBackend&)> HookInstallDriveRemoteSource;
// The local TCP ports the serve configuration needs intercepted; installed by the serve code.
inline feature::Hook<std::vector<uint16_t>(LocalBackend&, const vav::PrefsView&)>
    HookServeTCPPortsIntercepted;
// Stops intercepting the TCP ports of VIP services; the backend runs it when its preferences
// go away. Installed by the serve code.
inline feature::Hook<void(LocalBackend&)> HookClearVIPServiceTCPPorts;
// The handler of a TCP flow to a VIP-service address (dst, src), or empty; installed by the serve
// code.
inline feature::Hook<std::function<void(std::unique_ptr<base::net::Conn>)>(
    LocalBackend&, const base::netip::AddrPort&, const base::netip::AddrPort&)>
    HookTCPHandlerForVIPService;
// The serve handler of a local port for a client (relayed by ingress when the flow is set), or
// empty; installed by the serve code.
inline feature::Hook<std::function<void(std::unique_ptr<base::net::Conn>)>(
    LocalBackend&, uint16_t, const base::netip::AddrPort&, std::shared_ptr<const funnelFlow>)>
    HookTCPHandlerForServe;
// Each updates the Hostinfo from the preferences and answers whether it changed; all run each
// time the backend derives the Hostinfo.
inline feature::Hooks<bool(LocalBackend&, larkcfg::Hostinfo&, const vav::PrefsView&)>
    HostinfoUpdateHooks;
// Gives p a new hardware attestation key when it has none; reports whether it did. Installed by
// the backend package at start.
inline feature::Hook<base::Result<bool>(types::persist::Persist&, const types::logger::Logf&)>
    HookGenerateAttestationKeyIfEmpty;

// The route-check feature's current report of reachable peers, for the exit-node suggestion;
// null when it has none.
inline feature::Hook<std::shared_ptr<const RouteCheckReport>(LocalBackend&)> HookRouteCheckReport;
// Runs a fresh route check for the backend with the ping timeout (negative: the default) before
// an exit-node suggestion; installed by the route-check feature.
inline feature::Hook<base::Error(LocalBackend&, const base::Context&, base::Duration)>
    HookRouteCheckRefresh;

}  // namespace ipnlocal
