/*
 * Drives a nodeBackend through full maps, deltas, route preferences and filter changes, and checks
 * what its lookups and returned results say afterwards. Most tests start from an installed map,
 * because a delta is dropped while none is held, then send mutations and compare the peer table,
 * its indexes, the route manager and the result struct. Several tests hold node views or raw
 * pointers on purpose: whether a delta edits a node in place or clones it depends on who still
 * shares it. Others repeat a call after a change, to show that a remembered answer is not used
 * past its inputs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using larkcfg::NodeID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Key;
using testutil::MakeNode;
using testutil::P;
using types::netmap::NodeMutation;

// Node 1 is the self node, so the tests number their peers from 2. The installed map is what lets
// later deltas apply at all.
std::shared_ptr<nodeBackend> WithPeers(std::vector<larkcfg::NodeView> peers) {
  auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), std::move(peers)));
  return nb;
}

// Taking the list by value lets tests pass braced mutations and keeps them alive for the whole
// call. UpdateNetmapDelta needs that: for a copy it owns, it stores pointers to the mutations and
// applies them only after the walk.
netMapDeltaResult Apply(nodeBackend& nb, std::vector<NodeMutation> muts) {
  return nb.UpdateNetmapDelta(muts);
}

TEST(NodeDeltas, UpsertOfANewPeerIndexesAndRoutesIt) {
  auto nb = WithPeers({MakeNode({.id = 2})});
  auto res = Apply(
      *nb, {types::netmap::NodeMutationUpsert{MakeNode({.id = 4, .routes = {"192.168.4.0/24"}})}});
  EXPECT_TRUE(res.applied);
  EXPECT_TRUE(nb->PeerByID(NodeID(4)));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.0.4")), NodeID(4));
  EXPECT_EQ(nb->NodeByKey(Key(4)), NodeID(4));
  EXPECT_EQ(nb->NodeByWireGuardString(Key(4).WireGuardGoString()), NodeID(4));
  EXPECT_EQ(nb->PeerByStableID(larkcfg::StableNodeID("stable4")).value()->ID, NodeID(4));
  EXPECT_EQ(nb->NodeByName("n4"), NodeID(4));
  // Route changes are keyed by node key, not by node ID, and list the peer's own address along
  // with its routes.
  ASSERT_TRUE(res.routeChanges.contains(Key(4)));
  EXPECT_THAT(res.routeChanges[Key(4)], testing::Contains(P("100.64.0.4/32")));
}

TEST(NodeDeltas, UpsertMovesIndexEntriesAndReportsDiscoChanges) {
  auto nb = WithPeers({MakeNode({.id = 2}), MakeNode({.id = 3})});
  auto res = Apply(
      *nb, {types::netmap::NodeMutationUpsert{MakeNode(
                {.id = 2, .name = "moved.net.example.", .addrs = {"100.64.9.9/32"}, .disco = 77})},
            // A new node key: no disco comparison, the old key's entries go.
            types::netmap::NodeMutationUpsert{MakeNode({.id = 3, .key = 33})}});
  EXPECT_TRUE(res.applied);
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.2")));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.9.9")), NodeID(2));
  EXPECT_FALSE(nb->NodeByName("n2"));
  EXPECT_EQ(nb->NodeByName("moved"), NodeID(2));
  // Peer 2 keeps its node key while its disco key goes from Disco(2) to Disco(77), so it is
  // reported. Peer 3 changes its node key from Key(3) to Key(33), which skips the comparison.
  EXPECT_THAT(res.discoChanged, ElementsAre(Key(2)));
  EXPECT_FALSE(nb->NodeByKey(Key(3)));
  EXPECT_EQ(nb->NodeByKey(Key(33)), NodeID(3));
}

// A map drops exactly the peers it lacks, whatever deltas or maps out of ID order changed
// the peer table since the last map.
TEST(NodeDeltas, AMapAfterDeltasDropsThePeersItLacks) {
  using types::netmap::NodeMutationRemove;
  using types::netmap::NodeMutationUpsert;
  struct Case {
    const char* name;
    std::vector<int> first;  // the first map's peer IDs, in this order
    std::vector<NodeMutation> deltas;
    std::vector<int> next;  // the next map's
  };
  // In the first case peer 9 comes from a delta alone. Both maps list 2 and 3, so comparing one
  // map with the other would not reveal that 9 has to go; the peer table itself must be looked at.
  const Case cases[] = {
      {"a delta adds a peer", {2, 3}, {NodeMutationUpsert{MakeNode({.id = 9})}}, {2, 3}},
      {"a delta removes a peer and adds it again",
       {2, 3, 4},
       {NodeMutationRemove{NodeID(3)}, NodeMutationUpsert{MakeNode({.id = 3})}},
       {2, 4}},
      {"a delta removes a peer", {2, 3, 4}, {NodeMutationRemove{NodeID(3)}}, {4}},
      {"the first map is out of ID order", {5, 3, 2, 8}, {}, {2, 6}},
      {"a repeated ID", {2, 3, 3, 9}, {}, {4, 8}},
      {"maps in ID order only", {2, 3, 4, 5}, {}, {3, 5, 6}},
  };
  for (const Case& c : cases) {
    auto peersOf = [](const std::vector<int>& ids) {
      std::vector<larkcfg::NodeView> out;
      for (int id : ids) out.push_back(MakeNode({.id = id}));
      return out;
    };
    auto nb = WithPeers(peersOf({2, 3, 4, 5, 6, 7}));  // a map in ID order before
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), peersOf(c.first)));
    // A delta call clears indexesFromMap_ and raises the generations even for an empty list. Cases
    // without deltas skip it, so that they test one map directly following another.
    if (!c.deltas.empty()) {
      ASSERT_TRUE(Apply(*nb, c.deltas).applied) << c.name;
    }
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), peersOf(c.next)));
    std::vector<int> ids;
    for (const auto& p : nb->Peers()) ids.push_back(p->ID.value());
    // The order of Peers() is not part of the check; the expected lists are written in ascending
    // order to match.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.next) << c.name;
    // These IDs cover all the peers that any case installs or adds. Asking by key as well shows
    // that a dropped peer leaves no index entry behind, and that a kept one has not lost its own.
    for (int id : {2, 3, 4, 5, 6, 7, 8, 9}) {
      const bool want = std::find(c.next.begin(), c.next.end(), id) != c.next.end();
      EXPECT_EQ(nb->NodeByKey(Key(id)).has_value(), want) << c.name << " key " << id;
    }
  }
}

TEST(NodeDeltas, UnknownPeerStopsTheWalk) {
  auto nb = WithPeers({MakeNode({.id = 2}), MakeNode({.id = 3})});
  auto res = Apply(*nb, {types::netmap::NodeMutationRemove{NodeID(2)},
                         types::netmap::NodeMutationOnline{NodeID(2), true},
                         types::netmap::NodeMutationOnline{NodeID(3), true}});
  // A false applied does not mean nothing happened. Removals and upserts take effect during the
  // walk, while field changes are written back only when the walk completes, so a caller still has
  // to read removed and routeChanges.
  EXPECT_FALSE(res.applied);
  EXPECT_THAT(res.removed, ElementsAre(larkcfg::StableNodeID("stable2")));
  EXPECT_FALSE(nb->PeerByID(NodeID(2)));  // the removal stays
  EXPECT_FALSE(nb->NodeByAddr(MustParseAddr("100.64.0.2")));
  EXPECT_FALSE(nb->PeerByID(NodeID(3)).value()->Online.has_value());  // never reached
  // The route mutation is committed even after a stop. A removed peer shows up there under its key
  // with an empty list.
  ASSERT_TRUE(res.routeChanges.contains(Key(2)));
  EXPECT_THAT(res.routeChanges[Key(2)], IsEmpty());
}

TEST(NodeDeltas, SeveralMutationsOfOnePeerMakeOneCopy) {
  auto nb = WithPeers({MakeNode({.id = 2})});
  // Holding this view keeps the map's node alive, so that the test can later see whether the delta
  // edited it.
  larkcfg::NodeView before = *nb->PeerByID(NodeID(2));
  auto res = Apply(*nb, {types::netmap::NodeMutationOnline{NodeID(2), true},
                         types::netmap::NodeMutationVARUHome{NodeID(2), 9},
                         // Removing an unknown peer is skipped.
                         types::netmap::NodeMutationRemove{NodeID(42)}});
  EXPECT_TRUE(res.applied);
  // Field mutations do not touch the route mutation, and removing unknown peer 42 is skipped
  // before it gets there, so the commit has nothing to report.
  EXPECT_THAT(res.routeChanges, IsEmpty());
  larkcfg::NodeView after = *nb->PeerByID(NodeID(2));
  EXPECT_EQ(after->Online, true);
  EXPECT_EQ(after->HomeVARU, 9);
  EXPECT_FALSE(before->Online.has_value());  // the shared view was not edited
  // The full map keeps its peers; the peer table follows the delta.
  EXPECT_FALSE(nb->NetMap()->Peers[0]->Online.has_value());
}

// A delta's copy of a peer that no one else holds is changed in place by the next delta; one a
// reader holds, or a view the deltas did not make, is copied again and stays as it was.
TEST(NodeDeltas, LaterDeltasChangeTheirOwnUnheldCopyInPlace) {
  using types::netmap::NodeMutationOnline;
  auto nb = WithPeers({MakeNode({.id = 2})});
  ASSERT_TRUE(Apply(*nb, {NodeMutationOnline{NodeID(2), true}}).applied);
  // Only the raw pointer is kept. A NodeView here would raise the use count above the two
  // references held by the peer table and deltaCopies_, and the next delta would clone instead of
  // editing in place.
  const larkcfg::Node* copy = nb->PeerByID(NodeID(2)).value().get();
  ASSERT_TRUE(Apply(*nb, {NodeMutationOnline{NodeID(2), false}}).applied);
  {
    // This view is the third reference, so the next delta must clone. The block ends its life, and
    // that of now, before the steps below.
    larkcfg::NodeView held = nb->PeerByID(NodeID(2)).value();
    EXPECT_EQ(held.get(), copy);
    EXPECT_EQ(held->Online, false);
    ASSERT_TRUE(Apply(*nb, {types::netmap::NodeMutationVARUHome{NodeID(2), 9}}).applied);
    EXPECT_NE(held->HomeVARU, 9);  // the reader's view was not edited
    larkcfg::NodeView now = nb->PeerByID(NodeID(2)).value();
    EXPECT_NE(now.get(), held.get());
    EXPECT_EQ(now->HomeVARU, 9);
    EXPECT_EQ(now->Online, false);
  }
  // A walk that stops leaves the copy as it was, also for the mutations before the stop.
  EXPECT_FALSE(
      Apply(*nb, {NodeMutationOnline{NodeID(2), true}, NodeMutationOnline{NodeID(42), true}})
          .applied);
  // With both views gone, peer 2 is again changed in place, so its Online change was only queued
  // when unknown peer 42 stopped the walk. The queue is then discarded.
  EXPECT_EQ(nb->PeerByID(NodeID(2)).value()->Online, false);

  // An upserted node is copied: the deltas did not make it.
  larkcfg::NodeView upserted = MakeNode({.id = 5});
  // A weak pointer watches the original node without adding to its use count, so the clone cannot
  // be put down to this test holding a reference.
  std::weak_ptr<const larkcfg::Node> was = upserted.shared();
  ASSERT_TRUE(Apply(*nb, {types::netmap::NodeMutationUpsert{std::move(upserted)}}).applied);
  ASSERT_TRUE(Apply(*nb, {NodeMutationOnline{NodeID(5), true}}).applied);
  EXPECT_NE(nb->PeerByID(NodeID(5)).value().get(), was.lock().get());
  // Once the clone has replaced it in the table, the original may already be freed; its content
  // can be checked only if something still holds it.
  if (auto old = was.lock()) {
    EXPECT_FALSE(old->Online.has_value());
  }
  EXPECT_EQ(nb->PeerByID(NodeID(5)).value()->Online, true);

  // A full install ends the deltas' copies: the map's views are copied again.
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2})}));
  larkcfg::NodeView fromMap = nb->PeerByID(NodeID(2)).value();
  ASSERT_TRUE(Apply(*nb, {NodeMutationOnline{NodeID(2), true}}).applied);
  EXPECT_FALSE(fromMap->Online.has_value());
  EXPECT_EQ(nb->PeerByID(NodeID(2)).value()->Online, true);
}

TEST(NodeDeltas, LaterRemovalOrUpsertWinsOverAnEarlierFieldChange) {
  auto nb = WithPeers({MakeNode({.id = 2}), MakeNode({.id = 3})});
  auto res = Apply(
      *nb, {types::netmap::NodeMutationOnline{NodeID(2), true},
            types::netmap::NodeMutationRemove{NodeID(2)},
            types::netmap::NodeMutationOnline{NodeID(3), true},
            types::netmap::NodeMutationUpsert{MakeNode({.id = 3, .addrs = {"100.64.7.7/32"}})}});
  // Both Online changes had put a clone in the list written back at the end. The removal and the
  // upsert each erase that clone; otherwise the write-back would reinsert peer 2 and replace peer
  // 3's new node by the older one.
  EXPECT_TRUE(res.applied);
  // The private copies made before do not bring back a removed peer or undo an upsert.
  EXPECT_FALSE(nb->PeerByID(NodeID(2)));
  EXPECT_EQ(nb->PeerByID(NodeID(3)).value()->Addresses->front(), P("100.64.7.7/32"));
  EXPECT_EQ(nb->NodeByAddr(MustParseAddr("100.64.7.7")), NodeID(3));
}

TEST(NodeDeltas, PeerAllowedIPsFollowTheRouteManager) {
  auto nb = WithPeers({MakeNode({.id = 2, .routes = {"0.0.0.0/0", "::/0"}}),
                       MakeNode({.id = 3, .routes = {"10.3.0.0/16"}}), MakeNode({.id = 4})});
  // Compares the lookup by node key with the route manager's answer by node ID. IDs 2 to 5 include
  // peers not yet added or already removed, for which both sides must agree too.
  auto same = [&] {
    for (int id : {2, 3, 4, 5}) {
      EXPECT_EQ(nb->PeerAllowedIPs(Key(id)), nb->routeMgr().PeerAllowedIPs(NodeID(id))) << id;
    }
  };
  same();
  nb->updateRouteManagerPrefs(larkcfg::StableNodeID("stable2"), true, true, false);
  same();
  Apply(*nb, {types::netmap::NodeMutationRemove{NodeID(3)},
              types::netmap::NodeMutationUpsert{MakeNode({.id = 5, .routes = {"10.5.0.0/16"}})}});
  same();
  nb->updateRouteManagerExtras([](const auto&) {
    return std::map<NodeID, std::vector<base::netip::Prefix>>{{NodeID(4), {P("172.16.0.0/12")}}};
  });
  same();
  EXPECT_FALSE(nb->PeerAllowedIPs(Key(3)));
  // Installing a null map must also clear the allowed IPs, not just the peer list.
  nb->SetNetMap(nullptr);
  EXPECT_FALSE(nb->PeerAllowedIPs(Key(2)));
}

TEST(NodeDeltas, WithoutAMapNothingApplies) {
  auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
  // An upsert needs no existing peer, so only the missing map can be the reason it is refused.
  auto res = Apply(*nb, {types::netmap::NodeMutationUpsert{MakeNode({.id = 2})}});
  EXPECT_FALSE(res.applied);
  EXPECT_THAT(nb->Peers(), IsEmpty());
}

TEST(NodeDeltas, RoutePrefsExtrasAndOSRoutes) {
  auto nb = WithPeers({MakeNode({.id = 2, .routes = {"0.0.0.0/0", "::/0"}}),
                       MakeNode({.id = 3, .routes = {"10.2.0.0/16", "10.1.0.0/16"}})});
  // An exit node that is no peer selects none.
  auto ch = nb->updateRouteManagerPrefs(larkcfg::StableNodeID("nope"), true, true, false);
  // "nope" resolves to no node ID, so the preferences are committed with exitNodeSelected set but
  // no exit peer, and peer 2 gains nothing.
  EXPECT_FALSE(ch.contains(Key(2)));
  ch = nb->updateRouteManagerPrefs(larkcfg::StableNodeID("stable2"), true, true, false);
  ASSERT_TRUE(ch.contains(Key(2)));
  EXPECT_THAT(ch[Key(2)], testing::Contains(P("0.0.0.0/0")));

  std::vector<std::pair<NodeID, types::key::NodePublic>> seen;
  // The callback runs while the backend's mu_ is held, so it only records its argument and does
  // not call back into nb. It is given the two peers, without the self node.
  ch = nb->updateRouteManagerExtras([&](const auto& peers) {
    seen = peers;
    return std::map<NodeID, std::vector<base::netip::Prefix>>{{NodeID(3), {P("172.16.0.0/12")}}};
  });
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_TRUE(ch.contains(Key(3)));
  EXPECT_THAT(ch[Key(3)], testing::Contains(P("172.16.0.0/12")));

  auto os = nb->osRoutes();
  ASSERT_FALSE(os.empty());
  EXPECT_TRUE(std::is_sorted(os.begin(), os.end()));
  auto firstV6 = std::find_if(os.begin(), os.end(), [](const auto& p) { return p.Addr().Is6(); });
  EXPECT_TRUE(std::all_of(firstV6, os.end(), [](const auto& p) { return p.Addr().Is6(); }));
  EXPECT_THAT(os, testing::Contains(P("10.1.0.0/16")));

  // The same preferences again change nothing; an exit node that joins later is taken then.
  EXPECT_TRUE(
      nb->updateRouteManagerPrefs(larkcfg::StableNodeID("stable2"), true, true, false).empty());
  const auto exit4 = larkcfg::StableNodeID("stable4");
  ch = nb->updateRouteManagerPrefs(exit4, true, true, false);
  EXPECT_FALSE(ch.contains(Key(4)));
  nb->SetNetMap(
      testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2, .routes = {"0.0.0.0/0", "::/0"}}),
                                          MakeNode({.id = 4, .routes = {"0.0.0.0/0", "::/0"}})}));
  // The arguments are the same as before the map, but the comparison that skips repeated
  // preferences uses the resolved ID. "stable4" now gives 4 instead of none, so the call commits.
  ch = nb->updateRouteManagerPrefs(exit4, true, true, false);
  ASSERT_TRUE(ch.contains(Key(4)));
  EXPECT_THAT(ch[Key(4)], testing::Contains(P("0.0.0.0/0")));
}

TEST(NodeDeltas, FilterListsUsersAndUnlockedPeers) {
  auto nb = WithPeers({MakeNode({.id = 2}), MakeNode({.id = 3, .unsigned_ = true})});
  wgengine::filter::filtertype::Match toAll;
  // The source is the address of peer 3, the one limited by UnsignedPeerAPIOnly, so this match
  // permits an unlocked node. The other match names peer 2, which has no such limit.
  toAll.Srcs = {P("100.64.0.3/32")};
  toAll.Dsts = {{P("0.0.0.0/0"), {0, 65535}}};
  wgengine::filter::filtertype::Match other = toAll;
  other.Srcs = {P("100.64.0.2/32")};
  EXPECT_TRUE(nb->unlockedNodesPermitted(std::vector{toAll}));
  EXPECT_FALSE(nb->unlockedNodesPermitted(std::vector{other}));

  nb->setPacketFilter({}, {other});
  EXPECT_THAT(nb->PacketFilter(), ElementsAre(other));

  auto u = std::make_shared<larkcfg::UserProfile>();
  u->ID = larkcfg::UserID(8);
  u->LoginName = "eight@example";
  nb->mergeUserProfiles({{u->ID, larkcfg::UserProfileView(u)}});
  // User 7 came with the map's profiles; merging adds user 8 beside it rather than replacing the
  // set.
  EXPECT_TRUE(nb->UserByID(larkcfg::UserID(7)));  // kept
  EXPECT_EQ(nb->UserByID(larkcfg::UserID(8)).value()->LoginName, "eight@example");
}

// The unlocked-peer answer is kept only while the peers and the matches stay: a new map, a
// delta or other matches ask again.
TEST(NodeDeltas, UnlockedPeersAnswerFollowsPeersAndMatches) {
  auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
  auto install = [&](bool unsigned3) {
    nb->SetNetMap(testutil::Map(
        MakeNode({.id = 1}), {MakeNode({.id = 2}), MakeNode({.id = 3, .unsigned_ = unsigned3})}));
  };
  wgengine::filter::filtertype::Match toAll;
  toAll.Srcs = {P("100.64.0.3/32")};
  toAll.Dsts = {{P("0.0.0.0/0"), {0, 65535}}};
  const std::vector ms{toAll};
  install(false);
  EXPECT_FALSE(nb->unlockedNodesPermitted(ms));
  install(false);  // fresh views of the same content
  EXPECT_FALSE(nb->unlockedNodesPermitted(ms));
  install(true);
  EXPECT_TRUE(nb->unlockedNodesPermitted(ms));
  auto other = toAll;
  other.Srcs = {P("100.64.0.2/32")};
  EXPECT_FALSE(nb->unlockedNodesPermitted(std::vector{other}));
  // The cache holds the answer for one list of matches. Asking about other replaced it with false,
  // so returning true here requires comparing the matches and working the answer out again.
  EXPECT_TRUE(nb->unlockedNodesPermitted(ms));
  // The matches stay equal from here on and only the peers change. The upsert raises peersGen_,
  // which is what makes the remembered true out of date.
  Apply(*nb, {types::netmap::NodeMutationUpsert{MakeNode({.id = 3})}});
  EXPECT_FALSE(nb->unlockedNodesPermitted(ms));
  Apply(*nb, {types::netmap::NodeMutationUpsert{MakeNode({.id = 3, .unsigned_ = true})}});
  EXPECT_TRUE(nb->unlockedNodesPermitted(ms));
  nb->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2})}));
  EXPECT_FALSE(nb->unlockedNodesPermitted(ms));

  // Only a fresh view's allowed IPs change: an unlocked peer's new route reaches the matches.
  auto routed = [&](std::vector<std::string> routes) {
    nb->SetNetMap(testutil::Map(MakeNode({.id = 1}),
                                {MakeNode({.id = 2, .routes = routes, .unsigned_ = true})}));
  };
  wgengine::filter::filtertype::Match toSubnet = toAll;
  // MakeNode adds routes to AllowedIPs but not to Addresses. Peer 2 keeps its addresses in all
  // three maps, so only its allowed IPs can make this source match.
  toSubnet.Srcs = {P("10.9.0.0/16")};
  const std::vector subnet{toSubnet};
  routed({});
  EXPECT_FALSE(nb->unlockedNodesPermitted(subnet));
  routed({"10.9.0.0/16"});
  EXPECT_TRUE(nb->unlockedNodesPermitted(subnet));
  // Withdrawing the route must turn the answer back, so the true remembered from the previous map
  // may not survive the new one.
  routed({});
  EXPECT_FALSE(nb->unlockedNodesPermitted(subnet));
}

}  // namespace
}  // namespace ipnlocal
