// The "posture" feature: a backend extension that answers the coordination server's
// control-to-node request "GET /posture/identity" with the device's serial numbers and, on
// request, its hardware addresses, as the device policy and the user's preference allow.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnext/ipnext.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::posture {

// Raised while the serial numbers cannot be collected; its text carries the "error" argument.
extern const health::Warnable* const postureCheckingSerialCollectionFailed;

// Where the identity comes from; the defaults read the real machine.
struct Collectors {
  std::function<base::Result<std::vector<std::string>>()> SerialNumbers;
  std::function<std::pair<std::vector<std::string>, base::Error>()> HardwareAddrs;
};
// The collectors of package posture.
Collectors SystemCollectors();

class extension final : public ipnext::Extension {
 public:
  explicit extension(types::logger::Logf logf, Collectors c = SystemCollectors());

  std::string Name() const override { return "posture"; }
  base::Error Init(ipnext::Host&) override { return nullptr; }
  base::Error Shutdown() override { return nullptr; }

  // The interfaces' hardware addresses; when the walk finds none, the last non-empty list.
  std::pair<std::vector<std::string>, base::Error> getHardwareAddrs();
  // The serial numbers.
  base::Result<std::vector<std::string>> getSerialNumbers() const { return c_.SerialNumbers(); }
  // Logs with the prefix "posture: ".
  const types::logger::Logf& logf() const { return logf_; }

 private:
  types::logger::Logf logf_;
  Collectors c_;
  // Replaced whole, never changed in place.
  syncs::AtomicValue<std::shared_ptr<const std::vector<std::string>>> lastKnownHardwareAddrs_;
};

// Serves "GET /posture/identity" for the backend.
void handleC2NPostureIdentityGet(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                                 base::http::Request& r);

namespace detail {
// The request after the extension is found: decides from the policy (read through polc) and
// the user's preference userPostureChecking, collects, raises or clears the warning on ht
// (which may be null), and writes the answer.
void serveIdentity(extension& e, util::syspolicy::policyclient::Client& polc, health::Tracker* ht,
                   bool userPostureChecking, base::http::ResponseWriter& w, base::http::Request& r);
}  // namespace detail

}  // namespace feature::posture
