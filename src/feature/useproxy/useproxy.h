// The outbound-proxy feature: plugs proxy discovery and authorization into the proxy hooks.
#pragma once

namespace feature::useproxy {

// Whether the feature registered and set its hooks at start (false when vetoed).
bool Installed();

}  // namespace feature::useproxy
