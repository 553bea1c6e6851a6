/*
 * Learns the addresses of configured domains from DNS answers and publishes routes for them on an
 * event bus, next to a list of routes it is handed whole. Route and domain updates run as items on
 * queue_, while DNS parsing and ClearRoutes run on the caller's thread; mu_ guards the tables they
 * share, and methods ending in Locked expect it held. An observed address is matched to a domain,
 * published as a host route by a queued item, and then recorded so that it is not advertised
 * again. Snapshots of the tables go out as RouteInfo, and their write rate is logged and counted.
 */
#include "appc/appc.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/format.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "util/clientmetric/clientmetric.h"

namespace appc {

namespace {

namespace dm = net::dns::dnsmessage;
using base::netip::Addr;
using base::netip::Prefix;

// s lower-cased (ASCII) without one trailing dot.
std::string normalizeName(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Prefix hostPrefix(const Addr& a) {
  Addr u = a.WithZone("");
  return base::netip::PrefixFrom(u, u.BitLen());
}

// Whether name lies strictly below suffix.
bool properSubdomain(std::string_view name, std::string_view suffix) {
  // The size test comes first because it keeps the index below from wrapping. With suffix
  // "example.com" (11 characters), "a.example.com" passes, "example.com" is too short, and
  // "badexample.com" fails because the character before the suffix is 'd', not a dot.
  return name.size() > suffix.size() + 1 && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

// The one ordering for the per-domain address lists; sorting and binary search must both use it.
bool addrLess(const Addr& a, const Addr& b) { return a.Compare(b) < 0; }

std::string prefixesText(const std::vector<Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); i++) {
    if (i > 0) out += " ";
    out += ps[i].String();
  }
  return out + "]";
}

// Inclusive upper bounds. They must stay ascending, because bucketAdd takes the first one that
// fits.
constexpr std::array<int64_t, 8> kRateBuckets{1, 2, 3, 4, 5, 10, 100, 1000};
constexpr std::array<int64_t, 9> kRouteBuckets{1, 2, 3, 4, 5, 10, 100, 1000, 10000};

// The 20 store metrics, made once per process.
struct storeMetrics {
  // Filled in the order of the bucket arrays, so index i here belongs to bound i there.
  std::vector<util::clientmetric::Metric*> rate, routes;
  util::clientmetric::Metric *rateOver, *routesOver;
  storeMetrics() {
    for (int64_t b : kRateBuckets) {
      rate.push_back(util::clientmetric::NewCounter(base::Sprintf("appc_store_routes_rate_%d", b)));
    }
    rateOver = util::clientmetric::NewCounter("appc_store_routes_rate_over");
    for (int64_t b : kRouteBuckets) {
      routes.push_back(
          util::clientmetric::NewCounter(base::Sprintf("appc_store_routes_n_routes_%d", b)));
    }
    routesOver = util::clientmetric::NewCounter("appc_store_routes_n_routes_over");
  }
};

template <size_t N>
void bucketAdd(const std::array<int64_t, N>& buckets,
               const std::vector<util::clientmetric::Metric*>& ms, util::clientmetric::Metric* over,
               int64_t v) {
  // Counts v in exactly one bucket, not cumulatively: with the rate bounds, 7 lands in the 10
  // bucket and 1001 goes to over.
  for (size_t i = 0; i < N; i++) {
    if (v <= buckets[i]) {
      ms[i]->Add(1);
      return;
    }
  }
  over->Add(1);
}

void metricStoreRoutes(int64_t rate, int64_t routes) {
  // Built on the first call, so the counters are created when a minute period is first reported.
  static storeMetrics m;
  bucketAdd(kRateBuckets, m.rate, m.rateOver, rate);
  bucketAdd(kRouteBuckets, m.routes, m.routesOver, routes);
}

}  // namespace

void AppConnector::rateLogger::update(base::Time now, int64_t routes) {
  // Periods are closed by a later write, not by a timer, so an idle stretch is reported when the
  // next write arrives. The callback gets the old period's count and start but the current route
  // number; the present write is then counted in the new period.
  if (periodStart.Add(interval).Before(now)) {
    if (periodCount > 0 && callback) callback(periodCount, periodStart, routes);
    periodCount = 0;
    periodStart = currentIntervalStart(now);
  }
  periodCount++;
}

base::Time AppConnector::rateLogger::currentIntervalStart(base::Time now) const {
  int64_t elapsed = now.Sub(start).Milliseconds();
  int64_t iv = interval.Milliseconds();
  if (iv <= 0) return now;
  // Aligns the period to whole intervals since start, turning milliseconds into nanoseconds. With
  // a one-minute interval and now 150.5 s after start, the remainder is 30.5 s and the period
  // starts at 120 s.
  return now.Add(base::Duration(-(elapsed % iv) * 1000 * 1000));
}

std::shared_ptr<AppConnector> NewAppConnector(Config c) {
  if (!c.Logf) base::Fatal("missing logger");
  if (!c.EventBus) base::Fatal("missing event bus");
  return std::shared_ptr<AppConnector>(new AppConnector(std::move(c)));
}

AppConnector::AppConnector(Config c)
    : logf_(types::logger::WithPrefix(std::move(c.Logf), "appc: ")),
      storeRoutes_(c.HasStoredRoutes),
      clock_(c.Clock != nullptr ? c.Clock : &base::RealClock()) {
  client_ = c.EventBus->Client("appc.AppConnector");
  updatePub_ = util::eventbus::Publish<RouteUpdate>(client_);
  infoPub_ = util::eventbus::Publish<RouteInfo>(client_);
  if (c.RouteInfo) {
    // The restored address lists must already be in addrLess order, since lookups binary-search
    // them without sorting first.
    domains_ = std::move(c.RouteInfo->Domains);
    controlRoutes_ = std::move(c.RouteInfo->Control);
    wildcards_ = std::move(c.RouteInfo->Wildcards);
  }
  base::Time now = clock_->Now();
  // The callbacks hold their own copy of the logger instead of reaching through this.
  types::logger::Logf lf = logf_;
  writeRateMinute_ = {base::Minute, now, now, 0, [lf](int64_t n, base::Time at, int64_t routes) {
                        lf("routeInfo write rate: %d in minute starting at %v (%d routes)", n, at,
                           routes);
                        metricStoreRoutes(n, routes);
                      }};
  writeRateDay_ = {24 * base::Hour, now, now, 0, [lf](int64_t n, base::Time at, int64_t routes) {
                     lf("routeInfo write rate: %d in 24 hours starting at %v (%d routes)", n, at,
                        routes);
                   }};
}

AppConnector::~AppConnector() { Close(); }

void AppConnector::Close() {
  closeOnce_.Do([this] {
    // Queued items hold a raw this pointer, so the destructor has to get through this wait before
    // the members go away.
    queue_.Shutdown();
    // Closing the client releases a publish in flight, so the running item can return.
    client_->Close();
    (void)queue_.ShutdownAndWait(base::Background());
  });
}

void AppConnector::UpdateDomainsAndRoutes(std::vector<std::string> domains,
                                          std::vector<Prefix> routes) {
  // One item does both steps, so the route pass still sees the addresses of the old domain set.
  queue_.Add([this, domains = std::move(domains), routes = std::move(routes)]() mutable {
    updateRoutes(std::move(routes));
    updateDomains(std::move(domains));
  });
}

void AppConnector::updateRoutes(std::vector<Prefix> routes) {
  std::lock_guard lk(mu_);
  // The comparison depends on order: the same routes listed differently go through a full update.
  if (routes == controlRoutes_) return;
  RouteUpdate u;
  if (storeRoutes_) {
    for (const Prefix& old : controlRoutes_) {
      if (std::find(routes.begin(), routes.end(), old) == routes.end()) {
        u.Unadvertise.push_back(old);
      }
    }
  }
  // A learned address that a control route now covers needs no host route of its own; the
  // address itself stays learned.
  std::set<Addr, decltype(&addrLess)> dropped(&addrLess);
  for (const Prefix& r : routes) {
    for (const auto& [domain, addrs] : domains_) {
      for (const Addr& a : addrs) {
        if (r.Contains(a) && r != hostPrefix(a) && dropped.insert(a).second) {
          u.Unadvertise.push_back(hostPrefix(a));
        }
      }
    }
  }
  // Copied, because routes is moved into controlRoutes_ below, which must happen before the
  // snapshot is stored.
  u.Advertise = routes;
  updatePub_->Publish(std::move(u));
  controlRoutes_ = std::move(routes);
  storeRoutesLocked();
}

void AppConnector::updateDomains(std::vector<std::string> list) {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<Addr>> old = std::move(domains_);
  domains_.clear();
  wildcards_.clear();
  for (const std::string& entry : list) {
    std::string d = normalizeName(entry);
    if (d.empty()) continue;
    if (d.starts_with("*.")) {
      wildcards_.push_back(d.substr(2));
      continue;
    }
    // Moves the learned addresses over to the new table. A duplicate entry finds nothing left in
    // old, and try_emplace then leaves the first one's addresses alone.
    auto it = old.find(d);
    if (it != old.end()) {
      domains_[d] = std::move(it->second);
      old.erase(it);
    } else {
      domains_.try_emplace(d);
    }
  }
  // Names learned through a wildcard are not in the list themselves, so they survive as long as
  // some wildcard still covers them. What stays in old has lost its configuration.
  for (auto it = old.begin(); it != old.end();) {
    bool keep = std::any_of(wildcards_.begin(), wildcards_.end(),
                            [&](const std::string& w) { return properSubdomain(it->first, w); });
    if (keep) {
      domains_[it->first] = std::move(it->second);
      it = old.erase(it);
    } else {
      ++it;
    }
  }
  if (storeRoutes_) {
    RouteUpdate u;
    for (const auto& [d, addrs] : old) {
      for (const Addr& a : addrs) u.Unadvertise.push_back(hostPrefix(a));
    }
    if (!u.Unadvertise.empty()) updatePub_->Publish(std::move(u));
  }
  std::string names = "[";
  for (const auto& [d, _] : domains_) names += (names.size() > 1 ? " " : "") + d;
  names += "]";
  std::string wild = "[";
  for (const std::string& w : wildcards_) wild += (wild.size() > 1 ? " " : "") + w;
  wild += "]";
  logf_("handling domains: %v and wildcards: %v", names, wild);
}

base::Error AppConnector::ObserveDNSResponse(std::string_view msg) {
  dm::Parser p;
  dm::Header h;
  if (base::Error err =
          p.Start(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), h)) {
    return err;
  }
  if (base::Error err = p.SkipQuestions(); err && err != dm::ErrSectionDone) return err;

  std::map<std::string, std::string> chain;  // CNAME target -> owner
  std::map<std::string, std::vector<Addr>> addrsByOwner;
  for (;;) {
    dm::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dm::ErrSectionDone || (!err && p.RecordSection() != dm::Section::Answers)) break;
    if (err) return err;
    // An unwanted record still needs its body skipped so that the parser can move on to the next
    // one.
    if (rh.Class != dm::kClassINET ||
        (rh.Type != dm::kTypeCNAME && rh.Type != dm::kTypeA && rh.Type != dm::kTypeAAAA)) {
      if (base::Error e = p.SkipBody()) return e;
      continue;
    }
    std::string owner = normalizeName(rh.Name.String());
    if (owner.empty()) {
      if (base::Error e = p.SkipBody()) return e;
      continue;
    }
    dm::ResourceBody body;
    if (base::Error e = p.Body(rh, body)) return e;
    if (rh.Type == dm::kTypeCNAME) {
      std::string target = normalizeName(body.Target.String());
      if (!target.empty()) chain[target] = owner;
    } else if (rh.Type == dm::kTypeA) {
      addrsByOwner[owner].push_back(
          base::netip::AddrFrom4({body.Addr[0], body.Addr[1], body.Addr[2], body.Addr[3]}));
    } else {
      addrsByOwner[owner].push_back(base::netip::AddrFrom16(body.Addr));
    }
  }

  // Parsing is finished before the lock is taken, so a message that fails partway changes no
  // state.
  std::lock_guard lk(mu_);
  for (const auto& [owner, addrs] : addrsByOwner) {
    auto [domain, routed] = findRoutedDomainLocked(owner, chain);
    if (!routed) continue;
    std::vector<Prefix> fresh;
    for (const Addr& a : addrs) {
      if (!isAddrKnownLocked(domain, a)) fresh.push_back(hostPrefix(a));
    }
    if (fresh.empty()) continue;
    logf_("[v2] observed new routes for %s: %s", domain, prefixesText(fresh));
    // Queued rather than called, because scheduleAdvertisement takes mu_ itself and this thread
    // holds it.
    queue_.Add([this, domain, fresh] { scheduleAdvertisement(domain, fresh); });
  }
  return nullptr;
}

std::pair<std::string, bool> AppConnector::findRoutedDomainLocked(
    const std::string& start, const std::map<std::string, std::string>& chain) {
  std::set<std::string> visited;
  std::string name = start;
  bool routed = false;
  for (;;) {
    if (domains_.contains(name)) return {name, true};
    routed = false;
    for (const std::string& w : wildcards_) {
      if (properSubdomain(name, w)) {
        // Gives the matched name its own entry, so later lookups find it exactly.
        domains_.try_emplace(name);
        routed = true;
        break;
      }
    }
    auto it = chain.find(name);
    // The visited set ends the walk when CNAME records form a loop.
    if (it == chain.end() || !visited.insert(it->second).second) return {name, routed};
    name = it->second;
  }
}

bool AppConnector::hasDomainAddrLocked(const std::string& domain, const Addr& a) const {
  // Uses find rather than operator[] so that a lookup does not create a domain.
  auto it = domains_.find(domain);
  return it != domains_.end() &&
         std::binary_search(it->second.begin(), it->second.end(), a, addrLess);
}

void AppConnector::addDomainAddrLocked(const std::string& domain, const Addr& a) {
  std::vector<Addr>& list = domains_[domain];
  list.push_back(a);
  // Keeps the list ready for binary search. Duplicates are not filtered here, so callers check
  // hasDomainAddrLocked first.
  std::sort(list.begin(), list.end(), addrLess);
}

bool AppConnector::isAddrKnownLocked(const std::string& domain, const Addr& a) {
  if (hasDomainAddrLocked(domain, a)) return true;
  for (const Prefix& r : controlRoutes_) {
    // An address inside a control route is already reachable through it, so this records it as
    // learned and no host route is advertised. The check therefore can change domains_.
    if (r.Contains(a)) {
      addDomainAddrLocked(domain, a);
      return true;
    }
  }
  return false;
}

void AppConnector::scheduleAdvertisement(const std::string& domain,
                                         const std::vector<Prefix>& routes) {
  updatePub_->Publish(RouteUpdate{routes, {}});
  std::lock_guard lk(mu_);
  for (const Prefix& p : routes) {
    // Checked again because the same address may have been observed twice before the first item
    // ran.
    if (!p.IsSingleIP() || hasDomainAddrLocked(domain, p.Addr())) continue;
    addDomainAddrLocked(domain, p.Addr());
    logf_("[v2] advertised route for %v: %v", domain, p.Addr());
  }
  storeRoutesLocked();
}

void AppConnector::storeRoutesLocked() {
  // Without a subscriber wanting the snapshot, the write does not count toward the rates either.
  if (!infoPub_->ShouldPublish()) return;
  int64_t n = int64_t(controlRoutes_.size());
  // An address learned under two domains counts twice: 2 control routes plus domains with 3 and 1
  // addresses give 6.
  for (const auto& [_, addrs] : domains_) n += int64_t(addrs.size());
  base::Time now = clock_->Now();
  writeRateMinute_.update(now, n);
  writeRateDay_.update(now, n);
  infoPub_->Publish(RouteInfo{controlRoutes_, domains_, wildcards_});
}

std::map<std::string, std::vector<Addr>> AppConnector::DomainRoutes() {
  std::lock_guard lk(mu_);
  // Returns a copy, which includes domains that have no addresses yet.
  return domains_;
}

std::vector<std::string> AppConnector::Domains() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // Comes out in sorted map order and includes names matched through wildcards, but not the
  // wildcards themselves.
  for (const auto& [d, _] : domains_) out.push_back(d);
  return out;
}

base::Error AppConnector::ClearRoutes() {
  // Takes effect at once on the caller's thread, so updates still in the queue run afterwards and
  // can fill the tables again. The emptied state goes out as a snapshot, with no RouteUpdate.
  std::lock_guard lk(mu_);
  domains_.clear();
  controlRoutes_.clear();
  wildcards_.clear();
  storeRoutesLocked();
  return nullptr;
}

}  // namespace appc
