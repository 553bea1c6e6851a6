// The "serviceclientprefs" feature: per login profile, how the user last connected to each
// service (client, user name, database name and when), served on the LocalAPI route
// "prefs/service-clients" and stamped by the backend's clock on every POST.
#pragma once

#include <map>
#include <string>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/reflect.h"
#include "base/time.h"
#include "feature/profilestore/profilestore.h"

namespace localapi {
class Handler;
}

namespace feature::serviceclientprefs {

// One service's preference; zero fields are left out of the JSON.
struct Pref {
  std::string Client;
  std::string Username;
  std::string DatabaseName;
  base::Time LastUsed;
  LK_RECORD(Pref, LK_FIELD(Client, ",omitzero"), LK_FIELD(Username, ",omitzero"),
            LK_FIELD(DatabaseName, ",omitzero"), LK_FIELD(LastUsed, ",omitzero"));
};
// Service key to preference; a stored null loads as an empty map.
using Prefs = std::map<std::string, Pref>;

// The POST body: one use of the service under Key.
struct ServiceClientPrefRequest {
  std::string Key;
  std::string Client;
  std::string Username;
  std::string DatabaseName;
  LK_RECORD(ServiceClientPrefRequest, LK_FIELD(Key), LK_FIELD(Client, ",omitempty"),
            LK_FIELD(Username, ",omitempty"), LK_FIELD(DatabaseName, ",omitempty"));
};

inline constexpr std::string_view kStoreKey = "service-client-prefs";
inline const base::Error& ErrKeyRequired = base::Sentinel("service client pref key is required");

class extension final : public profilestore::ProfileStoreExtension<Prefs> {
 public:
  extension(types::logger::Logf logf, ipnext::SafeBackend& sb);

  base::Result<Prefs> serviceClientPrefs() { return Load(); }
  // Records one use of key: the non-empty texts replace the stored ones, LastUsed becomes now.
  base::Result<Prefs> setServiceClientPref(const std::string& key, const std::string& client,
                                           const std::string& username,
                                           const std::string& databaseName);
};

// The "prefs/service-clients" route.
void serveServiceClientPrefs(localapi::Handler& h, base::http::ResponseWriter& w,
                             base::http::Request& r);

// Whether the feature registered its extension and route at start (referring to it keeps a
// static link from dropping the registration).
bool Registered();

}  // namespace feature::serviceclientprefs
