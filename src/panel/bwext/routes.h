// The extension's LocalAPI routes (see routes.cc for their requests and answers).
#pragma once

#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwext/bwext.h"
#include "vav/localapi/localapi.h"

namespace ipnlocal {
class LocalBackend;
}

namespace panel::bwext {

// Registers the routes; once, at program start.
void registerRoutes();

void serveDevice(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
void serveProfiles(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
void serveProfileSwitch(localapi::Handler& h, base::http::ResponseWriter& w,
                        base::http::Request& r);
void serveSignIn(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// Whether id is a valid profile key naming one of the backend's profiles for the current user.
bool knownProfile(ipnlocal::LocalBackend& lb, std::string_view id);
// The backend's profiles, oldest first, with their Panel devices.
bwconfig::Profiles profiles(Extension& e, ipnlocal::LocalBackend& lb);

}  // namespace panel::bwext
