/*
 * Answers reads and partial updates of the pins through an extension that keeps them in a profile
 * store. At program start an initialiser claims the feature name, then registers the extension and
 * the route. On each request servePins finds the extension on the backend and goes through
 * currentPins or setPins.
 */
#include "feature/favorites/favorites.h"

#include "feature/feature.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace feature::favorites {

extension::extension(types::logger::Logf logf, ipnext::SafeBackend& sb)
    : ProfileStoreExtension("favorites", std::string(kStoreKey),
                            "no store available to persist pinned favorites", std::move(logf), sb) {
}

base::Result<Set> extension::setPins(const Set& pins, bool devices, bool exitNodes, bool services) {
  // A set flag copies the list even when it is absent, so DevicesSet without Devices clears the
  // stored devices, while an empty Devices list is kept as empty.
  return Update([&](Set& cur) -> base::Error {
    if (devices) cur.Devices = pins.Devices;
    if (exitNodes) cur.ExitNodes = pins.ExitNodes;
    if (services) cur.Services = pins.Services;
    return nullptr;
  });
}

void servePins(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  // The read right is checked before the method, so a caller without it gets 403 even for an
  // unsupported one.
  if (!h.PermitRead) return base::http::Error(w, "pins access denied", 403);
  std::shared_ptr<extension> e;
  if (h.LocalBackend() != nullptr) e = h.LocalBackend()->GetExt<extension>();
  if (!e) return base::http::Error(w, "misconfigured favorites extension", 500);
  if (r.Method == "GET") {
    base::Result<Set> cur = e->currentPins();
    if (!cur) return base::http::Error(w, cur.error().String(), 500);
    return WriteJSON(w, *cur);
  }
  if (r.Method == "POST") {
    if (!h.PermitWrite) return base::http::Error(w, "pins write access denied", 403);
    SetRequest req;
    if (base::Error err = DecodeBody(r, req)) return base::http::Error(w, err.String(), 400);
    base::Result<Set> res = e->setPins(req.Pins, req.DevicesSet, req.ExitNodesSet, req.ServicesSet);
    if (!res) return base::http::Error(w, res.error().String(), 500);
    return WriteJSON(w, *res);
  }
  base::http::Error(w, "use GET or POST", 405);
}

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  // A veto leaves before the extension and route are registered, and kRegistered stays false.
  if (!feature::Register("favorites")) return false;
  ipnext::RegisterExtension(
      "favorites",
      [](types::logger::Logf logf,
         ipnext::SafeBackend& sb) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        return std::make_shared<extension>(std::move(logf), sb);
      });
  localapi::Register("pins", servePins,
                     {.Need = localapi::Permit::Read, .Methods = {"GET", "POST"}});
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

}  // namespace feature::favorites
