// The OS router: gives the tunnel interface its addresses, routes, metric and MTU through the
// IP Helper calls, and installs itself as the router behind router::New.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "wgengine/router/router.h"
#include "winapi/iphlpapi_netlink.h"

namespace health {
class Tracker;
}
namespace wireguard::tun {
class NativeTun;
}

namespace wgengine::router::osrouter {

// Installs the OS router's constructor in HookNewOSRouter; start-up calls it once, before New.
void Register();

// The router over the native tunnel device: Set programs the interface, Up starts the
// default-route MTU monitor and Close stops it.
base::Result<std::shared_ptr<Router>> newUserspaceRouter(const NewOpts& opts);

// Makes the tunnel interface of tun match cfg: addresses, routes, interface metric and MTU.
base::Error configureInterface(const Config& cfg, wireguard::tun::NativeTun& tun,
                               health::Tracker* ht);

// The adapter whose LUID is luid; "interfaceFromLUID: interface with LUID %v not found".
base::Result<winapi::IpAdapterAddresses> interfaceFromLUID(winapi::NET_LUID luid, uint32_t flags);

// One route of the tunnel interface; row is set for routes read from the table.
struct RouteData {
  base::netip::Prefix Destination;
  base::netip::Addr NextHop;
  uint32_t Metric = 0;
};
struct routeData {
  RouteData data;
  std::shared_ptr<const winapi::MibIpForwardRow2> Row;
  // Destination address (as stored), longer prefix first, next hop, lower metric first.
  int Compare(const routeData& o) const;
  bool Less(const routeData& o) const { return Compare(o) < 0; }
  std::string String() const;
};

// Orders prefixes by unmapped address, then longer first; 0 when equal.
int netCompare(const base::netip::Prefix& a, const base::netip::Prefix& b);
// Sorts by netCompare (not stable).
void sortNets(std::vector<base::netip::Prefix>& nets);
// What to add to got and delete from it to reach want; sorts both in place.
void deltaNets(std::vector<base::netip::Prefix>& got, std::vector<base::netip::Prefix>& want,
               std::vector<base::netip::Prefix>* add, std::vector<base::netip::Prefix>* del);
// The same walk over routes: one that differs in next hop or metric is deleted and re-added.
void deltaRouteData(std::vector<routeData>& got, std::vector<routeData>& want,
                    std::vector<routeData>* add, std::vector<routeData>* del);
// The routes that are neither one of kept nor the broadcast host route of a route's range.
std::vector<routeData> filterRoutes(const std::vector<routeData>& routes,
                                    const std::vector<base::netip::Prefix>& kept);
// The adapter's unicast addresses as prefixes, in its order.
std::vector<base::netip::Prefix> unicastIPNets(const winapi::IpAdapterAddresses& ifc);
// Whether p's address is IPv6 link-local unicast.
bool isIPv6LinkLocal(const base::netip::Prefix& p);

// Makes the adapter's addresses equal want; IPv6 link-local ones stay and skip being a source.
base::Error syncAddresses(const winapi::IpAdapterAddresses& ifc,
                          std::vector<base::netip::Prefix> want);
// The adapter's IPv4 then IPv6 routes, each with its row.
base::Result<std::vector<routeData>> getAllInterfaceRoutes(const winapi::IpAdapterAddresses& ifc);
// Makes the adapter's routes equal want, sparing the protected ones of kept.
base::Error syncRoutes(const winapi::IpAdapterAddresses& ifc, std::vector<routeData> want,
                       const std::vector<base::netip::Prefix>& kept);

// The MTU of the interface behind the best IPv4 default route, lowered by the best IPv6 default
// route's interface; 0 without an IPv4 default route. Tunnel adapters are not counted.
base::Result<uint32_t> getDefaultRouteMTU();

// Keeps the tunnel's IP MTU at the default route's MTU less 80 (at least 576 for IPv4, capped by
// and forced onto the device; at least 1280 for IPv6), checked again on every default-route
// change. The owner calls Unregister before it lets go.
class DefaultRouteMonitor {
 public:
  explicit DefaultRouteMonitor(std::shared_ptr<wireguard::tun::NativeTun> tun);
  // Forgets the MTU last applied and checks again: for writers of the interface MTU other than
  // this monitor.
  base::Error Recheck();
  // Stops the notifications and waits for the checks that are running.
  base::Error Unregister();

 private:
  friend base::Result<std::shared_ptr<DefaultRouteMonitor>> monitorDefaultRoutes(
      std::shared_ptr<wireguard::tun::NativeTun> tun);
  // Applies the default route's MTU unless it is 0 or the one last applied.
  base::Error check();

  const std::shared_ptr<wireguard::tun::NativeTun> tun_;
  const winapi::NET_LUID luid_;
  std::mutex mu_;  // held through a check; guards remembered_
  uint32_t remembered_ = 0;
  std::mutex regMu_;  // guards reg_
  winapi::MibNotificationHandle reg_;
};

// Applies the default route's MTU once (its error is returned) and then on every change of a
// default route of either family.
base::Result<std::shared_ptr<DefaultRouteMonitor>> monitorDefaultRoutes(
    std::shared_ptr<wireguard::tun::NativeTun> tun);

// Moves the network behind the interface luid into the private category unless it is private
// or domain-authenticated already; false when the Network List Manager lists no connection of
// the interface.
base::Result<bool> setPrivateNetwork(winapi::NET_LUID luid);

// The done signal of one configureInterface call: it holds that call's error, if any.
class CategoryDone {
 public:
  // Keeps err unless a value is held already.
  void Put(base::Error err);
  // Waits up to d; whether a value is held.
  bool Wait(base::Duration d);

 private:
  std::mutex mu_;  // guards err_
  std::condition_variable cv_;
  base::Error err_;
};

// Up to 20 tries of setPrivateNetwork, 1 s apart, until one finds the network or done holds a
// value; the health warning "set-network-category-failed" follows the tries' errors.
void categoryTask(winapi::NET_LUID luid, std::shared_ptr<health::Tracker> ht,
                  std::shared_ptr<CategoryDone> done);
// The wait between tries; tests only.
base::Duration SetCategoryWaitForTest(base::Duration d);

// Where the router writes lines of the process's standard log (standard error); tests only.
types::logger::Logf SetStdLogForTest(types::logger::Logf logf);

}  // namespace wgengine::router::osrouter
