// The LocalAPI route that checks one relay region of the current VARU map from this node.
#include <string>

#include "base/http/handler.h"
#include "base/json/json.h"
#include "lkd/lkd.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/varuregion/varuregion.h"

namespace localapi {

namespace {

void serveDebugVARURegion(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return base::http::Error(w, "debug access denied", 403);
  if (r.Method != "POST") return base::http::Error(w, "POST required", 405);
  const std::string region = Params(r).Get("region");
  ipnlocal::LocalBackend* b = h.LocalBackend();
  // One read of the map; the check then probes with no lock held.
  const larkcfg::VARUMapView dm = b->VARUMap();
  varuregion::CheckEnv env;
  env.Logf = h.Logger();
  if (lkd::System* sys = b->Sys()) env.NetMon = sys->NetMon.GetOK().value_or(nullptr);
  const auto rep = varuregion::CheckVARURegion(r.Context(), dm.get(), region, env);
  auto js = base::json::Marshal(rep);
  if (!js) return base::http::Error(w, js.error().String(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*js);
}

}  // namespace

void registerVARURegionRoutes(RouteTable& t) {
  addRoute(t, "debug-varu-region", serveDebugVARURegion, {Permit::Write, {"POST"}});
}

}  // namespace localapi
