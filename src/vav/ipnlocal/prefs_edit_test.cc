// Preference editing on a backend over a recording engine: validation, the edit pipeline, the
// commit path's effects on the engine, the filter, the watchers and the store.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "larkcfg/filter.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/usermetric/usermetric.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/recording_engine_test.h"
#include "vav/store/mem/mem.h"
#include "wgengine/filter/rules.h"

namespace ipnlocal {

// Reaches into the backend for what the tests set up directly.
struct PrefsTestPeer {
  static void SetNode(LocalBackend& b, std::shared_ptr<nodeBackend> nb) {
    // The node pointer is an atomic, so mu_ is not needed. No commit follows from this: the engine
    // sees the new node at the next one.
    b.currentNodeAtomic_.Store(std::move(nb));
  }
  static void SetConf(LocalBackend& b, std::shared_ptr<const vav::conffile::Config> c) {
    std::lock_guard lk(b.mu_);
    // Sets the configuration without applying its contents, so a test sees the lock on edits and
    // nothing else.
    b.conf_ = std::move(c);
  }
  static void SetStore(LocalBackend& b, std::shared_ptr<vav::StateStore> s) {
    std::lock_guard lk(b.mu_);
    profileManager::Options o;
    // The new manager is given the backend's own mutex as its owner, and it replaces pm_ while
    // that mutex is held. The former manager's preferences go with it, so tests call this before
    // logging in.
    o.Owner = &b.mu_;
    auto pm = newProfileManagerWithGOOS(s, b.logf_, b.health_.get(), "windows", o);
    ASSERT_TRUE(pm.has_value());
    b.pm_ = std::move(*pm);
  }
  static std::shared_ptr<const larkcfg::Hostinfo> Hostinfo(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    // A commit replaces hostinfo_ instead of changing it, so the returned record stays a fixed
    // snapshot after the lock is released.
    return b.hostinfo_;
  }
  static bool OverrideAlwaysOn(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.overrideAlwaysOn_;
  }
  static bool OverrideExitNodePolicy(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.overrideExitNodePolicy_;
  }
  static void SetSys(LocalBackend& b, std::shared_ptr<lkd::System> sys) {
    std::lock_guard lk(b.mu_);
    b.sys_ = std::move(sys);
  }
  static void SetAdvertisedRoutesGauge(LocalBackend& b, util::usermetric::Gauge* g) {
    std::lock_guard lk(b.mu_);
    // The backend keeps the bare pointer, so the gauge has to exist for as long as commits are
    // made.
    b.metrics_.advertisedRoutes = g;
  }
  // Lets every VIP-service address and port through, as the serve code's predicate would for
  // a hosted service.
  static void InterceptAllVIPServicePorts(LocalBackend& b) {
    b.shouldInterceptVIPServicesTCPPortAtomic_.Store(
        std::make_shared<const LocalBackend::AddrPortPred>(
            [](const base::netip::AddrPort&) { return true; }));
  }
  static void SetAtomicValues(LocalBackend& b, const vav::PrefsView& p) {
    std::lock_guard lk(b.mu_);
    // Runs this single step of a commit, without saving, notifying or touching the engine. It also
    // lets a test pass invalid preferences, which setPrefsLocked would replace with new ones.
    b.setAtomicValuesFromPrefsLocked(p);
  }
};

namespace {

using base::netip::MustParseAddr;
using base::netip::Prefix;
using larkcfg::Node;
using larkcfg::NodeView;
using Peer = PrefsTestPeer;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// A store whose writes fail while fail is set.
class FlakyStore final : public vav::StateStore {
 public:
  base::Result<std::string> ReadState(const vav::StateKey& id) override {
    return mem_.ReadState(id);
  }
  base::Error WriteState(const vav::StateKey& id, std::optional<std::string_view> bs) override {
    // Fails before reaching the memory store, so the value written earlier stays readable, as with
    // a full disk.
    if (fail) return base::NewError("disk full");
    return mem_.WriteState(id, bs);
  }
  std::string String() const override { return "flaky"; }
  // Atomic because a test switches it while the backend may be writing.
  std::atomic<bool> fail{false};

 private:
  vav::store::mem::Store mem_;
};

// Answers the policy settings a test sets; the defaults for the others.
class TestPolicy final : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  std::pair<base::Duration, base::Error> GetDuration(const util::syspolicy::pkey::Key& k,
                                                     base::Duration def) override {
    std::lock_guard lk(mu);
    auto it = durations.find(k);
    // An unset key gives the caller's default, and no lookup here reports an error. The error
    // branches of the policy code are therefore not reached through this client.
    return {it == durations.end() ? def : it->second, {}};
  }
  std::pair<util::syspolicy::ptype::PreferenceOption, base::Error> GetPreferenceOption(
      const util::syspolicy::pkey::Key& k, util::syspolicy::ptype::PreferenceOption def) override {
    std::lock_guard lk(mu);
    auto it = options.find(k);
    return {it == options.end() ? def : it->second, {}};
  }
  std::pair<bool, base::Error> HasAnyOf(
      const std::vector<util::syspolicy::pkey::Key>& ks) override {
    std::lock_guard lk(mu);
    for (const auto& k : ks) {
      // Looks at the string settings alone, which is where the exit node's ID and address live. A
      // key set in bools, durations or options does not count as present here.
      if (strings.contains(k)) return {true, {}};
    }
    return {false, {}};
  }
  std::pair<std::string, base::Error> GetString(const util::syspolicy::pkey::Key& k,
                                                std::string def) override {
    std::lock_guard lk(mu);
    auto it = strings.find(k);
    return {it == strings.end() ? def : it->second, {}};
  }
  std::pair<bool, base::Error> GetBoolean(const util::syspolicy::pkey::Key& k, bool def) override {
    std::lock_guard lk(mu);
    auto it = bools.find(k);
    // For AllowExitNodeOverride the backend passes false as the default, so a test that sets
    // nothing gets a policy that can't be overridden.
    return {it == bools.end() ? def : it->second, {}};
  }
  std::mutex mu;  // guards the maps
  std::map<std::string, bool> bools;
  std::map<std::string, base::Duration> durations;
  std::map<std::string, util::syspolicy::ptype::PreferenceOption> options;
  std::map<std::string, std::string> strings;
};

using Watcher = testutil::BusWatcher;

class PrefsEdit : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration. clock_ and bus_ stand before
  // health_, which needs both, and the backend is made last, in the body, when the log's mutex and
  // list exist too.
  PrefsEdit()
      : engine_(std::make_shared<testing::RecordingEngine>()),
        health_(health::NewTracker(bus_, &clock_)),
        polc_(std::make_shared<TestPolicy>()) {
    LocalBackend::Options o;
    o.Logf = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      // The backend logs from several threads, so the list has its own lock.
      std::lock_guard lk(logMu_);
      logs_.push_back(types::logger::FormatLine(f, args));
    };
    o.Clock = &clock_;
    o.Engine = engine_;
    o.Health = health_;
    o.PolicyClient = polc_;
    b_ = std::make_unique<LocalBackend>(o);
  }

  // The bus's router and clients refer to one another: only Close ends them.
  ~PrefsEdit() override {
    // The backend has to go while logMu_ and logs_ still exist: they are declared after b_, so
    // automatic destruction would end them first, while its log callback uses them. The bus is
    // closed after its users.
    b_.reset();
    bus_->Close();
  }

  // Installs a node state holding a map with a self node and one peer.
  std::shared_ptr<nodeBackend> InstallMap(bool unlockedPeer = false) {
    // Each call makes a new node key. Call this before LogIn, which stores the current key;
    // calling it again afterwards makes the stored key and the map disagree.
    nodeKey_ = types::key::NewNode();
    Node self;
    self.ID = larkcfg::NodeID(1);
    self.Key = nodeKey_.Public();
    self.Addresses = std::vector<Prefix>{P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")};
    Node peer;
    peer.ID = larkcfg::NodeID(2);
    peer.StableID = larkcfg::StableNodeID("peer2");
    peer.Key = types::key::NewNode().Public();
    peer.Addresses = std::vector<Prefix>{P("100.64.0.2/32")};
    peer.AllowedIPs = peer.Addresses;
    // Set for one test that expects the packet filter to be refused because of such a peer.
    peer.UnsignedPeerAPIOnly = unlockedPeer;
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = NodeView(std::make_shared<const Node>(self));
    nm->NodeKey = nodeKey_.Public();
    nm->Peers = {NodeView(std::make_shared<const Node>(peer))};
    larkcfg::FilterRule r;
    // One rule: the peer's address may reach port 22 on any destination. The tests probe exactly
    // this flow to learn whether the filter was installed (Accept) or not (Drop).
    r.SrcIPs = std::vector<std::string>{"100.64.0.2"};
    r.DstPorts.push_back({"*", std::nullopt, {22, 22}});
    std::vector<larkcfg::FilterRule> rules{r};
    nm->PacketFilter = *wgengine::filter::MatchesFromFilterRules(rules).first;
    auto nb = std::make_shared<nodeBackend>(base::Background(), types::logger::Logf{}, nullptr);
    // The map is set before the node is published, so nobody can see a node state without its map.
    nb->SetNetMap(nm);
    Peer::SetNode(*b_, nb);
    return nb;
  }

  // Stores preferences with a login and the node key, so that edits have something to save.
  void LogIn(bool wantRunning) {
    auto p = vav::NewPrefs();
    p->WantRunning = wantRunning;
    p->Persist = std::make_shared<types::persist::Persist>();
    // This key is compared with the map's node key when the engine is configured; a match is what
    // gives the engine its private key.
    p->Persist->PrivateNodeKey = nodeKey_;
    p->Persist->NodeID = larkcfg::StableNodeID("self1");
    p->Persist->UserProfile.LoginName = "alice@example.com";
    // Goes through SetPrefs, not an edit, so no edit metrics are counted. With wantRunning and a
    // map installed, it already reconfigures the engine once or more, which is why tests take
    // their baseline after it.
    b_->SetPrefs(p->View());
  }

  size_t Reconfigs() {
    std::lock_guard lk(engine_->mu);
    // Takes the engine's lock for the moment of reading, so tests call this before they take that
    // lock themselves.
    return engine_->reconfigs.size();
  }

  bool Logged(std::string_view want) {
    std::lock_guard lk(logMu_);
    for (const auto& l : logs_) {
      // Searches everything logged since the fixture was made. Lines are never cleared, so a hit
      // doesn't tell which of several edits wrote it.
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }

  base::FakeClock clock_;
  std::shared_ptr<util::eventbus::Bus> bus_ = util::eventbus::New();
  std::shared_ptr<testing::RecordingEngine> engine_;
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<TestPolicy> polc_;
  std::unique_ptr<LocalBackend> b_;
  types::key::NodePrivate nodeKey_;
  std::mutex logMu_;  // guards logs_
  std::vector<std::string> logs_;
};

TEST_F(PrefsEdit, CheckPrefsJoinsErrorsInOrder) {
  auto p = vav::NewPrefs();
  EXPECT_FALSE(b_->CheckPrefs(*p));
  p->Hostname = "badhostname.larkspire.";
  p->RunSSH = true;
  p->ExitNodeID = larkcfg::StableNodeID("exit1");
  // The two default routes make this node an advertised exit node, which clashes with ExitNodeID
  // above. They are in masked form, so the last two routes alone are reported for their host bits.
  p->AdvertiseRoutes = std::vector<Prefix>{P("0.0.0.0/0"), P("::/0"), P("10.0.0.1/8"), P("::1/64")};
  p->AutoUpdate.Apply.Set(true);
  base::Error err = b_->CheckPrefs(*p);
  ASSERT_TRUE(err);
  // The whole text is compared, so both the order of the checks and the newline between errors are
  // fixed by this test.
  EXPECT_EQ(err.String(),
            "bad hostname [test]\n"
            "The Larkspire SSH server is not supported on windows\n"
            "Cannot advertise an exit node and use an exit node at the same time.\n"
            "Auto-update support is disabled in this build\n"
            "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8\n"
            "route ::1/64 has non-address bits set; expected ::/64");

  // A loaded configuration file locks the preferences unless it says otherwise.
  auto conf = std::make_shared<vav::conffile::Config>();
  // A default configuration has Locked unset, and unset counts as locked. The preferences checked
  // are valid ones, so the error can come from the lock alone.
  Peer::SetConf(*b_, conf);
  EXPECT_EQ(b_->CheckPrefs(*vav::NewPrefs()).String(),
            "can't reconfigure larkspired when using a config file; config file is locked");
  auto unlocked = std::make_shared<vav::conffile::Config>();
  unlocked->Parsed.Locked.Set(false);
  Peer::SetConf(*b_, unlocked);
  EXPECT_FALSE(b_->CheckPrefs(*vav::NewPrefs()));
}

TEST_F(PrefsEdit, EditErrorsAndInternalFields) {
  vav::MaskedPrefs internal;
  // The flag is enough to be refused; the value stays empty.
  internal.InternalExitNodePriorSet = true;
  auto r = b_->EditPrefsAs(internal, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "can't set Internal fields");

  vav::MaskedPrefs bad;
  bad.HostnameSet = true;
  bad.Hostname = "badhostname.larkspire.";
  bad.AdvertiseRoutesSet = true;
  bad.AdvertiseRoutes = std::vector<Prefix>{P("10.0.0.1/8")};
  r = b_->EditPrefsAs(bad, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "bad hostname [test]\nroute 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8");
  // The joined error is logged as well as returned. The preferences read next show that nothing of
  // the refused edit was stored.
  EXPECT_TRUE(Logged("EditPrefs check error: bad hostname [test]"));
  EXPECT_TRUE(b_->Prefs()->Hostname.empty());

  // AllowExitNodeOverride is not set and so defaults to false: any choice of exit node is refused,
  // even though "mine" is a well-formed one.
  polc_->strings[util::syspolicy::pkey::ExitNodeID] = "forced";
  vav::MaskedPrefs exit;
  exit.ExitNodeIDSet = true;
  exit.ExitNodeID = larkcfg::StableNodeID("mine");
  r = b_->EditPrefsAs(exit, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "exit node cannot be changed: managed by policy");
}

// An unchanged edit sends nothing and touches no engine; a changed one is committed,
// reconfigures the engine and reaches the watchers without private keys.
TEST_F(PrefsEdit, CommitReconfiguresAndNotifiesWithoutKeys) {
  InstallMap();
  LogIn(true);
  const size_t before = Reconfigs();
  ASSERT_GE(before, 1u);
  // Registered after the login, so the first notification it can see comes from one of the edits
  // below.
  Watcher w(*b_);

  vav::MaskedPrefs same;
  // LogIn(true) already stored this value. The edit equals the stored preferences and returns
  // early, yet its result must have the keys stripped as well.
  same.WantRunningSet = true;
  same.WantRunning = true;
  auto r = b_->EditPrefsAs(same, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Persist->PrivateNodeKey.IsZero());
  EXPECT_EQ(Reconfigs(), before);

  vav::MaskedPrefs edit;
  edit.ExitNodeAllowLANAccessSet = true;
  edit.ExitNodeAllowLANAccess = true;
  edit.AdvertiseRoutesSet = true;
  edit.AdvertiseRoutes = std::vector<Prefix>{P("10.9.0.0/16")};
  // WantRunning doesn't change here, so the commit reconfigures the engine directly, and exactly
  // once, as the count below requires.
  r = b_->EditPrefsAs(edit, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_TRUE((*r)->ExitNodeAllowLANAccess);
  EXPECT_TRUE((*r)->Persist->PrivateNodeKey.IsZero());
  EXPECT_EQ((*r)->Persist->UserProfile.LoginName, "alice@example.com");

  // Had the unchanged edit sent something, it would be the first notification, without
  // ExitNodeAllowLANAccess.
  auto n = w.At(0);
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(n->Prefs.Valid());  // the unchanged edit sent nothing before this one
  EXPECT_TRUE(n->Prefs->ExitNodeAllowLANAccess);
  EXPECT_TRUE(n->Prefs->Persist->PrivateNodeKey.IsZero());

  std::lock_guard lk(engine_->mu);
  ASSERT_EQ(engine_->reconfigs.size(), before + 1);
  const auto& got = engine_->reconfigs.back();
  // The engine receives the real private key, although the returned preferences and the
  // notification show a zero one. Stripping must affect the copies handed out, not the stored
  // record.
  EXPECT_EQ(got.WG.PrivateKey.Public(), nodeKey_.Public());
  EXPECT_EQ(got.WG.Addresses.size(), 2u);
  ASSERT_TRUE(got.Router.SubnetRoutes.has_value());
  // The advertised route reaches the router as a subnet route, in the same reconfiguration.
  EXPECT_EQ(*got.Router.SubnetRoutes, std::vector<Prefix>{P("10.9.0.0/16")});
  ASSERT_TRUE(got.Router.Routes.has_value());
  EXPECT_NE(
      std::find(got.Router.Routes->begin(), got.Router.Routes->end(), P("100.100.100.100/32")),
      got.Router.Routes->end());
  ASSERT_TRUE(engine_->filter);
  // Peer to self on port 22 is the flow that InstallMap's rule allows, so the filter in the engine
  // was built from the map.
  EXPECT_EQ(engine_->filter->CheckTCP(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"), 22),
            wgengine::filter::Response::Accept);
}

// Only a change of WantRunning runs the state machine; the engine is then not reconfigured
// by the commit itself.
TEST_F(PrefsEdit, WantRunningChangeTakesTheStateMachinePath) {
  InstallMap();
  LogIn(false);
  // Logging in without WantRunning leaves the state untouched, which makes the change below
  // visible.
  ASSERT_EQ(b_->State(), vav::State::NoState);
  vav::MaskedPrefs on;
  on.WantRunningSet = true;
  on.WantRunning = true;
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());
  // The state machine decided; entering its state reconfigured the engine.
  EXPECT_NE(b_->State(), vav::State::NoState);
  // The baseline is taken after the state change, because entering the new state reconfigures the
  // engine a number of times that this test does not fix.
  const size_t before = Reconfigs();

  vav::MaskedPrefs routes;
  routes.AdvertiseRoutesSet = true;
  routes.AdvertiseRoutes = std::vector<Prefix>{P("10.9.0.0/16")};
  ASSERT_TRUE(b_->EditPrefsAs(routes, nullptr).has_value());
  // A route edit leaves WantRunning as it is, so it takes the direct path: one reconfiguration, no
  // more.
  EXPECT_EQ(Reconfigs(), before + 1);
}

TEST_F(PrefsEdit, StoredKeyOfAnotherNodeGivesZeroKey) {
  InstallMap();
  LogIn(true);
  // The edit below must copy Persist from the stored preferences, so the first key survives and no
  // longer matches the map. The engine must then get no key rather than the wrong one.
  InstallMap();  // a new map for another node key; the stored key stays
  vav::MaskedPrefs edit;
  edit.AdvertiseRoutesSet = true;
  edit.AdvertiseRoutes = std::vector<Prefix>{P("10.9.0.0/16")};
  ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
  std::lock_guard lk(engine_->mu);
  ASSERT_FALSE(engine_->reconfigs.empty());
  EXPECT_TRUE(engine_->reconfigs.back().WG.PrivateKey.IsZero());
}

// A save that fails is reported to the editor.
TEST_F(PrefsEdit, FailedSaveIsReturned) {
  auto store = std::make_shared<FlakyStore>();
  // The store is swapped before the login so that the login itself is saved in it while writes
  // still work.
  Peer::SetStore(*b_, store);
  InstallMap();
  LogIn(true);
  store->fail = true;
  vav::MaskedPrefs edit;
  edit.HostnameSet = true;
  edit.Hostname = "laptop";
  auto r = b_->EditPrefsAs(edit, nullptr);
  ASSERT_FALSE(r.has_value());
  // A substring is enough: the store's error may be wrapped on its way up.
  EXPECT_NE(r.error().String().find("disk full"), std::string::npos) << r.error().String();
  EXPECT_TRUE(Logged("failed to save new controlclient state: "));
  store->fail = false;
  // Another name is needed. The failed edit is in force in memory, so "laptop" again would count
  // as unchanged and return success without writing anything.
  edit.Hostname = "laptop2";
  EXPECT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
}

TEST_F(PrefsEdit, ClearingExitNodeForgetsPriorAndAuto) {
  vav::MaskedPrefs set;
  set.ExitNodeIDSet = true;
  set.ExitNodeID = larkcfg::StableNodeID("exit1");
  // The automatic choice is set in the same edit. With ExitNodeID alone, normalizing would take it
  // for a manual choice and clear AutoExitNode.
  set.AutoExitNodeSet = true;
  set.AutoExitNode = vav::kAnyExitNode;
  ASSERT_TRUE(b_->EditPrefsAs(set, nullptr).has_value());
  EXPECT_EQ(b_->Prefs()->AutoExitNode, vav::kAnyExitNode);

  vav::MaskedPrefs clear;
  // The flag with a zero ID is an explicit clearing. The edit names neither AutoExitNode nor the
  // remembered node, so both being empty afterwards is the work of the normalizing step.
  clear.ExitNodeIDSet = true;
  auto r = b_->EditPrefsAs(clear, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->ExitNodeID.IsZero());
  EXPECT_TRUE((*r)->AutoExitNode.IsZero());
  EXPECT_TRUE((*r)->InternalExitNodePrior.IsZero());
}

TEST_F(PrefsEdit, HostinfoFromPrefs) {
  util::usermetric::Registry reg;
  util::usermetric::Gauge* gauge = reg.NewGauge("larkspired_advertised_routes", "");
  // Without a gauge the commit skips the counting, so it is set before the first edit.
  Peer::SetAdvertisedRoutesGauge(*b_, gauge);
  vav::MaskedPrefs edit;
  edit.AdvertiseRoutesSet = true;
  edit.AdvertiseRoutes =
      std::vector<Prefix>{P("10.0.0.0/8"), P("10.0.0.0/8"), P("0.0.0.0/0"), P("::/0")};
  edit.ExitNodeIDSet = true;
  edit.ExitNodeID = larkcfg::StableNodeID("exit1");
  // Advertising and using an exit node at once is refused; advertise first.
  vav::MaskedPrefs routes = edit;
  routes.ExitNodeIDSet = false;
  routes.ExitNodeID = {};
  ASSERT_TRUE(b_->EditPrefsAs(routes, nullptr).has_value());
  auto hi = Peer::Hostinfo(*b_);
  ASSERT_TRUE(hi && hi->RoutableIPs);
  // Sorted by family, then by length, with the repeated route gone: the IPv4 default route has 0
  // bits and precedes the /8, and IPv6 comes last.
  EXPECT_EQ(*hi->RoutableIPs, (std::vector<Prefix>{P("0.0.0.0/0"), P("10.0.0.0/8"), P("::/0")}));
  // The gauge counts the advertised routes as given, the repeated one twice.
  EXPECT_EQ(gauge->Value(), 2);

  vav::MaskedPrefs noRoutes;
  // The flag without a value withdraws all routes. Validation looks at the resulting record, so
  // withdrawing them and choosing an exit node fit into one edit.
  noRoutes.AdvertiseRoutesSet = true;
  noRoutes.ExitNodeIDSet = true;
  noRoutes.ExitNodeID = larkcfg::StableNodeID("exit1");
  ASSERT_TRUE(b_->EditPrefsAs(noRoutes, nullptr).has_value());
  EXPECT_EQ(Peer::Hostinfo(*b_)->ExitNodeID, larkcfg::StableNodeID("exit1"));
  // The unresolved automatic placeholder leaves the Hostinfo's exit node alone.
  vav::MaskedPrefs autoAny;
  autoAny.ExitNodeIDSet = true;
  autoAny.ExitNodeID = larkcfg::StableNodeID("auto:any");
  autoAny.AutoExitNodeSet = true;
  autoAny.AutoExitNode = vav::kAnyExitNode;
  ASSERT_TRUE(b_->EditPrefsAs(autoAny, nullptr).has_value());
  // Each Hostinfo starts as a copy of the one before, and the placeholder is not written into it,
  // so "exit1" from the former commit remains.
  EXPECT_EQ(Peer::Hostinfo(*b_)->ExitNodeID, larkcfg::StableNodeID("exit1"));
}

// A disconnect under an always-on policy with ReconnectAfter reconnects after that time,
// unless preferences with WantRunning were stored in between.
TEST_F(PrefsEdit, ReconnectAfterDisconnect) {
  polc_->durations[util::syspolicy::pkey::ReconnectAfter] = base::Duration(30 * base::Minute);
  LogIn(true);
  vav::MaskedPrefs off;
  off.WantRunningSet = true;
  off.WantRunning = false;
  // The stored preferences say running, so this is a real disconnect: it sets the override and
  // starts the 30-minute timer.
  ASSERT_TRUE(b_->EditPrefsAs(off, nullptr).has_value());
  EXPECT_TRUE(Peer::OverrideAlwaysOn(*b_));
  EXPECT_TRUE(Logged("has been scheduled and will be performed in 30m0s"));
  // One minute short of the delay nothing has happened yet; the next minute reaches 30 and fires
  // the timer.
  clock_.Advance(29 * base::Minute);
  EXPECT_FALSE(b_->Prefs()->WantRunning);
  clock_.Advance(base::Minute);
  EXPECT_TRUE(b_->Prefs()->WantRunning);
  EXPECT_TRUE(Logged("automatically reconnected as"));
  // The reconnect's own commit wants to run, and storing it ends the override.
  EXPECT_FALSE(Peer::OverrideAlwaysOn(*b_));

  // Turning it on by hand cancels the pending reconnect.
  ASSERT_TRUE(b_->EditPrefsAs(off, nullptr).has_value());
  // A copy of the edit with its value flipped; the WantRunning flag is already set.
  vav::MaskedPrefs on = off;
  on.WantRunning = true;
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());
  // Counting from this disconnect, its timer would fire at minute 30. At minute 20 the connection
  // is turned on, which cancels it, and off again, which starts one for minute 50. After 29 more
  // minutes it is minute 49: a timer left over would have reconnected by now, the right one has
  // not.
  ASSERT_TRUE(b_->EditPrefsAs(off, nullptr).has_value());
  clock_.Advance(20 * base::Minute);
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());
  ASSERT_TRUE(b_->EditPrefsAs(off, nullptr).has_value());
  clock_.Advance(29 * base::Minute);
  EXPECT_FALSE(b_->Prefs()->WantRunning);
}

TEST_F(PrefsEdit, PolicyForcesPreferences) {
  polc_->options[util::syspolicy::pkey::EnableIncomingConnections] =
      util::syspolicy::ptype::PreferenceOption::Never();
  polc_->options[util::syspolicy::pkey::EnableLarkspireDNS] =
      util::syspolicy::ptype::PreferenceOption::Always();
  vav::MaskedPrefs edit;
  // The edit touches neither forced preference. Both change because each commit reconciles the
  // record with policy, and the returned view already shows the result.
  edit.HostnameSet = true;
  edit.Hostname = "h1";
  auto r = b_->EditPrefsAs(edit, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->ShieldsUp);
  EXPECT_TRUE((*r)->CorpDNS);
  EXPECT_TRUE(Logged("prefs reconciled: "));
}

TEST_F(PrefsEdit, UnlockedPeersRaiseInvalidPacketFilter) {
  InstallMap(/*unlockedPeer=*/true);
  LogIn(true);
  // The rules are the ones that let this flow through in the commit test; the peer's
  // UnsignedPeerAPIOnly is the difference. The commit raises the warning and gives the engine a
  // filter that drops the flow.
  EXPECT_TRUE(health_->IsUnhealthy(invalidPacketFilterWarnable));
  std::lock_guard lk(engine_->mu);
  ASSERT_TRUE(engine_->filter);
  EXPECT_EQ(engine_->filter->CheckTCP(MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"), 22),
            wgengine::filter::Response::Drop);
}

TEST_F(PrefsEdit, SyncAndNoSNATWarnings) {
  vav::MaskedPrefs edit;
  edit.SyncSet = true;
  edit.Sync.Set(false);
  // NoSNAT warns only together with an advertised exit node, so both default routes are part of
  // the edit.
  edit.NoSNATSet = true;
  edit.NoSNAT = true;
  edit.AdvertiseRoutesSet = true;
  edit.AdvertiseRoutes = std::vector<Prefix>{P("0.0.0.0/0"), P("::/0")};
  ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
  // Reads the tracker anew on each call, since the set of warnings has to be compared before and
  // after the second edit.
  auto codes = [&] {
    std::set<std::string> out;
    auto st = health_->CurrentState();
    if (st.Warnings) {
      for (const auto& [code, w] : *st.Warnings) out.insert(code);
    }
    return out;
  };
  EXPECT_TRUE(codes().contains("sync-disabled"));
  EXPECT_TRUE(codes().contains("nosnat-with-advertised-exit-node"));
  // The default routes stay in the edit, so clearing NoSNAT alone has to withdraw that warning.
  edit.Sync.Set(true);
  edit.NoSNAT = false;
  ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
  EXPECT_FALSE(codes().contains("sync-disabled"));
  EXPECT_FALSE(codes().contains("nosnat-with-advertised-exit-node"));
}

int64_t Metric(std::string_view name) {
  // The counters belong to the process and keep the counts of other tests, so callers compare with
  // a value read earlier. A name that isn't registered gives -1.
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

// Edit metrics count what the edit did, and nothing for an edit that changes nothing.
TEST_F(PrefsEdit, EditMetrics) {
  // Needed for the counting: without a node state onEditPrefsLocked returns before it reaches the
  // metrics.
  InstallMap();
  LogIn(false);
  const int64_t enabled = Metric("prefs_want_running_enabled");
  const int64_t disabled = Metric("prefs_want_running_disabled");
  const int64_t exit = Metric("prefs_exit_node_enabled");
  vav::MaskedPrefs on;
  on.WantRunningSet = true;
  on.WantRunning = true;
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());  // unchanged: not counted
  // The disconnect is a change from on to off, so it adds one to the other counter and none to
  // this one.
  vav::MaskedPrefs off = on;
  off.WantRunning = false;
  ASSERT_TRUE(b_->EditPrefsAs(off, nullptr).has_value());
  EXPECT_EQ(Metric("prefs_want_running_enabled"), enabled + 1);
  EXPECT_EQ(Metric("prefs_want_running_disabled"), disabled + 1);

  vav::MaskedPrefs toPeer;
  toPeer.ExitNodeIDSet = true;
  toPeer.ExitNodeID = larkcfg::StableNodeID("peer2");
  ASSERT_TRUE(b_->EditPrefsAs(toPeer, nullptr).has_value());
  vav::MaskedPrefs toUnknown = toPeer;
  // No peer in the map has this ID. The edit is accepted and stored but not counted, so the two
  // exit-node edits add one together.
  toUnknown.ExitNodeID = larkcfg::StableNodeID("nobody");
  ASSERT_TRUE(b_->EditPrefsAs(toUnknown, nullptr).has_value());
  EXPECT_EQ(Metric("prefs_exit_node_enabled"), exit + 1);
}

// With WantRunning off the engine receives nothing; reconfiguration requests from other tasks
// coalesce and never run concurrently with edits.
TEST_F(PrefsEdit, ReconfigureGatesAndConcurrentEdits) {
  InstallMap();
  LogIn(false);
  // Asked for directly, without a commit. The gate is WantRunning, and the log line shows which
  // reason stopped it.
  b_->authReconfig();
  EXPECT_EQ(Reconfigs(), 0u);
  EXPECT_TRUE(Logged("authReconfig: skipping because !WantRunning."));

  vav::MaskedPrefs on;
  on.WantRunningSet = true;
  on.WantRunning = true;
  ASSERT_TRUE(b_->EditPrefsAs(on, nullptr).has_value());
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // Three threads ask for up to 200 reconfigurations each while the fourth edits. The flag ends
  // them early once the edits are done.
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      for (int n = 0; n < 200 && !stop; n++) b_->authReconfig();
    });
  }
  ts.emplace_back([&] {
    for (int n = 0; n < 50; n++) {
      vav::MaskedPrefs e;
      e.AdvertiseRoutesSet = true;
      e.AdvertiseRoutes = std::vector<Prefix>{P(n % 2 ? "10.9.0.0/16" : "10.8.0.0/16")};
      EXPECT_TRUE(b_->EditPrefsAs(e, nullptr).has_value());
      EXPECT_FALSE(b_->CheckPrefs(*vav::NewPrefs()));
    }
    stop = true;
  });
  for (auto& t : ts) t.join();
  std::lock_guard lk(engine_->mu);
  ASSERT_FALSE(engine_->reconfigs.empty());
  // A request that runs after the last edit reads the current preferences. An older route in the
  // last reconfiguration would mean that stale settings had overtaken newer ones.
  EXPECT_EQ(*engine_->reconfigs.back().Router.SubnetRoutes, std::vector<Prefix>{P("10.9.0.0/16")});
}

// With ExitNode.AllowOverride, a choice other than the policy's is kept (also through later
// commits), and one that matches the policy leaves the policy in charge, for each form the
// policy takes.
TEST_F(PrefsEdit, ExitNodePolicyOverride) {
  namespace pkey = util::syspolicy::pkey;
  auto byID = [](std::string_view id) {
    vav::MaskedPrefs mp;
    mp.ExitNodeIDSet = true;
    mp.ExitNodeID = larkcfg::StableNodeID(std::string(id));
    return mp;
  };
  vav::MaskedPrefs byIP;
  // The ID is cleared in the same edit. With "mine" still in place, the address would not be what
  // decides the exit node.
  byIP.ExitNodeIDSet = true;
  byIP.ExitNodeIPSet = true;
  byIP.ExitNodeIP = MustParseAddr("100.64.0.2");
  vav::MaskedPrefs byAuto;
  // ExitNodeIDSet stays off, so the ID "mine" survives this edit while automatic choice is turned
  // on.
  byAuto.AutoExitNodeSet = true;
  byAuto.AutoExitNode = vav::kAnyExitNode;
  struct Case {
    const char* name;
    const pkey::Key& key;
    std::string value;
    std::string policyChoice;  // the exit node after the policy was applied at log-in
    vav::MaskedPrefs matching;
    // Differs from policyChoice in the automatic case alone: there the edit matches the policy
    // without changing the node already chosen.
    std::string afterMatching;
  };
  const Case cases[] = {
      {"id", pkey::ExitNodeID, "exitA", "exitA", byID("exitA"), "exitA"},
      {"ip", pkey::ExitNodeIP, "100.64.0.2", "peer2", byIP, "peer2"},
      // A resolved choice that the allow list accepts stays under an automatic policy.
      {"auto", pkey::ExitNodeID, "auto:any", "auto:any", byAuto, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(polc_->mu);
      // Both maps are replaced whole, so a key from the case before, such as an exit node ID,
      // can't decide this one.
      polc_->strings = {{c.key, c.value}};
      polc_->bools = {{pkey::AllowExitNodeOverride, true}};
    }
    InstallMap();
    LogIn(true);
    ASSERT_EQ(b_->Prefs()->ExitNodeID.String(), c.policyChoice);

    auto r = b_->EditPrefsAs(byID("mine"), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    // The policy would turn "mine" into its own choice, and that difference is what switches the
    // override on, in time for this same commit to keep "mine".
    EXPECT_EQ((*r)->ExitNodeID.String(), "mine");
    EXPECT_TRUE(Peer::OverrideExitNodePolicy(*b_));
    // An edit that has nothing to do with exit nodes still reconciles with policy. The override
    // must last through it, or "mine" would be lost at the next unrelated change.
    vav::MaskedPrefs other;
    other.HostnameSet = true;
    // The case's name makes the hostname differ from the stored one, so that each case commits.
    other.Hostname = std::string("h-") + c.name;
    ASSERT_TRUE(b_->EditPrefsAs(other, nullptr).has_value());
    EXPECT_EQ(b_->Prefs()->ExitNodeID.String(), "mine");

    r = b_->EditPrefsAs(c.matching, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ((*r)->ExitNodeID.String(), c.afterMatching);
    // The choice now agrees with the policy, so the policy takes over again. This also leaves the
    // flag off for the next case, which uses the same backend.
    EXPECT_FALSE(Peer::OverrideExitNodePolicy(*b_));
  }
}

// A commit recomputes the intercepted TCP ports from the preferences; with no preferences the
// ports and the VIP-service ports are intercepted no longer.
TEST_F(PrefsEdit, CommitSetsInterceptedPorts) {
  InstallMap();
  auto p = vav::NewPrefs();
  p->RunSSH = true;
  // SetPrefs instead of an edit, because validation refuses an edit that results in RunSSH.
  b_->SetPrefs(p->View());
  EXPECT_TRUE(b_->ShouldInterceptTCPPort(22));
  p->RunSSH = false;
  b_->SetPrefs(p->View());
  EXPECT_FALSE(b_->ShouldInterceptTCPPort(22));

  const auto vip = base::netip::AddrPortFrom(MustParseAddr("100.100.0.7"), 443);
  // Port 22 is intercepted again at first, so that the last step has something to take away.
  p->RunSSH = true;
  Peer::SetAtomicValues(*b_, p->View());
  // Valid preferences without a serve configuration intercept no VIP-service port.
  EXPECT_FALSE(b_->ShouldInterceptVIPServiceTCPPort(vip));
  // Installed after SetAtomicValues, which has just computed the predicate from preferences
  // without a serve configuration and would have replaced this one.
  Peer::InterceptAllVIPServicePorts(*b_);
  EXPECT_TRUE(b_->ShouldInterceptTCPPort(22));
  EXPECT_TRUE(b_->ShouldInterceptVIPServiceTCPPort(vip));
  // A default view is invalid and takes the branch that clears everything, including the
  // VIP-service predicate set above.
  Peer::SetAtomicValues(*b_, vav::PrefsView());
  EXPECT_FALSE(b_->ShouldInterceptTCPPort(22));
  EXPECT_FALSE(b_->ShouldInterceptVIPServiceTCPPort(vip));
}

// The IP-forwarding check is installed while routes are advertised through the OS: the
// check holds the network monitor it reads, so the monitor's use count shows whether the
// health tracker keeps one.
TEST_F(PrefsEdit, IPForwardingCheckFollowsAdvertisedRoutes) {
  struct Case {
    const char* name;
    // The conditions for the check, one broken in each row after the first: routes advertised, a
    // monitor present, and routing by the OS rather than netstack.
    bool routes;
    bool monitor;
    bool netstackRouter;
    bool wantCheck;
  };
  const Case cases[] = {
      {"routes", true, true, false, true},
      {"no routes", false, true, false, false},
      {"no monitor", true, false, false, false},
      {"netstack routes subnets", true, true, true, false},
  };
  std::string ipForward;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_forward"), ipForward);
  // The same test as the backend makes: exactly "0" is off, and a file that can't be read leaves
  // the string empty and counts as on.
  const bool forwardingOff = ipForward == "0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new monitor for each case, so references held for an earlier case don't show in its count.
    auto mon = net::netmon::Monitor::NewStatic();
    auto sys = lkd::NewSystemWithBus(bus_);
    // Without this the monitor exists but the backend has no way to it, which is the "no monitor"
    // case.
    if (c.monitor) sys->Set(mon);
    if (c.netstackRouter) sys->NetstackRouter.Set(true);
    Peer::SetSys(*b_, sys);
    // Taken after the system has its reference, so what the edit adds can only be the one captured
    // by the check.
    const long before = mon.use_count();
    vav::MaskedPrefs edit;
    edit.AdvertiseRoutesSet = true;
    // With the flag set and no value, the "no routes" case withdraws the route of the case before,
    // and the check that came with it.
    if (c.routes) edit.AdvertiseRoutes = std::vector<Prefix>{P("10.9.0.0/16")};
    edit.HostnameSet = true;
    edit.Hostname = c.name;  // every case commits
    ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
    EXPECT_EQ(mon.use_count() - before, c.wantCheck ? 1 : 0);
    // The check reads this network namespace's switch, as the daemon's does.
    EXPECT_EQ(health_->IsUnhealthy(&health::IPForwardingWarnable), c.wantCheck && forwardingOff);
  }
  Peer::SetSys(*b_, nullptr);
}

// A Hostinfo hook runs on the record that a commit builds, after the fields taken from the
// preferences, and what it sets is kept.
std::atomic<bool> ingressHookOn{false};

TEST_F(PrefsEdit, HostinfoUpdateHooksRunOnCommit) {
  static std::once_flag once;
  // The hook list belongs to the process, and a hook added to it stays. Adding it once keeps a
  // repeated run from registering a second copy, and the flag keeps it idle during other tests.
  std::call_once(once, [] {
    HostinfoUpdateHooks.Add([](LocalBackend&, larkcfg::Hostinfo& hi, const vav::PrefsView& p) {
      if (!ingressHookOn || !p.Valid()) return false;
      // Looking at hi.Hostname as well shows that the record already carried the name from the
      // preferences when the hook ran.
      const bool want = hi.Hostname == "ingress" && p->Hostname == "ingress";
      const bool changed = hi.IngressEnabled != want;
      hi.IngressEnabled = want;
      return changed;
    });
  });
  ingressHookOn = true;
  vav::MaskedPrefs edit;
  edit.HostnameSet = true;
  edit.Hostname = "ingress";
  ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
  EXPECT_TRUE(Peer::Hostinfo(*b_)->IngressEnabled);
  edit.Hostname = "plain";
  ASSERT_TRUE(b_->EditPrefsAs(edit, nullptr).has_value());
  // The record starts as a copy of the last one, where IngressEnabled was true. It is false now
  // because the hook ran again and cleared it.
  EXPECT_FALSE(Peer::Hostinfo(*b_)->IngressEnabled);
  ingressHookOn = false;
}
}  // namespace
}  // namespace ipnlocal
