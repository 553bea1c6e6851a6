// The DNS configuration derived from a network map: names, routes, resolvers, and DNS through
// an exit node.

#include "vav/ipnlocal/dns_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "larkcfg/nodecap/nodecap.h"
#include "types/logger/capture_test.h"
#include "vav/ipnlocal/exit_test_peer.h"

namespace ipnlocal {
namespace {

using base::netip::Prefix;
using larkcfg::Node;
using larkcfg::NodeView;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using types::dnstype::Resolver;

// The parse result is dereferenced unchecked, so the text given here must be a valid prefix with
// its length, such as one ending in /32.
Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Order is kept, so a comparison with the result also checks the order in which the addresses were
// collected.
std::vector<std::string> Strs(std::span<const base::netip::Addr> as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  return out;
}

// Keeps the address text and drops the other fields; a test that cares about UseWithExitNode or
// the bootstrap addresses has to look at the resolver itself.
std::vector<std::string> Addrs(const std::vector<Resolver>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Addr);
  return out;
}

// dnsRoutes is a std::map, so the suffixes come out sorted and the expected lists below are
// written in that order, not in the order of insertion.
std::vector<std::string> Keys(const dnsRoutes& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// withExit sets the mark that lets a resolver stay in force while an exit node is used; without it
// the resolver counts as an ordinary one.
Resolver R(std::string addr, bool withExit = false) {
  Resolver r;
  r.Addr = std::move(addr);
  r.UseWithExitNode = withExit;
  return r;
}

larkcfg::ResolverList List(std::vector<Resolver> rs) {
  larkcfg::ResolverList out;
  for (auto& r : rs) out.emplace_back(std::move(r));
  return out;
}

// A map with self node "self.example.mesh.test." and peers built by the tests.
struct Fixture {
  types::netmap::NetworkMap nm;
  peerMap peers;
  std::shared_ptr<vav::Prefs> prefs = vav::NewPrefs();
  types::logger::testing::Capture logs;

  // The default self node has both address families. Passing a list without an IPv4 address is how
  // a test gets an IPv6-only node.
  explicit Fixture(std::vector<std::string> selfAddrs = {"100.64.0.1/32",
                                                         "fd7a:115c:a1e0::1/128"}) {
    Node self;
    self.ID = larkcfg::NodeID(1);
    self.Name = "self.example.mesh.test.";
    std::vector<Prefix> ps;
    for (const auto& a : selfAddrs) ps.push_back(P(a));
    self.Addresses = ps;
    // The view holds its own copy of the node, so a test that needs another self node copies the
    // struct, edits the copy and installs a new view.
    nm.SelfNode = NodeView(std::make_shared<const Node>(self));
    prefs->CorpDNS = true;
  }
  // The returned node is the one the peer's view will point to, not a copy. A test may therefore
  // go on editing it after Run, and the next Run sees the change without adding the peer again.
  Node& AddPeer(int id, std::string name, std::vector<std::string> addrs) {
    auto n = std::make_shared<Node>();
    n->ID = larkcfg::NodeID(id);
    // The stable ID follows from the number: peer 2 is "s2", the value tests put in ExitNodeID.
    n->StableID = larkcfg::StableNodeID("s" + std::to_string(id));
    n->Name = std::move(name);
    std::vector<Prefix> ps;
    for (const auto& a : addrs) ps.push_back(P(a));
    n->Addresses = ps;
    pending.push_back(n);
    return *n;
  }
  // Moves the waiting peers into the map and builds a configuration from the present state of nm
  // and prefs. It can be called repeatedly: peers stay from one call to the next, and so do the
  // captured log lines.
  std::shared_ptr<net::dns::Config> Run(bool expired = false) {
    for (auto& n : pending) peers[n->ID] = NodeView(n);
    pending.clear();
    return dnsConfigForNetmap(&nm, peers, prefs->View(), expired, logs.Logf(), "windows");
  }
  // Peers added since the last Run. They are not yet in peers, so a test that passes f.peers to a
  // function directly needs a Run before it for them to be found.
  std::vector<std::shared_ptr<Node>> pending;
};

TEST(DNSConfig, NoMapAndExpiredKey) {
  Fixture f;
  f.AddPeer(2, "peer.example.mesh.test.", {"100.64.0.2/32"});
  EXPECT_EQ(dnsConfigForNetmap(nullptr, f.peers, f.prefs->View(), false, {}, "windows"), nullptr);
  auto cfg = f.Run(/*expired=*/true);
  ASSERT_NE(cfg, nullptr);
  // The fixture turns CorpDNS on, so it is the expired key alone that makes this false. Hosts is
  // empty as well, although the self node and a peer have usable names.
  EXPECT_FALSE(cfg->AcceptDNS);
  EXPECT_TRUE(cfg->Hosts.empty());
  EXPECT_TRUE(cfg->Routes.empty());
}

TEST(DNSConfig, NamesAndExtraRecordsWithoutCorpDNS) {
  Fixture f;
  // Turning CorpDNS off must drop the resolvers and routes set below, while the names of nodes and
  // extra records still reach Hosts.
  f.prefs->CorpDNS = false;
  f.AddPeer(2, "both.example.mesh.test.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  f.AddPeer(3, "six.example.mesh.test.", {"fd7a:115c:a1e0::3/128"});
  f.AddPeer(4, "bad name..", {"100.64.0.4/32"});
  f.AddPeer(5, "", {"100.64.0.5/32"});
  f.nm.DNS.Resolvers = List({R("8.8.8.8")});
  f.nm.DNS.Routes.emplace()["corp.example."] = List({R("10.0.0.53")});
  // The first two records differ in the trailing dot and in the type, yet both land under one
  // name, since an empty type counts as an address record. The CNAME and the unparsable address
  // are skipped, and the last record adds to the self node's own entry.
  f.nm.DNS.ExtraRecords =
      std::vector<larkcfg::DNSRecord>{{"db.corp.example", "A", "10.1.0.1"},
                                      {"db.corp.example.", "", "10.1.0.2"},
                                      {"alias.example", "CNAME", "db.corp.example."},
                                      {"txt.example", "A", "not an ip"},
                                      {"self.example.mesh.test", "AAAA", "fd00::9"}};
  auto cfg = f.Run();
  EXPECT_FALSE(cfg->AcceptDNS);
  EXPECT_TRUE(cfg->Routes.empty());
  EXPECT_TRUE(cfg->DefaultResolvers.empty());
  EXPECT_TRUE(cfg->SearchDomains.empty());
  EXPECT_FALSE(cfg->OnlyIPv6);
  std::map<std::string, std::vector<std::string>> hosts;
  // Copying into a std::map frees the comparison from the order in which Hosts iterates; the order
  // of addresses within a name still counts.
  for (const auto& [k, v] : cfg->Hosts) hosts[std::string(k)] = Strs(v);
  EXPECT_EQ(hosts, (std::map<std::string, std::vector<std::string>>{
                       {"both.example.mesh.test.", {"100.64.0.2"}},  // no AAAA capability
                       {"six.example.mesh.test.", {"fd7a:115c:a1e0::3"}},
                       {"db.corp.example.", {"10.1.0.1", "10.1.0.2"}},
                       {"self.example.mesh.test.", {"100.64.0.1", "fd00::9"}},  // record appended
                   }));
}

// The rule under test: a self node with IPv4 hides a peer's IPv6 address when the peer also has
// IPv4, unless the map grants the AAAA capability. An IPv6-only self node gets the IPv6 address
// alone, with or without the capability.
TEST(DNSConfig, AddressFamilies) {
  struct Case {
    std::vector<std::string> self;
    bool aaaa;
    bool onlyV6;
    std::vector<std::string> both;  // a peer with IPv4 and IPv6
  } cases[] = {
      {{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, false, false, {"100.64.0.2"}},
      {{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"},
       true,
       false,
       {"100.64.0.2", "fd7a:115c:a1e0::2"}},
      {{"fd7a:115c:a1e0::1/128"}, false, true, {"fd7a:115c:a1e0::2"}},
      {{"fd7a:115c:a1e0::1/128"}, true, true, {"fd7a:115c:a1e0::2"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.self);
    if (c.aaaa)
      f.nm.AllCaps = util::set::Set<std::string>::Of(std::string(larkcfg::nodecap::kRureruzoAaaa));
    f.AddPeer(2, "both.example.mesh.test.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
    auto cfg = f.Run();
    EXPECT_EQ(cfg->OnlyIPv6, c.onlyV6);
    // The two flags are printed as digits on failure, so "10" points to the row with the
    // capability and a self node that has IPv4.
    EXPECT_EQ(Strs(cfg->Hosts.at("both.example.mesh.test.")), c.both) << c.aaaa << c.onlyV6;
    if (c.onlyV6) {
      EXPECT_EQ(Strs(cfg->Hosts.at("self.example.mesh.test.")),
                std::vector<std::string>{"fd7a:115c:a1e0::1"});
    }
  }
}

TEST(DNSConfig, RootDomainsSearchDomainsAndExtraRecordRoutes) {
  Fixture f;
  // Proxied is what brings in the 66 root routes checked below.
  f.nm.DNS.Proxied = true;
  f.nm.DNS.Domains = std::vector<std::string>{"example.mesh.test", "bad..domain", "corp.example."};
  // Written without the trailing dot on purpose of the check below: the route must come out under
  // the qualified key "corp.example.".
  f.nm.DNS.Routes.emplace()["corp.example"] = List({R("10.0.0.53")});
  (*f.nm.DNS.Routes)["bad..suffix"] = List({R("10.0.0.54")});
  f.nm.DNS.ExtraRecords = std::vector<larkcfg::DNSRecord>{{"db.corp.example", "A", "10.1.0.1"},
                                                          {"nas.home.example", "A", "10.2.0.1"}};
  auto cfg = f.Run();
  EXPECT_TRUE(cfg->AcceptDNS);
  EXPECT_FALSE(cfg->RurerUZOHostsUnrouted);
  EXPECT_THAT(cfg->SearchDomains, ElementsAre("example.mesh.test.", "corp.example."));
  // The expected list also fixes the order: search domains are reported before route suffixes.
  EXPECT_EQ(f.logs.Matching("[unexpected]"),
            (std::vector<std::string>{"[unexpected] non-FQDN search domain \"bad..domain\"",
                                      "[unexpected] non-FQDN route suffix \"bad..suffix\""}));

  auto roots = rurerUZORootDomains(&f.nm);
  // One name for the map's suffix, one for the IPv6 reverse zone and 64 for the IPv4 range, whose
  // second octet runs from 64 to 127: 1 + 1 + 64 = 66. Index 2 is therefore octet 64 and index 65
  // is octet 127.
  ASSERT_EQ(roots.size(), 66u);
  EXPECT_EQ(roots[0].String(), "example.mesh.test.");
  EXPECT_EQ(roots[1].String(), "0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  EXPECT_EQ(roots[2].String(), "64.100.in-addr.arpa.");
  EXPECT_EQ(roots[65].String(), "127.100.in-addr.arpa.");
  for (const auto& r : roots) {
    ASSERT_TRUE(cfg->Routes.contains(r.String())) << r.String();
    EXPECT_TRUE(cfg->Routes.at(r.String()).empty());
  }
  // db.corp.example. rides on the corp.example. route; nas.home.example. gets its own.
  EXPECT_EQ(Addrs(cfg->Routes.at("corp.example.")), std::vector<std::string>{"10.0.0.53"});
  EXPECT_FALSE(cfg->Routes.contains("db.corp.example."));
  ASSERT_TRUE(cfg->Routes.contains("nas.home.example."));
  EXPECT_TRUE(cfg->Routes.at("nas.home.example.").empty());
  // The 66 roots plus corp.example. and nas.home.example.; the malformed suffix adds no entry.
  EXPECT_EQ(cfg->Routes.size(), 66u + 2u);

  // Not proxied: no root routes, names reach the OS unrouted.
  f.nm.DNS.Proxied = false;
  // With the corp.example route gone, no suffix covers db.corp.example. any longer, so it now gets
  // a route of its own.
  f.nm.DNS.Routes.reset();
  f.nm.DNS.Domains.reset();
  cfg = f.Run();
  EXPECT_TRUE(cfg->RurerUZOHostsUnrouted);
  EXPECT_THAT(Keys(cfg->Routes), ElementsAre("db.corp.example.", "nas.home.example."));

  // A root route "." covers every extra record.
  f.nm.DNS.Routes.emplace()["."] = List({R("10.0.0.53")});
  EXPECT_THAT(Keys(f.Run()->Routes), ElementsAre("."));

  types::netmap::NetworkMap bare;
  EXPECT_THAT(rurerUZORootDomains(&bare), IsEmpty());
}

TEST(DNSConfig, ExitNodeThatProxiesDNS) {
  Fixture f;
  Node& exit = f.AddPeer(2, "exit.example.mesh.test.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  // At this capability version the exit node counts as answering DNS even though its Hostinfo
  // lists no DNS service; at 25, further down, the service is required.
  exit.Cap = 26;
  larkcfg::Hostinfo hi;
  hi.Services = std::vector<larkcfg::Service>{exittest::Svc(larkcfg::kPeerAPI4, 41641)};
  exit.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
  f.prefs->ExitNodeID = larkcfg::StableNodeID("s2");
  // One route for each outcome under an exit node: unmarked resolvers remove the suffix, a mixed
  // list shrinks to its marked resolver, and an empty list stays because the node answers that
  // domain itself.
  f.nm.DNS.Routes.emplace()["corp.example."] = List({R("10.0.0.53")});
  (*f.nm.DNS.Routes)["both.example."] = List({R("10.0.0.54"), R("10.0.0.55", true)});
  (*f.nm.DNS.Routes)["local.example."] = larkcfg::ResolverList{};
  f.nm.DNS.FallbackResolvers = List({R("9.9.9.9")});

  auto cfg = f.Run();
  EXPECT_EQ(Addrs(cfg->DefaultResolvers),
            std::vector<std::string>{"http://100.64.0.2:41641/dns-query"});
  EXPECT_THAT(Keys(cfg->Routes), ElementsAre("both.example.", "local.example."));
  EXPECT_EQ(Addrs(cfg->Routes.at("both.example.")), std::vector<std::string>{"10.0.0.55"});

  // A resolver the server allows with exit nodes wins over the exit node's own.
  f.nm.DNS.Resolvers = List({R("8.8.8.8"), R("1.1.1.1", true)});
  // The unmarked resolver is dropped before the choice is made; the marked one is left and takes
  // the place of the exit node's URL.
  EXPECT_EQ(Addrs(f.Run()->DefaultResolvers), std::vector<std::string>{"1.1.1.1"});

  // Older peers need the service in Hostinfo; without it DNS stays with the map's resolvers,
  // and with none of those, the fallback ones.
  f.nm.DNS.Resolvers.reset();
  exit.Cap = 25;
  cfg = f.Run();
  EXPECT_EQ(Addrs(cfg->DefaultResolvers), std::vector<std::string>{"9.9.9.9"});
  EXPECT_THAT(Keys(cfg->Routes), ElementsAre("both.example.", "corp.example.", "local.example."));
  // The view made earlier holds a copy of hi, so the new service becomes visible through a new
  // view. Its port, 1, does not enter the URL, which keeps the port of the peer API service.
  hi.Services->push_back(exittest::Svc(larkcfg::kPeerAPIDNS, 1));
  exit.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
  EXPECT_EQ(exitNodeCanProxyDNS(&f.nm, f.peers, larkcfg::StableNodeID("s2")),
            std::optional<std::string>("http://100.64.0.2:41641/dns-query"));
  EXPECT_EQ(exitNodeCanProxyDNS(&f.nm, f.peers, {}), std::nullopt);
  EXPECT_EQ(exitNodeCanProxyDNS(&f.nm, f.peers, larkcfg::StableNodeID("nope")), std::nullopt);
}

TEST(DNSConfig, WireGuardOnlyExitNodeResolvers) {
  Fixture f;
  Node& wg = f.AddPeer(2, "wg.example.", {"100.64.0.2/32"});
  wg.IsWireGuardOnly = true;
  Resolver r = R("https://dns.example/q");
  // Set so that the test notices if a resolver's address were carried over without its bootstrap
  // addresses.
  r.BootstrapResolution = {base::netip::MustParseAddr("192.0.2.53")};
  wg.ExitNodeDNSResolvers = List({r});
  f.prefs->ExitNodeID = larkcfg::StableNodeID("s2");
  f.nm.DNS.FallbackResolvers = List({R("9.9.9.9")});
  auto cfg = f.Run();
  ASSERT_EQ(cfg->DefaultResolvers.size(), 1u);
  EXPECT_EQ(cfg->DefaultResolvers[0].Addr, "https://dns.example/q");
  EXPECT_EQ(Strs(cfg->DefaultResolvers[0].BootstrapResolution),
            std::vector<std::string>{"192.0.2.53"});
  // The map's own resolvers come first.
  f.nm.DNS.Resolvers = List({R("8.8.8.8")});
  // This resolver is unmarked and still wins, unlike with an exit node that proxies DNS, where an
  // unmarked one is dropped.
  EXPECT_EQ(Addrs(f.Run()->DefaultResolvers), std::vector<std::string>{"8.8.8.8"});
  // The node still lists its resolvers; clearing the flag alone must be enough to have them
  // ignored.
  wg.IsWireGuardOnly = false;
  EXPECT_EQ(wireguardExitNodeDNSResolvers(&f.nm, f.peers, larkcfg::StableNodeID("s2")),
            std::nullopt);
}

TEST(DNSConfig, UseWithExitNodeRoutes) {
  EXPECT_EQ(useWithExitNodeRoutes({}), std::nullopt);
  // The sole suffix loses its sole resolver, so the result is none rather than an empty map.
  EXPECT_EQ(useWithExitNodeRoutes({{"a.", {R("1.1.1.1")}}}), std::nullopt);
  auto got = useWithExitNodeRoutes(
      {{"a.", {R("1.1.1.1")}}, {"b.", {}}, {"c.", {R("2.2.2.2", true), R("3.3.3.3")}}});
  ASSERT_TRUE(got);
  EXPECT_THAT(Keys(*got), ElementsAre("b.", "c."));
  EXPECT_EQ(Addrs(got->at("c.")), std::vector<std::string>{"2.2.2.2"});
}

TEST(DNSConfig, AppDNSRoutes) {
  Fixture f;
  auto self = std::make_shared<Node>(*f.nm.SelfNode.AsStruct());
  self->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
      std::vector<larkcfg::RawMessage>{
          larkcfg::RawMessage(R"({"name":"one","domains":["*.Apps.Example","x.example"]})"),
          larkcfg::RawMessage(R"({"name":"two","domains":["apps.example"]})")};
  f.nm.SelfNode = NodeView(self);
  EXPECT_EQ(AppDNSRoutes(&f.nm, f.nm.SelfNode), std::nullopt);  // the map does not grant it
  f.nm.AllCaps =
      util::set::Set<std::string>::Of(std::string(larkcfg::nodecap::kCapAppConnectorsExperimental));
  auto routes = AppDNSRoutes(&f.nm, f.nm.SelfNode);
  ASSERT_TRUE(routes);
  // "*.Apps.Example" is reduced to "apps.example": the wildcard label goes and the case is folded.
  // These keys have no trailing dot; the dot appears once the configuration takes the routes over.
  EXPECT_THAT(Keys(*routes), ElementsAre("apps.example", "x.example"));
  // App "one" comes first but lists the domain by wildcard, so the exact listing of "two" wins.
  EXPECT_EQ(Addrs(routes->at("apps.example")), std::vector<std::string>{"larkspire-app:two"});
  EXPECT_TRUE(routes->at("x.example")[0].UseWithExitNode);

  EXPECT_TRUE(f.Run()->Routes.contains("apps.example."));
  f.prefs->AppConnector.Advertise = true;  // a connector itself resolves its apps directly
  EXPECT_FALSE(f.Run()->Routes.contains("apps.example."));
}

// DNS for a domain goes to the app whose traffic the connector feature picks for it: an exact
// listing beats a wildcard whatever the order, and the first app wins among equals.
TEST(DNSConfig, AppDNSRoutesPrecedence) {
  Fixture f;
  f.nm.AllCaps =
      util::set::Set<std::string>::Of(std::string(larkcfg::nodecap::kCapAppConnectorsExperimental));
  auto self = std::make_shared<Node>(*f.nm.SelfNode.AsStruct());
  self->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
      std::vector<larkcfg::RawMessage>{
          larkcfg::RawMessage(R"({"name":"one","domains":["d.example","both.example"]})"),
          larkcfg::RawMessage(R"({"name":"two","domains":["*.d.example","both.example"]})"),
          larkcfg::RawMessage(R"({"name":"three","domains":["*.w.example"]})"),
          larkcfg::RawMessage(R"({"name":"four","domains":["*.w.example"]})")};
  f.nm.SelfNode = NodeView(self);
  auto routes = AppDNSRoutes(&f.nm, f.nm.SelfNode);
  ASSERT_TRUE(routes);
  // Here the exact listing comes first and the wildcard second, the reverse of the previous test,
  // and the exact one must win again.
  EXPECT_EQ(Addrs(routes->at("d.example")), std::vector<std::string>{"larkspire-app:one"});
  EXPECT_EQ(Addrs(routes->at("both.example")), std::vector<std::string>{"larkspire-app:one"});
  EXPECT_EQ(Addrs(routes->at("w.example")), std::vector<std::string>{"larkspire-app:three"});
}

TEST(DNSConfig, ExitNodeFilteredSet) {
  types::netmap::NetworkMap nm;
  EXPECT_FALSE(exitNodeMayServeName(nullptr, "a.example.com."));
  EXPECT_TRUE(exitNodeMayServeName(&nm, "a.example.com."));
  // An entry with a leading dot covers names below the domain but not the domain itself, so
  // ".example.com" refuses a.example.com and lets example.com and notexample.com through. The
  // empty entry must match nothing.
  nm.DNS.ExitNodeFilteredSet = std::vector<std::string>{"", ".example.com", "exact.org"};
  struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"a.example.com.", false}, {"A.EXAMPLE.COM", false}, {"b.a.example.com", false},
      {"example.com", true},     {"example.com.", true},   {"notexample.com", true},
      {"exact.org", false},      {"EXACT.ORG", false},     {"a.exact.org", true},
      {"exact.org.", true},  // other entries match the name exactly as written
  };
  for (const auto& c : cases) EXPECT_EQ(exitNodeMayServeName(&nm, c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace ipnlocal
