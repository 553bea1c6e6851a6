#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "types/logger/capture_test.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Key;
using testutil::MakeNode;
using types::netmap::NodeMutation;
using types::netmap::NodeMutationEndpoints;
using types::netmap::NodeMutationLastSeen;
using types::netmap::NodeMutationOnline;
using types::netmap::NodeMutationRemove;
using types::netmap::NodeMutationUpsert;
using types::netmap::NodeMutationVARUHome;

// Records what a delta hands the engine: device syncs, handshake marks, self nodes and every
// Reconfig call (not deduplicated, so a call that changes nothing still counts).
struct DeltaEngine final : testutil::DeviceRecordingEngine {
  void SetSelfNode(larkcfg::NodeView) override {
    std::lock_guard lk(mu);
    selfNodes++;
  }
  base::Error Reconfig(const wgengine::wgcfg::Config&, const wgengine::router::Config*,
                       net::dns::ConfigView) override {
    std::lock_guard lk(mu);
    reconfigs++;
    return nullptr;
  }
  // The calls since the last Take.
  struct Calls {
    std::vector<types::key::NodePublic> handshakes, synced;
    int selfNodes = 0, reconfigs = 0;
  };
  Calls Take() {
    std::lock_guard lk(mu);
    Calls c{std::exchange(handshakes, {}), std::exchange(synced, {}), std::exchange(selfNodes, 0),
            std::exchange(reconfigs, 0)};
    return c;
  }

  int selfNodes = 0, reconfigs = 0;  // guarded by mu
};

// A running backend over DeltaEngine with peers 2 and 3 installed, and two watchers: one takes
// patches, the other only whole nodes.
struct Fixture {
  types::logger::testing::Capture logs;
  std::shared_ptr<DeltaEngine> engine = std::make_shared<DeltaEngine>();
  std::shared_ptr<LocalBackend> b =
      std::make_shared<LocalBackend>(LocalBackend::Options{.Logf = logs.Logf(), .Engine = engine});
  std::unique_ptr<testutil::BusWatcher> patches, whole;

  explicit Fixture(bool withMap = true) {
    auto p = vav::NewPrefs();
    p->WantRunning = true;
    b->SetPrefs(p->View());
    if (withMap) {
      b->SetNetMap(testutil::Map(MakeNode({.id = 1}),
                                 {MakeNode({.id = 2, .online = false}), MakeNode({.id = 3})}));
    }
    (void)engine->Take();
    patches =
        std::make_unique<testutil::BusWatcher>(*b, vav::NotifyPeerChanges | vav::NotifyPeerPatches);
    whole = std::make_unique<testutil::BusWatcher>(*b, vav::NotifyPeerChanges);
  }

  // Applies muts, then sends a marker so that every message the delta caused has arrived
  // when the marker has. Returns the delta's answer.
  bool Apply(std::vector<NodeMutation> muts) {
    bool ok = b->UpdateNetmapDelta(muts);
    vav::Notify marker;
    marker.ErrMessage = "marker" + std::to_string(++markers);
    b->SendNotify(marker);
    auto seen = [&](const vav::Notify& n) { return n.ErrMessage == marker.ErrMessage; };
    EXPECT_TRUE(patches->WaitFor(seen));
    EXPECT_TRUE(whole->WaitFor(seen));
    return ok;
  }
  // The peer-carrying messages w received since the last call on it.
  std::vector<vav::Notify> PeerMessages(testutil::BusWatcher& w, size_t& from) {
    std::vector<vav::Notify> out;
    auto got = w.Got();
    for (; from < got.size(); from++) {
      const auto& n = got[from];
      if (n.PeersChanged || n.PeersRemoved || n.PeerChangedPatch) out.push_back(n);
    }
    return out;
  }
  std::optional<larkcfg::NodeView> Peer(int id) {
    return b->currentNode()->PeerByID(larkcfg::NodeID(id));
  }
  int markers = 0;
  size_t patchesFrom = 0, wholeFrom = 0;
};

TEST(Deltas, OnlineAndLastSeenAreAnnouncedAsPatchesOrWholeNodes) {
  Fixture f;
  const base::Time seen = base::Time::Unix(1800000000, 0);
  ASSERT_TRUE(f.Apply({NodeMutationOnline{larkcfg::NodeID(2), true},
                       NodeMutationLastSeen{larkcfg::NodeID(2), seen}}));
  EXPECT_EQ(f.Peer(2).value()->Online, std::optional<bool>(true));

  auto withPatches = f.PeerMessages(*f.patches, f.patchesFrom);
  ASSERT_EQ(withPatches.size(), 1u);
  ASSERT_TRUE(withPatches[0].PeerChangedPatch);
  ASSERT_EQ(withPatches[0].PeerChangedPatch->size(), 1u);  // one patch per node
  const auto& pc = *withPatches[0].PeerChangedPatch->at(0);
  EXPECT_EQ(pc.NodeID, larkcfg::NodeID(2));
  EXPECT_EQ(pc.Online, std::optional<bool>(true));
  EXPECT_EQ(pc.LastSeen, std::optional<base::Time>(seen));
  EXPECT_FALSE(withPatches[0].PeersChanged);

  // Without NotifyPeerPatches the watcher gets the whole, patched node.
  auto asNodes = f.PeerMessages(*f.whole, f.wholeFrom);
  ASSERT_EQ(asNodes.size(), 1u);
  EXPECT_FALSE(asNodes[0].PeerChangedPatch);
  ASSERT_TRUE(asNodes[0].PeersChanged);
  ASSERT_EQ(asNodes[0].PeersChanged->size(), 1u);
  EXPECT_EQ(asNodes[0].PeersChanged->at(0)->ID, larkcfg::NodeID(2));
  EXPECT_EQ(asNodes[0].PeersChanged->at(0)->Online, std::optional<bool>(true));

  // Patches alone never reconfigure or sync the device.
  auto calls = f.engine->Take();
  EXPECT_EQ(calls.reconfigs, 0);
  EXPECT_THAT(calls.synced, IsEmpty());
}

TEST(Deltas, EndpointAndHomeRegionPatchesChangeTheNodeButAreNotAnnounced) {
  Fixture f;
  auto ep = *base::netip::ParseAddrPort("192.0.2.9:41641");
  ASSERT_TRUE(f.Apply({NodeMutationEndpoints{larkcfg::NodeID(3), std::vector{ep}},
                       NodeMutationVARUHome{larkcfg::NodeID(3), larkcfg::VARURegionID(9)}}));
  auto n = f.Peer(3).value();
  ASSERT_TRUE(n->Endpoints);
  EXPECT_THAT(*n->Endpoints, ElementsAre(ep));
  EXPECT_EQ(n->HomeVARU, larkcfg::VARURegionID(9));
  EXPECT_THAT(f.PeerMessages(*f.patches, f.patchesFrom), IsEmpty());
  EXPECT_THAT(f.PeerMessages(*f.whole, f.wholeFrom), IsEmpty());
  EXPECT_EQ(f.engine->Take().reconfigs, 0);
}

TEST(Deltas, UpsertsAndRemovalsReachEngineAndWatchers) {
  Fixture f;
  // A new peer: its routes are new, so the device syncs it; the self node is handed over and
  // the engine reconfigured.
  ASSERT_TRUE(f.Apply({NodeMutationUpsert{MakeNode({.id = 4})}}));
  auto calls = f.engine->Take();
  EXPECT_THAT(calls.synced, ElementsAre(Key(4)));
  EXPECT_THAT(calls.handshakes, IsEmpty());
  EXPECT_EQ(calls.selfNodes, 1);
  EXPECT_GE(calls.reconfigs, 1);
  auto msgs = f.PeerMessages(*f.patches, f.patchesFrom);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].PeersChanged);
  EXPECT_EQ(msgs[0].PeersChanged->at(0)->ID, larkcfg::NodeID(4));

  // The same peer with a new disco key and name: no route change, so no device sync, but a
  // handshake mark; any upsert reconfigures.
  ASSERT_TRUE(f.Apply({NodeMutationUpsert{MakeNode({.id = 4, .name = "renamed.", .disco = 40})}}));
  calls = f.engine->Take();
  EXPECT_THAT(calls.synced, IsEmpty());
  EXPECT_THAT(calls.handshakes, ElementsAre(Key(4)));
  EXPECT_GE(calls.reconfigs, 1);
  EXPECT_EQ(f.Peer(4).value()->Name, "renamed.");

  // A removal: the device drops its routes and the watchers hear of it.
  ASSERT_TRUE(f.Apply({NodeMutationRemove{larkcfg::NodeID(3)}}));
  calls = f.engine->Take();
  EXPECT_THAT(calls.synced, ElementsAre(Key(3)));
  EXPECT_FALSE(f.Peer(3));
  (void)f.PeerMessages(*f.patches, f.patchesFrom);
  msgs = f.PeerMessages(*f.whole, f.wholeFrom);
  ASSERT_FALSE(msgs.empty());
  ASSERT_TRUE(msgs.back().PeersRemoved);
  EXPECT_THAT(*msgs.back().PeersRemoved, ElementsAre(larkcfg::NodeID(3)));
  EXPECT_FALSE(f.b->currentNode()->NodeByKey(Key(3)));
}

// A delta the node state cannot apply, or one without a map, is refused before anything else
// is told, so the session sends a full map instead.
TEST(Deltas, UnappliableDeltasAreRefusedBeforeAnyoneIsTold) {
  {
    Fixture f;
    EXPECT_FALSE(f.Apply({NodeMutationOnline{larkcfg::NodeID(2), true},
                          NodeMutationOnline{larkcfg::NodeID(99), true}}));
    auto calls = f.engine->Take();
    EXPECT_EQ(calls.reconfigs, 0);
    EXPECT_THAT(calls.synced, IsEmpty());
    EXPECT_THAT(f.PeerMessages(*f.patches, f.patchesFrom), IsEmpty());
    EXPECT_THAT(f.PeerMessages(*f.whole, f.wholeFrom), IsEmpty());
  }
  {
    Fixture f(/*withMap=*/false);
    EXPECT_FALSE(f.Apply({NodeMutationUpsert{MakeNode({.id = 4})}}));
    EXPECT_EQ(f.logs.Matching("got node mutations but netmap is nil").size(), 1u);
    EXPECT_THAT(f.engine->Take().synced, IsEmpty());
    EXPECT_THAT(f.PeerMessages(*f.whole, f.wholeFrom), IsEmpty());
  }
}

TEST(Deltas, PacketFilterAndUserProfileUpdatesNeedAMap) {
  Fixture none(/*withMap=*/false);
  EXPECT_FALSE(none.b->UpdatePacketFilter({}, {}));
  auto u = std::make_shared<larkcfg::UserProfile>();
  u->ID = larkcfg::UserID(8);
  u->LoginName = "eight@example";
  std::map<larkcfg::UserID, larkcfg::UserProfileView> profiles{
      {u->ID, larkcfg::UserProfileView(u)}};
  EXPECT_FALSE(none.b->UpdateUserProfiles(profiles));
  EXPECT_TRUE(none.b->UpdateUserProfiles({}));  // nothing to do is handled

  Fixture f;
  EXPECT_TRUE(f.b->UpdatePacketFilter({}, {}));
  EXPECT_TRUE(f.b->UpdateUserProfiles(profiles));
  EXPECT_TRUE(f.whole->WaitFor([](const vav::Notify& n) {
    return n.UserProfiles && n.UserProfiles->contains(larkcfg::UserID(8));
  }));
  auto nm = f.b->NetMapWithPeers();
  ASSERT_NE(nm, nullptr);
  EXPECT_TRUE(nm->UserProfiles.contains(larkcfg::UserID(8)));
  EXPECT_TRUE(nm->UserProfiles.contains(larkcfg::UserID(7)));
}

}  // namespace
}  // namespace ipnlocal
