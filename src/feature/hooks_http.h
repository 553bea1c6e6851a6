// The proxy hooks whose function types carry HTTP requests and transports; installed by
// "useproxy".
#pragma once

#include <optional>

#include "base/http/request.h"
#include "base/http/transport.h"
#include "base/http/url.h"
#include "feature/feature.h"

namespace feature {

// The proxy for an outbound request (environment, then system discovery).
inline Hook<base::Result<std::optional<base::http::URL>>(const base::http::Request& req)>
    HookProxyFromEnvironment;
// Makes a transport authorise its CONNECT requests to proxies.
inline Hook<void(base::http::Transport& t)> HookProxySetTransportGetProxyConnectHeader;

}  // namespace feature
