// Route arguments of the command line: the advertised routes as a canonical list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace net::netutil {

// The routes of a comma-separated list, plus 0.0.0.0/0 and ::/0 when advertiseDefaultRoute,
// sorted by length then address (IPv4 first); nullopt when there are none. Each piece must be a
// masked prefix; a 4via6 prefix must pass ValidateViaPrefix; a default route needs its partner.
base::Result<std::optional<std::vector<base::netip::Prefix>>> CalcAdvertiseRoutes(
    std::string_view advertiseRoutes, bool advertiseDefaultRoute);

// Checks a 4via6 prefix: inside the 4via6 range, at least /96, a site ID of at most 0xffff.
base::Error ValidateViaPrefix(const base::netip::Prefix& p);

}  // namespace net::netutil
