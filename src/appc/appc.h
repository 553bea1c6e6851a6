// The app connector: learns the addresses of configured domains from the DNS answers this node
// resolves for its peers and asks, through the event bus, for them to be advertised as routes.
//
//   auto ac = appc::NewAppConnector({.Logf = logf, .EventBus = bus, .HasStoredRoutes = true});
//   ac->UpdateDomainsAndRoutes({"example.com", "*.example.org"}, {});
//   ac->ObserveDNSResponse(answer);  // publishes RouteUpdate{Advertise: [192.0.2.7/32]}
//
// Domain, route and DNS work runs on the connector's own queue, one item at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"

namespace appc {

// Routes the connector wants advertised and withdrawn.
struct RouteUpdate {
  std::vector<base::netip::Prefix> Advertise;
  std::vector<base::netip::Prefix> Unadvertise;
  LK_RECORD(RouteUpdate, LK_FIELD(Advertise, ",omitempty"), LK_FIELD(Unadvertise, ",omitempty"));
};

// The connector's learned routes as stored: the routes the coordination server assigned, the
// addresses learned per domain and the wildcard suffixes. Empty fields are left out.
struct RouteInfo {
  std::vector<base::netip::Prefix> Control;
  std::map<std::string, std::vector<base::netip::Addr>> Domains;
  std::vector<std::string> Wildcards;
  LK_RECORD(RouteInfo, LK_FIELD(Control, ",omitempty"), LK_FIELD(Domains, ",omitempty"),
            LK_FIELD(Wildcards, ",omitempty"));
};

// The self-node capability that carries the apps this node may connect, one AppConnectorAttr
// per value.
inline constexpr std::string_view kAppConnectorsCap = "larkspire.com/app-connectors";

// One app of that capability.
struct AppConnectorAttr {
  std::string Name;
  std::vector<std::string> Domains;
  std::vector<base::netip::Prefix> Routes;
  std::vector<std::string> Connectors;  // "*" or node tags
  LK_RECORD(AppConnectorAttr, LK_FIELD(Name, "name,omitempty"),
            LK_FIELD(Domains, "domains,omitempty"), LK_FIELD(Routes, "routes,omitempty"),
            LK_FIELD(Connectors, "connectors,omitempty"));
};

// What NewAppConnector needs.
struct Config {
  // Required.
  types::logger::Logf Logf;
  // Required; the connector attaches as "appc.AppConnector".
  std::shared_ptr<util::eventbus::Bus> EventBus;
  // The routes to start from; none for an empty start.
  std::optional<appc::RouteInfo> RouteInfo;
  // Publish RouteInfo after every change of the learned routes.
  bool HasStoredRoutes = false;
  // The clock of the write-rate accounting; the real clock when null.
  base::Clock* Clock = nullptr;
};

class AppConnector {
 public:
  ~AppConnector();
  AppConnector(const AppConnector&) = delete;
  AppConnector& operator=(const AppConnector&) = delete;

  // Queues the new configuration: control routes first, then the domains (lower-cased; "*."
  // entries become wildcard suffixes). With stored routes, addresses of domains no longer
  // configured are unadvertised.
  void UpdateDomainsAndRoutes(std::vector<std::string> domains,
                              std::vector<base::netip::Prefix> routes);
  // Parses a DNS answer and queues the advertisement of newly learned addresses of configured
  // domains; returns the parse error.
  base::Error ObserveDNSResponse(std::string_view msg);
  // A copy of the learned addresses by domain.
  std::map<std::string, std::vector<base::netip::Addr>> DomainRoutes();
  // The configured domains, sorted.
  std::vector<std::string> Domains();
  // Whether the connector was made with stored routes.
  bool ShouldStoreRoutes() const { return storeRoutes_; }
  // Forgets every learned address and route and publishes the empty RouteInfo for storage.
  base::Error ClearRoutes();
  // Waits until the queued work is done or ctx ends.
  base::Error Wait(const base::Context& ctx) { return queue_.Wait(ctx); }
  // Stops the queue, closes the bus client and waits for the work in flight. Idempotent.
  void Close();

 private:
  friend std::shared_ptr<AppConnector> NewAppConnector(Config c);
  explicit AppConnector(Config c);

  // Counts writes per period and reports each closed period that had any.
  struct rateLogger {
    base::Duration interval;
    base::Time start, periodStart;
    int64_t periodCount = 0;
    std::function<void(int64_t count, base::Time periodStart, int64_t routes)> callback;
    void update(base::Time now, int64_t routes);
    base::Time currentIntervalStart(base::Time now) const;
  };

  // The work items, on queue_.
  void updateDomains(std::vector<std::string> domains);
  void updateRoutes(std::vector<base::netip::Prefix> routes);
  void scheduleAdvertisement(const std::string& domain,
                             const std::vector<base::netip::Prefix>& routes);
  // The configured domain that name, or a name the CNAME chain (target -> owner) leads back
  // to, belongs to; the flag tells whether it is routed.
  std::pair<std::string, bool> findRoutedDomainLocked(
      const std::string& name, const std::map<std::string, std::string>& chain);
  bool isAddrKnownLocked(const std::string& domain, const base::netip::Addr& a);
  void addDomainAddrLocked(const std::string& domain, const base::netip::Addr& a);
  bool hasDomainAddrLocked(const std::string& domain, const base::netip::Addr& a) const;
  // Publishes the learned routes for storage, when someone listens.
  void storeRoutesLocked();

  types::logger::Logf logf_;
  const bool storeRoutes_;
  std::shared_ptr<util::eventbus::Client> client_;
  std::shared_ptr<util::eventbus::Publisher<RouteUpdate>> updatePub_;
  std::shared_ptr<util::eventbus::Publisher<RouteInfo>> infoPub_;
  util::execqueue::ExecQueue queue_;
  base::Once closeOnce_;

  mutable std::mutex mu_;                                          // guards the fields below
  std::map<std::string, std::vector<base::netip::Addr>> domains_;  // configured domain -> learned
  std::vector<std::string> wildcards_;                             // suffixes without "*."
  std::vector<base::netip::Prefix> controlRoutes_;
  base::Clock* clock_;
  rateLogger writeRateMinute_, writeRateDay_;
};

// A new connector; a missing logger or bus stops the process.
std::shared_ptr<AppConnector> NewAppConnector(Config c);

}  // namespace appc
