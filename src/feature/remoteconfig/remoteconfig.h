// The remote LocalAPI: a control-to-node route under "/remoteapi/localapi/" that serves any
// LocalAPI request with full read and write rights, as the daemon itself, once the local machine
// has allowed it through the preference RemoteConfig. The feature "remoteconfig" registers it
// at program start.
#pragma once

#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"

namespace ipnlocal {
class LocalBackend;
}

namespace feature::remoteconfig {

// The control-to-node prefix the route serves.
inline constexpr std::string_view kPrefix = "/remoteapi/localapi/";

// Serves a control-to-node request under kPrefix: 403 "remote config not enabled by local
// machine" without the local consent, else the LocalAPI's answer for the path without
// "/remoteapi"; 400 "unexpected remote-config path" for any other path.
void handleC2NRemoteAPI(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                        base::http::Request& r);

// Registers the feature and its route on the first call (program start); answers whether it
// registered, false when LK_DISABLE_FEATURE vetoes it.
bool Registered();

}  // namespace feature::remoteconfig
