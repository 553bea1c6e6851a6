#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "larkcfg/nodecap/nodecap.h"
#include "types/logger/capture_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using base::netip::Addr;
using base::netip::MustParseAddr;
using ::testing::ElementsAre;
using testutil::Key;
using testutil::MakeNode;
using testutil::P;

// A self node 1 and peers 2 (subnet router for 10.0.0.0/8), 3 (IPv6 only) and 5 (the dual
// stack peer of the dialer's cases), named under net.example.
std::shared_ptr<nodeBackend> Fixture(bool proxied = true, std::vector<std::string> selfCaps = {},
                                     std::vector<std::string> selfAddrs = {}) {
  auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
  auto nm = testutil::Map(
      MakeNode({.id = 1, .name = "self.net.example.", .addrs = selfAddrs, .caps = selfCaps}),
      {MakeNode({.id = 2, .routes = {"10.0.0.0/8"}}),
       MakeNode({.id = 3,
                 .name = "v6.net.example.",
                 .addrs = {"fd7a:115c:a1e0::3/128"},
                 .caps = {std::string(larkcfg::nodecap::kDnsSubdomainResolve)}}),
       MakeNode(
           {.id = 5, .name = "Dual.Net.Example.", .addrs = {"100.64.0.5/32", "fd7a::5/128"}})});
  nm->DNS.Proxied = proxied;
  nm->DNS.ExtraRecords = std::vector<larkcfg::DNSRecord>{{"v6rec.example", "", "fd00::9"},
                                                         {"v4rec.example", "", "10.9.9.9"}};
  nb->SetNetMap(nm);
  // The subnet router is chosen for its subnet once routes are accepted.
  nb->updateRouteManagerPrefs({}, false, true, false);
  return nb;
}

TEST(Lookups, PeerForAPacket) {
  auto nb = Fixture();
  EXPECT_EQ(lookupPeerByIPIn(*nb, MustParseAddr("100.64.0.1")), Key(1));  // the self node
  EXPECT_EQ(lookupPeerByIPIn(*nb, MustParseAddr("100.64.0.5")), Key(5));
  EXPECT_EQ(lookupPeerByIPIn(*nb, MustParseAddr("10.1.2.3")), Key(2));  // through the subnet
  EXPECT_FALSE(lookupPeerByIPIn(*nb, MustParseAddr("192.0.2.1")));

  auto cfg = peerConfigIn(*nb, Key(2));
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->AllowedIPs, testing::Contains(P("10.0.0.0/8")));
  EXPECT_FALSE(peerConfigIn(*nb, Key(99)));
}

TEST(Lookups, OwnerOfAnAddress) {
  auto nb = Fixture();
  auto self = peerForIPIn(*nb, MustParseAddr("100.64.0.1"), {});
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->IsSelf);
  EXPECT_EQ(self->Route, P("100.64.0.1/32"));
  auto self6 = peerForIPIn(*nb, MustParseAddr("fd7a:115c:a1e0::1"), {});
  ASSERT_TRUE(self6);
  EXPECT_EQ(self6->Route, P("fd7a:115c:a1e0::1/128"));
  auto routed = peerForIPIn(*nb, MustParseAddr("10.20.30.40"), {});
  ASSERT_TRUE(routed);
  EXPECT_FALSE(routed->IsSelf);
  EXPECT_EQ(routed->Node->ID, larkcfg::NodeID(2));
  EXPECT_EQ(routed->Route, P("10.0.0.0/8"));
  EXPECT_FALSE(peerForIPIn(*nb, MustParseAddr("192.0.2.1"), {}));
}

TEST(Lookups, DialerNames) {
  auto nb = Fixture();
  struct Case {
    std::string host, network;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"dual.net.example", "tcp6", "fd7a::5"},
      {"dual.net.example", "tcp4", "100.64.0.5"},
      {"dual", "tcp", "100.64.0.5"},
      {"v6.net.example", "tcp", "fd7a:115c:a1e0::3"},
      {"v6.net.example", "tcp4", std::nullopt},
      {"v6rec.example", "udp4", std::nullopt},
      {"v6rec.example", "udp", "fd00::9"},
      {"v4rec.example", "tcp6", std::nullopt},
      {"v4rec.example", "tcp4", "10.9.9.9"},
      {"nowhere.example", "tcp", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolveRurerUZOIn(*nb, c.host, c.network, {});
    std::optional<std::string> gotText;
    if (got) gotText = got->String();
    EXPECT_EQ(gotText, c.want) << c.host << " " << c.network;
  }
}

TEST(Lookups, ResolverHostAddresses) {
  auto on = Fixture(true);
  auto off = Fixture(false);
  auto text = [](const std::optional<std::vector<Addr>>& v) {
    std::vector<std::string> out;
    if (v) {
      for (const Addr& a : *v) out.push_back(a.String());
    }
    return out;
  };
  // A single label only while RurerUZO is on; a trailing dot and letter case do not matter.
  EXPECT_THAT(text(on->rurerUZOHostAddrs("dual")), ElementsAre("100.64.0.5"));
  EXPECT_FALSE(off->rurerUZOHostAddrs("dual"));
  EXPECT_THAT(text(off->rurerUZOHostAddrs("DUAL.net.example.")), ElementsAre("100.64.0.5"));
  EXPECT_THAT(text(on->rurerUZOHostAddrs("v6.net.example")), ElementsAre("fd7a:115c:a1e0::3"));

  auto aaaa = Fixture(true, {std::string(larkcfg::nodecap::kRureruzoAaaa)});
  EXPECT_THAT(text(aaaa->rurerUZOHostAddrs("dual")), ElementsAre("100.64.0.5", "fd7a::5"));
  auto v6self = Fixture(true, {}, {"fd7a:115c:a1e0::1/128"});
  EXPECT_THAT(text(v6self->rurerUZOHostAddrs("dual")), ElementsAre("fd7a::5"));
}

TEST(Lookups, ReverseNamesAndSubdomains) {
  auto nb = Fixture();
  EXPECT_EQ(nb->rurerUZOPTR(MustParseAddr("100.64.0.5")), "Dual.Net.Example.");
  EXPECT_EQ(nb->rurerUZOPTR(MustParseAddr("100.64.0.1")), "self.net.example.");
  EXPECT_FALSE(nb->rurerUZOPTR(MustParseAddr("100.64.0.77")));

  EXPECT_TRUE(nb->rurerUZOSubdomainHost("v6.net.example"));
  EXPECT_FALSE(nb->rurerUZOSubdomainHost("dual.net.example"));
  EXPECT_FALSE(nb->rurerUZOSubdomainHost("self.net.example"));
  auto selfSub = Fixture(true, {std::string(larkcfg::nodecap::kDnsSubdomainResolve)});
  EXPECT_TRUE(selfSub->rurerUZOSubdomainHost("self.net.example."));
}

TEST(Lookups, AddressSelection) {
  std::vector<base::netip::Prefix> both = {P("fd7a::1/128"), P("100.64.0.1/32")};
  std::vector<base::netip::Prefix> v6 = {P("fd7a::1/128")};
  auto text = [](const std::vector<Addr>& v) {
    std::vector<std::string> out;
    for (const Addr& a : v) out.push_back(a.String());
    return out;
  };
  EXPECT_THAT(text(rurerUZOAddrs(both, false, false)), ElementsAre("100.64.0.1"));
  EXPECT_THAT(text(rurerUZOAddrs(both, false, true)), ElementsAre("fd7a::1", "100.64.0.1"));
  EXPECT_THAT(text(rurerUZOAddrs(both, true, false)), ElementsAre("fd7a::1"));
  EXPECT_THAT(text(rurerUZOAddrs(v6, false, false)), ElementsAre("fd7a::1"));
}

}  // namespace
}  // namespace ipnlocal
