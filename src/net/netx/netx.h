// Dial functions and the staggered race over several addresses of one host.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace net::netx {

// Opens a connection on network ("tcp", "udp4", ...) to address ("host:port").
using DialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Dials addrs (never empty) on network, IPv6 and IPv4 interleaved starting with IPv6, one more
// attempt every delay or at once when one fails. Returns the first connection made (the others
// are closed), the error of the first attempt that failed when all fail, or ctx's error. clock
// times the delays (the real clock when null).
base::Result<std::unique_ptr<base::net::Conn>> RaceDial(
    const base::Context& ctx, std::string_view network,
    const std::vector<base::netip::AddrPort>& addrs, base::Duration delay, const DialFunc& dial,
    base::Clock* clock = nullptr);

// Whether addr can be dialled on network: "tcp4"/"udp4" take IPv4 only, "tcp6"/"udp6" IPv6
// only, other networks both.
bool NetworkAllows(std::string_view network, const base::netip::Addr& addr);

}  // namespace net::netx
