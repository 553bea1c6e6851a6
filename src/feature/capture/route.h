// The capture feature's LocalAPI route.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "feature/capture/capture.h"
#include "vav/localapi/localapi.h"

namespace feature::capture {

// POST "debug-capture": 403 "debug access denied" without write permission, 405 "POST
// required" for other methods; otherwise 200 and the pcap stream until the request ends.
void serveLocalAPIDebugCapture(localapi::Handler& h, base::http::ResponseWriter& w,
                               base::http::Request& r);

}  // namespace feature::capture
