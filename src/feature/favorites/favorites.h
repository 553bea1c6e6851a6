// The "favorites" feature: the user's pins (devices, exit nodes and services a client shows
// first), kept per login profile and served on the LocalAPI route "pins".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "feature/profilestore/profilestore.h"

namespace localapi {
class Handler;
}

namespace feature::favorites {

using profilestore::DecodeBody;
using profilestore::kMaxBodyBytes;
using profilestore::ProfileStoreExtension;
using profilestore::ProfileStorePath;
using profilestore::WriteJSON;

// Pin records. An absent list is left out of the JSON; a present empty one is written as [].
struct Device {
  std::string ID;
  LK_RECORD(Device, LK_FIELD(ID, ",omitzero"));
};
struct ExitNode {
  std::string ID;
  LK_RECORD(ExitNode, LK_FIELD(ID, ",omitzero"));
};
struct Service {
  std::string Name;
  LK_RECORD(Service, LK_FIELD(Name, ",omitzero"));
};
struct Set {
  std::optional<std::vector<Device>> Devices;
  std::optional<std::vector<ExitNode>> ExitNodes;
  std::optional<std::vector<Service>> Services;
  LK_RECORD(Set, LK_FIELD(Devices, ",omitzero"), LK_FIELD(ExitNodes, ",omitzero"),
            LK_FIELD(Services, ",omitzero"));
};
// A POST body: the lists whose flag is set replace the stored ones.
struct SetRequest {
  Set Pins;
  bool DevicesSet = false;
  bool ExitNodesSet = false;
  bool ServicesSet = false;
  LK_RECORD(SetRequest, LK_FIELD(Pins), LK_FIELD(DevicesSet, ",omitzero"),
            LK_FIELD(ExitNodesSet, ",omitzero"), LK_FIELD(ServicesSet, ",omitzero"));
};

inline constexpr std::string_view kStoreKey = "favorites";

class extension final : public ProfileStoreExtension<Set> {
 public:
  extension(types::logger::Logf logf, ipnext::SafeBackend& sb);

  base::Result<Set> currentPins() { return Load(); }
  // Replaces the lists whose flag is set and saves the result.
  base::Result<Set> setPins(const Set& pins, bool devices, bool exitNodes, bool services);
};

// The "pins" route.
void servePins(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// Whether the feature registered its extension and route at start (referring to it keeps a
// static link from dropping the registration).
bool Registered();

}  // namespace feature::favorites
