// The service command's listing of reachable named services.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "larkcfg/services.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

// What the listing asks the daemon.
class serviceLister {
 public:
  virtual ~serviceLister() = default;
  virtual base::Result<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> GetServices(
      const base::Context& ctx) = 0;
  virtual base::Result<vav::ipnstate::Status> Status(const base::Context& ctx) = 0;
};

// A context carrying a lister under this key is listed from it instead of the daemon.
extern const base::ContextKey<std::shared_ptr<serviceLister>> serviceListerKey;

// One row: the service's details and its host name.
struct serviceListEntry {
  larkcfg::ServiceDetails Details;
  std::string Hostname;
  base::Result<std::string> MarshalJSON() const;
};

// The service's name without "svc:", a dot and the suffix (dots trimmed); empty when either is.
std::string serviceHostname(const larkcfg::ServiceName& name, std::string_view suffix);
// The TYPE column: the action types, else the well-known types of single TCP ports.
std::string serviceActionTypes(const larkcfg::ServiceDetails& d);

}  // namespace cmd::larkspire::cli
