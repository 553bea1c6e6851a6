/*
 * Checks what LocalBackend reports about itself and its mesh: the status snapshot filled by
 * UpdateStatus and the owner lookups WhoIs and WhoIsNodeKey. The tests that need a network map
 * describe one with MapBuilder, install the result of Build with SetNetMap and then query the
 * backend. The status tests pass a StatusBuilder to UpdateStatus and read the snapshot back from
 * it. Expected values come from the builder's defaults, such as user 10 for the self node and user
 * 20 for peers, so changing those defaults changes what is checked here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/json/json.h"
#include "lkd/lkd.h"
#include "proxymap/proxymap.h"
#include "types/key/node.h"
#include "types/logger/capture_test.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/surface_test.h"

namespace ipnlocal {
namespace {

using ::testing::ElementsAre;
using namespace surfacetest;

TEST(Status, WithoutNetworkMap) {
  LocalBackend b({});
  vav::ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  b.UpdateStatus(sb);
  const vav::ipnstate::Status& st = *sb.Status();
  EXPECT_EQ(st.BackendState, "NoState");
  EXPECT_TRUE(st.TUN);
  ASSERT_NE(st.Self, nullptr);
  EXPECT_EQ(st.Self->OS, "windows");
  EXPECT_FALSE(st.Self->HostName.empty());  // the machine's host name
  EXPECT_FALSE(st.Self->LarkspireIPs.has_value());
  EXPECT_FALSE(st.Self->InNetworkMap);
  EXPECT_EQ(st.CurrentLarknet, nullptr);
  EXPECT_EQ(st.ExitNodeStatus, nullptr);
  // An absent peer map and an empty one are both accepted, even though peers were asked for.
  EXPECT_TRUE(!st.Peer || st.Peer->empty());
}

TEST(Status, SelfPeersAndUsers) {
  LocalBackend b({});
  MapBuilder m;
  // The /24 reaches only AllowedIPs, because MapBuilder puts just single addresses into Addresses.
  // That is why the self node is expected to report two addresses, not three.
  m.Self(1, "self.example.mesh.test.", {"100.64.0.1/32", "fd7a::1/128", "10.1.0.0/24"});
  m.SelfCaps({"b", "a"});
  m.nm->Domain = "example.com";
  m.nm->DNS.Proxied = true;
  m.nm->DNS.CertDomains = std::vector<std::string>{"self.example.mesh.test"};
  // The peers live in a std::map, so this reference stays valid when peer 3 is added below.
  auto& exit = m.Peer(2, "exit.example.mesh.test.", {"100.64.0.2/32", "0.0.0.0/0", "::/0"});
  exit.Online = true;
  // Replaces the builder's default "n2". The ExitNodeID preference below must carry the same text
  // for this peer to be picked.
  exit.StableID = larkcfg::StableNodeID("nexit");
  exit.PrimaryRoutes = std::vector<base::netip::Prefix>{Pfx("192.168.7.0/24")};
  exit.KeyExpiry = base::Time::Unix(1700000000, 600'000'000);  // rounds up
  auto& p3 = m.Peer(3, "odd.example.mesh.test.", {"100.64.0.3/32", "10.0.0.0/24", "8.8.8.8/32"});
  p3.Expired = true;
  m.Services(p3, {{larkcfg::kPeerAPI4, 4444}, {larkcfg::kPeerAPI6, 6666}});
  m.User(10, "self@example.com");
  m.User(20, "other@example.com");
  // Build copies the nodes, so changes made through exit or p3 after this call would not reach the
  // backend.
  b.SetNetMap(m.Build());

  auto prefs = vav::NewPrefs();
  prefs->ExitNodeID = larkcfg::StableNodeID("nexit");
  // Refusing routes while a peer advertises some is what brings up the health message expected
  // below.
  prefs->RouteAll = false;
  prefs->Persist = std::make_shared<types::persist::Persist>();
  // A real key serves two checks: HaveNodeKey must be true, and the key's text must not appear in
  // the JSON at the end.
  prefs->Persist->PrivateNodeKey = types::key::NewNode();
  b.SetPrefs(prefs->View());

  vav::ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  b.UpdateStatus(sb);
  const vav::ipnstate::Status& st = *sb.Status();

  EXPECT_TRUE(st.HaveNodeKey);
  ASSERT_TRUE(st.Health.has_value());
  EXPECT_THAT(*st.Health,
              ElementsAre("Some peers are advertising routes but --accept-routes is false"));
  ASSERT_NE(st.CurrentLarknet, nullptr);
  EXPECT_EQ(st.CurrentLarknet->Name, "example.com");
  EXPECT_TRUE(st.CurrentLarknet->RurerUZOEnabled);
  // The suffix is the self name without its first label and trailing dot:
  // "self.example.mesh.test." gives "example.mesh.test".
  EXPECT_EQ(st.CurrentLarknet->RurerUZOSuffix, "example.mesh.test");
  EXPECT_EQ(st.RurerUZOSuffix, "example.mesh.test");
  ASSERT_TRUE(st.CertDomains.has_value());
  ASSERT_NE(st.ExitNodeStatus, nullptr);
  EXPECT_EQ(st.ExitNodeStatus->ID.String(), "nexit");
  EXPECT_TRUE(st.ExitNodeStatus->Online);

  // Self: every single address whatever its range, capabilities after the marker, sorted.
  ASSERT_NE(st.Self, nullptr);
  EXPECT_TRUE(st.Self->InNetworkMap);
  EXPECT_EQ(st.Self->DNSName, "self.example.mesh.test.");
  EXPECT_THAT(*st.Self->LarkspireIPs, ElementsAre(Addr("100.64.0.1"), Addr("fd7a::1")));
  EXPECT_THAT(*st.LarkspireIPs, ElementsAre(Addr("100.64.0.1"), Addr("fd7a::1")));
  ASSERT_TRUE(st.Self->Capabilities.has_value());
  // The marker plus the two capabilities given to SelfCaps, which were passed as "b", "a" and are
  // expected as "a", "b".
  ASSERT_EQ(st.Self->Capabilities->size(), 3u);
  EXPECT_THAT((*st.Self->Capabilities)[0],
              ::testing::EndsWith("/S/DEPRECATED-NODE-CAPS#see-capmap"));
  EXPECT_EQ((*st.Self->Capabilities)[1], "a");
  EXPECT_EQ((*st.Self->Capabilities)[2], "b");

  ASSERT_TRUE(st.Peer.has_value());
  // Peers 2 and 3; the self node is reported in Self and not counted here.
  ASSERT_EQ(st.Peer->size(), 2u);
  const auto& ex = *st.Peer->at(m.Key(2));
  EXPECT_TRUE(ex.ExitNode);
  EXPECT_TRUE(ex.ExitNodeOption);
  EXPECT_TRUE(ex.Online);
  EXPECT_EQ(ex.UserID, larkcfg::UserID(20));
  ASSERT_TRUE(ex.KeyExpiry.has_value());
  // 1700000000.6 s becomes 1700000001, the next whole second.
  EXPECT_EQ(ex.KeyExpiry->Unix(), 1700000001);
  EXPECT_THAT(*ex.LarkspireIPs, ElementsAre(Addr("100.64.0.2")));
  const auto& odd = *st.Peer->at(m.Key(3));
  // Neither the /24 nor the single address outside the mesh ranges is a mesh address.
  EXPECT_THAT(*odd.LarkspireIPs, ElementsAre(Addr("100.64.0.3")));
  EXPECT_TRUE(odd.Expired);
  EXPECT_FALSE(odd.ExitNodeOption);
  // An IPv4 peer-API URL; the IPv6 port has no IPv6 address to go with.
  EXPECT_THAT(*odd.PeerAPIURL, ElementsAre("http://100.64.0.3:4444"));

  ASSERT_TRUE(st.User.has_value());
  EXPECT_EQ(st.User->size(), 2u);

  // Nothing in the status carries the private key.
  std::string json = base::json::Marshal(st).value_or("");
  // Skipping eight characters, the length of "privkey:", leaves the key material itself, so the
  // search would also find a key written without its prefix. The next check looks for the prefix
  // alone.
  EXPECT_EQ(json.find(prefs->Persist->PrivateNodeKey.MarshalText().substr(8)), std::string::npos);
  EXPECT_EQ(json.find("privkey:"), std::string::npos);
}

TEST(Status, ExitNodeMatchingNoPeerIsAbsent) {
  LocalBackend b({});
  MapBuilder m;
  m.Self(1, "self.example.mesh.test.", {"100.64.0.1/32"});
  m.Peer(2, "p.example.mesh.test.", {"100.64.0.2/32"});
  b.SetNetMap(m.Build());
  auto prefs = vav::NewPrefs();
  // The only peer has the default stable ID "n2", so nothing in the map matches this one.
  prefs->ExitNodeID = larkcfg::StableNodeID("gone");
  prefs->RouteAll = true;
  b.SetPrefs(prefs->View());
  vav::ipnstate::StatusBuilder sb;
  b.UpdateStatus(sb);
  EXPECT_EQ(sb.Status()->ExitNodeStatus, nullptr);
  EXPECT_FALSE(sb.Status()->Peer.has_value() && !sb.Status()->Peer->empty());  // not wanted
}

TEST(WhoIs, AddressesKeysAndProxiedConnections) {
  LocalBackend b({});
  MapBuilder m;
  m.Self(1, "self.example.mesh.test.", {"100.64.0.1/32"});
  m.Peer(2, "p.example.mesh.test.", {"100.64.1.2/32"});
  // User 99 never gets a profile. WhoIs and WhoIsNodeKey are expected to treat this node
  // differently below.
  m.Peer(3, "nouser.example.mesh.test.", {"100.64.1.3/32"}).User = larkcfg::UserID(99);
  m.User(10, "self@example.com");
  m.User(20, "peer@example.com", {"g1", "g2"});
  b.SetNetMap(m.Build());

  auto got = b.WhoIs("", AddrPort("100.64.1.2:0"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first->ID, larkcfg::NodeID(2));
  EXPECT_EQ(got->second.LoginName, "peer@example.com");
  EXPECT_THAT(got->second.Groups, ElementsAre("g1", "g2"));
  // The IPv4-mapped form finds the same node.
  auto mapped = b.WhoIs("tcp", AddrPort("[::ffff:100.64.1.2]:0"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->first->ID, larkcfg::NodeID(2));
  EXPECT_TRUE(b.WhoIs("", AddrPort("100.64.0.1:80")));    // the self node
  EXPECT_FALSE(b.WhoIs("", AddrPort("100.64.1.3:0")));    // no user profile
  EXPECT_FALSE(b.WhoIs("", AddrPort("127.0.0.1:5555")));  // no proxy mapper here

  // A loopback connection the userspace network stack proxied for the peer.
  if (!lkd::SubsystemProviders().NewProxyMapper) {
    // The provider is global to the process. It is set only when empty, before the system is made,
    // and stays in place for later tests.
    lkd::SubsystemProviders().NewProxyMapper = [] { return std::make_shared<proxymap::Mapper>(); };
  }
  auto sys = lkd::NewSystem();
  // Declared after sys, so it runs before sys is released, also when a failed ASSERT leaves the
  // test early.
  base::Defer closeBus([&] { sys->Bus.Get()->Close(); });
  ASSERT_NE(sys->ProxyMapper(), nullptr);
  // An empty error means success. The identity is registered for "udp" only, which the two lookups
  // below depend on.
  ASSERT_FALSE(sys->ProxyMapper()->RegisterIPPortIdentity("udp", AddrPort("127.0.0.1:5555"),
                                                          Addr("100.64.1.2")));
  SurfaceTestPeer::SetSys(b, sys);
  auto proxied = b.WhoIs("", AddrPort("127.0.0.1:5555"));  // tcp first, then udp
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->first->ID, larkcfg::NodeID(2));
  // Naming the protocol limits the search to it: the udp registration is not used as a fallback.
  EXPECT_FALSE(b.WhoIs("tcp", AddrPort("127.0.0.1:5555")));
  // Detaches the system before closeBus runs at the end of the scope, so the backend is not left
  // holding a system whose bus is closed.
  SurfaceTestPeer::SetSys(b, nullptr);

  auto byKey = b.WhoIsNodeKey(m.Key(3));
  ASSERT_TRUE(byKey);  // a known node whose user is missing: found, with an empty profile
  EXPECT_TRUE(byKey->second.LoginName.empty());
  // A freshly made key belongs to no node in the map, so the lookup finds nothing.
  EXPECT_FALSE(b.WhoIsNodeKey(types::key::NewNode().Public()));
}

}  // namespace
}  // namespace ipnlocal
