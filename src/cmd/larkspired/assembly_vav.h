// What the assembly needs of the VAV server: serve the pipe, take the backend once it is built,
// and show its status page. Kept behind this seam so that the assembly reads the same whatever
// the server's own construction needs.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/handler.h"
#include "base/net/conn.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"

namespace lkd {
class System;
}
namespace ipnlocal {
class LocalBackend;
}

namespace cmd::larkspired {

class vavServer {
 public:
  virtual ~vavServer() = default;
  // Serves l until it is closed or ctx ends; requests wait for the backend until it is set.
  virtual base::Error Run(const base::Context& ctx, base::net::Listener& l) = 0;
  // Publishes the started backend to the waiting and later requests.
  virtual void SetLocalBackend(std::shared_ptr<ipnlocal::LocalBackend> b) = 0;
  // The server's HTML status page.
  virtual void ServeHTMLStatus(base::http::ResponseWriter& w, base::http::Request& r) = 0;
};

// The VAV server for the registry's bus and network monitor.
std::unique_ptr<vavServer> newVAVServer(types::logger::Logf logf,
                                        const types::logid::PublicID& logID, lkd::System& sys);

}  // namespace cmd::larkspired
