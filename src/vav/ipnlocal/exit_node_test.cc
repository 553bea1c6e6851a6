// Exit-node choice in a backend over a recording engine: switching exit-node use off and on,
// automatic and by-address resolution, the suggestion with its allow list, and what the engine
// then receives (default routes, the LAN split, DNS through the exit node).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "larkcfg/nodecap/nodecap.h"
#include "types/logger/capture_test.h"
#include "util/syspolicy/pkey/pkey.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/exit_test_peer.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/ipnlocal/recording_engine_test.h"

namespace ipnlocal {

namespace {

using base::netip::Prefix;
using larkcfg::Node;
using larkcfg::NodeView;
using larkcfg::StableNodeID;
using ::testing::Contains;
using ::testing::IsEmpty;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// The allow list of suggestible exit nodes; every other setting at its default.
struct AllowListPolicy final : util::syspolicy::policyclient::NoPolicyClient {
  std::pair<std::vector<std::string>, base::Error> GetStringArray(
      const util::syspolicy::pkey::Key& k, std::vector<std::string> def) override {
    std::lock_guard lk(mu);
    if (k != util::syspolicy::pkey::AllowedSuggestedExitNodes || !list) return {def, nullptr};
    return {*list, nullptr};
  }
  std::pair<bool, base::Error> HasAnyOf(
      const std::vector<util::syspolicy::pkey::Key>& ks) override {
    std::lock_guard lk(mu);
    bool has = list && std::find(ks.begin(), ks.end(),
                                 util::syspolicy::pkey::AllowedSuggestedExitNodes) != ks.end();
    return {has, nullptr};
  }
  std::mutex mu;  // guards list
  std::optional<std::vector<std::string>> list;
};

class ExitNode : public ::testing::Test {
 protected:
  ExitNode()
      : engine_(std::make_shared<testing::RecordingEngine>()),
        polc_(std::make_shared<AllowListPolicy>()) {
    LocalBackend::Options o;
    o.Logf = logs_.Logf();
    o.Clock = &clock_;
    o.Engine = engine_;
    o.PolicyClient = polc_;
    b_ = std::make_unique<LocalBackend>(o);
    ExitTestPeer::SetHostinfo(*b_);
  }

  // A map whose self node steers traffic (so the suggestion needs no relay report) and three
  // exit nodes 2, 3, 4 with location priorities 10, 30, 20; exit 3 answers DNS over HTTPS.
  void InstallMap(std::vector<std::string> selfCaps = {
                      std::string(larkcfg::nodecap::kTrafficSteering)}) {
    nodeKey_ = types::key::NewNode();
    Node self;
    self.ID = larkcfg::NodeID(1);
    self.Key = nodeKey_.Public();
    self.Addresses = std::vector<Prefix>{P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")};
    for (const auto& c : selfCaps) self.CapMap[c] = std::nullopt;
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = NodeView(std::make_shared<const Node>(self));
    nm->NodeKey = nodeKey_.Public();
    const int prio[] = {10, 30, 20};
    for (int id = 2; id <= 4; id++) {
      Node n;
      n.ID = larkcfg::NodeID(id);
      n.StableID = StableNodeID("exit" + std::to_string(id));
      n.Name = "exit" + std::to_string(id) + ".example.mesh.test.";
      n.Key = types::key::NewNode().Public();
      n.Online = true;
      n.Cap = 100;
      std::string addr = "100.64.0." + std::to_string(id) + "/32";
      n.Addresses = std::vector<Prefix>{P(addr)};
      n.AllowedIPs = std::vector<Prefix>{P(addr), P("0.0.0.0/0"), P("::/0")};
      n.CapMap[std::string(larkcfg::nodecap::kSuggestExitNode)] = std::nullopt;
      larkcfg::Hostinfo hi;
      larkcfg::Location loc;
      loc.Priority = prio[id - 2];
      hi.Location = loc;
      if (id == 3)
        hi.Services = std::vector<larkcfg::Service>{exittest::Svc(larkcfg::kPeerAPI4, 45000)};
      n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
      nm->Peers.push_back(NodeView(std::make_shared<const Node>(n)));
    }
    auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf{}, nullptr);
    nb->SetNetMap(nm);
    ExitTestPeer::SetNode(*b_, nb);
  }

  // Stores running preferences with the node key, so that commits reconfigure the engine.
  void LogIn(std::function<void(vav::Prefs&)> edit = {}) {
    auto p = vav::NewPrefs();
    p->WantRunning = true;
    p->Persist = std::make_shared<types::persist::Persist>();
    p->Persist->PrivateNodeKey = nodeKey_;
    p->Persist->NodeID = StableNodeID("self1");
    if (edit) edit(*p);
    b_->SetPrefs(p->View());
  }

  std::optional<testing::RecordingEngine::ReconfigCall> LastReconfig() {
    std::lock_guard lk(engine_->mu);
    if (engine_->reconfigs.empty()) return std::nullopt;
    return engine_->reconfigs.back();
  }

  base::FakeClock clock_;
  types::logger::testing::Capture logs_;
  std::shared_ptr<testing::RecordingEngine> engine_;
  std::shared_ptr<AllowListPolicy> polc_;
  std::unique_ptr<LocalBackend> b_;
  types::key::NodePrivate nodeKey_;
};

TEST_F(ExitNode, AutoChoiceSurvivesSwitchingOffAndOn) {
  InstallMap();
  LogIn([](vav::Prefs& p) {
    p.AutoExitNode = vav::kAnyExitNode;
    p.ExitNodeID = StableNodeID("auto:any");
  });
  // The commit resolved the placeholder to the best-scored exit node.
  EXPECT_EQ(b_->Prefs()->ExitNodeID, StableNodeID("exit3"));
  EXPECT_EQ(ExitTestPeer::LastSuggested(*b_), StableNodeID("exit3"));

  auto off = b_->SetUseExitNodeEnabled(nullptr, false);
  ASSERT_TRUE(off.has_value()) << off.error().String();
  EXPECT_TRUE((*off)->ExitNodeID.IsZero());
  EXPECT_TRUE((*off)->AutoExitNode.IsZero());
  EXPECT_EQ((*off)->InternalExitNodePrior, StableNodeID("auto:any"));
  EXPECT_TRUE((*off)->Persist->PrivateNodeKey.IsZero());
  auto again = b_->SetUseExitNodeEnabled(nullptr, false);  // nothing to do
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->Persist->PrivateNodeKey.IsZero());
  auto cfg = LastReconfig();
  ASSERT_TRUE(cfg);
  EXPECT_THAT(*cfg->Router.Routes, ::testing::Not(Contains(P("0.0.0.0/0"))));

  auto on = b_->SetUseExitNodeEnabled(nullptr, true);
  ASSERT_TRUE(on.has_value()) << on.error().String();
  EXPECT_EQ((*on)->AutoExitNode, vav::kAnyExitNode);
  EXPECT_EQ((*on)->ExitNodeID, StableNodeID("exit3"));  // "auto:any" resolved in the commit

  // The engine routes everything through the exit node and keeps the LAN split; DNS goes to
  // the exit node's peer API.
  cfg = LastReconfig();
  ASSERT_TRUE(cfg);
  const auto& routes = *cfg->Router.Routes;
  EXPECT_THAT(routes, Contains(P("0.0.0.0/0")));
  EXPECT_THAT(routes, Contains(P("::/0")));
  auto ifs = internalAndExternalInterfaces();
  ASSERT_TRUE(ifs.has_value());
  std::vector<Prefix> local = cfg->Router.LocalRoutes.value_or(std::vector<Prefix>{});
  for (const Prefix& in : ifs->Internal) EXPECT_THAT(local, Contains(in));
  for (const Prefix& ex : ifs->External) EXPECT_THAT(routes, Contains(ex));  // no LAN access
  EXPECT_THAT(local, Contains(P("127.0.0.0/8")));
  ASSERT_TRUE(cfg->DNS);
  ASSERT_EQ(cfg->DNS->DefaultResolvers.size(), 1u);
  EXPECT_EQ(cfg->DNS->DefaultResolvers[0].Addr, "http://100.64.0.3:45000/dns-query");
}

TEST_F(ExitNode, EnablingWithoutPrior) {
  InstallMap();
  LogIn();
  auto r = b_->SetUseExitNodeEnabled(nullptr, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "no exit node IP to enable & prior exit node IP was never resolved an a node");

  // An address that no node owns stays unresolved.
  LogIn([](vav::Prefs& p) { p.ExitNodeIP = base::netip::MustParseAddr("100.64.0.99"); });
  EXPECT_TRUE(b_->Prefs()->ExitNodeID.IsZero());
  r = b_->SetUseExitNodeEnabled(nullptr, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "no prior exit node to enable");

  // A plain stable ID as prior comes back as it was.
  LogIn([](vav::Prefs& p) { p.InternalExitNodePrior = StableNodeID("exit2"); });
  r = b_->SetUseExitNodeEnabled(nullptr, true);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ((*r)->ExitNodeID, StableNodeID("exit2"));
  EXPECT_TRUE((*r)->AutoExitNode.IsZero());
}

TEST_F(ExitNode, ByAddressResolvesWhenAPeerOwnsIt) {
  InstallMap();
  LogIn();
  testutil::BusWatcher w(*b_);
  {
    // Preferences naming the exit node by its address.
    auto p = b_->Prefs().AsStruct();
    p->ExitNodeIP = base::netip::MustParseAddr("100.64.0.4");
    p->Persist->PrivateNodeKey = nodeKey_;
    b_->SetPrefs(p->View());
  }
  EXPECT_EQ(b_->Prefs()->ExitNodeID, StableNodeID("exit4"));
  EXPECT_FALSE(b_->Prefs()->ExitNodeIP.IsValid());
  b_->RefreshExitNode();  // already resolved: nothing changes, nothing is sent
  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.Prefs.Valid(); }));
  EXPECT_EQ(w.Count([](const vav::Notify& n) {
    return n.Prefs.Valid() && n.Prefs->ExitNodeID == StableNodeID("exit4");
  }),
            1);
  EXPECT_EQ(ExitTestPeer::HostinfoExitNode(*b_), StableNodeID("exit4"));
}

TEST_F(ExitNode, SuggestionAndAllowList) {
  InstallMap();
  testutil::BusWatcher w(*b_);
  auto r = b_->SuggestExitNode();
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->ID, StableNodeID("exit3"));
  EXPECT_EQ(r->Name, "exit3.example.mesh.test.");
  ASSERT_TRUE(r->Location.Valid());
  EXPECT_EQ(r->Location->Priority, 30);
  ASSERT_TRUE(b_->SuggestExitNode().has_value());  // the same again: announced once
  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.SuggestedExitNode.has_value(); }));
  EXPECT_EQ(
      w.Count([](const vav::Notify& n) { return n.SuggestedExitNode == StableNodeID("exit3"); }),
      1);
  EXPECT_THAT(logs_.Matching("traffic steering: exit node scores"),
              Contains("netmap: traffic steering: exit node scores: 30:exit3, 20:exit4, "
                       "10:exit2"));

  {
    std::lock_guard lk(polc_->mu);
    polc_->list = std::vector<std::string>{"exit2", "exit4"};
  }
  b_->refreshAllowedSuggestions();
  r = b_->SuggestExitNode();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, StableNodeID("exit4"));

  {
    std::lock_guard lk(polc_->mu);
    polc_->list = std::vector<std::string>{"elsewhere"};
  }
  b_->refreshAllowedSuggestions();
  r = b_->SuggestExitNode();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ID.IsZero());
  EXPECT_TRUE(ExitTestPeer::LastSuggested(*b_).IsZero());
}

TEST_F(ExitNode, AutoWithoutSuggestionFallsBackToAllowedCurrentOrPlaceholder) {
  InstallMap(/*selfCaps=*/{});  // relay strategy, and no network report: no suggestion
  ASSERT_FALSE(b_->SuggestExitNode().has_value());
  auto logIn = [&](std::string current) {
    LogIn([&](vav::Prefs& p) {
      p.AutoExitNode = vav::kAnyExitNode;
      p.ExitNodeID = StableNodeID(current);
    });
  };
  logIn("exit2");
  EXPECT_EQ(b_->Prefs()->ExitNodeID, StableNodeID("exit2"));  // no policy: kept
  {
    std::lock_guard lk(polc_->mu);
    polc_->list = std::vector<std::string>{"exit4"};
  }
  logIn("exit2");
  EXPECT_EQ(b_->Prefs()->ExitNodeID, StableNodeID("auto:any"));
  logIn("exit4");
  EXPECT_EQ(b_->Prefs()->ExitNodeID, StableNodeID("exit4"));
  // Lacking a relay report is no failure worth a line of its own.
  EXPECT_THAT(logs_.Matching("failed to select auto exit node"), IsEmpty());
  EXPECT_FALSE(logs_.Matching("netmap: suggested exit node: no preferred VARU").empty());
}

TEST_F(ExitNode, WatchAskingForTheInitialSuggestionGetsIt) {
  InstallMap();
  testutil::BusWatcher w(*b_, vav::NotifyInitialSuggestedExitNode);
  auto first = w.At(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->SuggestedExitNode, std::optional<StableNodeID>(StableNodeID("exit3")));
}

// Reachability from a route check: exit 3 does not answer.
struct NoExit3 final : RouteCheckReport {
  Reachability IsReachable(larkcfg::NodeID id) const override {
    return id == larkcfg::NodeID(3) ? Reachability::Unreachable : Reachability::Reachable;
  }
};

TEST_F(ExitNode, TrafficSteeringSkipsPeersTheRouteCheckFindsUnreachable) {
  // The hook is process-wide and set once; it hands out the report a test puts in place.
  static syncs::AtomicValue<std::shared_ptr<const RouteCheckReport>> current;
  static std::once_flag once;
  std::call_once(once,
                 [] { HookRouteCheckReport.Set([](LocalBackend&) { return current.Load(); }); });
  InstallMap({std::string(larkcfg::nodecap::kTrafficSteering),
              std::string(larkcfg::nodecap::kClientSideReachability),
              std::string(larkcfg::nodecap::kClientSideReachabilityRoutecheck)});
  current.Store(std::make_shared<NoExit3>());
  auto r = b_->SuggestExitNode();
  current.Store(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->ID, StableNodeID("exit4"));
  r = b_->SuggestExitNode();  // without a report, the online peers all count
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, StableNodeID("exit3"));
}

}  // namespace
}  // namespace ipnlocal
