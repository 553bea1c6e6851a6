// Latency of relay regions that STUN could not measure because UDP is blocked. Internal to the
// network report.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "larkcfg/varu.h"
#include "net/netcheck/netcheck.h"
#include "net/ping/ping.h"

namespace net::netcheck {

struct reportState;

// Runs the fallbacks of a run in which no STUN answer came and waits for them.
void measureFallbacks(Client& c, const base::Context& runCtx, reportState& rs,
                      const larkcfg::VARUMap& dm);

// One GET /varu/latency-check over a fresh TLS connection to a node of the region, within 5 s:
// the time from sending the request to the response head, and the node's IP address.
base::Result<std::pair<base::Duration, base::netip::Addr>> measureHTTPSLatency(
    Client& c, const base::Context& runCtx, const larkcfg::VARURegion& reg);

// Pings the first node of every listed region at once, for at most 1 s, and stores the latencies.
void measureAllICMPLatency(Client& c, const base::Context& runCtx, reportState& rs,
                           const std::vector<const larkcfg::VARURegion*>& regions);

// The ICMP round trip to the region's first node: a latency, nothing (no STUN port, or ICMP
// not permitted), or an error.
base::Result<std::optional<base::Duration>> measureICMPLatency(Client& c, const base::Context& ctx,
                                                               const larkcfg::VARURegion& reg,
                                                               net::ping::Pinger& p);

}  // namespace net::netcheck
