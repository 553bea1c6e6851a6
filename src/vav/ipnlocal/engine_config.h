// The engine's configuration as the backend derives it from the network map and the
// preferences: the WireGuard interface configuration, the router configuration and the
// data-plane peer routes, and the target policy for 4via6 traffic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "net/routemanager/table.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/prefs.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace control::controlknobs {
struct Knobs;
}

namespace ipnlocal {

// The flag of a reconfiguration that allows subnet routes.
inline constexpr int kReconfigAllowSubnetRoutes = 2;

// p with an IPv4-mapped address turned into plain IPv4 and its zone dropped; the bit count is
// kept, so a count beyond 32 for an unmapped address gives an invalid prefix.
Prefix unmapIPPrefix(const Prefix& p);

// Whether one 100.64.0.0/10 OS route stands for the mesh's IPv4 addresses: the knobs'
// explicit OneCGNAT value when there is one (knobs may be null), else false on this platform.
bool shouldUseOneCGNATRoute(const types::logger::Logf& logf,
                            const control::controlknobs::Knobs* knobs, std::string_view goos);

// Whether an exit node is in use: ExitNodeID non-empty or ExitNodeIP valid.
bool exitNodeInUse(const vav::Prefs& p);

// The WireGuard interface configuration: the stored node key, or the all-zero key when it does
// not belong to the map's node key, and a copy of the self node's addresses.
wgengine::wgcfg::Config wireGuardConfigFor(const vav::Prefs& p,
                                           const types::netmap::NetworkMap& nm);

// What the router configuration is built from besides the WireGuard configuration, the
// preferences and the map.
struct routerConfigExtras {
  types::logger::Logf Logf;
  // The route manager's OS routes.
  std::vector<Prefix> OSRoutes;
  // A netfilter kind forced through a node capability; empty when none.
  std::string CapForcedNetfilter;
  // The machine's internal and external networks; defaults to internalAndExternalInterfaces.
  std::function<base::Result<InternalExternal>()> Interfaces;
  // The extension hook ExtraRouterConfigRoutes when it is set.
  std::function<std::vector<Prefix>()> ExtraRoutes;
};

// The router configuration for cfg, the preferences and the map.
wgengine::router::Config routerConfigFor(const wgengine::wgcfg::Config& cfg, const vav::Prefs& p,
                                         const types::netmap::NetworkMap& nm,
                                         const routerConfigExtras& x);

// The peer route table handed to the engine: the self node's first IPv4 and IPv6 mesh
// addresses and the route manager's outbound table, or two invalid addresses and no table
// while no peer has data-plane route attributes.
struct dataPlanePeerRoutes {
  Addr Own4;
  Addr Own6;
  std::shared_ptr<const net::routemanager::Table> Table;
};
dataPlanePeerRoutes dataPlanePeerRoutesFor(const types::netmap::NetworkMap* nm,
                                           bool haveDataPlaneAttrs,
                                           std::shared_ptr<const net::routemanager::Table> table);

// The IPv4 set of the knob LK_4VIA6_ALLOW_LOCAL's text: ranges, prefixes and addresses
// separated by commas. No set for empty text; the errors of rejected elements are joined, and
// the accepted ones stay in the set.
std::pair<std::optional<IPSet>, base::Error> generateViaTargetAdditions(std::string_view text);

// Whether 4via6 traffic may be forwarded to the IPv4 target ip, given the allow-local set.
bool viaTargetAllowedWith(const IPSet* allowLocal, const Addr& ip);
// The same with the process's allow-local set, built from the knob on first use.
bool viaTargetAllowed(const Addr& ip);

}  // namespace ipnlocal
