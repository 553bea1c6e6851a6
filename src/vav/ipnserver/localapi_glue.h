// How the VAV server hands a request to the LocalAPI frame.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "types/logger/logger.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/localapi/localapi.h"

namespace ipnlocal {
class LocalBackend;
}

namespace localapi {
// The bus event that stops the VAV server's listener (published by the LocalAPI's shutdown).
struct Shutdown {};
}  // namespace localapi

namespace ipnserver {

// What the LocalAPI handler of one request carries.
struct localAPIRequest {
  std::shared_ptr<vav::ipnauth::Actor> Actor;
  std::shared_ptr<ipnlocal::LocalBackend> Backend;
  types::logger::Logf Logf;
  std::string BackendLogID;
  bool PermitRead = false;
  bool PermitWrite = false;
  bool PermitCert = false;
};

// Builds the LocalAPI handler for req and serves r with it.
void serveLocalAPI(const localAPIRequest& req, base::http::ResponseWriter& w,
                   base::http::Request& r);

// The in-use answer of a refused watcher: for GET /localapi/v0/watch-vav-bus, one Notify line
// with State InUseOtherUser and err's text (true); nothing for any other request (false).
bool inUseOtherUserVAVStream(base::http::ResponseWriter& w, base::http::Request& r,
                             const base::Error& err);

}  // namespace ipnserver
