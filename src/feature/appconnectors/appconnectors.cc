/*
 * Answers a control request with the routes the app connector has learned, as one line of JSON. A
 * static initialiser registers the handler, which passes the backend's connector, possibly null,
 * to the writer.
 */
#include "feature/appconnectors/appconnectors.h"

#include "feature/feature.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::appconnectors {

void writeDomainRoutes(const std::shared_ptr<appc::AppConnector>& ac,
                       base::http::ResponseWriter& w) {
  C2NAppConnectorDomainRoutesResponse res;
  if (ac) res.Domains = ac->DomainRoutes();
  auto js = base::json::Marshal(res);
  // Encoding comes before any header is written, so a failure can still be answered with a 500.
  if (!js) return base::http::Error(w, js.error().String(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  js->push_back('\n');
  (void)w.WriteString(*js);
}

namespace {

void handleC2NAppConnectorDomainRoutesGet(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                                          base::http::Request&) {
  b.Logf()("c2n: GET /appconnector/routes received");
  writeDomainRoutes(b.AppConnector(), w);
}

[[maybe_unused]] const bool kRegistered = [] {
  // If the name is refused, the route isn't registered either.
  if (!feature::Register("appconnectors")) return false;
  ipnlocal::RegisterC2N("GET /appconnector/routes", handleC2NAppConnectorDomainRoutesGet);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

}  // namespace feature::appconnectors
