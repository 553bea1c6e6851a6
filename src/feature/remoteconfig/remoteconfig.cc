#include "feature/remoteconfig/remoteconfig.h"

#include <memory>

#include "base/http/handler.h"
#include "feature/feature.h"
#include "types/logid/id.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace feature::remoteconfig {
namespace {

constexpr std::string_view kStrip = "/remoteapi";

}  // namespace

bool Registered() {
  // Once, on the first call: the daemon's start-up makes it, before the backend exists.
  static const bool registered = [] {
    if (!feature::Register("remoteconfig")) return false;
    ipnlocal::RegisterC2NPrefix(kPrefix, handleC2NRemoteAPI);
    return true;
  }();
  return registered;
}

void handleC2NRemoteAPI(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                        base::http::Request& r) {
  vav::PrefsView prefs = b.Prefs();
  if (!prefs.Valid() || !prefs.RemoteConfig()) {
    base::http::Error(w, "remote config not enabled by local machine", 403);
    return;
  }
  if (!r.URL.Path.starts_with(kPrefix)) {
    base::http::Error(w, "unexpected remote-config path", 400);
    return;
  }
  // The LocalAPI sees the path without "/remoteapi"; the caller gets its request back as it was.
  const base::http::URL orig = r.URL;
  r.URL.Path.erase(0, kStrip.size());
  if (r.URL.RawPath.starts_with(kStrip)) r.URL.RawPath.erase(0, kStrip.size());

  // The daemon's own actor: every profile, neither LocalSystem nor an administrator, no user.
  std::shared_ptr<vav::ipnauth::Actor> self(std::shared_ptr<void>(), &vav::ipnauth::SelfActor());
  types::logid::PublicID logID;
  (void)logID.UnmarshalText(b.BackendLogID());
  localapi::Handler h = localapi::NewHandler(std::move(self), &b, b.Logf(), logID);
  h.PermitRead = true;
  h.PermitWrite = true;
  h.ServeHTTP(w, r);
  r.URL = orig;
}

}  // namespace feature::remoteconfig
