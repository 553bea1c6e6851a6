// What the rest of the system knows of the OS router: the Router interface, its configuration
// record, and a router that does nothing for an engine that runs without one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "types/logger/logger.h"

namespace wgengine::router {

// Firewall-rule mode: 0 off, 1 nodivert, 2 on.
using NetfilterMode = int;

// One whole router configuration. Absent lists differ from empty ones.
struct Config {
  std::optional<std::vector<base::netip::Prefix>> LocalAddrs;
  std::optional<std::vector<base::netip::Prefix>> Routes;
  std::optional<std::vector<base::netip::Prefix>> LocalRoutes;
  int64_t NewMTU = 0;
  std::optional<std::vector<base::netip::Prefix>> SubnetRoutes;
  bool SNATSubnetRoutes = false;
  bool StatefulFiltering = false;
  router::NetfilterMode NetfilterMode = 0;
  std::string NetfilterKind;
  bool RemoveCGNATDropRule = false;

  LK_RECORD(Config, LK_FIELD(LocalAddrs), LK_FIELD(Routes), LK_FIELD(LocalRoutes), LK_FIELD(NewMTU),
            LK_FIELD(SubnetRoutes), LK_FIELD(SNATSubnetRoutes), LK_FIELD(StatefulFiltering),
            LK_FIELD(NetfilterMode), LK_FIELD(NetfilterKind), LK_FIELD(RemoveCGNATDropRule));
};

// Deep equality of every field; two absent configurations are equal, one absent is not.
bool Equal(const Config* a, const Config* b);
// A deep copy; absent stays absent.
std::optional<Config> Clone(const Config* c);

// The OS side of the tunnel's routes and addresses.
class Router {
 public:
  virtual ~Router() = default;
  // Prepares the OS side; called once before any Set.
  virtual base::Error Up() = 0;
  // Applies a whole configuration; null stands for the empty one.
  virtual base::Error Set(const Config* cfg) = 0;
  virtual base::Error Close() = 0;
};

// A router whose operations each log one verbose warning and succeed.
std::shared_ptr<Router> NewFake(types::logger::Logf logf);

}  // namespace wgengine::router
