// The optional "debugportmapper" feature: the "debug-portmap" LocalAPI route, which probes the
// gateway's port-mapping services with a private port-mapping client, tries to get a mapping and
// streams the client's verbose log to the caller until a mapping comes or the time runs out.
#pragma once

#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "types/logger/logger.h"
#include "vav/localapi/localapi.h"

namespace feature::debugportmapper {

// GET or POST "debug-portmap" with "duration" (required), "type" ("", "pmp", "pcp", "upnp"),
// "gateway_and_self" ("GW/SELF") and "log_http". 403 "debug access denied" without write
// permission, 400 for a bad parameter; otherwise 200 and the run's log as plain text.
void serveDebugPortmap(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// The run's change callback, which the private client starts after each mapping it obtains: it
// logs the client's state and signals the run once a mapping is there. After End it leaves the
// client alone: its GetCachedMappingOrStartCreatingOne after the client's Close would start a
// mapping that nothing releases.
class ChangeCallback {
 public:
  ChangeCallback(types::logger::Logf logf, base::Chan<bool> done)
      : logf_(std::move(logf)), done_(std::move(done)) {}
  void SetClient(std::weak_ptr<net::portmapper::portmappertype::Client> c);
  void Run();
  // The run is ending: from now on Run only logs. Call it before closing the client.
  void End();

 private:
  const types::logger::Logf logf_;
  base::Chan<bool> done_;
  std::mutex mu_;  // held across the client calls, so End waits for one in progress
  bool ended_ = false;
  std::weak_ptr<net::portmapper::portmappertype::Client> client_;
};

}  // namespace feature::debugportmapper
