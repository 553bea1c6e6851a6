#include "net/routemanager/routemanager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "net/lkaddr/lkaddr.h"
#include "types/logger/capture_test.h"

namespace net::routemanager {
namespace {

using base::netip::MustParseAddr;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

types::key::NodePublic Key(int id) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(id), b[1] = uint8_t(id >> 8), b[2] = uint8_t(id >> 16), b[31] = 1;
  return types::key::NodePublicFromRaw32(b);
}

// A reachable peer with the mesh address 100.64.x.y (and its IPv6 twin) plus routes.
larkcfg::NodeView Peer(int id, std::vector<Prefix> routes = {}, bool expired = false,
                       int keyID = 0) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = NodeID(id);
  n->Key = Key(keyID ? keyID : id);
  std::array<uint8_t, 32> d{};
  d[0] = 9;
  n->DiscoKey = types::key::DiscoPublicFromRaw32(d);
  n->Expired = expired;
  auto a4 = P(base::Sprintf("100.64.%d.%d/32", (id >> 8) & 0xFF, id & 0xFF));
  auto a6 = P(base::Sprintf("fd7a:115c:a1e0::%x/128", id));
  n->Addresses = std::vector<Prefix>{a4, a6};
  std::vector<Prefix> allowed = {a4, a6};
  allowed.insert(allowed.end(), routes.begin(), routes.end());
  n->AllowedIPs = allowed;
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

std::optional<PeersWithRouteChanges> Apply(RouteManager& rm,
                                           const std::function<void(Mutation&)>& f) {
  auto m = rm.Begin();
  f(m);
  return m.Commit();
}

TEST(RouteManager, SubnetRoutesAndWinners) {
  RouteManager rm({});
  const auto subnet = P("10.0.0.0/24");
  auto ch = Apply(rm, [&](Mutation& m) {
    m.UpsertPeer(Peer(1, {subnet}));
    m.UpsertPeer(Peer(2, {subnet}));
  });
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->size(), 2u);
  // RouteAll off: the subnet is nowhere, the peers' own addresses are.
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("10.0.0.5")), nullptr);
  EXPECT_EQ(rm.OSRoutes()->count(subnet), 0u);
  EXPECT_EQ(rm.PeerAllowedIPs(NodeID(1))->size(), 2u);
  ASSERT_NE(rm.Outbound()->Lookup(MustParseAddr("100.64.0.2")), nullptr);
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("100.64.0.2"))->Key, Key(2));

  Prefs prefs;
  prefs.RouteAll = true;
  ch = Apply(rm, [&](Mutation& m) { m.SetPrefs(prefs); });
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("10.0.0.5"))->Key, Key(1)) << "lower ID wins";
  EXPECT_EQ(rm.OSRoutes()->count(subnet), 1u);
  EXPECT_EQ(rm.PeerAllowedIPs(NodeID(2))->size(), 3u) << "both lists hold the prefix";
  EXPECT_FALSE(Apply(rm, [&](Mutation& m) { m.SetPrefs(prefs); }).has_value())
      << "equal prefs rebuild nothing";

  ch = Apply(rm, [&](Mutation& m) { m.RemovePeer(NodeID(1)); });
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("10.0.0.5"))->Key, Key(2));
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->size(), 1u);
  EXPECT_TRUE(ch->at(Key(1)).empty());
  EXPECT_EQ(ch->count(Key(2)), 0u) << "the other peer's own list did not change";

  // A key change under the same ID is reported under both keys.
  ch = Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(2, {subnet}, false, 77)); });
  ASSERT_TRUE(ch.has_value());
  EXPECT_TRUE(ch->at(Key(2)).empty());
  EXPECT_EQ(ch->at(Key(77)).size(), 3u);
}

TEST(RouteManager, ExitNodesAndMeshRoutes) {
  RouteManager rm({});
  Prefs prefs;
  prefs.ExitNodeSelected = true;
  prefs.ExitNodeID = NodeID(5);
  Apply(rm, [&](Mutation& m) {
    m.UpsertPeer(Peer(1));
    m.SetPrefs(prefs);
  });
  EXPECT_EQ(rm.OSRoutes()->count(P("0.0.0.0/0")), 1u);
  EXPECT_EQ(rm.OSRoutes()->count(P("::/0")), 1u);
  EXPECT_EQ(rm.Outbound()->Get(P("0.0.0.0/0")), nullptr) << "the exit node is not in the map";
  EXPECT_EQ(rm.OSRoutes()->count(P("fd7a:115c:a1e0::/48")), 1u);
  EXPECT_EQ(rm.OSRoutes()->count(P("fd7a:115c:a1e0::1/128")), 0u);
  auto ch = Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(5, {P("0.0.0.0/0"), P("::/0")})); });
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->at(Key(5)).size(), 4u);
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("8.8.8.8"))->Key, Key(5));

  // Expired peers carry nothing, extras included.
  ch = Apply(rm, [&](Mutation& m) {
    m.SetExtraAllowedIPs({{NodeID(9), {P("192.168.9.0/24")}}});
    m.UpsertPeer(Peer(9, {}, true));
  });
  EXPECT_FALSE(rm.PeerAllowedIPs(NodeID(9)).has_value());
}

TEST(RouteManager, CoarseCGNAT) {
  RouteManager rm({});
  LarknetConfig one;
  one.OneCGNAT = true;
  Apply(rm, [&](Mutation& m) {
    m.SetLarknetConfig(one);
    m.UpsertPeer(Peer(1));
  });
  EXPECT_EQ(rm.OSRoutes()->count(P("100.64.0.1/32")), 1u);
  Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(2)); });
  EXPECT_EQ(rm.OSRoutes()->count(P("100.64.0.0/10")), 1u);
  EXPECT_EQ(rm.OSRoutes()->count(P("100.64.0.1/32")), 0u);

  // Without the option: 10,000 peers keep their /32s, one more collapses them.
  RouteManager big({});
  Apply(big, [&](Mutation& m) {
    for (int i = 1; i <= 10000; i++) m.UpsertPeer(Peer(i));
  });
  EXPECT_EQ(big.OSRoutes()->size(), 10000u + 1);  // and the ULA /48
  Apply(big, [&](Mutation& m) { m.UpsertPeer(Peer(10001)); });
  EXPECT_EQ(big.OSRoutes()->size(), 2u);
  EXPECT_EQ(big.OSRoutes()->count(P("100.64.0.0/10")), 1u);
  EXPECT_EQ(big.Outbound()->Lookup(MustParseAddr("100.64.39.17"))->Key, Key(10001));
}

TEST(RouteManager, ExtrasAndBadPrefixes) {
  types::logger::testing::Capture log;
  RouteManager rm(log.Logf());
  const auto extra = P("192.168.5.0/24");
  Apply(rm, [&](Mutation& m) { m.SetExtraAllowedIPs({{NodeID(3), {extra}}}); });
  auto ch = Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(3, {P("10.0.0.1/24")})); });
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->at(Key(3)).size(), 3u) << "own addresses and the stored extra";
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("192.168.5.1"))->Key, Key(3));
  EXPECT_EQ(rm.OSRoutes()->count(extra), 0u) << "extras never become OS routes";
  {
    std::lock_guard lock(log.mu);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find("routemanager: prefix 10.0.0.1/24 from "), std::string::npos);
    EXPECT_NE(log.lines[0].find("has non-address bits set; expected 10.0.0.0/24; skipping"),
              std::string::npos);
  }
  Apply(rm, [&](Mutation& m) { m.RemovePeer(NodeID(3)); });
  Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(3)); });
  EXPECT_NE(rm.Outbound()->Lookup(MustParseAddr("192.168.5.1")), nullptr)
      << "a removed peer's extras stay stored";

  // An extra the peer also advertises as a route follows the route rule.
  Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(3, {extra})); });
  EXPECT_EQ(rm.Outbound()->Lookup(MustParseAddr("192.168.5.1")), nullptr);
}

// Lists come out in allowed-IP order and the OS set in prefix order whatever order peers give
// their routes in: families, lengths, and addresses that differ in one half but not the other.
TEST(RouteManager, ListsAndOSRoutesInOrder) {
  RouteManager rm({});
  Prefs prefs;
  prefs.RouteAll = true;
  Apply(rm, [&](Mutation& m) { m.SetPrefs(prefs); });
  // Of two /128s one is lower by its high half and higher by its low half.
  const std::vector<Prefix> routes1 = {P("2001:db8:0:2::3/128"), P("10.1.0.0/16"),
                                       P("2001:db8:0:1::5/128"), P("10.0.0.0/24"),
                                       P("2001:db8::/32"),       P("9.0.0.0/8")};
  const std::vector<Prefix> routes2 = {P("2001:db8:0:1::7/128"), P("10.0.1.0/24"),
                                       P("2001:db8:0:3::1/128"), P("2001:db8:0:2::1/128")};
  std::vector<Prefix> os = {net::lkaddr::LarkspireULARange()};
  int id = 0;
  for (const auto& routes : {routes1, routes2}) {
    id++;
    auto ch = Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(id, routes)); });
    const auto a4 = P(base::Sprintf("100.64.0.%d/32", id));
    std::vector<Prefix> want = routes;
    want.push_back(a4);
    want.push_back(P(base::Sprintf("fd7a:115c:a1e0::%x/128", id)));
    net::lkaddr::SortPrefixes(want);
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->at(Key(id)), want) << id;
    EXPECT_EQ(*rm.PeerAllowedIPs(NodeID(id)), want) << id;
    // The routes and the mesh IPv4 addresses one by one, the mesh IPv6 ones as the range.
    os.insert(os.end(), routes.begin(), routes.end());
    os.push_back(a4);
    std::sort(os.begin(), os.end());
    EXPECT_EQ(rm.OSRoutes()->List(), os) << id;
  }
}

// A commit that replaces most peers (a new map): the new peers win their prefixes, a gone
// peer's prefixes leave, the untouched peers keep theirs, and the changes come in key order.
TEST(RouteManager, MostPeersReplacedAtOnce) {
  RouteManager rm({});
  Apply(rm, [&](Mutation& m) {
    for (int i = 1; i <= 1500; i++) m.UpsertPeer(Peer(i));
  });
  const auto before = rm.Outbound();
  // Peers 1-1000 come back under IDs and keys 5001-6000 with the same addresses; 1001-1100 go;
  // 1101-1103 take keys that differ only past their first eight bytes.
  auto sameHead = [](int i) {
    std::array<uint8_t, 32> b{};
    b.fill(0xEE);
    b[8] = uint8_t(4 - i % 4);
    return types::key::NodePublicFromRaw32(b);
  };
  auto ch = Apply(rm, [&](Mutation& m) {
    for (int i = 1; i <= 1100; i++) m.RemovePeer(NodeID(i));
    for (int i = 1; i <= 1000; i++) {
      auto n = std::make_shared<larkcfg::Node>(*Peer(i));
      n->ID = NodeID(5000 + i);
      n->Key = Key(5000 + i);
      m.UpsertPeer(larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n)));
    }
    for (int i = 1101; i <= 1103; i++) {
      auto n = std::make_shared<larkcfg::Node>(*Peer(i));
      n->Key = sameHead(i);
      m.UpsertPeer(larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n)));
    }
  });
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->size(), 2100u + 6);
  EXPECT_TRUE(std::is_sorted(ch->begin(), ch->end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_TRUE(ch->at(Key(1)).empty());
  EXPECT_EQ(ch->at(Key(5001)).size(), 2u);
  EXPECT_EQ(ch->count(Key(1200)), 0u);
  for (int i = 1101; i <= 1103; i++) {
    EXPECT_TRUE(ch->at(Key(i)).empty()) << i;
    EXPECT_EQ(ch->at(sameHead(i)).size(), 2u) << i;
  }

  const auto table = rm.Outbound();
  ASSERT_NE(table, before);
  EXPECT_EQ(table->Size(), 2u * 1400);
  auto keyAt = [&](int id) -> std::optional<types::key::NodePublic> {
    auto a = MustParseAddr(base::Sprintf("100.64.%d.%d", (id >> 8) & 0xFF, id & 0xFF));
    const PeerRoute* r = table->Lookup(a);
    return r ? std::optional(r->Key) : std::nullopt;
  };
  for (int i : {1, 500, 1000}) EXPECT_EQ(keyAt(i), Key(5000 + i)) << i;
  for (int i : {1001, 1100}) EXPECT_EQ(keyAt(i), std::nullopt) << i;
  for (int i : {1104, 1500}) EXPECT_EQ(keyAt(i), Key(i)) << i;
  EXPECT_EQ(keyAt(1101), sameHead(1101));
  EXPECT_EQ(table->Get(P("fd7a:115c:a1e0::44c/128")), nullptr) << "peer 1100's IPv6 address";
  EXPECT_EQ(rm.OSRoutes()->size(), 1400u + 1);
}

// A commit that removes peers lets go of their nodes before it returns, in a small commit and
// in a large one.
TEST(RouteManager, RemovedPeersNodesAreLetGo) {
  for (int n : {3, 3000}) {
    RouteManager rm({});
    std::vector<std::weak_ptr<const larkcfg::Node>> nodes;
    Apply(rm, [&](Mutation& m) {
      for (int i = 1; i <= n; i++) {
        auto v = std::make_shared<const larkcfg::Node>(*Peer(i));
        nodes.push_back(v);
        m.UpsertPeer(larkcfg::NodeView(std::move(v)));
      }
    });
    ASSERT_FALSE(nodes.front().expired()) << n;
    Apply(rm, [&](Mutation& m) {
      for (int i = 1; i <= n; i++) m.RemovePeer(NodeID(i));
      m.UpsertPeer(Peer(n + 1));
    });
    EXPECT_TRUE(std::all_of(nodes.begin(), nodes.end(), [](const auto& w) { return w.expired(); }))
        << n;
  }
}

// A change list holds its lists in storage of its own: the commits after it, its copies and
// the original going away leave them as they were.
TEST(RouteManager, ChangeListsOwnTheirLists) {
  RouteManager rm({});
  auto first = Apply(rm, [&](Mutation& m) {
    for (int i = 1; i <= 300; i++) m.UpsertPeer(Peer(i));
  });
  ASSERT_TRUE(first.has_value());
  const std::vector<Prefix> want3 = *rm.PeerAllowedIPs(NodeID(3));
  auto second = Apply(rm, [&](Mutation& m) {
    for (int i = 1; i <= 300; i++) m.RemovePeer(NodeID(i));
    for (int i = 301; i <= 600; i++) m.UpsertPeer(Peer(i));
  });
  ASSERT_TRUE(second.has_value());
  const std::vector<Prefix> want301 = *rm.PeerAllowedIPs(NodeID(301));
  EXPECT_EQ(first->at(Key(3)), want3) << "a later commit changed an earlier list";

  PeersWithRouteChanges copied = *second, assigned;
  assigned = copied;
  second.reset();
  copied = PeersWithRouteChanges(assigned);
  for (const PeersWithRouteChanges* c : {&copied, &assigned}) {
    ASSERT_EQ(c->size(), 600u);
    EXPECT_EQ(c->at(Key(301)), want301);
    EXPECT_TRUE(c->at(Key(3)).empty());
  }
  EXPECT_EQ(copied, assigned);
}

// A key that one peer takes before another gives it up in the same commit is reported with its
// new holder's list, not as gone.
TEST(RouteManager, KeyTakenOverWithinACommit) {
  RouteManager rm({});
  Apply(rm, [&](Mutation& m) { m.UpsertPeer(Peer(1)); });
  auto ch = Apply(rm, [&](Mutation& m) {
    m.UpsertPeer(Peer(2, {}, false, 1));  // peer 2 under peer 1's key
    m.UpsertPeer(Peer(1, {}, false, 3));  // then peer 1 under a key of its own
  });
  ASSERT_TRUE(ch.has_value());
  ASSERT_EQ(ch->size(), 2u);
  EXPECT_EQ(ch->at(Key(1)), *rm.PeerAllowedIPs(NodeID(2)));
  EXPECT_EQ(ch->at(Key(3)), *rm.PeerAllowedIPs(NodeID(1)));
  // Given up last, with no new holder, the key is gone.
  ch = Apply(rm, [&](Mutation& m) { m.RemovePeer(NodeID(2)); });
  ASSERT_TRUE(ch.has_value());
  EXPECT_TRUE(ch->at(Key(1)).empty());
}

TEST(RouteManagerDeathTest, Misuse) {
  RouteManager rm({});
  EXPECT_FALSE(rm.Begin().Commit().has_value());
  auto a = rm.Begin();
  auto b = rm.Begin();
  a.Commit();
  EXPECT_DEATH(b.Commit(), "routemanager: concurrent Begin/Commit detected");
  EXPECT_DEATH(a.RemovePeer(NodeID(1)), "routemanager: use of finished Mutation");
}

}  // namespace
}  // namespace net::routemanager
