// The relay-region check behind the LocalAPI's debug-varu-region route: from this node, each
// relay node of one region of the VARU map is probed for TCP+TLS over IPv4 and IPv6, plain
// HTTP on port 80, a VARU login (five times, watching for a changing server key) and STUN.
// Every finding becomes a line of the report; the check changes no daemon state, uses a
// throw-away node key and sockets of its own, and never touches the magic socket's relays.
//
//   varuregion::CheckEnv env{.Logf = logf, .NetMon = netMon};
//   auto rep = varuregion::CheckVARURegion(ctx, map.get(), "1", env);
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "larkcfg/varu.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"

namespace net::netmon {
class Monitor;
}  // namespace net::netmon

namespace localapi::varuregion {

// What the check uses besides the map.
struct CheckEnv {
  // The logger of the VARU clients the check makes.
  types::logger::Logf Logf;
  // The network monitor of the STUN socket and the VARU clients; null: a static one.
  std::shared_ptr<net::netmon::Monitor> NetMon;
};

// Checks the region named by region (a region ID in decimal, else a region code) of dm (null
// when there is no VARU map), node by node in the region's order. ctx bounds the dials, TLS
// handshakes and VARU logins; each captive-portal GET and each STUN wait is bounded to 5 s of
// its own. Lists without lines stay absent (JSON null).
vav::ipnstate::DebugVARURegionReport CheckVARURegion(const base::Context& ctx,
                                                     const larkcfg::VARUMap* dm,
                                                     std::string_view region, const CheckEnv& env);

}  // namespace localapi::varuregion
