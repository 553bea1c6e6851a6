// Direct questions about the host network: the machine's own addresses, the likely home
// router, CGNAT interfaces and adapter MTUs.
#include <algorithm>
#include <functional>
#include <map>

#include "base/format.h"
#include "envknob/envknob.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netmon/netmon.h"

namespace net::netmon {

namespace {

const envknob::Knob<bool>& forceAllIPv6Endpoints() {
  static const auto k = envknob::RegisterBool("LK_DEBUG_FORCE_ALL_IPV6_ENDPOINTS");
  return k;
}
const envknob::Knob<bool>& disableLikelyHomeRouterIPSelf() {
  static const auto k = envknob::RegisterBool("LK_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF");
  return k;
}
// Calls both accessors during static initialisation, so the knobs are registered at program start
// and not at their first use.
[[maybe_unused]] const bool knobsRegistered = [] {
  forceAllIPv6Endpoints();
  disableLikelyHomeRouterIPSelf();
  return true;
}();

bool AddrLess(const Addr& a, const Addr& b) { return a.Compare(b) < 0; }

bool IsPrivate4(const Addr& a) { return a.Is4() && a.IsPrivate(); }

}  // namespace

bool isProblematicInterface(const Interface& iface) {
  const std::string& name = iface.Name();
  return name.starts_with("zt") || name == "wt0" || name.find("ZeroTier") != std::string::npos;
}

// Sorts each address into one class, then builds the result from the classes. Interfaces that are
// down or problematic contribute nothing, and neither do addresses for which IsLarkspireIP holds.
LocalAddrs LocalAddressesFrom(const InterfaceList& ifs) {
  std::vector<Addr> regular4, regular6, linklocal4, ula6, loopback;
  bool forceAll = forceAllIPv6Endpoints()();
  for (const Interface& iface : ifs) {
    if (!iface.IsUp() || isProblematicInterface(iface)) continue;
    // Counts IPv6 addresses per network. The map is made anew for each interface, so two
    // interfaces on the same network each get their own allowance.
    std::map<Prefix, int,
             decltype([](const Prefix& a, const Prefix& b) { return a.Compare(b) < 0; })>
        perNetwork;
    for (const NetAddr& na : iface.Addrs()) {
      if (na.kind != NetAddr::Kind::IPNet || !na.ip.IsValid()) continue;
      // An IPv4-mapped address is treated as IPv4 from here on, which also makes the upper limit
      // for the prefix length 32.
      Addr ip = na.ip.Unmap();
      if (na.bits < 0 || na.bits > ip.BitLen()) continue;
      if (lkaddr::IsLarkspireIP(ip)) continue;
      if (ip.IsLoopback() || iface.IsLoopback()) {
        loopback.push_back(ip);
      } else if (ip.IsLinkLocalUnicast()) {
        // Link-local IPv4 is kept for the fallback below; link-local IPv6 is dropped for good.
        if (ip.Is4()) linklocal4.push_back(ip);
      } else if (ip.Is6() && (ip.As16()[0] & 0xfe) == 0xfc) {
        ula6.push_back(ip);
      } else if (ip.Is4()) {
        regular4.push_back(ip);
      } else {
        Prefix network = base::netip::PrefixFrom(ip, na.bits).Masked();
        int& n = perNetwork[network];
        // Keeps the first two addresses of a network unless the knob lifts the limit. Five
        // addresses in one /64 yield two.
        if (n < 2 || forceAll) regular6.push_back(ip);
        n++;
      }
    }
  }
  // Link-local IPv4 and unique local IPv6 addresses are used only when nothing better was found; a
  // single regular address of either family discards them.
  if (regular4.empty() && regular6.empty()) {
    regular4 = std::move(linklocal4);
    regular6 = std::move(ula6);
  }
  LocalAddrs out;
  out.regular = std::move(regular4);
  out.regular.insert(out.regular.end(), regular6.begin(), regular6.end());
  std::sort(out.regular.begin(), out.regular.end(), AddrLess);
  out.loopback = std::move(loopback);
  std::sort(out.loopback.begin(), out.loopback.end(), AddrLess);
  return out;
}

base::Result<LocalAddrs> LocalAddresses() {
  auto ifs = DefaultStateSources().Interfaces();
  if (!ifs) return base::Unexpected(ifs.error());
  return LocalAddressesFrom(*ifs);
}

// Picks the default route with the lowest sum of route and interface metric. The result has no
// self address; LikelyHomeRouterIP looks for one.
GatewaySelf pickHomeRouter(const std::vector<winapi::MibIpForwardRow2>& rows,
                           const std::function<uint32_t(winapi::NET_LUID)>& ifMetricOf) {
  std::map<uint64_t, uint32_t> ifMetrics;  // per LUID, for the duration of the call
  auto ifMetric = [&](winapi::NET_LUID luid) -> uint32_t {
    if (auto it = ifMetrics.find(luid.Value); it != ifMetrics.end()) return it->second;
    return ifMetrics[luid.Value] = ifMetricOf(luid);
  };
  const winapi::MibIpForwardRow2* best = nullptr;
  uint32_t bestMetric = 0;
  bool bestHasIfMetric = false;
  for (const auto& r : rows) {
    if (r.Loopback || r.DestinationPrefix.Bits() != 0) continue;
    if (r.DestinationPrefix.Addr().Unmap() != base::netip::IPv4Unspecified()) continue;
    Addr hop = r.NextHop.Unmap();
    if (!hop.IsValid() || hop.IsUnspecified()) continue;
    if (!best) {
      best = &r;
      // Holds the route metric alone for now. The interface metric is added once a second
      // candidate turns up, so a single default route needs no interface lookup.
      bestMetric = r.Metric;
      continue;
    }
    if (!bestHasIfMetric) {
      bestMetric += ifMetric(best->InterfaceLuid);
      bestHasIfMetric = true;
    }
    uint32_t metric = r.Metric + ifMetric(r.InterfaceLuid);
    // A route metric of 0 on an interface with 25 beats 10 on an interface with 20, as 25 is below
    // 30. On a tie the lower next hop wins, which makes the choice independent of the row order.
    if (metric < bestMetric || (metric == bestMetric && hop.Compare(best->NextHop.Unmap()) < 0)) {
      best = &r;
      bestMetric = metric;
    }
  }
  if (!best) return {};
  Addr gw = best->NextHop.Unmap();
  // Checked on the winner only: if the best gateway is not private, a private one on a worse route
  // is not used instead.
  if (!IsPrivate4(gw)) return {};
  return GatewaySelf{gw, Addr(), true};
}

GatewaySelf likelyHomeRouterIPWindows() {
  auto rows = winapi::GetIpForwardTable2(winapi::AF_INET_WIN);
  if (!rows) {
    DefaultLogf()("routerIP/GetIPForwardTable2 error: %v", rows.error());
    return {};
  }
  return pickHomeRouter(*rows, [](winapi::NET_LUID luid) -> uint32_t {
    auto row = winapi::GetIpInterfaceEntry(winapi::AF_INET_WIN, luid);
    if (!row) {
      DefaultLogf()("routerIP/luid.IPInterface error: %v", row.error());
      // A failed lookup counts as metric 0, so the route competes with its own metric alone.
      return 0;
    }
    return row->Metric;
  });
}

GatewaySelf LikelyHomeRouterIP() {
  GatewaySelf found = likelyHomeRouterIPWindows();
  if (!found.ok) return {};
  // Until a self address is found, ok stays false although gw is already set, so callers must
  // check ok.
  GatewaySelf out{found.gw, Addr(), false};
  if (found.self.IsValid() && !disableLikelyHomeRouterIPSelf()()) {
    return GatewaySelf{found.gw, found.self, true};
  }
  auto ifs = DefaultStateSources().Interfaces();
  if (!ifs) return out;
  bool done = false;
  ForeachInterfaceAddress(*ifs, [&](const Interface& iface, const Prefix& p) {
    // The walk can't be ended from here, so the flag makes the first match win and the remaining
    // calls do nothing.
    if (done || !iface.IsUp()) return;
    Addr ip = p.Addr();
    if (!ip.Is4()) return;
    if (p.Contains(out.gw) && IsPrivate4(out.gw) && IsPrivate4(ip)) {
      out.self = ip;
      out.ok = true;
      done = true;
    }
  });
  return out;
}

bool HasCGNATInterfaceIn(const InterfaceList& ifs) {
  bool found = false;
  ForeachInterface(ifs, [&](const Interface& iface, const std::vector<Prefix>& ps) {
    if (found || !iface.IsUp() || isLarkspireInterface(iface.Name())) return;
    for (const Prefix& p : ps) {
      // Overlap is enough, so a prefix wider than the range also counts.
      if (p.Overlaps(lkaddr::CGNATRange())) {
        found = true;
        return;
      }
    }
  });
  return found;
}

base::Result<std::map<uint64_t, winapi::IpAdapterAddresses>> NonLarkspireInterfaces() {
  auto adapters =
      winapi::GetAdaptersAddresses(winapi::AF_UNSPEC_WIN, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!adapters) return base::Unexpected(adapters.error());
  std::map<uint64_t, winapi::IpAdapterAddresses> out;
  for (auto& a : *adapters) {
    // Moves the adapter out of the list; the map is keyed by the LUID value.
    if (notLarkspireInterface(a)) out[a.Luid.Value] = std::move(a);
  }
  return out;
}

std::pair<std::map<uint64_t, uint32_t>, base::Error> NonLarkspireMTUs() {
  auto ifs = NonLarkspireInterfaces();
  // On failure the map is empty and the second member holds the error, so check that before
  // reading an empty map as "no adapters".
  if (!ifs) return {{}, ifs.error()};
  std::map<uint64_t, uint32_t> out;
  for (const auto& [luid, a] : *ifs) out[luid] = a.Mtu;
  return {out, {}};
}

base::Result<std::string> InterfaceDebugExtras(int) { return std::string(); }

}  // namespace net::netmon
