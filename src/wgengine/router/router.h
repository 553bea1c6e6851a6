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
#include "feature/feature.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}
namespace net::netmon {
class Monitor;
}
namespace util::eventbus {
class Bus;
}
namespace wireguard::tun {
class Device;
}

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

// What New and the OS hook are given.
struct NewOpts {
  types::logger::Logf Logf;                      // New prefixes it with "router: "
  std::shared_ptr<wireguard::tun::Device> Tun;   // the native tunnel device
  std::shared_ptr<net::netmon::Monitor> NetMon;  // kept, not used
  std::shared_ptr<health::Tracker> Health;       // receives the router's warnings
  std::shared_ptr<util::eventbus::Bus> Bus;      // passed on
};

// The OS router's constructor, installed by the platform router at start-up.
extern feature::Hook<base::Result<std::shared_ptr<Router>>(const NewOpts&)> HookNewOSRouter;
// Removes router state an earlier run left; none is installed by this program.
extern feature::Hook<void(types::logger::Logf, std::shared_ptr<net::netmon::Monitor>,
                          const std::string&)>
    HookOSRouterCleanUp;

// The platform's router for opts, through HookNewOSRouter; "unsupported OS %q" without one.
base::Result<std::shared_ptr<Router>> New(NewOpts opts);
// Runs HookOSRouterCleanUp when one is installed.
void CleanUp(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
             const std::string& ifName);

// Published by the magic socket after it binds a UDP socket.
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;  // the socket's network name
};

}  // namespace wgengine::router
