#include "vav/ipnlocal/node_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <set>
#include <thread>

#include "base/format.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/eventbus.h"
#include "vav/ipnlocal/dns_config.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::Key;
using testutil::MakeNode;
using testutil::NodeOpts;
using testutil::P;

std::shared_ptr<nodeBackend> NewNode(types::logger::Logf logf = {},
                                     std::shared_ptr<util::eventbus::Bus> bus = nullptr) {
  return std::make_shared<nodeBackend>(base::Background(), std::move(logf), bus);
}

TEST(NodeBackend, WithoutAMapEverythingIsEmpty) {
  auto nb = NewNode();
  EXPECT_FALSE(nb->Self().Valid());
  EXPECT_TRUE(nb->SelfHasCapOr("x", true));
  EXPECT_FALSE(nb->SelfHasCap("x"));
  EXPECT_TRUE(nb->NetworkProfile().RequiresBackfill());
  EXPECT_FALSE(nb->VARUMap().Valid());
  EXPECT_THAT(nb->Peers(), IsEmpty());
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(nb->NodeByKey(Key(1)));
  EXPECT_FALSE(nb->NodeByName("a"));
  EXPECT_FALSE(nb->NodeByID(larkcfg::NodeID(1)));
  EXPECT_THAT(nb->PeerCaps(MustParseAddr("100.64.0.1")), IsEmpty());
  EXPECT_EQ(nb->netMapWithPeers(), nullptr);
  EXPECT_FALSE(nb->rurerUZOHostAddrs("a.net.example"));
  EXPECT_FALSE(nb->rurerUZOPTR(MustParseAddr("100.64.0.1")));
}

TEST(NodeBackend, IndexesOfAFullMap) {
  auto nb = NewNode();
  auto nm = testutil::Map(MakeNode({.id = 1, .name = "Self.Net.Example."}),
                          {MakeNode({.id = 2, .name = "Two.net.example."}),
                           MakeNode({.id = 3, .name = "three.other.example"}),
                           // A later peer with the self node's address wins it.
                           MakeNode({.id = 4, .name = "", .addrs = {"100.64.0.1/32"}})});
  nm->DNS.ExtraRecords = std::vector<larkcfg::DNSRecord>{
      {"Extra.Example.", "", "10.1.2.3"},
      {"skipped.example", "CNAME", "10.9.9.9"},
      {"bad.example", "", "not-an-ip"},
      {"extra.example", "", "10.1.2.4"},  // a later record of the same name replaces
  };
  nb->SetNetMap(nm);

  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.2")), larkcfg::NodeID(2));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("fd7a:115c:a1e0::3")), larkcfg::NodeID(3));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.1")), larkcfg::NodeID(4));
  EXPECT_EQ(nb->NodeByKey(Key(1)), larkcfg::NodeID(1));
  EXPECT_EQ(nb->NodeByWireGuardString(Key(3).WireGuardGoString()), larkcfg::NodeID(3));
  EXPECT_EQ(nb->PeerByStableID(larkcfg::StableNodeID("stable2")).value()->ID, larkcfg::NodeID(2));
  EXPECT_FALSE(nb->PeerByStableID(larkcfg::StableNodeID("stable1")));  // never the self node
  // Names are lower case without the trailing dot, plus the short form under the suffix.
  EXPECT_EQ(nb->NodeByName("self.net.example"), larkcfg::NodeID(1));
  EXPECT_EQ(nb->NodeByName("self"), larkcfg::NodeID(1));
  EXPECT_EQ(nb->NodeByName("two"), larkcfg::NodeID(2));
  EXPECT_EQ(nb->NodeByName("three.other.example"), larkcfg::NodeID(3));
  EXPECT_FALSE(nb->NodeByName("three"));
  EXPECT_EQ(nb->ExtraDNSByName("extra.example"), MustParseAddr("10.1.2.4"));
  EXPECT_FALSE(nb->ExtraDNSByName("skipped.example"));
  EXPECT_FALSE(nb->ExtraDNSByName("bad.example"));

  EXPECT_EQ(nb->NodeByID(larkcfg::NodeID(1)).value()->ID, larkcfg::NodeID(1));
  EXPECT_FALSE(nb->PeerByID(larkcfg::NodeID(1)));
  EXPECT_EQ(nb->PeerByID(larkcfg::NodeID(2)).value()->ID, larkcfg::NodeID(2));
  EXPECT_EQ(nb->UserByID(larkcfg::UserID(7)).value()->LoginName, "user@example");
  EXPECT_EQ(nb->NetworkProfile().RurerUZOName, "Net.Example");
}

// Key bytes all set from seed, so that each of the bytes a log form shows varies.
std::array<uint8_t, 32> PatternBytes(int seed) {
  std::array<uint8_t, 32> b;
  for (int i = 0; i < 32; i++) b[i] = uint8_t(seed * 37 + i * 101 + (seed >> 3));
  return b;
}
types::key::NodePublic PatternKey(int seed) {
  return types::key::NodePublicFromRaw32(PatternBytes(seed));
}

// The index of log forms finds each key's own form, one entry for two keys of one form (the
// later in the map, as for any index), and nothing for a text that is the form of no key.
TEST(NodeBackend, WireGuardStringsNameTheirKeysExactly) {
  std::vector<larkcfg::NodeView> peers;
  for (int id = 2; id < 40; id++) {
    auto n = std::make_shared<larkcfg::Node>(*MakeNode({.id = id}));
    n->Key = PatternKey(id);
    peers.push_back(larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n)));
  }
  // Node 40's key differs from node 2's only in bytes its form does not show (byte 10 and the
  // top bits of byte 29).
  auto raw = PatternBytes(2);
  raw[10] ^= 0xff;
  raw[29] ^= 0xc0;
  auto twin = std::make_shared<larkcfg::Node>(*MakeNode({.id = 40}));
  twin->Key = types::key::NodePublicFromRaw32(raw);
  peers.push_back(larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(twin)));
  auto nb = NewNode();
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), peers));

  ASSERT_EQ(twin->Key.WireGuardGoString(), PatternKey(2).WireGuardGoString());
  EXPECT_EQ(nb->NodeByWireGuardString(PatternKey(2).WireGuardGoString()), larkcfg::NodeID(40));
  for (int id = 3; id < 40; id++) {
    EXPECT_EQ(nb->NodeByWireGuardString(PatternKey(id).WireGuardGoString()), larkcfg::NodeID(id))
        << id;
  }
  EXPECT_EQ(nb->NodeByWireGuardString(Key(1).WireGuardGoString()), larkcfg::NodeID(1));

  // A text of no key finds nothing, also one that differs from node 7's form only in the
  // last character's padding bits.
  const std::string good = PatternKey(7).WireGuardGoString();
  ASSERT_EQ(nb->NodeByWireGuardString(good), larkcfg::NodeID(7));
  std::string padded = good;
  padded[15] = char(padded[15] + 1);
  for (const std::string& s : {padded, good.substr(0, 16), std::string()}) {
    EXPECT_FALSE(nb->NodeByWireGuardString(s)) << s;
  }
}

// The allowed-IP lists the node state keeps for the packet path follow the route manager's
// through installs where lists grow, shrink, keep their length, and keys come and go (enough
// of them that the kept lists are compacted in between), a map of all new keys, and one of
// all new keys but one.
TEST(NodeBackend, AllowedIPsFollowTheRouteManagerOverManyInstalls) {
  auto nb = NewNode();
  std::set<int> before;  // the keys of the last map
  for (int round = 0; round < 8; round++) {
    std::vector<larkcfg::NodeView> peers;
    std::set<int> keys;
    for (int id = 2; id < 700; id++) {
      // Peers with even IDs above 600 are in every other map only.
      if (round % 2 && id > 600 && id % 2 == 0) continue;
      NodeOpts o{.id = id};
      // Every third peer changes key each round; the others' route lists change length.
      o.key = id % 3 == 0 ? id + 1000 * round : id;
      // The last two maps: every key new, then every key new but peer 3's, whose list stays.
      const int shape = round == 7 && id == 3 ? 6 : round;
      if (round >= 6) o.key = id + 1000 * shape;
      for (int r = 0; r < (id + shape) % 4; r++) {
        o.routes.push_back(base::Sprintf("10.%d.%d.0/24", id % 200, r + 10 * (shape % 2)));
      }
      keys.insert(o.key);
      peers.push_back(MakeNode(o));
    }
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), peers));
    for (const auto& p : peers) {
      ASSERT_EQ(nb->PeerAllowedIPs(p->Key), nb->routeMgr().PeerAllowedIPs(p->ID))
          << "round " << round << " peer " << p->ID.value();
    }
    for (int k : before) {
      if (!keys.contains(k)) {
        EXPECT_FALSE(nb->PeerAllowedIPs(Key(k))) << round << " key " << k;
      }
    }
    before = std::move(keys);
  }
}

// Two peers sharing a key: one moves to a key of its own, then the other goes. The last change
// list empties the shared key, which the mirror no longer holds, as many keys as the mirror
// has: the moved peer's list must stay.
TEST(NodeBackend, AllowedIPsOfAKeyStayWhenASharedKeyGoes) {
  auto nb = NewNode();
  const NodeOpts two{.id = 2, .routes = {"10.2.0.0/24"}, .key = 50};
  const NodeOpts three{.id = 3, .routes = {"10.3.0.0/24"}, .key = 50};
  NodeOpts moved = three;
  moved.key = 51;
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode(two), MakeNode(three)}));
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode(two), MakeNode(moved)}));
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode(moved)}));
  ASSERT_TRUE(nb->routeMgr().PeerAllowedIPs(larkcfg::NodeID(3)));
  EXPECT_EQ(nb->PeerAllowedIPs(Key(51)), nb->routeMgr().PeerAllowedIPs(larkcfg::NodeID(3)));
}

// Maps of other IDs in turn: the peer table holds exactly each map's peers, and the views of
// the peers a map drops are released by that install.
TEST(NodeBackend, MapsOfNewIDsReplaceThePeerTable) {
  auto nb = NewNode();
  std::weak_ptr<const larkcfg::Node> dropped;
  for (int round = 0; round < 4; round++) {
    std::vector<larkcfg::NodeView> peers;
    const int base = 100 * (round % 2 + 1) + round;
    for (int id = base; id < base + 50 + 10 * round; id++) peers.push_back(MakeNode({.id = id}));
    std::weak_ptr<const larkcfg::Node> first = peers.front().shared();
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), std::move(peers)));
    EXPECT_TRUE(dropped.expired()) << round;
    std::vector<int> ids;
    for (const auto& p : nb->Peers()) ids.push_back(p->ID.value());
    std::sort(ids.begin(), ids.end());
    std::vector<int> want(50 + 10 * round);
    std::iota(want.begin(), want.end(), base);
    EXPECT_EQ(ids, want) << round;
    EXPECT_EQ(nb->PeerByID(larkcfg::NodeID(base))->get(), first.lock().get());
    dropped = first;
  }
}

TEST(NodeBackend, ReinstallingAMapChangesNothing) {
  auto nb = NewNode();
  auto nm = testutil::Map(MakeNode({.id = 1}),
                          {MakeNode({.id = 2, .routes = {"10.0.0.0/8"}}), MakeNode({.id = 3})});
  auto first = nb->SetNetMap(nm);
  EXPECT_THAT(first.routeChanges, testing::SizeIs(2));
  auto again = nb->SetNetMap(testutil::Copy(*nm));
  EXPECT_THAT(again.discoChanged, IsEmpty());
  EXPECT_THAT(again.routeChanges, IsEmpty());
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.3")), larkcfg::NodeID(3));
  EXPECT_EQ(nb->NodeByName("n2"), larkcfg::NodeID(2));
}

// Fresh views of unchanged nodes change nothing; fresh views with a change are followed in full.
TEST(NodeBackend, FreshViewsAreComparedByContent) {
  auto nb = NewNode();
  const NodeOpts two{.id = 2, .routes = {"10.0.0.0/8"}}, three{.id = 3};
  auto map = [&](const NodeOpts& a, const NodeOpts& b) {
    return testutil::Map(MakeNode({.id = 1}), {MakeNode(a), MakeNode(b)});
  };
  nb->SetNetMap(map(two, three));
  auto again = nb->SetNetMap(map(two, three));
  EXPECT_THAT(again.discoChanged, IsEmpty());
  EXPECT_THAT(again.routeChanges, IsEmpty());
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.3")), larkcfg::NodeID(3));

  const NodeOpts moved{.id = 3, .addrs = {"100.64.9.3/32"}, .disco = 33};
  const NodeOpts renamed{.id = 2, .name = "two.net.example.", .routes = {"10.0.0.0/8"}};
  auto ch = nb->SetNetMap(map(renamed, moved));
  EXPECT_THAT(ch.discoChanged, ElementsAre(Key(3)));
  EXPECT_FALSE(ch.routeChanges.contains(Key(2)));
  EXPECT_TRUE(ch.routeChanges.contains(Key(3)));
  EXPECT_EQ(nb->NodeByName("two"), larkcfg::NodeID(2));
  EXPECT_FALSE(nb->NodeByName("n2"));
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.3")));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.9.3")), larkcfg::NodeID(3));
}

// A map decoded afresh with one field of one peer changed: whatever reads that field must see
// the change, though every other node of the map is equal to the one installed.
TEST(NodeBackend, FreshViewsWithOneFieldChangedAreFollowed) {
  auto nb = NewNode();
  wgengine::filter::filtertype::Match fromThree;
  fromThree.Srcs = {P("100.64.0.3/32")};
  fromThree.Dsts = {{P("0.0.0.0/0"), {0, 65535}}};
  const std::vector unlockedMatches{fromThree};
  auto install = [&](const std::function<void(larkcfg::Node&)>& edit) {
    auto three = MakeNode({.id = 3}).AsStruct();
    edit(*three);
    return nb->SetNetMap(testutil::Map(
        MakeNode({.id = 1}),
        {MakeNode({.id = 2}), larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(three))}));
  };
  // The outbound route for ip, as the data plane would find it.
  auto route = [](nodeBackend& nb, const char* ip) -> std::optional<net::routemanager::PeerRoute> {
    auto t = nb.routeMgr().Outbound();
    const net::routemanager::PeerRoute* r = t ? t->Lookup(MustParseAddr(ip)) : nullptr;
    return r ? std::optional(*r) : std::nullopt;
  };
  auto withdrawn = [&](nodeBackend& nb, const netMapChanges& ch) {
    EXPECT_TRUE(ch.routeChanges.contains(Key(3)));
    EXPECT_FALSE(route(nb, "100.64.0.3"));
  };
  struct Case {
    std::string name;
    std::function<void(larkcfg::Node&)> edit;
    std::function<void(nodeBackend&, const netMapChanges&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing", [](larkcfg::Node&) {},
       [](nodeBackend&, const netMapChanges& ch) {
         EXPECT_THAT(ch.routeChanges, IsEmpty());
         EXPECT_THAT(ch.discoChanged, IsEmpty());
       }},
      {"stable ID", [](larkcfg::Node& n) { n.StableID = larkcfg::StableNodeID("stable33"); },
       [](nodeBackend& nb, const netMapChanges&) {
         EXPECT_EQ(nb.PeerByStableID(larkcfg::StableNodeID("stable33")).value()->ID,
                   larkcfg::NodeID(3));
         EXPECT_FALSE(nb.PeerByStableID(larkcfg::StableNodeID("stable3")));
       }},
      {"name", [](larkcfg::Node& n) { n.Name = "renamed.net.example."; },
       [](nodeBackend& nb, const netMapChanges&) {
         EXPECT_EQ(nb.NodeByName("renamed"), larkcfg::NodeID(3));
         EXPECT_FALSE(nb.NodeByName("n3"));
       }},
      {"node key", [](larkcfg::Node& n) { n.Key = Key(33); },
       [](nodeBackend& nb, const netMapChanges& ch) {
         EXPECT_EQ(nb.NodeByKey(Key(33)), larkcfg::NodeID(3));
         EXPECT_FALSE(nb.NodeByKey(Key(3)));
         EXPECT_TRUE(ch.routeChanges.contains(Key(33)));
       }},
      {"disco key", [](larkcfg::Node& n) { n.DiscoKey = testutil::Disco(33); },
       [](nodeBackend& nb, const netMapChanges& ch) {
         EXPECT_THAT(ch.discoChanged, ElementsAre(Key(3)));
         EXPECT_EQ(nb.peerDiscoKeys().at(Key(3)), testutil::Disco(33));
       }},
      {"addresses", [](larkcfg::Node& n) { n.Addresses = {{P("100.64.9.3/32")}}; },
       [](nodeBackend& nb, const netMapChanges&) {
         EXPECT_EQ(nb.NodeByAddr(MustParseAddr("100.64.9.3")), larkcfg::NodeID(3));
         EXPECT_FALSE(nb.NodeByAddr(MustParseAddr("100.64.0.3")));
       }},
      {"allowed IPs", [](larkcfg::Node& n) { n.AllowedIPs->push_back(P("10.3.0.0/16")); },
       [&](nodeBackend& nb, const netMapChanges& ch) {
         EXPECT_TRUE(ch.routeChanges.contains(Key(3)));
         EXPECT_EQ(route(nb, "10.3.0.1").value_or(net::routemanager::PeerRoute{}).Key, Key(3));
       }},
      {"expired", [](larkcfg::Node& n) { n.Expired = true; }, withdrawn},
      {"IPv4 masquerade address",
       [](larkcfg::Node& n) { n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1"); },
       [&](nodeBackend& nb, const netMapChanges&) {
         EXPECT_EQ(route(nb, "100.64.0.3").value().MasqAddr4, MustParseAddr("100.99.0.1"));
       }},
      {"IPv6 masquerade address",
       [](larkcfg::Node& n) { n.SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd7a::99"); },
       [&](nodeBackend& nb, const netMapChanges&) {
         EXPECT_EQ(route(nb, "100.64.0.3").value().MasqAddr6, MustParseAddr("fd7a::99"));
       }},
      {"jailed", [](larkcfg::Node& n) { n.IsJailed = true; },
       [&](nodeBackend& nb, const netMapChanges&) {
         EXPECT_TRUE(route(nb, "100.64.0.3").value().Jailed);
       }},
      {"unreachable: no disco key, no home relay",
       [](larkcfg::Node& n) {
         n.DiscoKey = {};
         n.HomeVARU = larkcfg::VARURegionID(0);
       },
       withdrawn},
      {"peer-API only", [](larkcfg::Node& n) { n.UnsignedPeerAPIOnly = true; },
       [&](nodeBackend& nb, const netMapChanges&) {
         EXPECT_TRUE(nb.unlockedNodesPermitted(unlockedMatches));
       }},
  };
  (void)nb->updateRouteManagerPrefs({}, false, true, false);  // subnet routes accepted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install([](larkcfg::Node&) {});
    const auto before = route(*nb, "100.64.0.3");
    ASSERT_TRUE(before);
    ASSERT_FALSE(before->Jailed || before->MasqAddr4 || before->MasqAddr6);
    // Answers kept from the installed map must not outlive the change.
    ASSERT_FALSE(nb->unlockedNodesPermitted(unlockedMatches));
    auto ch = install(c.edit);
    EXPECT_FALSE(ch.routeChanges.contains(Key(2)));
    c.check(*nb, ch);
  }
}

TEST(NodeBackend, DiscoAndNodeKeyChanges) {
  types::logger::testing::Capture logs;
  auto nb = NewNode(logs.Logf());
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}),
                              {MakeNode({.id = 2, .disco = 5}), MakeNode({.id = 3, .disco = 0}),
                               MakeNode({.id = 4, .key = 40})}));
  auto ch = nb->SetNetMap(testutil::Map(
      MakeNode({.id = 1}), {MakeNode({.id = 2, .disco = 6}), MakeNode({.id = 3, .disco = 7}),
                            MakeNode({.id = 4, .key = 41, .disco = 8})}));
  EXPECT_THAT(ch.discoChanged, ElementsAre(Key(2)));
  EXPECT_THAT(logs.Matching("disco key changed"), testing::SizeIs(1));
  EXPECT_THAT(logs.Matching(Key(2).ShortString()), testing::SizeIs(1));
  // The old node key loses its routes, the new one gets them.
  ASSERT_TRUE(ch.routeChanges.contains(Key(40)));
  EXPECT_THAT(ch.routeChanges[Key(40)], IsEmpty());
  EXPECT_THAT(ch.routeChanges[Key(41)], testing::Not(IsEmpty()));
  EXPECT_FALSE(nb->NodeByKey(Key(40)));
  EXPECT_EQ(nb->NodeByKey(Key(41)), larkcfg::NodeID(4));
}

// Whether a peer limited to unsigned peer-API traffic is permitted, after large installs (whose
// answer is found beside the route commit) and the smaller changes that follow them.
TEST(NodeBackend, UnsignedPeersAreFoundInLargeInstalls) {
  auto nb = NewNode();
  const auto self = MakeNode({.id = 1});
  wgengine::filter::filtertype::Match fromAll;
  fromAll.Srcs = {P("100.64.0.0/10")};
  fromAll.Dsts = {{P("0.0.0.0/0"), {0, 65535}}};
  const std::vector matches{fromAll};
  // 2,100 peers from first, in ID order, peer first+unsignedAt limited when unsignedAt >= 0.
  auto map = [&](int first, int unsignedAt, bool ordered = true) {
    std::vector<larkcfg::NodeView> v;
    for (int i = 0; i < 2100; i++) {
      v.push_back(MakeNode({.id = first + i, .unsigned_ = i == unsignedAt}));
    }
    if (!ordered) std::swap(v[0], v[1]);
    return testutil::Map(self, v);
  };
  struct Step {
    const char* name;
    std::shared_ptr<types::netmap::NetworkMap> nm;
    bool want;
  };
  const Step steps[] = {
      {"a large map with one limited peer", map(2, 700), true},
      {"a large map of new peers, none limited", map(5000, -1), false},
      {"the same peers, one now limited", map(5000, 3), true},
      {"the same peers, none limited", map(5000, -1), false},
      {"a large map out of ID order with one limited peer", map(9000, 1, false), true},
      {"a large map of new peers, none limited, again", map(13000, -1), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    nb->SetNetMap(s.nm);
    EXPECT_EQ(nb->unlockedNodesPermitted(matches), s.want);
  }
}

// A node key that moves to another node ID is compared with the disco key it had, also when most
// peers are new (the indexes are then rebuilt) and when an install since the last rebuild dropped
// a key that two peers shared, so that the key index lacks a key a peer still has. With padding,
// every map also holds 2,100 peers of their own, new in each map, so that the install is large
// enough to rebuild the indexes beside the route commit.
TEST(NodeBackend, DiscoKeysFollowANodeKeyToANewID) {
  const auto self = MakeNode({.id = 1, .key = 500});
  int padding = 0, padFrom = 0;
  auto map = [&](const std::vector<NodeOpts>& peers) {
    std::vector<larkcfg::NodeView> v;
    for (const NodeOpts& o : peers) v.push_back(MakeNode(o));
    for (int i = 0; i < padding; i++) v.push_back(MakeNode({.id = padFrom + i}));
    padFrom += 5000;
    return testutil::Map(self, v);
  };
  auto peers = [](int from, int to, std::vector<NodeOpts> extra) {
    for (int id = from; id <= to; id++) extra.push_back({.id = id});
    return extra;
  };
  // The old peers 2..9 carry keys 2..9 and disco keys 2..9 under new IDs 102..109 unless a
  // case says otherwise.
  auto moved = [](std::vector<NodeOpts> changed) {
    std::vector<NodeOpts> out;
    for (int k = 2; k <= 9; k++) {
      auto it = std::find_if(changed.begin(), changed.end(),
                             [&](const NodeOpts& o) { return o.id == 100 + k; });
      out.push_back(it != changed.end() ? *it : NodeOpts{.id = 100 + k, .key = k, .disco = k});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<NodeOpts>> before;  // installed in turn
    std::vector<NodeOpts> after;
    std::vector<int> want;  // node keys reported
  };
  const Case cases[] = {
      {"every peer under a new ID",
       {peers(2, 9, {})},
       moved({{.id = 103, .key = 3, .disco = 50},
              {.id = 104, .key = 40, .disco = 51},     // a key no old node had
              {.id = 105, .key = 500, .disco = 52}}),  // the old self node's key
       {3}},
      {"an old disco key of zero",
       {peers(2, 5, {{.id = 6, .disco = 0}}), peers(2, 5, {{.id = 6, .disco = 0}, {.id = 7}})},
       moved({{.id = 106, .key = 6, .disco = 53}, {.id = 107, .key = 7, .disco = 54}}),
       {7}},
      {"a shared key dropped from the index since",
       {peers(2, 10, {{.id = 11, .key = 9, .disco = 11}}), peers(2, 10, {})},
       moved({{.id = 109, .key = 9, .disco = 60}}),
       {9}},
  };
  for (int pad : {0, 2100}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pad ? ", padded" : ""));
      padding = pad, padFrom = 1000;
      auto nb = NewNode();
      for (const auto& b : c.before) nb->SetNetMap(map(b));
      auto ch = nb->SetNetMap(map(c.after));
      std::vector<types::key::NodePublic> want;
      for (int k : c.want) want.push_back(Key(k));
      EXPECT_THAT(ch.discoChanged, testing::UnorderedElementsAreArray(want));
    }
  }
}

TEST(NodeBackend, NoMapEmptiesEverythingAndPublishesAnEmptyVARUMap) {
  auto bus = util::eventbus::New();
  auto watcher = bus->Client("test");
  base::Chan<bool> got(8);
  auto sub = util::eventbus::SubscribeFunc<larkcfg::VARUMapView>(
      watcher, [&](const larkcfg::VARUMapView& v) { got.Send(v.Valid()); });
  auto nb = NewNode({}, bus);
  auto nm = testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2}), MakeNode({.id = 3})});
  nm->VARUMap = std::make_shared<larkcfg::VARUMap>();
  nb->SetNetMap(nm);
  EXPECT_EQ(got.Recv(), true);
  auto ch = nb->SetNetMap(nullptr);
  EXPECT_EQ(got.Recv(), false);
  EXPECT_THAT(ch.routeChanges, testing::SizeIs(2));
  for (const auto& [k, list] : ch.routeChanges) EXPECT_THAT(list, IsEmpty()) << k.String();
  EXPECT_THAT(nb->Peers(), IsEmpty());
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(nb->NodeByName("n1"));
  EXPECT_FALSE(nb->UserByID(larkcfg::UserID(7)));
  EXPECT_FALSE(nb->PeerAllowedIPs(Key(2)));
  watcher->Close();
  bus->Close();
}

TEST(NodeBackend, ReadyWaitAndShutdown) {
  auto ready = NewNode();
  ready->ready();
  ready->ready();  // a second ready is harmless
  EXPECT_EQ(ready->Wait(base::Background()), nullptr);

  auto discarded = NewNode();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    discarded->shutdown(base::NewError("profile changed"));
    discarded->shutdown(base::NewError("shutting down"));  // keeps the first cause
  });
  base::Error err = discarded->Wait(base::Background());
  t.join();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "profile changed");
  EXPECT_EQ(base::Cause(discarded->Context()).String(), "profile changed");

  auto pending = NewNode();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::Millisecond);
  EXPECT_EQ(pending->Wait(ctx), base::DeadlineExceeded);
  cancel();
}

TEST(NodeBackend, PeerCapsNarrowsUnsignedPeersToIngress) {
  auto nb = NewNode();
  auto self = MakeNode({.id = 1});
  nb->SetNetMap(testutil::Map(self, {MakeNode({.id = 2}), MakeNode({.id = 3, .unsigned_ = true}),
                                     MakeNode({.id = 4, .unsigned_ = true})}));
  auto grant = [](std::string_view src, std::vector<std::string> caps) {
    wgengine::filter::filtertype::Match m;
    m.Srcs = {P(src)};
    for (auto& c : caps) m.Caps.push_back({P("100.64.0.1/32"), c, {base::json::RawMessage("1")}});
    return m;
  };
  std::vector<wgengine::filter::filtertype::Match> ms = {
      grant("100.64.0.2/32", {"a", std::string(larkcfg::peercap::kIngress)}),
      grant("100.64.0.3/32", {"a", std::string(larkcfg::peercap::kIngress)}),
      grant("100.64.0.4/32", {"a"})};
  nb->setFilter(wgengine::filter::Filter::New(ms, nullptr, {}, {}, nullptr, {}));

  auto names = [](const larkcfg::PeerCapMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, _] : m) out.push_back(k);
    return out;
  };
  EXPECT_THAT(names(nb->PeerCaps(MustParseAddr("100.64.0.2"))),
              UnorderedElementsAre("a", std::string(larkcfg::peercap::kIngress)));
  EXPECT_THAT(names(nb->PeerCaps(MustParseAddr("100.64.0.3"))),
              ElementsAre(std::string(larkcfg::peercap::kIngress)));
  EXPECT_THAT(names(nb->PeerCaps(MustParseAddr("100.64.0.4"))), IsEmpty());
  EXPECT_TRUE(nb->PeerHasCap(*nb->PeerByID(larkcfg::NodeID(2)), "a"));
  EXPECT_FALSE(nb->PeerHasCap(*nb->PeerByID(larkcfg::NodeID(4)), "a"));
  EXPECT_FALSE(nb->PeerHasCap(larkcfg::NodeView(), "a"));

  // An IPv6 source on a self node with only IPv4 addresses.
  auto v4only = NewNode();
  v4only->SetNetMap(testutil::Map(MakeNode({.id = 1, .addrs = {"100.64.0.1/32"}}), {}));
  v4only->setFilter(wgengine::filter::Filter::New(ms, nullptr, {}, {}, nullptr, {}));
  EXPECT_THAT(v4only->PeerCaps(MustParseAddr("fd7a:115c:a1e0::2")), IsEmpty());
}

struct fixedReport final : RouteCheckReport {
  Reachability r;
  explicit fixedReport(Reachability r) : r(r) {}
  Reachability IsReachable(larkcfg::NodeID) const override { return r; }
};

TEST(NodeBackend, PeerIsReachable) {
  struct Case {
    std::string name;
    std::vector<std::string> selfCaps;
    std::optional<bool> online;
    std::optional<Reachability> report;
    bool want;
  };
  const std::string kCSR(larkcfg::nodecap::kClientSideReachability);
  const std::string kRC(larkcfg::nodecap::kClientSideReachabilityRoutecheck);
  std::vector<Case> cases = {
      {"no caps follows online", {}, true, std::nullopt, true},
      {"no caps offline", {}, false, Reachability::Reachable, false},
      {"no caps unknown online", {}, std::nullopt, std::nullopt, false},
      {"reachability without routecheck", {kCSR}, false, std::nullopt, true},
      {"routecheck without report", {kCSR, kRC}, false, std::nullopt, false},
      {"routecheck reachable", {kCSR, kRC}, false, Reachability::Reachable, true},
      {"routecheck unknown", {kCSR, kRC}, true, Reachability::Unknown, true},
      {"routecheck unreachable", {kCSR, kRC}, true, Reachability::Unreachable, false},
  };
  for (const Case& c : cases) {
    auto nb = NewNode();
    auto self = MakeNode({.id = 1, .caps = c.selfCaps});
    auto peer = MakeNode({.id = 2, .online = c.online});
    nb->SetNetMap(testutil::Map(self, {peer}));
    std::optional<fixedReport> rep;
    if (c.report) rep.emplace(*c.report);
    EXPECT_EQ(nb->PeerIsReachable(rep ? &*rep : nullptr, peer), c.want) << c.name;
    EXPECT_FALSE(nb->PeerIsReachable(nullptr, larkcfg::NodeView())) << c.name;
  }
  auto nb = NewNode();
  auto self = MakeNode({.id = 1, .caps = {kCSR, kRC}});
  nb->SetNetMap(testutil::Map(self, {}));
  fixedReport no(Reachability::Unreachable);
  EXPECT_TRUE(nb->PeerIsReachable(&no, self));  // the self node is always reachable
}

TEST(NodeBackend, PeerListsAndMapWithPeers) {
  auto nb = NewNode();
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}),
                              {MakeNode({.id = 9}), MakeNode({.id = 3}), MakeNode({.id = 5})}));
  auto got = nb->AppendMatchingPeers({MakeNode({.id = 100})},
                                     [](const larkcfg::NodeView& n) { return n->ID.value() > 3; });
  std::vector<int64_t> ids;
  for (const auto& n : got) ids.push_back(n->ID.value());
  EXPECT_THAT(ids, ElementsAre(100, 5, 9));

  types::netmap::NodeMutation rm = types::netmap::NodeMutationRemove{larkcfg::NodeID(3)};
  ASSERT_TRUE(nb->UpdateNetmapDelta(std::span(&rm, 1)).applied);
  EXPECT_EQ(nb->NetMap()->Peers.size(), 3u);  // the last full map keeps it
  auto with = nb->netMapWithPeers();
  ASSERT_EQ(with->Peers.size(), 2u);
  EXPECT_EQ(with->Peers[0]->ID, larkcfg::NodeID(5));
  EXPECT_EQ(with->Peers[1]->ID, larkcfg::NodeID(9));
  EXPECT_EQ(with->UserProfiles.size(), 1u);
  EXPECT_THAT(nb->Peers(), testing::SizeIs(2));
  EXPECT_THAT(nb->peerDiscoKeys(), testing::SizeIs(2));
}

// The shared form is the installed map itself only while that map still holds the peer table
// in ID order and its user profiles; after any other change it is the copy, alike in content.
TEST(NodeBackend, SharedMapWithPeersIsTheMapOnlyWhileItHoldsThePeers) {
  auto nb = NewNode();
  // The peers in the order given (testutil::Map sorts them).
  auto map = [&](std::vector<int> ids) {
    auto nm = testutil::Map(MakeNode({.id = 1}), {});
    for (int id : ids) nm->Peers.push_back(MakeNode({.id = id}));
    return nm;
  };
  auto ordered = map({2, 3, 5});
  types::netmap::NodeMutation rm = types::netmap::NodeMutationRemove{larkcfg::NodeID(3)};
  struct Step {
    const char* what;
    std::function<void()> change;
    bool isMap;
  };
  const Step steps[] = {
      {"an ordered map", [&] { nb->SetNetMap(ordered); }, true},
      {"the same map again", [&] { nb->SetNetMap(ordered); }, true},
      {"peers out of order",
       [&] {
         nb->SetNetMap(map({5, 2, 3}));
       },
       false},
      {"a duplicate ID",
       [&] {
         nb->SetNetMap(map({2, 3, 3}));
       },
       false},
      {"an ordered map after them",
       [&] {
         nb->SetNetMap(map({2, 3, 5}));
       },
       true},
      {"a removal by delta", [&] { nb->UpdateNetmapDelta(std::span(&rm, 1)); }, false},
      {"the map again after the delta", [&] { nb->SetNetMap(ordered); }, true},
      {"merged user profiles",
       [&] {
         auto u = std::make_shared<larkcfg::UserProfile>();
         u->ID = larkcfg::UserID(77);
         nb->mergeUserProfiles({{u->ID, larkcfg::UserProfileView(u)}});
       },
       false},
      {"a map after the merge",
       [&] {
         nb->SetNetMap(map({2, 3}));
       },
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto shared = nb->netMapWithPeersShared();
    auto copy = nb->netMapWithPeers();
    ASSERT_TRUE(shared && copy);
    EXPECT_EQ(shared == nb->NetMap(), s.isMap);
    ASSERT_EQ(shared->Peers.size(), copy->Peers.size());
    for (size_t i = 0; i < copy->Peers.size(); i++) {
      EXPECT_EQ(shared->Peers[i].get(), copy->Peers[i].get()) << i;
    }
    EXPECT_EQ(shared->UserProfiles.size(), copy->UserProfiles.size());
  }
}

TEST(NodeBackend, RoundTraffic) {
  std::vector<std::pair<int64_t, double>> cases = {
      {0, 0},
      {5, 5},
      {6, 10},
      {999, 1000},
      {1000, 1000},
      {1234, 1200},
      {1250, 1300},
      {1000000000, 1000000000},
      {1050000000, 1100000000},
  };
  for (auto [in, want] : cases) EXPECT_EQ(roundTraffic(in), want) << in;
}

}  // namespace
}  // namespace ipnlocal

namespace ipnlocal {
namespace {

// Packet-path and resolver lookups on several threads while maps and deltas are installed.
TEST(NodeBackend, LookupsRaceInstallsAndDeltas) {
  auto nb = NewNode();
  auto mapOf = [](int base) {
    std::vector<larkcfg::NodeView> peers;
    for (int i = 2; i < 40; i++) peers.push_back(MakeNode({.id = i, .disco = base + i}));
    return testutil::Map(MakeNode({.id = 1}), peers);
  };
  auto a = mapOf(100), b = mapOf(200);
  nb->SetNetMap(a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 200000; i++) {
        int id = 2 + (i + t) % 38;
        (void)lookupPeerByIPIn(*nb, MustParseAddr(testutil::Addr4(id)));
        (void)peerConfigIn(*nb, Key(id));
        (void)nb->rurerUZOHostAddrs(base::Sprintf("n%d", id));
        (void)nb->AppendMatchingPeers({}, [](const larkcfg::NodeView&) { return true; });
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    nb->SetNetMap(round % 2 ? a : b);
    types::netmap::NodeMutation m = types::netmap::NodeMutationOnline{larkcfg::NodeID(5), true};
    (void)nb->UpdateNetmapDelta(std::span(&m, 1));
    (void)nb->updateRouteManagerPrefs({}, false, round % 3 == 0, false);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(nb->Peers().size(), 38u);
}

// The DNS configuration is handed out again only while everything it reads stays: each step
// changes one input (or none) and the answer must equal one computed afresh from the map.
TEST(NodeBackend, DNSConfigIsReusedOnlyWhileItsInputsStay) {
  auto nb = NewNode();
  auto prefs = vav::NewPrefs();
  prefs->CorpDNS = true;
  bool expired = false;
  std::vector<NodeOpts> peers = {{.id = 2}, {.id = 3}, {.id = 4}};
  NodeOpts self{.id = 1};
  larkcfg::DNSConfig dns;
  // Views decoded anew each time, as a resent map gives them.
  std::shared_ptr<types::netmap::NetworkMap> nm;
  auto install = [&] {
    std::vector<larkcfg::NodeView> views;
    for (const auto& o : peers) views.push_back(MakeNode(o));
    nm = testutil::Map(MakeNode(self), views);
    nm->DNS = dns;
    nb->SetNetMap(nm);
  };
  auto expected = [&] {
    peerMap byID;
    for (const auto& p : nb->Peers()) byID.emplace(p->ID, p);
    return dnsConfigForNetmap(nm.get(), byID, prefs->View(), expired, {}, "windows");
  };
  install();
  std::shared_ptr<const net::dns::Config> last =
      nb->dnsConfigForNetmap(prefs->View(), expired, {}, "windows");
  struct Step {
    const char* what;
    std::function<void()> change;
    bool reused;
  };
  const Step steps[] = {
      {"nothing", [] {}, true},
      {"same content decoded again", [&] { install(); }, true},
      {"a peer renamed",
       [&] {
         peers[1].name = "renamed.net.example.";
         install();
       },
       false},
      {"a peer's addresses",
       [&] {
         peers[0].addrs = {"100.64.9.9/32"};
         install();
       },
       false},
      {"a peer gone",
       [&] {
         peers.pop_back();
         install();
       },
       false},
      {"a peer added",
       [&] {
         peers.push_back({.id = 5});
         install();
       },
       false},
      {"a peer renamed by a delta",
       [&] {
         types::netmap::NodeMutation m =
             types::netmap::NodeMutationUpsert{MakeNode({.id = 5, .name = "delta.net.example."})};
         nb->UpdateNetmapDelta(std::span(&m, 1));
       },
       false},
      {"the self node renamed",
       [&] {
         peers.back().name = "delta.net.example.";
         self.name = "me.net.example.";
         install();
       },
       false},
      {"the map's extra records",
       [&] {
         dns.ExtraRecords = std::vector<larkcfg::DNSRecord>{
             {.Name = "x.example.", .Type = "", .Value = "192.0.2.1"}};
         install();
       },
       false},
      {"the map's capabilities",
       [&] {
         self.caps = {std::string(larkcfg::nodecap::kRureruzoAaaa)};
         install();
       },
       false},
      {"the preferences", [&] { prefs->CorpDNS = false; }, false},
      {"the self key expired", [&] { expired = true; }, false},
      {"nothing again", [] {}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto got = nb->dnsConfigForNetmap(prefs->View(), expired, {}, "windows");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(base::reflect::Equal(*got, *expected()));
    EXPECT_EQ(got == last, s.reused);
    last = got;
  }
}

// Peers of one name: the one set last holds the name. From a map (walked in its order, by
// ascending ID) that is the peer of the higher ID, whatever order the table keeps; maps of the
// same names over other IDs, in and out of the builder's last order, each give what a fresh
// build gives.
TEST(NodeBackend, DNSNamesOfAMapFollowItsIDOrder) {
  auto nb = NewNode();
  auto prefs = vav::NewPrefs();
  auto hostsOf = [&](const std::vector<NodeOpts>& peers) {
    std::vector<larkcfg::NodeView> views;
    for (const auto& o : peers) views.push_back(MakeNode(o));
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), views));
    return nb->dnsConfigForNetmap(prefs->View(), false, {}, "windows")->Hosts;
  };
  std::vector<NodeOpts> peers;
  for (int id = 2; id < 40; id++) {
    peers.push_back({.id = id, .name = base::Sprintf("h%d.net.example.", id)});
  }
  peers[5].name = peers[30].name = "dup.net.example.";
  auto h = hostsOf(peers);
  EXPECT_EQ(h.at("dup.net.example.")[0].String(), testutil::Addr4(peers[30].id));
  EXPECT_EQ(h.size(), 38u);
  // The same names over new IDs, then one name moved to the end of the list.
  for (auto& o : peers) o.id += 1000;
  h = hostsOf(peers);
  EXPECT_EQ(h.at("dup.net.example.")[0].String(), testutil::Addr4(peers[30].id));
  EXPECT_EQ(h.at("h3.net.example.")[0].String(), testutil::Addr4(1003));
  peers[0].name = "zz.net.example.";
  h = hostsOf(peers);
  EXPECT_FALSE(h.contains("h2.net.example."));
  EXPECT_EQ(h.at("zz.net.example.")[0].String(), testutil::Addr4(1002));
  // Each name's entry is the one a fresh builder gives.
  peerMap byID;
  for (const auto& p : nb->Peers()) byID.emplace(p->ID, p);
  auto fresh = dnsConfigForNetmap(nb->NetMap().get(), byID, prefs->View(), false, {}, "windows");
  for (const auto& [name, addrs] : fresh->Hosts) {
    if (name == "dup.net.example.") continue;
    ASSERT_TRUE(h.contains(name)) << name;
    EXPECT_TRUE(std::ranges::equal(h.at(name), addrs)) << name;
  }
}

}  // namespace
}  // namespace ipnlocal
