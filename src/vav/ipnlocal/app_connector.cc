// The backend's side of the app connector: making and closing it as the preferences say,
// feeding it the self node's apps, turning its route updates into edits of AdvertiseRoutes, and
// keeping its learned routes per profile in the state store.

#include <algorithm>
#include <mutex>

#include "appc/appc.h"
#include "base/format.h"
#include "base/json/json.h"
#include "control/controlknobs/controlknobs.h"
#include "lkd/lkd.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

using base::netip::Addr;
using base::netip::Prefix;

// Whether prefix may be advertised without being asked for: not a loopback, unspecified or
// multicast address or range.
bool allowedAutoRoute(const Prefix& p) {
  static const Addr kDisallowedAddrs[] = {*base::netip::ParseAddr("::1"),
                                          *base::netip::ParseAddr("::"),
                                          *base::netip::ParseAddr("0.0.0.0")};
  static const Prefix kDisallowedRanges[] = {*base::netip::ParsePrefix("127.0.0.0/8"),
                                             *base::netip::ParsePrefix("224.0.0.0/4"),
                                             *base::netip::ParsePrefix("ff00::/8")};
  for (const Addr& a : kDisallowedAddrs) {
    if (p.Addr() == a) return false;
  }
  for (const Prefix& r : kDisallowedRanges) {
    if (p.Overlaps(r)) return false;
  }
  return true;
}

// The last address of p.
Addr lastAddr(const Prefix& p) {
  auto b = p.Masked().Addr().As16();
  const int bits = p.Bits() + (p.Addr().Is4() ? 96 : 0);
  for (int i = bits; i < 128; ++i) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  if (p.Addr().Is4()) return base::netip::AddrFrom4({b[12], b[13], b[14], b[15]});
  return base::netip::AddrFrom16(b);
}

// Whether a route of routes other than a default route covers p.
bool coveredRouteRangeNoDefault(const std::vector<Prefix>& routes, const Prefix& p) {
  for (const Prefix& r : routes) {
    // A default route contains every address of its family, so counting it would keep
    // AdvertiseRoute from adding any specific route on a node that advertises one.
    if (r.Bits() == 0) continue;
    if (p.IsSingleIP()) {
      if (r.Contains(p.Addr())) return true;
    } else if (r.Contains(p.Masked().Addr()) && r.Contains(lastAddr(p))) {
      return true;
    }
  }
  return false;
}

std::string prefixList(const std::vector<Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ' ';
    out += ps[i].String();
  }
  return out + "]";
}

// The store key of the current profile's learned routes: "<profile key>||_routeInfo".
vav::StateKey routeInfoKey(const vav::LoginProfileView& p) {
  return vav::StateKey{p->Key.String() + "||_routeInfo"};
}

}  // namespace

base::Error LocalBackend::AdvertiseRoute(const std::vector<Prefix>& routes) {
  vav::PrefsView cur = Prefs();
  std::vector<Prefix> list =
      cur.Valid() && cur->AdvertiseRoutes ? *cur->AdvertiseRoutes : std::vector<Prefix>{};
  std::vector<Prefix> added;
  for (const Prefix& p : routes) {
    if (p != p.Masked()) {
      return base::Errorf("route %s has non-address bits set; expected %s", p, p.Masked());
    }
    if (!allowedAutoRoute(p)) continue;
    if (std::find(list.begin(), list.end(), p) != list.end() ||
        coveredRouteRangeNoDefault(list, p)) {
      continue;
    }
    list.push_back(p);
    added.push_back(p);
  }
  if (added.empty()) return nullptr;
  logf_("advertising new app connector routes: %v", prefixList(added));
  vav::MaskedPrefs mp;
  mp.AdvertiseRoutes = std::move(list);
  mp.AdvertiseRoutesSet = true;
  auto r = EditPrefsAs(mp, nullptr);
  return r ? nullptr : r.error();
}

base::Error LocalBackend::UnadvertiseRoute(const std::vector<Prefix>& routes) {
  vav::PrefsView cur = Prefs();
  std::vector<Prefix> kept;
  if (cur.Valid() && cur->AdvertiseRoutes) {
    for (const Prefix& p : *cur->AdvertiseRoutes) {
      if (std::find(routes.begin(), routes.end(), p) == routes.end()) kept.push_back(p);
    }
  }
  vav::MaskedPrefs mp;
  mp.AdvertiseRoutes = std::move(kept);
  mp.AdvertiseRoutesSet = true;
  auto r = EditPrefsAs(mp, nullptr);
  return r ? nullptr : r.error();
}

base::Error LocalBackend::storeRouteInfo(const appc::RouteInfo& ri) {
  std::lock_guard lk(mu_);
  vav::LoginProfileView p = pm_->CurrentProfile();
  if (!p.Valid() || p->ID.IsZero()) return nullptr;
  std::string bs;
  if (base::Error err = base::json::AppendMarshal(bs, ri)) return err;
  return store_ ? store_->WriteState(routeInfoKey(p), std::string_view(bs))
                : base::NewError("no state store");
}

base::Result<appc::RouteInfo> LocalBackend::readRouteInfoLocked() {
  mu_.AssertHeld();
  vav::LoginProfileView p = pm_->CurrentProfile();
  // A profile without an ID reads as an empty RouteInfo, whereas a missing store is reported as
  // ErrStateMissing, the one error that reconfigAppConnectorLocked does not log.
  if (!p.Valid() || p->ID.IsZero()) return appc::RouteInfo{};
  if (!store_) return base::Unexpected(vav::ErrStateMissing);
  auto bs = store_->ReadState(routeInfoKey(p));
  if (!bs) return base::Unexpected(bs.error());
  appc::RouteInfo ri;
  if (base::Error err = base::json::Unmarshal(*bs, ri)) return base::Unexpected(err);
  return ri;
}

base::Result<appc::RouteInfo> LocalBackend::ReadRouteInfo() {
  std::lock_guard lk(mu_);
  return readRouteInfoLocked();
}

void LocalBackend::reconfigAppConnectorLocked(const larkcfg::NodeView& self,
                                              const vav::PrefsView& prefs) {
  mu_.AssertHeld();
  // The destructor runs on every way out, the early returns included, so the hostinfo flag
  // reflects whether a connector exists once this method is done.
  struct setHostinfo {
    LocalBackend* b;
    ~setHostinfo() {
      if (b->hostinfo_) b->hostinfo_->AppConnector.Set(b->appConnector_ != nullptr);
    }
  } atExit{this};

  if (!prefs.Valid() || !prefs->AppConnector.Advertise) {
    closeAppConnectorLocked();
    return;
  }
  const bool storeRoutes = sys_ && sys_->ControlKnobs() && sys_->ControlKnobs()->AppCStoreRoutes;
  // The connector is rebuilt only when there is none or when the storing knob has flipped;
  // otherwise the existing one stays and just receives new domains and routes.
  if (!appConnector_ || appConnector_->ShouldStoreRoutes() != storeRoutes) {
    std::optional<appc::RouteInfo> ri;
    if (auto r = readRouteInfoLocked()) {
      ri = std::move(*r);
    } else if (r.error() != vav::ErrStateMissing) {
      logf_("Unsuccessful Read RouteInfo: %v", r.error());
    }
    closeAppConnectorLocked();
    std::shared_ptr<util::eventbus::Bus> bus = EventBus();
    if (!bus) return;  // a backend without a System has no bus to publish on
    appConnector_ = appc::NewAppConnector({.Logf = logf_,
                                           .EventBus = bus,
                                           .RouteInfo = std::move(ri),
                                           .HasStoredRoutes = storeRoutes});
  }
  if (!self.Valid()) return;
  auto attrs = larkcfg::UnmarshalNodeCapViewJSON<appc::AppConnectorAttr>(self->CapMap,
                                                                         appc::kAppConnectorsCap);
  if (!attrs) {
    logf_("[unexpected] error parsing app connector mapcap: %v", attrs.error());
    return;
  }
  std::vector<std::string> domains;
  std::vector<Prefix> routes;
  const std::vector<std::string> tags = self->Tags ? *self->Tags : std::vector<std::string>{};
  for (const appc::AppConnectorAttr& app : *attrs) {
    // An app applies when its connector list has the wildcard or one of this node's tags: with the
    // tag tag:a, a list of tag:a and tag:b matches, a list of * matches, and an empty list does
    // not.
    const bool applies =
        std::any_of(app.Connectors.begin(), app.Connectors.end(), [&](const std::string& c) {
          return c == "*" || std::find(tags.begin(), tags.end(), c) != tags.end();
        });
    if (!applies) continue;
    domains.insert(domains.end(), app.Domains.begin(), app.Domains.end());
    routes.insert(routes.end(), app.Routes.begin(), app.Routes.end());
  }
  // std::unique drops only neighbouring equals, so the sort has to come first; a domain named by
  // two apps then reaches the connector once.
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Prefix& a, const Prefix& b) { return a.Addr() < b.Addr(); });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  appConnector_->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
}

void LocalBackend::closeAppConnectorLocked() {
  mu_.AssertHeld();
  // Others may still hold the connector through the shared_ptr that AppConnector() hands out, so
  // dropping this reference may not destroy it; Close ends it explicitly.
  if (appConnector_) appConnector_->Close();
  appConnector_.reset();
}

void LocalBackend::readvertiseAppConnectorRoutes() {
  std::shared_ptr<appc::AppConnector> ac = AppConnector();
  if (!ac) return;
  std::vector<Prefix> routes;
  for (const auto& [domain, addrs] : ac->DomainRoutes()) {
    for (const Addr& a : addrs) {
      // A prefix carries no zone, so it is removed; each address becomes a single-address route,
      // /32 for IPv4 and /128 for IPv6.
      const Addr u = a.WithZone("");
      routes.push_back(base::netip::PrefixFrom(u, u.BitLen()));
    }
  }
  if (base::Error err = AdvertiseRoute(routes)) {
    logf_("error advertising stored app connector routes: %v", err);
  }
}

base::Error LocalBackend::ObserveDNSResponse(std::string_view msg) {
  std::shared_ptr<appc::AppConnector> ac = AppConnector();
  if (!ac) return nullptr;
  return ac->ObserveDNSResponse(msg);
}

bool LocalBackend::OfferingAppConnector() { return AppConnector() != nullptr; }

std::shared_ptr<appc::AppConnector> LocalBackend::AppConnector() {
  std::lock_guard lk(mu_);
  return appConnector_;
}

void LocalBackend::onAppConnectorRouteUpdate(const appc::RouteUpdate& u) {
  // The update is copied into the task, since the caller's u may be gone by the time it runs.
  // Advertising comes first, and its failure does not keep the unadvertising from being tried.
  appcTask_.Add([this, u] {
    if (base::Error err = AdvertiseRoute(u.Advertise)) {
      logf_("appc: failed to advertise routes: %v: %v", prefixList(u.Advertise), err);
    }
    if (base::Error err = UnadvertiseRoute(u.Unadvertise)) {
      logf_("appc: failed to unadvertise routes: %v: %v", prefixList(u.Unadvertise), err);
    }
  });
}

void LocalBackend::onAppConnectorStoreRoutes(const appc::RouteInfo& ri) {
  if (!sys_ || !sys_->ControlKnobs() || !sys_->ControlKnobs()->AppCStoreRoutes) return;
  if (base::Error err = storeRouteInfo(ri)) logf_("appc: failed to store route info: %v", err);
}

}  // namespace ipnlocal
