/*
 * Works out which traffic this node admits and hands the result to the engine as packet filters.
 * IPSetBuilder keeps addresses as sorted numeric spans per family, and IPSet answers membership
 * and overlap queries or turns the spans back into prefixes. computeFilterInputs gathers the
 * network map, preferences and interface routes into one comparable value. updateFilter compares
 * that value with the last one and builds new filters only when it differs. LocalBackend supplies
 * the environment with its mutex held and passes the finished filter on to its consumers.
 */
#include "vav/ipnlocal/packet_filter.h"

#include <algorithm>

#include "base/format.h"
#include "base/reflect.h"
#include "health/tracker.h"
#include "larkcfg/capmap.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/services.h"
#include "net/lkaddr/lkaddr.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

using u128 = unsigned __int128;

u128 maxOf(bool v6) { return v6 ? ~u128(0) : u128(0xffffffffu); }

// The address as a number of its family; IPv4-mapped addresses count as IPv6.
u128 toNum(const Addr& a) {
  u128 n = 0;
  if (a.Is4()) {
    for (uint8_t b : a.As4()) n = (n << 8) | b;
    return n;
  }
  for (uint8_t b : a.As16()) n = (n << 8) | b;
  return n;
}

Addr fromNum(bool v6, u128 n) {
  if (!v6) {
    return base::netip::AddrFrom4(
        {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[i] = uint8_t(n);
    n >>= 8;
  }
  return base::netip::AddrFrom16(b);
}

// The first and last address of p as numbers.
std::pair<u128, u128> prefixSpan(const Prefix& p) {
  const bool v6 = !p.Addr().Is4();
  const int width = v6 ? 128 : 32;
  const int host = width - p.Bits();
  const u128 lo = toNum(p.Masked().Addr());
  // size1 is the block size less one, since 2^128 does not fit in u128 and shifting by 128 is
  // undefined. A /24 has 8 host bits and gives 255.
  const u128 size1 = host >= 128 ? ~u128(0) : (u128(1) << host) - 1;
  return {lo, lo + size1};
}

// The fewest prefixes covering [lo, hi] of one family.
void appendPrefixes(bool v6, u128 lo, u128 hi, std::vector<Prefix>& out) {
  const int width = v6 ? 128 : 32;
  while (true) {
    int host = 0;
    while (host < width) {
      const u128 size1 = host + 1 >= 128 ? ~u128(0) : (u128(1) << (host + 1)) - 1;
      if ((lo & size1) != 0 || lo + size1 > hi || lo + size1 < lo) break;
      ++host;
    }
    out.push_back(base::netip::PrefixFrom(fromNum(v6, lo), width - host));
    const u128 size1 = host >= 128 ? ~u128(0) : (u128(1) << host) - 1;
    // Tested before lo advances: when hi is the last IPv6 address, the addition below would wrap
    // to zero and the loop would start over.
    if (lo + size1 >= hi) return;
    lo = lo + size1 + 1;
  }
}

}  // namespace

// The binary search relies on the order and disjointness that IPSetBuilder::apply maintains. It
// finds the first span starting after n, so only the span before that one can hold n. An invalid
// address is in no set.
bool IPSet::Contains(const Addr& ip) const {
  if (!ip.IsValid()) return false;
  const auto& spans = ip.Is4() ? v4_ : v6_;
  // The zone is dropped here and in Add and Remove, so a scoped link-local address matches its
  // plain form.
  const u128 n = toNum(ip.WithZone(""));
  auto it = std::upper_bound(spans.begin(), spans.end(), n,
                             [](u128 v, const Span& s) { return v < s.lo; });
  return it != spans.begin() && std::prev(it)->hi >= n;
}

bool IPSet::OverlapsPrefix(const Prefix& p) const {
  if (!p.IsValid()) return false;
  const auto [lo, hi] = prefixSpan(p);
  for (const Span& s : p.Addr().Is4() ? v4_ : v6_) {
    // Two closed intervals share an address exactly when each starts no later than the other ends.
    if (s.lo <= hi && lo <= s.hi) return true;
  }
  return false;
}

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  for (const Span& s : v4_) appendPrefixes(false, s.lo, s.hi, out);
  for (const Span& s : v6_) appendPrefixes(true, s.lo, s.hi, out);
  return out;
}

// Gives one inclusive range per span, so unlike Prefixes it never splits a span.
std::vector<IPRange> IPSet::Ranges() const {
  std::vector<IPRange> out;
  for (const Span& s : v4_) out.push_back({fromNum(false, s.lo), fromNum(false, s.hi)});
  for (const Span& s : v6_) out.push_back({fromNum(true, s.lo), fromNum(true, s.hi)});
  return out;
}

// Rewrites one family's span list with [lo, hi] added or removed. The list stays sorted and
// disjoint, with a gap of at least one address between neighbours. Adding [5, 9] to [1, 4] and
// [12, 20] gives [1, 9] and [12, 20], because 4 and 5 touch.
void IPSetBuilder::apply(bool v6, u128 lo, u128 hi, bool add) {
  auto& spans = v6 ? set_.v6_ : set_.v4_;
  std::vector<ipnlocal::IPSet::Span> out;
  out.reserve(spans.size() + 2);
  if (add) {
    bool placed = false;
    for (const auto& s : spans) {
      // Spans that touch or overlap [lo, hi] merge into it.
      const bool before = s.hi < lo && s.hi + 1 < lo;
      // hi + 1 would wrap at the last IPv6 address, so the maximum is tested first.
      const bool after = s.lo > hi && (hi == maxOf(v6) || s.lo > hi + 1);
      if (before) {
        out.push_back(s);
      } else if (after) {
        // The first span beyond the new one fixes its place. By then lo and hi have absorbed every
        // span that touches them.
        if (!placed) out.push_back({lo, hi}), placed = true;
        out.push_back(s);
      } else {
        lo = std::min(lo, s.lo);
        hi = std::max(hi, s.hi);
      }
    }
    // No existing span lies beyond the new one, which also covers an empty list.
    if (!placed) out.push_back({lo, hi});
  } else {
    for (const auto& s : spans) {
      if (s.hi < lo || s.lo > hi) {
        out.push_back(s);
        continue;
      }
      // A span can lose its middle and leave two pieces: [1, 9] without [4, 6] becomes [1, 3] and
      // [7, 9]. The comparisons also guarantee that lo - 1 and hi + 1 cannot wrap.
      if (s.lo < lo) out.push_back({s.lo, lo - 1});
      if (s.hi > hi) out.push_back({hi + 1, s.hi});
    }
  }
  spans = std::move(out);
}

void IPSetBuilder::Add(const Addr& ip) {
  if (!ip.IsValid()) return;
  const u128 n = toNum(ip.WithZone(""));
  apply(!ip.Is4(), n, n, true);
}

void IPSetBuilder::AddPrefix(const Prefix& p) {
  if (!p.IsValid()) return;
  const auto [lo, hi] = prefixSpan(p);
  apply(!p.Addr().Is4(), lo, hi, true);
}

// Both ends are included. A range with an invalid end, mixed families or reversed ends is ignored
// without an error.
void IPSetBuilder::AddRange(const IPRange& r) {
  if (!r.From.IsValid() || !r.To.IsValid() || r.From.Is4() != r.To.Is4() || r.To < r.From) return;
  apply(!r.From.Is4(), toNum(r.From), toNum(r.To), true);
}

void IPSetBuilder::AddSet(const ipnlocal::IPSet& s) {
  for (const auto& sp : s.v4_) apply(false, sp.lo, sp.hi, true);
  for (const auto& sp : s.v6_) apply(true, sp.lo, sp.hi, true);
}

void IPSetBuilder::Remove(const Addr& ip) {
  if (!ip.IsValid()) return;
  const u128 n = toNum(ip.WithZone(""));
  apply(!ip.Is4(), n, n, false);
}

void IPSetBuilder::RemovePrefix(const Prefix& p) {
  if (!p.IsValid()) return;
  const auto [lo, hi] = prefixSpan(p);
  apply(!p.Addr().Is4(), lo, hi, false);
}

void IPSetBuilder::RemoveSet(const ipnlocal::IPSet& s) {
  for (const auto& sp : s.v4_) apply(false, sp.lo, sp.hi, false);
  for (const auto& sp : s.v6_) apply(true, sp.lo, sp.hi, false);
}

// Returns a copy, so the builder can be changed further without affecting sets already built.
ipnlocal::IPSet IPSetBuilder::Build() const { return set_; }

// Decides whether updateFilter rebuilds, so an input missing from this comparison could change
// without a new filter being installed.
bool filterInputs::Equal(const filterInputs& o) const {
  if (HaveNetmap != o.HaveNetmap || ShieldsUp != o.ShieldsUp || Addrs != o.Addrs ||
      FilterMatch != o.FilterMatch || LocalNets != o.LocalNets || LogNets != o.LogNets) {
    return false;
  }
  // With one policy null, the two are equal only if both are. Otherwise the same pointer settles
  // it cheaply before the contents are compared.
  if (!SSHPolicy || !o.SSHPolicy) return SSHPolicy == o.SSHPolicy;
  return SSHPolicy == o.SSHPolicy || base::reflect::Equal(*SSHPolicy, *o.SSHPolicy);
}

bool Equal(const filterInputs* a, const filterInputs* b) {
  if (!a || !b) return a == b;
  return a->Equal(*b);
}

// The list is built on the first call and kept in a static, so the returned span outlives the
// call.
std::span<const Prefix> DefaultRouteExclusions() {
  static const std::vector<Prefix> kExclusions = [] {
    std::vector<Prefix> v;
    for (const char* s :
         {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"}) {
      v.push_back(*base::netip::ParsePrefix(s));
    }
    v.push_back(net::lkaddr::CGNATRange());
    v.push_back(*base::netip::ParsePrefix("fe80::/10"));
    v.push_back(*base::netip::ParsePrefix("ff00::/8"));
    v.push_back(net::lkaddr::LarkspireULARange());
    return v;
  }();
  return kExclusions;
}

// The Warnable is allocated here and not freed, and its text ignores the arguments it is given.
const health::Warnable* registerFixedTextWarnable(std::string code, std::string title,
                                                  std::string text, const char* severity) {
  return health::Register(new health::Warnable{
      .Code = std::move(code),
      .Title = std::move(title),
      .Text = [text = std::move(text)](const health::Args&) { return text; },
      .Severity = severity,
  });
}

const health::Warnable* const invalidPacketFilterWarnable = registerFixedTextWarnable(
    "invalid-packet-filter", "Invalid packet filter",
    "The coordination server sent an invalid packet filter permitting traffic to unlocked nodes; "
    "rejecting all packets for safety",
    health::kSeverityHigh);

bool packetFilterPermitsUnlockedNodes(
    const peerMap& peers, std::span<const wgengine::filter::filtertype::Match> packetFilter) {
  IPSetBuilder b;
  bool any = false;
  for (const auto& [id, p] : peers) {
    if (!p.Valid() || !p.UnsignedPeerAPIOnly()) continue;
    any = true;
    for (const Prefix& pfx : p.AllowedIPs()) b.AddPrefix(pfx);
  }
  if (!any) return false;
  const IPSet s = b.Build();
  for (const auto& m : packetFilter) {
    bool overlaps = false;
    for (const Prefix& src : m.Srcs) {
      if (s.OverlapsPrefix(src)) {
        overlaps = true;
        break;
      }
    }
    // A rule without destinations does not count, whatever its sources.
    if (overlaps && !m.Dsts.empty()) return true;
  }
  return false;
}

// An invalid self node adds nothing and is no error. A capability that fails to parse returns
// before any address is added.
base::Error addServiceIPs(IPSetBuilder& b, const larkcfg::NodeView& selfNode) {
  if (!selfNode.Valid()) return nullptr;
  auto mappings = larkcfg::UnmarshalNodeCapViewJSON<larkcfg::ServiceIPMappings>(
      selfNode->CapMap, larkcfg::nodecap::kServiceHost);
  if (!mappings) return mappings.error();
  for (const auto& m : *mappings) {
    for (const auto& [name, addrs] : m) {
      if (!addrs) continue;
      for (const Addr& a : *addrs) b.Add(a);
    }
  }
  return nullptr;
}

InterfaceRoutes interfaceRoutesFrom(const net::netmon::InterfaceList& ifs) {
  IPSetBuilder b;
  InterfaceRoutes out;
  net::netmon::ForeachInterfaceAddress(ifs, [&](const net::netmon::Interface&, const Prefix& pfx) {
    if (net::lkaddr::IsLarkspireIP(pfx.Addr()) || pfx.IsSingleIP()) return;
    b.AddPrefix(pfx);
    out.HostIPs.push_back(pfx.Addr());
  });
  out.Routes = b.Build();
  return out;
}

base::Result<InterfaceRoutes> interfaceRoutes() {
  auto ifs = net::netmon::GetInterfaceList();
  if (!ifs) return base::Unexpected(ifs.error());
  return interfaceRoutesFrom(*ifs);
}

base::Result<IPSet> shrinkDefaultRoute(const Prefix& route, const IPSet& localInterfaceRoutes,
                                       std::span<const Addr> hostIPs) {
  if (!route.IsValid()) return base::Unexpected(base::Errorf("invalid route %s", route.String()));
  IPSetBuilder b;
  b.AddPrefix(route);
  b.RemoveSet(localInterfaceRoutes);
  for (const Addr& ip : hostIPs) {
    if (route.Contains(ip)) b.Add(ip);
  }
  for (const Prefix& p : DefaultRouteExclusions()) b.RemovePrefix(p);
  return b.Build();
}

base::Result<InternalExternal> internalAndExternalInterfacesFrom(
    const net::netmon::InterfaceList& ifs, std::string_view goos) {
  // Separate builders merge overlapping networks within each list, but a network seen on both
  // kinds of interface appears in both.
  IPSetBuilder internal, external;
  net::netmon::ForeachInterfaceAddress(ifs, [&](const net::netmon::Interface& iface,
                                                const Prefix& pfx) {
    if (net::lkaddr::IsLarkspireIP(pfx.Addr()) || pfx.IsSingleIP()) return;
    if (iface.IsLoopback()) {
      internal.AddPrefix(pfx);
      return;
    }
    // Hyper-V's virtual adapters carry 00:15:5D hardware addresses; their networks are
    // the host's own.
    const auto& hw = iface.OS ? iface.OS->HardwareAddr : std::vector<uint8_t>{};
    if (goos == "windows" && hw.size() == 6 && hw[0] == 0x00 && hw[1] == 0x15 && hw[2] == 0x5d) {
      internal.AddPrefix(pfx);
      return;
    }
    external.AddPrefix(pfx);
  });
  return InternalExternal{internal.Build().Prefixes(), external.Build().Prefixes()};
}

base::Result<InternalExternal> internalAndExternalInterfaces() {
  auto ifs = net::netmon::GetInterfaceList();
  if (!ifs) return base::Unexpected(ifs.error());
  return internalAndExternalInterfacesFrom(*ifs, "windows");
}

// Besides returning the inputs, this sets or clears the health warning and logs failures, so those
// effects happen even when updateFilter then finds nothing changed.
filterInputs computeFilterInputs(const filterEnv& env) {
  const types::netmap::NetworkMap* nm = env.NetMap;
  const bool haveNetmap = nm != nullptr;
  IPSetBuilder localNets, logNets;
  logNets.AddPrefix(net::lkaddr::CGNATRange());
  logNets.AddPrefix(net::lkaddr::LarkspireULARange());
  // Must follow the adds above, which could put the range back. An advertised route that covers it
  // still does so below.
  logNets.RemovePrefix(net::lkaddr::ChromeOSVMRange());

  filterInputs in;
  in.HaveNetmap = haveNetmap;
  // Without valid preferences the filter falls back to shields up.
  in.ShieldsUp = !env.Prefs.Valid() || env.Prefs->ShieldsUp;
  if (haveNetmap) {
    for (const Prefix& p : nm->GetAddresses()) {
      in.Addrs.push_back(p);
      localNets.AddPrefix(p);
    }
    // When the check objects, FilterMatch stays empty, so none of the map's rules are admitted.
    // The remaining inputs are still computed.
    if (env.UnlockedNodesPermitted && env.UnlockedNodesPermitted(nm->PacketFilter)) {
      if (env.Health) env.Health->SetUnhealthy(invalidPacketFilterWarnable, std::nullopt);
    } else {
      if (env.Health) env.Health->SetHealthy(invalidPacketFilterWarnable);
      in.FilterMatch = nm->PacketFilter;
    }
    if (base::Error err = addServiceIPs(localNets, nm->SelfNode)) {
      env.Logf("addServiceIPs: %v", err);
    }
  }
  if (env.Prefs.Valid()) {
    if (env.Prefs->AdvertiseRoutes) {
      for (const Prefix& r : *env.Prefs->AdvertiseRoutes) {
        // Only a default route is narrowed by the local interfaces. Other routes enter both sets
        // as they stand, while a default route reaches localNets alone.
        if (r.Bits() != 0) {
          localNets.AddPrefix(r);
          logNets.AddPrefix(r);
          continue;
        }
        auto ifr = env.GetInterfaceRoutes ? env.GetInterfaceRoutes() : interfaceRoutes();
        // On failure this route is left out of localNets rather than added whole.
        if (!ifr) {
          env.Logf("getting local interface routes: %v", ifr.error());
          continue;
        }
        auto shrunk = shrinkDefaultRoute(r, ifr->Routes, ifr->HostIPs);
        if (!shrunk) {
          env.Logf("computing default route filter: %v", shrunk.error());
          continue;
        }
        localNets.AddSet(*shrunk);
      }
    }
    // Adds just the two unspecified addresses, not the default routes written with them.
    if (env.Prefs->AppConnector.Advertise) {
      localNets.Add(base::netip::IPv4Unspecified());
      localNets.Add(base::netip::IPv6Unspecified());
    }
  }
  in.LocalNets = localNets.Build();
  in.LogNets = logNets.Build();
  if (haveNetmap) in.SSHPolicy = nm->SSHPolicy;
  return in;
}

// Returns whether the inputs changed, and so whether filters were rebuilt. last holds a clone of
// the inputs from the previous change; a null one forces a build.
bool updateFilter(const filterEnv& env, std::shared_ptr<const filterInputs>* last) {
  filterInputs in = computeFilterInputs(env);
  // Hooks and CapTest are outside the comparison, so a change in them alone leaves the installed
  // filter in place.
  if (*last && (*last)->Equal(in)) return false;
  *last = std::make_shared<const filterInputs>(in.Clone());

  const std::vector<Prefix> localNets = in.LocalNets.Prefixes();
  const std::vector<Prefix> logNets = in.LogNets.Prefixes();
  auto install = [&](std::shared_ptr<const wgengine::filter::Filter> f) {
    if (env.SetFilter) env.SetFilter(f);
  };
  // Until a map arrives, one filter without rules or local networks serves as both the normal and
  // the jailed filter.
  if (!in.HaveNetmap) {
    env.Logf("[v1] netmap packet filter: (not ready yet)");
    auto f = wgengine::filter::Filter::New({}, nullptr, {}, logNets, nullptr, env.Logf);
    install(f);
    if (env.Engine) env.Engine->SetJailedFilter(f);
    return true;
  }
  // Fetched before install replaces the engine's filter, because each new filter is constructed
  // with its predecessor.
  auto oldFilter = env.Engine ? env.Engine->GetFilter() : nullptr;
  auto oldJailed = env.Engine ? env.Engine->GetJailedFilter() : nullptr;
  if (in.ShieldsUp) {
    env.Logf("[v1] netmap packet filter: (shields up)");
    // Shields up refuses what the rules would admit, not what an extension takes for itself.
    auto f =
        wgengine::filter::Filter::NewShieldsUpFilter(localNets, logNets, oldFilter.get(), env.Logf);
    f->IngressAllowHooks = env.IngressAllowHooks;
    install(std::move(f));
  } else {
    env.Logf("[v1] netmap packet filter: %v filters", in.FilterMatch.size());
    auto f = wgengine::filter::Filter::New(in.FilterMatch, env.CapTest, localNets, logNets,
                                           oldFilter.get(), env.Logf);
    // Hooks are set before install, which shares the filter as const. The link-local hooks apply
    // only on this branch, not under shields up.
    f->IngressAllowHooks = env.IngressAllowHooks;
    f->LinkLocalAllowHooks = env.LinkLocalAllowHooks;
    install(std::move(f));
  }
  // The jailed filter is a shields-up filter whatever the preferences say, and it gets no hooks.
  if (env.Engine) {
    env.Engine->SetJailedFilter(wgengine::filter::Filter::NewShieldsUpFilter(
        localNets, logNets, oldJailed.get(), env.Logf));
  }
  return true;
}

}  // namespace ipnlocal

namespace ipnlocal {

void LocalBackend::updateFilterLocked(const vav::PrefsView& prefs) {
  mu_.AssertHeld();
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb ? nb->NetMap() : nullptr;
  filterEnv env;
  env.Logf = logf_;
  // A raw pointer: the local nm keeps the map alive until updateFilter returns.
  env.NetMap = nm.get();
  env.Prefs = prefs;
  env.Health = health_.get();
  env.Engine = e_.get();
  if (nb) {
    env.UnlockedNodesPermitted = [nb](std::span<const wgengine::filter::filtertype::Match> ms) {
      return nb->unlockedNodesPermitted(ms);
    };
    // Whether the node owning src holds a node capability; the filter asks from the packet
    // path, so it reads the node state, never the backend.
    std::weak_ptr<nodeBackend> weak = nb;
    // The filter carrying this callback is handed to the node state, so a strong reference could
    // make the two keep each other alive. Once the node state is gone the answer is false.
    env.CapTest = [weak](const base::netip::Addr& src, std::string_view cap) {
      auto n = weak.lock();
      return n && srcIPHasCapIn(*n, src, cap);
    };
  }
  for (const auto& h : extHost_->Hooks().Filter.IngressAllowHooks)
    env.IngressAllowHooks.push_back(h);
  for (const auto& h : extHost_->Hooks().Filter.LinkLocalAllowHooks) {
    env.LinkLocalAllowHooks.push_back(h);
  }
  env.SetFilter = [this](std::shared_ptr<const wgengine::filter::Filter> f) {
    setFilter(std::move(f));
  };
  // lastFilterInputs_ carries the comparison from call to call, which is why mu_ must be held.
  updateFilter(env, &lastFilterInputs_);
}

// Gives the same filter to the node state, the engine and the magicsock connection, skipping those
// that are absent. The jailed filter does not pass through here; updateFilter sets it on the
// engine directly.
void LocalBackend::setFilter(std::shared_ptr<const wgengine::filter::Filter> f) {
  if (auto nb = currentNode()) nb->setFilter(f);
  if (e_) e_->SetFilter(f);
  if (magicConn_) magicConn_->SetFilter(f);
}

}  // namespace ipnlocal
