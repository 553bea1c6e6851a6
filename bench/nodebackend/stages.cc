#include "stages.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/context.h"
#include "bench.h"
#include "net/routemanager/routemanager.h"
#include "vav/ipnlocal/dns_config.h"
#include "vav/ipnlocal/engine_config.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/prefs.h"
#include "wgengine/router/router.h"

namespace bench {

namespace {

using MapPtr = std::shared_ptr<const types::netmap::NetworkMap>;

// Mean milliseconds of one call of step(x) over rounds calls, alternating the two maps.
template <class F>
double meanMs(int rounds, const MapPtr& a, const MapPtr& b, F&& step) {
  double total = 0;
  for (int i = 0; i < rounds; i++) {
    const MapPtr& m = i % 2 ? a : b;
    auto t0 = std::chrono::steady_clock::now();
    step(m);
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / rounds;
}

ipnlocal::peerMap peersOf(const types::netmap::NetworkMap& nm) {
  ipnlocal::peerMap out;
  for (const auto& p : nm.Peers) out.emplace(p->ID, p);
  return out;
}

}  // namespace

void PrintStages(int rounds, BackendPath& path, const MapPtr& a, const MapPtr& b) {
  const double whole = meanMs(rounds, a, b, [&](const MapPtr& m) { path.Install(m); });

  // The node state alone: peer table, indexes and the route manager's commit.
  ipnlocal::nodeBackend nb(base::Background(), types::logger::Discard, nullptr);
  nb.SetNetMap(a);
  const double node = meanMs(rounds, a, b, [&](const MapPtr& m) { nb.SetNetMap(m); });

  // The route manager alone, staged as a full map stages it: the other map's peers go, this
  // map's come.
  net::routemanager::RouteManager rm(nullptr);
  auto stage = [&](const MapPtr& m, const MapPtr& other) {
    auto mut = rm.Begin();
    mut.Reserve(m->Peers.size() + other->Peers.size());
    for (const auto& p : other->Peers) mut.RemovePeer(p->ID);
    for (const auto& p : m->Peers) mut.UpsertPeer(p);
    mut.Commit();
  };
  stage(a, b);
  const double routes = meanMs(rounds, a, b, [&](const MapPtr& m) { stage(m, m == a ? b : a); });

  // The backend's own preferences: its key, which the WireGuard configuration checks against
  // the map's, and what the DNS configuration reads.
  const vav::PrefsView pv = path.Prefs();
  const vav::Prefs& prefs = *pv;

  // The engine configuration as the install makes it for the map installed in nb: the WireGuard
  // configuration and the router configuration without the OS routes; while that compares equal
  // to the last one and the route manager's OS-route snapshot is the same, the last whole router
  // configuration serves, else the OS routes are listed and it is made again.
  double engine = 0;
  std::optional<wgengine::router::Config> lastRest;
  std::shared_ptr<const net::routemanager::OSRouteSet> lastOS;
  wgengine::router::Config rcfg;
  for (int i = 0; i < rounds; i++) {
    const MapPtr& m = i % 2 ? a : b;
    nb.SetNetMap(m);
    auto t0 = std::chrono::steady_clock::now();
    auto cfg = ipnlocal::wireGuardConfigFor(prefs, *m);
    ipnlocal::routerConfigExtras x;
    x.Logf = types::logger::Discard;
    auto rest = ipnlocal::routerConfigFor(cfg, prefs, *m, x);
    auto os = nb.routeMgr().OSRoutes();
    if (!lastRest || os != lastOS || !wgengine::router::Equal(&*lastRest, &rest)) {
      x.OSRoutes = nb.osRoutes();
      rcfg = ipnlocal::routerConfigFor(cfg, prefs, *m, x);
      lastRest = std::move(rest);
      lastOS = std::move(os);
    }
    engine +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    DoNotOptimize(rcfg.Routes);
  }
  engine /= rounds;

  const ipnlocal::peerMap peersA = peersOf(*a), peersB = peersOf(*b);
  const double dns = meanMs(rounds, a, b, [&](const MapPtr& m) {
    auto cfg = ipnlocal::dnsConfigForNetmap(m.get(), m == a ? peersA : peersB, pv, false,
                                            types::logger::Discard, "windows");
    (void)cfg;
  });

  // The filter built for the map installed in nb (its unlocked-peer check reads nb's peers).
  double filterOnly = 0;
  for (int i = 0; i < rounds; i++) {
    const MapPtr& m = i % 2 ? a : b;
    nb.SetNetMap(m);
    ipnlocal::filterEnv env;
    env.Logf = types::logger::Discard;
    env.NetMap = m.get();
    env.Prefs = pv;
    env.UnlockedNodesPermitted = [&](std::span<const wgengine::filter::filtertype::Match> ms) {
      return nb.unlockedNodesPermitted(ms);
    };
    std::shared_ptr<const ipnlocal::filterInputs> last;
    auto t0 = std::chrono::steady_clock::now();
    ipnlocal::updateFilter(env, &last);
    filterOnly +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  filterOnly /= rounds;

  const double rest = whole - node - engine - dns - filterOnly;
  std::printf("ms per new-map install, mean of %d (stages measured apart on the same maps):\n",
              rounds);
  std::printf("  whole install        %8.2f\n", whole);
  std::printf("  node state           %8.2f  (of which route manager %.2f)\n", node, routes);
  std::printf("  engine config        %8.2f\n", engine);
  std::printf("  DNS config           %8.2f\n", dns);
  std::printf("  packet filter        %8.2f\n", filterOnly);
  std::printf("  intake and the rest  %8.2f\n", rest);
}

}  // namespace bench
