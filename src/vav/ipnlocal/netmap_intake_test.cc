/*
 * Feeds hand-built maps to a backend through SetNetMap and checks what each leaves behind: device
 * calls, log lines, hook counts, lookups, health texts, a gauge and port interception. Fixture
 * joins a backend to an engine that records calls and to a log capture, while the peer struct
 * reaches backend members on the tests' behalf. Many expectations concern the difference between
 * two successive maps, so the order of installs within a test matters. The last test follows
 * SetNetMap with authReconfig to see the router configuration as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "envknob/envknob.h"
#include "health/tracker.h"
#include "larkcfg/nodecap/nodecap.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/recording_engine_test.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

// Reaches the backend's fields that the map intake writes.
struct NodeIntakeTestPeer {
  static void SetApprovedRoutesGauge(LocalBackend& b, util::usermetric::Gauge* g) {
    b.metrics_.approvedRoutes = g;
  }
  static bool Intercepts(LocalBackend& b, uint16_t port) { return b.ShouldInterceptTCPPort(port); }
  static uint64_t DriveGen(LocalBackend& b) { return b.driveGen_.load(); }
  static std::optional<types::key::NodePublic> LookupPeerByIP(LocalBackend& b,
                                                              const base::netip::Addr& ip) {
    return b.lookupPeerByIP(ip);
  }
  static std::pair<base::netip::Addr, bool> Resolve(LocalBackend& b, const std::string& host) {
    return b.resolveRurerUZO(host, "tcp4");
  }
};

namespace {

using base::netip::MustParseAddr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::Key;
using testutil::MakeNode;
using testutil::P;
using Peer = NodeIntakeTestPeer;

// An engine that records the device calls of a map install; everything else does nothing.
struct RecordingEngine final : testutil::DeviceRecordingEngine {
  // Takes the calls recorded so far.
  std::pair<std::vector<types::key::NodePublic>, std::vector<types::key::NodePublic>> Take() {
    // Both lists are swapped for empty ones under the engine's mutex, so a later Take reports only
    // calls made since this one. Handshakes come first in the pair and synced keys second; the
    // types are equal, so the compiler would not notice a mix-up.
    std::lock_guard lk(mu);
    return {std::exchange(handshakes, {}), std::exchange(synced, {})};
  }
};

// The hooks capture this, so a Fixture has to stay at the address where it was built. b is
// declared after logs and engine and is therefore released before them.
struct Fixture {
  types::logger::testing::Capture logs;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::shared_ptr<LocalBackend> b;
  int toggles = 0, selfChanges = 0;

  Fixture() {
    b = std::make_shared<LocalBackend>(
        LocalBackend::Options{.Logf = logs.Logf(), .Engine = engine});
    b->Extensions().Hooks().OnNetMapToggle.Add(
        [this](std::shared_ptr<const types::netmap::NetworkMap>) { toggles++; });
    b->Extensions().Hooks().OnSelfChange.Add([this](const larkcfg::NodeView&) { selfChanges++; });
  }
};

TEST(NetMapIntake, InstallReinstallAndRemove) {
  Fixture f;
  auto nm = testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2}), MakeNode({.id = 3})});
  f.b->SetNetMap(nm);
  auto [hs, synced] = f.engine->Take();
  EXPECT_THAT(hs, IsEmpty());
  EXPECT_THAT(synced, UnorderedElementsAre(Key(2), Key(3)));
  EXPECT_THAT(f.logs.Matching("active login: user@example"), ::testing::SizeIs(1));
  EXPECT_EQ(f.toggles, 1);
  EXPECT_EQ(f.selfChanges, 1);
  EXPECT_EQ(Peer::LookupPeerByIP(*f.b, MustParseAddr("100.64.0.3")), Key(3));
  EXPECT_EQ(Peer::Resolve(*f.b, "n2"), std::make_pair(MustParseAddr("100.64.0.2"), true));
  EXPECT_EQ(f.b->NetMapWithPeers()->Peers.size(), 2u);
  // Saved because even an identical map raises driveGen_ by one, unlike the hook counts.
  uint64_t gen = Peer::DriveGen(*f.b);

  // The same map again: nothing to re-sync, no new login line, no hooks.
  f.b->SetNetMap(testutil::Copy(*nm));
  std::tie(hs, synced) = f.engine->Take();
  EXPECT_THAT(hs, IsEmpty());
  EXPECT_THAT(synced, IsEmpty());
  EXPECT_THAT(f.logs.Matching("active login:"), ::testing::SizeIs(1));
  EXPECT_EQ(f.toggles, 1);
  EXPECT_EQ(f.selfChanges, 1);
  EXPECT_EQ(Peer::DriveGen(*f.b), gen + 1);

  // A changed disco key forces a handshake.
  f.b->SetNetMap(
      testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2, .disco = 99}), MakeNode({.id = 3})}));
  // A changed disco key alone puts peer 2 under handshakes and not under synced.
  std::tie(hs, synced) = f.engine->Take();
  EXPECT_THAT(hs, ElementsAre(Key(2)));
  EXPECT_THAT(synced, IsEmpty());

  // Removal syncs the keys of both peers once more, now because they leave, and the login line
  // count reaches 2. The hook counts go from 1 to 2 over the disco change and this removal
  // together.
  f.b->SetNetMap(nullptr);
  std::tie(hs, synced) = f.engine->Take();
  EXPECT_THAT(synced, UnorderedElementsAre(Key(2), Key(3)));
  EXPECT_THAT(f.logs.Matching("active login: "), ::testing::SizeIs(2));
  EXPECT_EQ(f.toggles, 2);
  EXPECT_EQ(f.selfChanges, 2);
  EXPECT_EQ(f.b->NetMapNoPeers(), nullptr);
  EXPECT_FALSE(Peer::LookupPeerByIP(*f.b, MustParseAddr("100.64.0.3")));
}

TEST(NetMapIntake, LoginNameOfASelfNodeWithoutProfile) {
  Fixture f;
  auto nm = testutil::Map(MakeNode({.id = 1}), {});
  // With no profile for the self node's user, the login line is still written, with a placeholder
  // for the name.
  nm->UserProfiles.clear();
  f.b->SetNetMap(nm);
  EXPECT_THAT(f.logs.Matching("active login: <missing-profile>"), ::testing::SizeIs(1));
}

TEST(NetMapIntake, ApprovedRoutesGauge) {
  Fixture f;
  util::usermetric::Gauge g("approved");
  Peer::SetApprovedRoutesGauge(*f.b, &g);
  auto self = MakeNode({.id = 1, .routes = {"0.0.0.0/0", "::/0", "10.0.0.0/8"}});
  f.b->SetNetMap(testutil::Map(self, {}));
  EXPECT_EQ(g.Value(), 1);
  f.b->SetNetMap(nullptr);
  EXPECT_EQ(g.Value(), 0);
  // g is declared after f and so is destroyed first; clearing the pointer keeps the backend from
  // holding the address of a dead gauge during its own teardown.
  Peer::SetApprovedRoutesGauge(*f.b, nullptr);
}

TEST(NetMapIntake, ControlHealthMessages) {
  auto bus = util::eventbus::New();
  auto tracker = health::NewTracker(bus);
  auto b = std::make_shared<LocalBackend>(LocalBackend::Options{.Health = tracker});
  auto nm = testutil::Map(MakeNode({.id = 1}), {});
  larkcfg::DisplayMessage m;
  m.Title = "Heads up";
  m.Text = "from the server";
  m.PrimaryAction = larkcfg::DisplayMessageAction{"http://insecure.example/", "Open"};
  nm->DisplayMessages.emplace("msg1", m);
  b->SetNetMap(nm);
  EXPECT_THAT(tracker->Strings(), ::testing::Contains(::testing::HasSubstr("from the server")));
  // A message lasts no longer than the map that carried it, so removing the map must withdraw its
  // text from the tracker.
  b->SetNetMap(nullptr);
  EXPECT_THAT(tracker->Strings(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("server"))));
  b.reset();
  bus->Close();
}

TEST(NetMapIntake, SSHPortIntercepted) {
  for (bool disabled : {false, true}) {
    // Set before the Fixture is built, so each round's backend starts with the value in place.
    // RunSSH is on in both rounds; the variable alone decides whether port 22 is intercepted.
    envknob::Setenv("LK_DISABLE_SSH_SERVER", disabled ? "true" : "");
    Fixture f;
    auto p = vav::NewPrefs();
    p->RunSSH = true;
    f.b->SetPrefs(p->View());
    f.b->SetNetMap(testutil::Map(MakeNode({.id = 1}), {}));
    EXPECT_EQ(Peer::Intercepts(*f.b, 22), !disabled) << disabled;
    EXPECT_FALSE(Peer::Intercepts(*f.b, 5252));
  }
  // The environment belongs to the whole process, so the variable is cleared for tests that run
  // afterwards.
  envknob::Setenv("LK_DISABLE_SSH_SERVER", "");
}

// A resent map is decoded afresh: every node is a new view with the same content. One field of
// one node changed must still reach the engine's device and the router, and nothing else may.
TEST(NetMapIntake, ResentMapCarriesEachChangeToTheEngine) {
  auto engine = std::make_shared<ipnlocal::testing::RecordingEngine>();
  LocalBackend b(LocalBackend::Options{.Logf = types::logger::Discard, .Engine = engine});
  auto p = vav::NewPrefs();
  p->WantRunning = true;
  p->RouteAll = true;
  b.SetPrefs(p->View());
  const testutil::NodeOpts self{.id = 1}, two{.id = 2, .routes = {"10.2.0.0/16"}}, three{.id = 3};
  // The options come in by value and the edited struct is wrapped in a new view, so the shared
  // node options stay as they were.
  auto expired = [](testutil::NodeOpts o) {
    auto n = MakeNode(o).AsStruct();
    n->Expired = true;
    return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  };
  auto unreachable = [](testutil::NodeOpts o) {
    o.disco = 0;
    auto n = MakeNode(o).AsStruct();
    n->HomeVARU = larkcfg::VARURegionID(0);
    return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
  };
  auto withCap = [](testutil::NodeOpts o, std::string cap) {
    o.caps.push_back(std::move(cap));
    return o;
  };
  auto withRoute = [](testutil::NodeOpts o, std::string r) {
    o.routes.push_back(std::move(r));
    return o;
  };
  // Each map is built afresh from the case's self node and third peer. A case that changes
  // something gives the routes the new router configuration must hold and lack.
  struct Case {
    std::string name;
    larkcfg::NodeView self, three;
    std::vector<types::key::NodePublic> synced;
    bool reconfigured = false;
    std::vector<std::string> has = {}, lacks = {};
    bool removeCGNATDrop = false;
  };
  const std::string three4 = "100.64.0.3/32";
  const std::vector<Case> cases = {
      {"the same content", MakeNode(self), MakeNode(three), {}},
      {"a peer's new route",
       MakeNode(self),
       MakeNode(withRoute(three, "10.3.0.0/16")),
       {Key(3)},
       true,
       {"10.3.0.0/16", three4}},
      {"a peer expired",
       MakeNode(self),
       expired(three),
       {Key(3)},
       true,
       {"10.2.0.0/16"},
       {"10.3.0.0/16", three4}},
      {"back again", MakeNode(self), MakeNode(three), {Key(3)}, true, {three4}},
      {"a peer with no way to reach it",
       MakeNode(self),
       unreachable(three),
       {Key(3)},
       true,
       {},
       {three4}},
      {"and back", MakeNode(self), MakeNode(three), {Key(3)}, true, {three4}},
      {"a self capability the router reads",
       MakeNode(withCap(self, std::string(larkcfg::nodecap::kDisableLinuxCgnatDropRule))),
       MakeNode(three),
       {},
       true,
       {three4},
       {},
       true},
  };
  // The starting map has the content of the first row, which is why that row expects no sync and
  // no reconfiguration.
  b.SetNetMap(testutil::Map(MakeNode(self), {MakeNode(two), MakeNode(three)}));
  b.authReconfig();
  // Empties synced but leaves reconfigs in place and returns its running size, so the loop
  // compares counts between rounds.
  auto take = [&] {
    std::lock_guard lk(engine->mu);
    return std::make_pair(std::exchange(engine->synced, {}), engine->reconfigs.size());
  };
  auto [_, reconfigs] = take();
  ASSERT_GE(reconfigs, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.SetNetMap(testutil::Map(c.self, {MakeNode(two), c.three}));
    b.authReconfig();
    auto [synced, n] = take();
    EXPECT_THAT(synced, ::testing::UnorderedElementsAreArray(c.synced));
    if (!c.reconfigured) {
      EXPECT_EQ(n, reconfigs);
      continue;
    }
    // An ASSERT, because the code below reads the last recorded configuration; without a new one
    // it would judge that of an earlier row.
    ASSERT_EQ(n, reconfigs + 1);
    reconfigs = n;
    // rc refers into the engine's own vector, so the lock is held to the end of the round. take
    // has already released it by now.
    std::lock_guard lk(engine->mu);
    const wgengine::router::Config& rc = engine->reconfigs.back().Router;
    // An absent Routes value is treated as an empty list, so a route named in has still fails the
    // row.
    const auto routes = rc.Routes.value_or(std::vector<base::netip::Prefix>{});
    for (const auto& r : c.has) EXPECT_THAT(routes, ::testing::Contains(P(r))) << r;
    for (const auto& r : c.lacks)
      EXPECT_THAT(routes, ::testing::Not(::testing::Contains(P(r)))) << r;
    // Checked in each reconfigured row: the flag must stay false until the last row's self
    // capability turns it on, with no peer synced.
    EXPECT_EQ(rc.RemoveCGNATDropRule, c.removeCGNATDrop);
  }
}

}  // namespace
}  // namespace ipnlocal
