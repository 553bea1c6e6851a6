// What the peer, DNS, certificate, service and diagnostic route files share beyond the frame's
// helpers.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "vav/localapi/frame.h"

namespace localapi {

// The route groups of routes_peers_dns.cc (certificates, DNS, services, exit-node suggestion)
// and routes_peers_serve.cc (serve configuration, policy, network drive, push, dial).
void registerPeerDNSRoutes(RouteTable& t);
void registerPeerServeRoutes(RouteTable& t);

// The first value of the URL query parameter key ("" when absent); a form body is not read.
std::string QueryParam(const base::http::Request& r, std::string_view key);
// s without surrounding white space.
std::string TrimSpace(std::string_view s);

}  // namespace localapi
