#include "vav/ipnlocal/engine_config.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "larkcfg/nodecap/nodecap.h"
#include "lkd/lkd.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

constexpr std::string_view kViaAllowLocalKnob = "LK_4VIA6_ALLOW_LOCAL";

bool hasFamily(const std::optional<std::vector<Prefix>>& ps, bool v4) {
  if (!ps) return false;
  return std::any_of(ps->begin(), ps->end(), [&](const Prefix& p) { return p.Addr().Is4() == v4; });
}

void appendUnique(std::vector<Prefix>& v, const Prefix& p) {
  if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(p);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Prefix unmapIPPrefix(const Prefix& p) {
  return base::netip::PrefixFrom(p.Addr().Unmap().WithZone(""), p.Bits());
}

bool shouldUseOneCGNATRoute(const types::logger::Logf& logf,
                            const control::controlknobs::Knobs* knobs, std::string_view goos) {
  if (knobs) {
    if (std::optional<bool> v = knobs->OneCGNAT.Load()) {
      logf("[v1] shouldUseOneCGNATRoute: explicit=%v", *v);
      return *v;
    }
  }
  (void)goos;  // no platform here routes the whole range by default
  return false;
}

bool exitNodeInUse(const vav::Prefs& p) { return !p.ExitNodeID.IsZero() || p.ExitNodeIP.IsValid(); }

wgengine::wgcfg::Config wireGuardConfigFor(const vav::Prefs& p,
                                           const types::netmap::NetworkMap& nm) {
  wgengine::wgcfg::Config cfg;
  if (p.Persist) cfg.PrivateKey = p.Persist->PrivateNodeKey;
  // A stored key that is not the one the map is for would handshake as another node.
  if (!cfg.PrivateKey.IsZero() && cfg.PrivateKey.Public() != nm.NodeKey) cfg.PrivateKey = {};
  if (nm.SelfNode.Valid()) {
    for (const Prefix& a : nm.SelfNode.Addresses()) cfg.Addresses.push_back(a);
  }
  return cfg;
}

wgengine::router::Config routerConfigFor(const wgengine::wgcfg::Config& cfg, const vav::Prefs& p,
                                         const types::netmap::NetworkMap& nm,
                                         const routerConfigExtras& x) {
  wgengine::router::Config rs;
  std::string netfilterKind = x.CapForcedNetfilter;
  if (!p.NetfilterKind.empty()) {
    if (!netfilterKind.empty()) {
      x.Logf("nodeattr netfilter preference %s overridden by c2n pref %s", netfilterKind,
             p.NetfilterKind);
    }
    netfilterKind = p.NetfilterKind;
  }

  std::vector<Prefix> localAddrs;
  for (const Prefix& a : cfg.Addresses) localAddrs.push_back(unmapIPPrefix(a));
  rs.LocalAddrs = localAddrs;
  std::vector<Prefix> subnets;
  if (p.AdvertiseRoutes) {
    for (const Prefix& r : *p.AdvertiseRoutes) subnets.push_back(unmapIPPrefix(r));
  }
  rs.SubnetRoutes = subnets;
  rs.SNATSubnetRoutes = !p.NoSNAT;
  rs.StatefulFiltering = p.NoStatefulFiltering.Get() == std::optional<bool>(false);
  rs.NetfilterMode = static_cast<wgengine::router::NetfilterMode>(p.NetfilterMode);
  std::vector<Prefix> routes = x.OSRoutes;
  // The route manager's list comes sorted; sorting it again would cost n log n per reconfig.
  if (!std::is_sorted(routes.begin(), routes.end())) std::sort(routes.begin(), routes.end());
  rs.NetfilterKind = netfilterKind;
  rs.RemoveCGNATDropRule =
      nm.AllCaps.Contains(std::string(larkcfg::nodecap::kDisableLinuxCgnatDropRule));

  if (exitNodeInUse(p)) {
    appendUnique(routes, *base::netip::ParsePrefix("0.0.0.0/0"));
    appendUnique(routes, *base::netip::ParsePrefix("::/0"));
    InternalExternal ie;
    auto got = x.Interfaces ? x.Interfaces() : internalAndExternalInterfaces();
    if (!got) {
      x.Logf("failed to discover interface ips: %v", got.error());
    } else {
      ie = std::move(*got);
    }
    std::vector<Prefix> localRoutes = ie.Internal;
    auto& target = p.ExitNodeAllowLANAccess ? localRoutes : routes;
    target.insert(target.end(), ie.External.begin(), ie.External.end());
    x.Logf("allowing exit node access to local IPs: %v", localRoutes);
    rs.LocalRoutes = std::move(localRoutes);
  }

  const bool have4 = hasFamily(rs.LocalAddrs, true);
  const bool have6 = hasFamily(rs.LocalAddrs, false);
  if (have4) routes.push_back(base::netip::PrefixFrom(net::lkaddr::LarkspireServiceIP(), 32));
  if (have6) routes.push_back(base::netip::PrefixFrom(net::lkaddr::LarkspireServiceIPv6(), 128));
  if (auto vips = types::netmap::GetIPVIPServiceMap(&nm)) {
    for (const auto& [addr, name] : *vips) {
      if (addr.Is4() && have4) routes.push_back(base::netip::PrefixFrom(addr, 32));
      if (addr.Is6() && have6) routes.push_back(base::netip::PrefixFrom(addr, 128));
    }
  }
  if (x.ExtraRoutes) {
    for (const Prefix& r : x.ExtraRoutes()) routes.push_back(r);
  }
  rs.Routes = std::move(routes);
  return rs;
}

dataPlanePeerRoutes dataPlanePeerRoutesFor(const types::netmap::NetworkMap* nm,
                                           bool haveDataPlaneAttrs,
                                           std::shared_ptr<const net::routemanager::Table> table) {
  if (!haveDataPlaneAttrs) return {};
  dataPlanePeerRoutes out;
  if (nm) {
    for (const Prefix& p : nm->GetAddresses()) {
      const Addr a = p.Addr();
      if (!net::lkaddr::IsLarkspireIP(a)) continue;
      if (a.Is4() && !out.Own4.IsValid()) out.Own4 = a;
      if (a.Is6() && !out.Own6.IsValid()) out.Own6 = a;
    }
  }
  out.Table = std::move(table);
  return out;
}

std::pair<std::optional<IPSet>, base::Error> generateViaTargetAdditions(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {std::nullopt, nullptr};
  IPSetBuilder b;
  std::vector<base::Error> errs;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view elem = trimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (elem.empty()) continue;
    if (const size_t dash = elem.find('-'); dash != std::string_view::npos) {
      auto from = base::netip::ParseAddr(elem.substr(0, dash));
      auto to = base::netip::ParseAddr(elem.substr(dash + 1));
      if (from && to && from->IsValid() && to->IsValid() && *from <= *to) {
        if (from->Is4() && to->Is4()) {
          b.AddRange({*from, *to});
        } else {
          errs.push_back(base::Errorf("rejecting %v range %v: not IPv4", kViaAllowLocalKnob, elem));
        }
        continue;
      }
    }
    if (auto p = base::netip::ParsePrefix(elem)) {
      if (p->Addr().Is4()) {
        b.AddPrefix(*p);
      } else {
        errs.push_back(base::Errorf("rejecting %v prefix %v: not IPv4", kViaAllowLocalKnob, elem));
      }
      continue;
    }
    if (auto a = base::netip::ParseAddr(elem); a && a->IsValid()) {
      if (a->Is4()) {
        b.Add(*a);
      } else {
        errs.push_back(base::Errorf("rejecting %v address %v: not IPv4", kViaAllowLocalKnob, elem));
      }
      continue;
    }
    errs.push_back(base::Errorf("rejecting %v value %q: not a range, prefix, or address",
                                kViaAllowLocalKnob, elem));
  }
  return {b.Build(), base::Join(std::move(errs))};
}

bool viaTargetAllowedWith(const IPSet* allowLocal, const Addr& ip) {
  if (!ip.Is4()) return false;
  if (allowLocal && allowLocal->Contains(ip)) return true;
  const bool broadcast = ip == base::netip::AddrFrom4({255, 255, 255, 255});
  return !(ip.IsLoopback() || ip.IsMulticast() || ip.IsUnspecified() || broadcast ||
           net::lkaddr::IsLarkspireIP(ip) || ip.IsLinkLocalUnicast());
}

bool viaTargetAllowed(const Addr& ip) {
  static const std::optional<IPSet> allowLocal = [] {
    auto [set, err] = generateViaTargetAdditions(envknob::String(kViaAllowLocalKnob));
    if (err) types::logger::StderrLogf()("%v", err);
    if (set) util::clientmetric::NewGauge("4via6_allow_local")->Set(1);
    return set;
  }();
  return viaTargetAllowedWith(allowLocal ? &*allowLocal : nullptr, ip);
}

}  // namespace ipnlocal

namespace ipnlocal {

void LocalBackend::authReconfig() {
  // A caller already waiting for the lock will do the work with the newest state.
  if (existsPendingAuthReconfig_.exchange(true)) return;
  std::lock_guard lk(mu_);
  existsPendingAuthReconfig_.store(false);
  authReconfigLocked();
}

void LocalBackend::authReconfigLocked() {
  mu_.AssertHeld();
  authReconfigRuns_++;
  if (shutdownCalled_) {
    logf_("[v1] authReconfig: skipping because in shutdown");
    return;
  }
  if (blocked_) {
    logf_("[v1] authReconfig: blocked, skipping.");
    return;
  }
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb ? nb->NetMap() : nullptr;
  if (!nm) {
    logf_("[v1] authReconfig: netmap not yet valid. Skipping.");
    return;
  }
  const vav::PrefsView prefs = pm_->CurrentPrefs();
  const bool hasPAC = interfaceState_ && interfaceState_->HasPAC();
  const bool disableSubnetsIfPAC = nb->SelfHasCap(larkcfg::nodecap::kDebugDisableSubnetsIfPac);
  const std::string dohURL =
      prefs.Valid() ? nb->exitNodeCanProxyDNS(prefs->ExitNodeID).value_or("") : "";
  std::shared_ptr<const net::dns::Config> dnsCfg =
      nb->dnsConfigForNetmap(prefs, keyExpired_, logf_, "windows");
  reconfigAppConnectorLocked(nm->SelfNode, prefs);
  if (!prefs.Valid() || !prefs->WantRunning) {
    logf_("[v1] authReconfig: skipping because !WantRunning.");
    return;
  }
  int flags = prefs->RouteAll ? kReconfigAllowSubnetRoutes : 0;
  if (hasPAC && disableSubnetsIfPAC && prefs->RouteAll) {
    logf_("authReconfig: have PAC; disabling subnet routes");
    flags = 0;
  }
  if (dialer_) dialer_->SetExitDNSDoH(dohURL);

  const wgengine::wgcfg::Config cfg = wireGuardConfigFor(*prefs, *nm);
  const bool oneCGNAT =
      shouldUseOneCGNATRoute(logf_, sys_ ? sys_->ControlKnobs() : nullptr, "windows");
  auto sync = [this](const net::routemanager::PeersWithRouteChanges& changed) {
    if (!e_) return;
    for (const auto& [key, routes] : changed) e_->SyncDevicePeer(key);
  };
  sync(nb->updateRouteManagerPrefs(prefs->ExitNodeID, exitNodeInUse(*prefs),
                                   (flags & kReconfigAllowSubnetRoutes) != 0, oneCGNAT));
  const wgengine::router::Config& rcfg = routerConfigLocked(cfg, prefs, *nm);
  if (auto hook = extHost_->Hooks().ExtraWireGuardAllowedIPs.GetOk()) {
    sync(nb->updateRouteManagerExtras(*hook));
  }
  setDataPlanePeerRoutes();
  if (!e_) return;
  base::Error err = e_->Reconfig(cfg, &rcfg, dnsCfg);
  if (err == wgengine::ErrNoEngineChanges) return;
  logf_("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs->RouteAll, prefs->CorpDNS, flags, err);
  initPeerAPIListenerLocked();
  if (appConnector_) goTracker_.Go([this] { readvertiseAppConnectorRoutes(); });
}

const wgengine::router::Config& LocalBackend::routerConfigLocked(
    const wgengine::wgcfg::Config& cfg, const vav::PrefsView& prefs,
    const types::netmap::NetworkMap& nm) {
  mu_.AssertHeld();
  routerConfigExtras x;
  x.Logf = types::logger::Discard;
  x.CapForcedNetfilter = capForcedNetfilter_;
  if (auto hook = extHost_->Hooks().ExtraRouterConfigRoutes.GetOk()) x.ExtraRoutes = *hook;
  const vav::Prefs empty;
  const vav::Prefs& p = prefs.Valid() ? *prefs : empty;
  std::shared_ptr<nodeBackend> nb = currentNode();
  auto os = nb ? nb->routeMgr().OSRoutes() : nullptr;
  // Everything but the OS routes, which the route manager publishes as a new snapshot whenever
  // they change.
  wgengine::router::Config rest = routerConfigFor(cfg, p, nm, x);
  routerConfigCache& c = routerCfgCache_;
  if (c.withoutOSRoutes && os == c.osRoutes &&
      wgengine::router::Equal(&*c.withoutOSRoutes, &rest)) {
    return c.cfg;
  }
  x.Logf = logf_;
  if (nb) x.OSRoutes = nb->osRoutes();
  c.cfg = routerConfigFor(cfg, p, nm, x);
  c.withoutOSRoutes = std::move(rest);
  c.osRoutes = std::move(os);
  return c.cfg;
}

void LocalBackend::setDataPlanePeerRoutes() {
  mu_.AssertHeld();
  if (!e_) return;
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb) return;
  auto nm = nb->NetMap();
  auto routes = dataPlanePeerRoutesFor(nm.get(), nb->routeMgr().HasDataPlaneAttrs(),
                                       nb->routeMgr().Outbound());
  e_->SetPeerRoutes(routes.Own4, routes.Own6, routes.Table);
}

}  // namespace ipnlocal
