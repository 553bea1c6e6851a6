#include "vav/ipnserver/localapi_glue.h"

#include "base/json/json.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"
#include "version/version.h"

namespace ipnserver {

void serveLocalAPI(const localAPIRequest& req, base::http::ResponseWriter& w,
                   base::http::Request& r) {
  localapi::Handler h(req.Backend.get(), req.PermitWrite);
  localapi::ServeHTTP(h, w, r);
}

bool inUseOtherUserVAVStream(base::http::ResponseWriter& w, base::http::Request& r,
                             const base::Error& err) {
  if (r.Method != "GET" || r.URL.Path != "/localapi/v0/watch-vav-bus") return false;
  vav::Notify n;
  n.Version = version::Long();
  n.State = vav::State::InUseOtherUser;
  n.ErrMessage = err.String();
  auto js = base::json::Marshal(n);
  if (!js) return false;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteString(*js + "\n");
  return true;
}

}  // namespace ipnserver
