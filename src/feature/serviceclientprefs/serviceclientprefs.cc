/*
 * Remembers, under a caller-chosen key, the client, user name and database name last used, and
 * serves them on the LocalAPI route "prefs/service-clients". Static initialization registers both
 * the extension and the route. A request finds the extension through the handler's backend; GET
 * returns the current preferences, while POST decodes a body and merges it into one entry through
 * the profile store's Update. Both answer with JSON.
 */
#include "feature/serviceclientprefs/serviceclientprefs.h"

#include "feature/feature.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace feature::serviceclientprefs {

extension::extension(types::logger::Logf logf, ipnext::SafeBackend& sb)
    : ProfileStoreExtension("serviceclientprefs", std::string(kStoreKey),
                            "no store available to persist service client prefs", std::move(logf),
                            sb) {}

base::Result<Prefs> extension::setServiceClientPref(const std::string& key,
                                                    const std::string& client,
                                                    const std::string& username,
                                                    const std::string& databaseName) {
  // Refused before Update runs, so an empty key never creates an entry.
  if (key.empty()) return base::Unexpected(ErrKeyRequired);
  return Update([&](Prefs& all) -> base::Error {
    // Creates the entry for a new key. Empty arguments keep what is stored: with "psql" and "ann"
    // saved, a call with client "" and username "bob" leaves "psql" and "bob". So a field can't be
    // cleared this way, and LastUsed moves even if all three are empty.
    Pref& p = all[key];
    if (!client.empty()) p.Client = client;
    if (!username.empty()) p.Username = username;
    if (!databaseName.empty()) p.DatabaseName = databaseName;
    p.LastUsed = safeBackend().Clock().Now();
    return nullptr;
  });
}

void serveServiceClientPrefs(localapi::Handler& h, base::http::ResponseWriter& w,
                             base::http::Request& r) {
  if (!h.PermitRead) return base::http::Error(w, "service-clients access denied", 403);
  std::shared_ptr<extension> e;
  // A null backend leaves e empty, so it gets the same 500 as an extension that isn't found.
  if (h.LocalBackend() != nullptr) e = h.LocalBackend()->GetExt<extension>();
  if (!e) return base::http::Error(w, "misconfigured serviceclientprefs extension", 500);
  if (r.Method == "GET") {
    base::Result<Prefs> cur = e->serviceClientPrefs();
    if (!cur) return base::http::Error(w, cur.error().String(), 500);
    return profilestore::WriteJSON(w, *cur);
  }
  if (r.Method == "POST") {
    // The route is registered with Read as its need because GET shares it, so the write permission
    // has to be checked here, before the body is decoded.
    if (!h.PermitWrite) return base::http::Error(w, "service-clients write access denied", 403);
    ServiceClientPrefRequest req;
    if (base::Error err = profilestore::DecodeBody(r, req)) {
      return base::http::Error(w, err.String(), 400);
    }
    base::Result<Prefs> res =
        e->setServiceClientPref(req.Key, req.Client, req.Username, req.DatabaseName);
    if (!res) {
      // Only the missing key is the caller's mistake; other failures of the update answer 500.
      return base::http::Error(w, res.error().String(), res.error() == ErrKeyRequired ? 400 : 500);
    }
    return profilestore::WriteJSON(w, *res);
  }
  base::http::Error(w, "use GET or POST", 405);
}

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  // When this returns false, neither the extension nor the route is registered, and Registered()
  // reports false.
  if (!feature::Register("serviceclientprefs")) return false;
  ipnext::RegisterExtension(
      "serviceclientprefs",
      [](types::logger::Logf logf,
         ipnext::SafeBackend& sb) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        return std::make_shared<extension>(std::move(logf), sb);
      });
  localapi::Register("prefs/service-clients", serveServiceClientPrefs,
                     {.Need = localapi::Permit::Read, .Methods = {"GET", "POST"}});
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

}  // namespace feature::serviceclientprefs
