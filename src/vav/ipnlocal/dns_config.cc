/*
 * Builds the DNS configuration from a network map, the peer table and the user's preferences: host
 * records, search domains, split routes and default resolvers. Small functions derive single
 * pieces, and the long dnsConfigForNetmap overload joins them, names first, then routes and
 * resolvers, and last the routes for extra records, which depend on the routes already there.
 * nodeBackend's method runs that under its mutex and hands back the previous configuration while
 * the inputs it compares are unchanged. With an exit node set it builds afresh, since the
 * configuration then depends on more of that peer.
 */
#include "vav/ipnlocal/dns_config.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "larkcfg/capmap.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

using larkcfg::NodeView;
using types::dnstype::Resolver;
using types::netmap::NetworkMap;
using util::dnsname::FQDN;

namespace {

// Peers of this capability version or later serve DNS over HTTPS through their peer API.
constexpr larkcfg::CapabilityVersion kMinDNSProxyCapVersion = 26;

// The resolvers of a map's list; null elements are left out.
std::vector<Resolver> resolversOf(const std::optional<larkcfg::ResolverList>& list) {
  std::vector<Resolver> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const auto& r : *list) {
    if (r) out.push_back(*r);
  }
  return out;
}

// The map's split-DNS routes with null lists as empty ones.
dnsRoutes routesOf(const NetworkMap& nm) {
  dnsRoutes out;
  if (!nm.DNS.Routes) return out;
  // A suffix without resolvers stays in the result instead of being dropped: an empty list is
  // itself a kind of route, answered by the quad-100 resolver.
  for (const auto& [suffix, list] : *nm.DNS.Routes) out[suffix] = resolversOf(list);
  return out;
}

// A linear scan, as the table is not keyed by stable ID. The result points into peers, so it holds
// only while the table is unchanged; null means no valid peer has the ID.
const NodeView* peerByStableID(const peerMap& peers, const larkcfg::StableNodeID& id) {
  for (const auto& [_, p] : peers) {
    if (p.Valid() && p->StableID == id) return &p;
  }
  return nullptr;
}

// Whether the route key (an FQDN) covers name (an FQDN).
bool routeCovers(std::string_view key, std::string_view name) {
  if (key == ".") return true;
  if (name == key) return true;
  // The byte before the suffix must be a dot, so that whole labels match: "corp.com." covers
  // "db.corp.com." but not "mycorp.com.".
  return name.size() > key.size() && name.ends_with(key) &&
         name[name.size() - key.size() - 1] == '.';
}

// Changes only the bytes A to Z, whatever the locale; bytes of non-ASCII text pass through as they
// are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// One app of the self node's app-connector capability; only what the DNS routes read.
struct appConnectorAttr {
  std::string Name;
  std::vector<std::string> Domains;
  LK_RECORD(appConnectorAttr, LK_FIELD(Name, "name"), LK_FIELD(Domains, "domains"));
};

}  // namespace

// Gives nullopt when the capability is missing, self is invalid or the capability's JSON does not
// decode. A capability that lists no domains gives an empty map instead.
std::optional<dnsRoutes> AppDNSRoutes(const NetworkMap* nm, const NodeView& self) {
  if (!types::netmap::HasCap(nm, larkcfg::nodecap::kCapAppConnectorsExperimental) ||
      !self.Valid()) {
    return std::nullopt;
  }
  auto apps = larkcfg::UnmarshalNodeCapViewJSON<appConnectorAttr>(
      self->CapMap, larkcfg::nodecap::kCapAppConnectorsExperimental);
  if (!apps) return std::nullopt;
  // The connector feature sends a name's traffic to the first app listing it exactly, else to
  // the first with the wildcard; its DNS goes to that same app.
  std::map<std::string, std::string> appByDomain;
  // Exact names go in on the first pass and emplace never overwrites, which gives the precedence
  // above. If app A lists "*.example.com" and a later app B lists "example.com", the first pass
  // stores B and the second leaves it there.
  for (bool wildcards : {false, true}) {
    for (const appConnectorAttr& app : *apps) {
      for (std::string_view d : app.Domains) {
        bool wc = d.size() > 1 && d.starts_with("*.");
        if (wc != wildcards) continue;
        // "*.example.com" becomes "example.com", so the wildcard and exact forms compete for one
        // key.
        if (wc) d.remove_prefix(2);
        appByDomain.emplace(asciiLower(d), app.Name);
      }
    }
  }
  dnsRoutes out;
  for (const auto& [domain, app] : appByDomain) {
    Resolver r;
    r.Addr = base::Sprintf("%s:%s", "larkspire-app", app);
    // Without this mark useWithExitNodeRoutes would drop the app routes whenever DNS goes through
    // an exit node.
    r.UseWithExitNode = true;
    out[domain] = {std::move(r)};
  }
  return out;
}

// A new enough capability version suffices by itself. An older peer must list the DNS service in
// its Hostinfo with a nonzero port: version 25 with the service on port 53 passes, on port 0 it
// does not.
bool peerCanProxyDNS(const NodeView& peer) {
  if (!peer.Valid()) return false;
  if (peer->Cap >= kMinDNSProxyCapVersion) return true;
  if (!peer->Hostinfo.Valid() || !peer->Hostinfo->Services) return false;
  for (const larkcfg::Service& s : *peer->Hostinfo->Services) {
    if (s.Proto == larkcfg::kPeerAPIDNS && s.Port != 0) return true;
  }
  return false;
}

// Gives the DNS-over-HTTPS address on the exit node's peer API. An unset or unknown ID, a peer
// that cannot proxy and an empty API base all give nullopt, which dnsConfigForNetmap takes as DNS
// not going through the exit node.
std::optional<std::string> exitNodeCanProxyDNS(const NetworkMap* nm, const peerMap& peers,
                                               const larkcfg::StableNodeID& exitNodeID) {
  if (exitNodeID.IsZero()) return std::nullopt;
  const NodeView* p = peerByStableID(peers, exitNodeID);
  if (p == nullptr || !peerCanProxyDNS(*p)) return std::nullopt;
  std::string base = peerAPIBase(nm, *p);
  if (base.empty()) return std::nullopt;
  return base + "/dns-query";
}

std::optional<std::vector<Resolver>> wireguardExitNodeDNSResolvers(
    const NetworkMap*, const peerMap& peers, const larkcfg::StableNodeID& exitNodeID) {
  if (exitNodeID.IsZero()) return std::nullopt;
  const NodeView* p = peerByStableID(peers, exitNodeID);
  if (p == nullptr || !(*p)->IsWireGuardOnly) return std::nullopt;
  std::vector<Resolver> out = resolversOf((*p)->ExitNodeDNSResolvers);
  // An empty list is reported as nullopt, which leaves the caller's default resolvers empty and so
  // lets the map's fallback resolvers apply.
  if (out.empty()) return std::nullopt;
  return out;  // the copies own their bootstrap addresses
}

// Keeps what still applies behind an exit node. A route to {A, B} with only B marked becomes {B},
// a route to {A} alone disappears, and a route that was empty from the start stays empty.
std::optional<dnsRoutes> useWithExitNodeRoutes(const dnsRoutes& routes) {
  dnsRoutes out;
  for (const auto& [suffix, list] : routes) {
    if (list.empty()) {
      out[suffix];
      continue;
    }
    std::vector<Resolver> keep;
    for (const Resolver& r : list) {
      if (r.UseWithExitNode) keep.push_back(r);
    }
    // Storing an empty keep here would change the meaning of the route, from one sent to resolvers
    // into one answered locally.
    if (!keep.empty()) out[suffix] = std::move(keep);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<FQDN> rurerUZORootDomains(const NetworkMap* nm) {
  std::vector<FQDN> out;
  std::string suffix = types::netmap::RurerUZOSuffix(nm);
  if (suffix.empty()) return out;
  auto fqdn = util::dnsname::ToFQDN(suffix);
  if (!fqdn) return out;
  // One name suffix, one IPv6 reverse zone and 64 IPv4 reverse zones.
  out.reserve(66);
  out.push_back(*fqdn);
  out.emplace_back("0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  for (int i = 64; i <= 127; i++) out.emplace_back(base::Sprintf("%d.100.in-addr.arpa.", i));
  return out;
}

// Refuses without a map and allows every name when the map has no filter set. An entry with a
// leading dot blocks by suffix, any other blocks that one name. Only name is lowercased here; the
// entries are used as the map gives them.
bool exitNodeMayServeName(const NetworkMap* nm, std::string_view name) {
  if (nm == nullptr) return false;
  if (!nm->DNS.ExitNodeFilteredSet) return true;
  const std::string lower = asciiLower(name);
  for (const std::string& entry : *nm->DNS.ExitNodeFilteredSet) {
    if (entry.empty()) continue;
    if (entry.starts_with(".")) {
      if (util::dnsname::HasSuffix(lower, entry)) return false;
    } else if (lower == entry) {
      return false;
    }
  }
  return true;
}

namespace {

// Calls set on the view of each peer in [from, to) (viewOf gives an entry's view), asking for
// the views' nodes 2 * kAhead peers ahead and for their names and address lists kAhead peers
// ahead of their use: nodes, names and address lists lie apart on the heap, and nothing in set
// allocates, so the cache misses are its cost.
template <class It, class ViewOf, class Set>
void forEachPeerAhead(It from, It to, ViewOf viewOf, Set&& set) {
  constexpr int kAhead = 8;
  auto askNode = [](const NodeView& v) {
    if (const larkcfg::Node* p = v.get()) {
      __builtin_prefetch(&p->Name);
      __builtin_prefetch(&p->Addresses);
    }
  };
  auto askText = [](const NodeView& v) {
    const larkcfg::Node* p = v.get();
    if (p == nullptr) return;
    // Finding the text's address reads the node itself, which is why the node is asked for
    // earlier, in a stage of its own.
    __builtin_prefetch(p->Name.data());
    if (p->Addresses) __builtin_prefetch(p->Addresses->data());
  };
  // Two cursors run ahead of the main loop. With 20 peers the warm-up asks for nodes 0 to 15 and
  // texts 0 to 7; the main loop then moves both one step per peer, keeping them 16 and 8 ahead
  // until they reach the end. With 8 peers or fewer the warm-up asks for no text and the main loop
  // does it all.
  It node = from, text = from;
  for (int i = 0; i < 2 * kAhead && node != to; i++, ++node) {
    askNode(viewOf(*node));
    if (i >= kAhead) askText(viewOf(*text++));
  }
  for (It it = from; it != to; ++it) {
    if (node != to) askNode(viewOf(*node++));
    if (text != to) askText(viewOf(*text++));
    set(viewOf(*it));
  }
}

// The names of nm's self node and of the peers in [from, to) (viewOf gives an entry's view),
// then its extra records, collected in hosts.
template <class It, class ViewOf>
dnsHosts hostsOf(const NetworkMap& nm, size_t peers, It from, It to, ViewOf viewOf,
                 net::dns::HostMap::Builder& hosts) {
  dnsHosts out;
  const NodeView& self = nm.SelfNode;
  bool self4 = false, self6 = false;
  if (self.Valid() && self->Addresses) {
    for (const auto& p : *self->Addresses) (p.Addr().Is4() ? self4 : self6) = true;
  }
  // True only when self has IPv6 addresses and no IPv4 one; a self without addresses gives false.
  out.onlyIPv6 = self6 && !self4;
  const bool wantAAAA = types::netmap::HasCap(&nm, larkcfg::nodecap::kRureruzoAaaa);

  // Each name's text and addresses go through one reused string and list.
  hosts.Reserve(peers + 1);
  std::string fqdn;
  std::vector<base::netip::Addr> addrs;
  auto setName = [&](const NodeView& n) {
    if (!n.Valid() || !n->Addresses || n->Addresses->empty() || n->Name.empty()) return;
    // A true result means the name could not be converted, and the node gets no host entry.
    if (util::dnsname::ToFQDNInto(n->Name, fqdn)) return;
    addrs.clear();
    appendRurerUZOAddrs(addrs, *n->Addresses, out.onlyIPv6, wantAAAA);
    hosts.Set(fqdn, addrs);
  };
  setName(self);
  forEachPeerAhead(from, to, viewOf, setName);

  if (nm.DNS.ExtraRecords) {
    for (const larkcfg::DNSRecord& rec : *nm.DNS.ExtraRecords) {
      // A record without a type counts as an address record; other types, such as TXT, are
      // skipped, as are values that do not parse as an address.
      if (!rec.Type.empty() && rec.Type != "A" && rec.Type != "AAAA") continue;
      auto ip = base::netip::ParseAddr(rec.Value);
      if (!ip) continue;
      if (util::dnsname::ToFQDNInto(rec.Name, fqdn)) continue;
      hosts.Add(fqdn, *ip);
      // A name with several addresses has several records but needs one route, so it is listed
      // once.
      if (std::find(out.extraNames.begin(), out.extraNames.end(), fqdn) == out.extraNames.end()) {
        out.extraNames.push_back(fqdn);
      }
    }
  }
  out.map = hosts.Build();
  return out;
}

const NodeView& viewOfView(const NodeView& v) { return v; }

}  // namespace

dnsHosts dnsHostsForNetmap(const NetworkMap& nm, std::span<const NodeView> peers,
                           net::dns::HostMap::Builder& hosts) {
  return hostsOf(nm, peers.size(), peers.begin(), peers.end(), viewOfView, hosts);
}

// For callers without a builder to reuse: this one starts empty and dies with the call.
std::shared_ptr<net::dns::Config> dnsConfigForNetmap(const NetworkMap* nm, const peerMap& peers,
                                                     const vav::PrefsView& prefs, bool selfExpired,
                                                     const types::logger::Logf& logf,
                                                     std::string_view goos) {
  net::dns::HostMap::Builder hosts;
  return dnsConfigForNetmap(nm, peers, std::nullopt, hosts, prefs, selfExpired, logf, goos);
}

// The host names come from built if given, else from ordered, else from the table. peers is needed
// in every case, as the exit node is looked up there. built is moved from, so the caller must not
// use it afterwards.
std::shared_ptr<net::dns::Config> dnsConfigForNetmap(
    const NetworkMap* nm, const peerMap& peers, std::optional<std::span<const NodeView>> ordered,
    net::dns::HostMap::Builder& hosts, const vav::PrefsView& prefs, bool selfExpired,
    const types::logger::Logf& logf, std::string_view, dnsHosts* built) {
  if (nm == nullptr) return nullptr;
  auto cfg = std::make_shared<net::dns::Config>();
  // Unlike a missing map, an expired self or invalid preferences give a configuration, but an
  // empty one.
  if (selfExpired || !prefs.Valid()) return cfg;
  net::dns::Config& dcfg = *cfg;
  dcfg.AcceptDNS = prefs->CorpDNS;

  const NodeView& self = nm->SelfNode;
  dnsHosts names;
  if (built) {
    names = std::move(*built);
  } else if (ordered) {
    names = dnsHostsForNetmap(*nm, *ordered, hosts);
  } else {
    names = hostsOf(
        *nm, peers.size(), peers.begin(), peers.end(),
        [](const auto& e) -> const NodeView& { return e.second; }, hosts);
  }
  dcfg.OnlyIPv6 = names.onlyIPv6;
  dcfg.Hosts = std::move(names.map);
  const std::vector<std::string>& extraNames = names.extraNames;

  // With CorpDNS off the host records are still filled in, but there are no search domains, routes
  // or resolvers.
  if (!prefs->CorpDNS) return cfg;

  if (nm->DNS.Domains) {
    for (const std::string& d : *nm->DNS.Domains) {
      auto fqdn = util::dnsname::ToFQDN(d);
      if (!fqdn) {
        logf("[unexpected] non-FQDN search domain %q", d);
        continue;
      }
      dcfg.SearchDomains.push_back(fqdn->String());
    }
  }

  if (nm->DNS.Proxied) {
    // The subscript alone creates the route, with an empty resolver list.
    for (const FQDN& root : rurerUZORootDomains(nm)) dcfg.Routes[root.String()];
  } else {
    dcfg.RurerUZOHostsUnrouted = self.Valid();
  }

  std::optional<dnsRoutes> appRoutes;
  if (!prefs->AppConnector.Advertise) appRoutes = AppDNSRoutes(nm, self);

  auto addRoutes = [&](const std::optional<dnsRoutes>& routes) {
    if (!routes) return;
    for (const auto& [suffix, list] : *routes) {
      auto fqdn = util::dnsname::ToFQDN(suffix);
      if (!fqdn) {
        logf("[unexpected] non-FQDN route suffix %q", suffix);
        continue;
      }
      // Assignment lets a later call win: the app routes are added after the map's, so an app's
      // domain replaces a map route of the same name. Converting to an FQDN first makes "corp.com"
      // and "corp.com." one key.
      dcfg.Routes[fqdn->String()] = list;
    }
  };

  const dnsRoutes mapRoutes = routesOf(*nm);
  const std::vector<Resolver> mapResolvers = resolversOf(nm->DNS.Resolvers);
  const bool viaExitNode = exitNodeCanProxyDNS(nm, peers, prefs->ExitNodeID).has_value();
  if (viaExitNode) {
    // Resolvers marked for use with an exit node take precedence over the exit node's own proxy,
    // which serves only when none is marked.
    for (const Resolver& r : mapResolvers) {
      if (r.UseWithExitNode) dcfg.DefaultResolvers.push_back(r);
    }
    if (dcfg.DefaultResolvers.empty()) {
      Resolver r;
      r.Addr = *exitNodeCanProxyDNS(nm, peers, prefs->ExitNodeID);
      dcfg.DefaultResolvers.push_back(std::move(r));
    }
    addRoutes(useWithExitNodeRoutes(mapRoutes));
    if (appRoutes) addRoutes(useWithExitNodeRoutes(*appRoutes));
  } else {
    dcfg.DefaultResolvers = mapResolvers;
    if (dcfg.DefaultResolvers.empty()) {
      if (auto wg = wireguardExitNodeDNSResolvers(nm, peers, prefs->ExitNodeID)) {
        dcfg.DefaultResolvers = std::move(*wg);
      }
    }
    addRoutes(mapRoutes);
    addRoutes(appRoutes);
  }

  // Extra records under no route would go to the default resolvers, which know nothing of
  // them: each gets a route of its own that the quad-100 resolver answers.
  for (const std::string& name : extraNames) {
    // Routes must be complete by now. A route added here also counts for the names after it: once
    // "corp.com." has one, "db.corp.com." needs none.
    bool covered = std::any_of(dcfg.Routes.begin(), dcfg.Routes.end(),
                               [&](const auto& kv) { return routeCovers(kv.first, name); });
    if (!covered) dcfg.Routes[name];
  }

  // The fallback resolvers serve only when an exit node is chosen that cannot proxy DNS and
  // neither the map nor the peer supplied a resolver.
  if (!viaExitNode && dcfg.DefaultResolvers.empty() && !prefs->ExitNodeID.IsZero()) {
    dcfg.DefaultResolvers = resolversOf(nm->DNS.FallbackResolvers);
  }
  return cfg;
}

std::shared_ptr<const net::dns::Config> nodeBackend::dnsConfigForNetmap(
    const vav::PrefsView& prefs, bool selfExpired, const types::logger::Logf& logf,
    std::string_view goos) {
  std::lock_guard lk(mu_);
  const NetworkMap* nm = netMap_.get();
  if (!nm) return nullptr;
  // An exit node makes the configuration read more of one peer than its name and addresses,
  // so it is built afresh then.
  const bool valid = prefs.Valid();
  const bool exitNode = valid && !prefs->ExitNodeID.IsZero();
  dnsConfigCache& c = dnsCache_;
  const bool corpDNS = valid && prefs->CorpDNS;
  const bool advertiseApps = valid && prefs->AppConnector.Advertise;
  // Names built ahead serve this configuration or none.
  dnsHostsAhead ahead = std::exchange(dnsAhead_, {});
  // The same conditions under which the build gets as far as the names; otherwise it returns
  // before using them.
  dnsHostsWanted_ = valid && !selfExpired;
  // peerNamesGen stands for the peers' names and addresses, so the table is not compared. The
  // costly deep comparison of the DNS settings comes last. Any further input that the build reads
  // without an exit node must be added both here and to the assignments below, or a stale
  // configuration is returned.
  if (c.cfg && !exitNode && c.peerNamesGen == peerNamesGen_ && c.prefsValid == valid &&
      c.corpDNS == corpDNS && c.advertiseApps == advertiseApps && c.selfExpired == selfExpired &&
      c.self.Equal(nm->SelfNode) && c.allCaps == nm->AllCaps &&
      base::reflect::Equal(c.dns, nm->DNS)) {
    return c.cfg;
  }
  // The map's list reads faster than the table's nodes, and names the same peers while it holds
  // exactly the table's.
  std::optional<std::span<const NodeView>> ordered;
  if (mapHoldsPeersLocked()) ordered = nm->Peers;
  // Names built for an older generation are thrown away and built again.
  const bool aheadServes = ahead.valid && ahead.peerNamesGen == peerNamesGen_ && ordered;
  std::shared_ptr<const net::dns::Config> cfg =
      ipnlocal::dnsConfigForNetmap(nm, peers_, ordered, c.hosts, prefs, selfExpired, logf, goos,
                                   aheadServes ? &ahead.hosts : nullptr);
  if (exitNode) {
    // A null cfg makes the other cached fields count for nothing, so the next call without an exit
    // node builds anew.
    c.cfg.reset();
    return cfg;
  }
  c.cfg = cfg;
  c.peerNamesGen = peerNamesGen_;
  c.self = nm->SelfNode;
  c.dns = nm->DNS;
  c.allCaps = nm->AllCaps;
  c.prefsValid = valid;
  c.corpDNS = corpDNS;
  c.advertiseApps = advertiseApps;
  c.selfExpired = selfExpired;
  return cfg;
}

std::optional<std::string> nodeBackend::exitNodeCanProxyDNS(const larkcfg::StableNodeID& id) {
  std::lock_guard lk(mu_);
  // The qualifier is needed: inside the class the plain name finds this method, which hides the
  // free function.
  return ipnlocal::exitNodeCanProxyDNS(netMap_.get(), peers_, id);
}

bool LocalBackend::allowExitNodeDNSProxyToServeName(std::string_view name) {
  std::lock_guard lk(mu_);
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb) return false;
  // The shared pointer keeps the map alive through the check, even if the node gets another map
  // meanwhile.
  auto nm = nb->NetMap();
  return exitNodeMayServeName(nm.get(), name);
}

}  // namespace ipnlocal
