// The optional "debugportmapper" feature: the "debug-portmap" LocalAPI route, which probes the
// gateway's port-mapping services with a private port-mapping client, tries to get a mapping and
// streams the client's verbose log to the caller until a mapping comes or the time runs out.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "vav/localapi/localapi.h"

namespace feature::debugportmapper {

// GET or POST "debug-portmap" with "duration" (required), "type" ("", "pmp", "pcp", "upnp"),
// "gateway_and_self" ("GW/SELF") and "log_http". 403 "debug access denied" without write
// permission, 400 for a bad parameter; otherwise 200 and the run's log as plain text.
void serveDebugPortmap(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace feature::debugportmapper
