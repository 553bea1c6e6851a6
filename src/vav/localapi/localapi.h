// The LocalAPI route table: routes registered by name at program start and served under
// "/localapi/v0/<name>". Only the table and its dispatch live here so far; the LocalAPI server's
// own checks (permissions, origins) join it with the rest of the LocalAPI.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"

namespace ipnlocal {
class LocalBackend;
}

namespace localapi {

// What a route handler gets of the LocalAPI: the backend, through which it finds extensions,
// and what the caller may do.
class Handler {
 public:
  explicit Handler(ipnlocal::LocalBackend* b, bool permitWrite = false)
      : b_(b), permitWrite_(permitWrite) {}
  ipnlocal::LocalBackend* LocalBackend() const { return b_; }
  // Whether the caller may change the node's state (and read its debug streams).
  bool PermitWrite() const { return permitWrite_; }

 private:
  ipnlocal::LocalBackend* b_;
  bool permitWrite_;
};

using LocalAPIHandler =
    std::function<void(Handler&, base::http::ResponseWriter&, base::http::Request&)>;

// Adds a route at program start. A name registered twice stops the process with "duplicate
// LocalAPI handler registration: " and the name.
void Register(std::string_view name, LocalAPIHandler h);
// The route of that name, or null.
const LocalAPIHandler* Find(std::string_view name);
// Serves r when its path is "/localapi/v0/<name>" of a registered route; 404 otherwise.
void ServeHTTP(Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace localapi
