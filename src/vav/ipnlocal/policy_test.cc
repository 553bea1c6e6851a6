// System policy applied to the preferences, over a policy client that answers what each test
// sets and calls its change callbacks on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "types/logger/capture_test.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/setting/snapshot.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/cache_test_peer_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/state_fakes_test.h"

namespace ipnlocal {
namespace {

namespace pkey = util::syspolicy::pkey;
using util::syspolicy::policyclient::PolicyChange;
using util::syspolicy::ptype::PreferenceOption;

struct FakePolicy final : util::syspolicy::policyclient::NoPolicyClient {
  std::pair<bool, base::Error> GetBoolean(const pkey::Key& k, bool def) override {
    std::lock_guard lk(mu);
    auto it = bools.find(k);
    return {it == bools.end() ? def : it->second, {}};
  }
  std::pair<PreferenceOption, base::Error> GetPreferenceOption(const pkey::Key& k,
                                                               PreferenceOption def) override {
    std::lock_guard lk(mu);
    if (unreadable.contains(k)) return {def, base::NewError("unreadable")};
    auto it = options.find(k);
    return {it == options.end() ? def : it->second, {}};
  }
  std::pair<std::string, base::Error> GetString(const pkey::Key& k, std::string def) override {
    std::lock_guard lk(mu);
    auto it = strings.find(k);
    return {it == strings.end() ? def : it->second, {}};
  }
  std::pair<util::syspolicy::setting::SnapshotPtr, base::Error> GetPolicySnapshot(
      const std::string& uid) override {
    std::lock_guard lk(mu);
    snapshotsFor.push_back(uid);
    util::syspolicy::setting::Snapshot::Map m;
    for (const auto& [k, v] : strings)
      m[k] = util::syspolicy::setting::RawItem::Of(util::syspolicy::setting::RawValue::Of(v));
    return {util::syspolicy::setting::NewSnapshot(std::move(m)), {}};
  }
  std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      const std::string& uid, std::function<void(const PolicyChange&)> cb) override {
    std::lock_guard lk(mu);
    size_t id = next++;
    cbs[id] = {uid, std::move(cb)};
    return {[this, id] {
              std::lock_guard lk(mu);
              cbs.erase(id);
            },
            {}};
  }
  // Calls the callbacks registered for uid, telling them keys changed.
  void Fire(const std::string& uid, std::vector<pkey::Key> keys) {
    struct Change final : PolicyChange {
      std::vector<pkey::Key> keys;
      bool HasChanged(const pkey::Key& k) const override {
        return std::find(keys.begin(), keys.end(), k) != keys.end();
      }
      bool HasChangedAnyOf(const std::vector<pkey::Key>& ks) const override {
        return std::any_of(ks.begin(), ks.end(), [&](const auto& k) { return HasChanged(k); });
      }
    } c;
    c.keys = std::move(keys);
    std::vector<std::function<void(const PolicyChange&)>> run;
    {
      std::lock_guard lk(mu);
      for (const auto& [_, e] : cbs) {
        if (e.first == uid) run.push_back(e.second);
      }
    }
    for (const auto& f : run) f(c);
  }

  std::mutex mu;  // guards the fields below
  std::map<std::string, bool> bools;
  std::map<std::string, PreferenceOption> options;
  std::set<std::string> unreadable;
  std::map<std::string, std::string> strings;
  std::map<size_t, std::pair<std::string, std::function<void(const PolicyChange&)>>> cbs;
  std::vector<std::string> snapshotsFor;
  size_t next = 0;
};

struct Fixture {
  types::logger::testing::Capture logs;
  std::shared_ptr<FakePolicy> pol = std::make_shared<FakePolicy>();
  std::unique_ptr<LocalBackend> b = std::make_unique<LocalBackend>(
      LocalBackend::Options{.Logf = logs.Logf(), .PolicyClient = pol});

  // applySysPolicyLocked over p; whether it changed it.
  bool Apply(vav::Prefs& p) { return CacheTestPeer::ApplyPolicy(*b, p); }
};

// One row of the preference table: its policy key and how to read the preference.
struct Row {
  const pkey::Key* key;
  bool (*get)(const vav::Prefs&);
};
const Row kRows[] = {
    {&pkey::EnableIncomingConnections, [](const vav::Prefs& p) { return !p.ShieldsUp; }},
    {&pkey::EnableServerMode, [](const vav::Prefs& p) { return p.ForceDaemon; }},
    {&pkey::ExitNodeAllowLANAccess, [](const vav::Prefs& p) { return p.ExitNodeAllowLANAccess; }},
    {&pkey::EnableLarkspireDNS, [](const vav::Prefs& p) { return p.CorpDNS; }},
    {&pkey::EnableLarkspireSubnets, [](const vav::Prefs& p) { return p.RouteAll; }},
    {&pkey::CheckUpdates, [](const vav::Prefs& p) { return p.AutoUpdate.Check; }},
    {&pkey::InstallUpdates, [](const vav::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); }},
    {&pkey::EnableRunExitNode, [](const vav::Prefs& p) { return p.AdvertisesExitNode(); }},
};

TEST(Policy, PreferenceOptionsForceEachRowOfTheTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(*row.key));
    for (bool start : {false, true}) {
      struct {
        PreferenceOption opt;
        bool want;
      } cases[] = {{PreferenceOption::Always(), true},
                   {PreferenceOption::Never(), false},
                   {PreferenceOption::UserDecides(), start}};
      for (const auto& c : cases) {
        Fixture f;
        f.pol->options[*row.key] = c.opt;
        // The preferences after a first pass without policy: start, by flipping the value.
        auto p = vav::NewPrefs();
        if (row.get(*p) != start) {
          Fixture g;
          g.pol->options[*row.key] = start ? PreferenceOption::Always() : PreferenceOption::Never();
          g.Apply(*p);
        }
        ASSERT_EQ(row.get(*p), start);
        EXPECT_EQ(f.Apply(*p), c.want != start) << c.opt.String();
        EXPECT_EQ(row.get(*p), c.want) << c.opt.String();
      }
    }
  }
  // A row whose option cannot be read is skipped.
  Fixture f;
  f.pol->options[pkey::EnableIncomingConnections] = PreferenceOption::Never();
  f.pol->unreadable.insert(pkey::EnableIncomingConnections);
  auto p = vav::NewPrefs();
  EXPECT_FALSE(f.Apply(*p));
  EXPECT_FALSE(p->ShieldsUp);
}

TEST(Policy, AdvertiseExitNodeAddsAndRemovesBothDefaultRoutes) {
  Fixture f;
  auto p = vav::NewPrefs();
  p->AdvertiseRoutes = std::vector{testutil::P("10.0.0.0/8")};
  f.pol->options[pkey::EnableRunExitNode] = PreferenceOption::Always();
  ASSERT_TRUE(f.Apply(*p));
  EXPECT_THAT(*p->AdvertiseRoutes,
              ::testing::UnorderedElementsAre(testutil::P("10.0.0.0/8"), testutil::P("0.0.0.0/0"),
                                              testutil::P("::/0")));
  f.pol->options[pkey::EnableRunExitNode] = PreferenceOption::Never();
  ASSERT_TRUE(f.Apply(*p));
  EXPECT_THAT(*p->AdvertiseRoutes, ::testing::ElementsAre(testutil::P("10.0.0.0/8")));
}

TEST(Policy, LoginURLHostnameAndAlwaysOn) {
  Fixture f;
  auto p = vav::NewPrefs();
  p->Hostname = "mine";
  EXPECT_FALSE(f.Apply(*p));  // nothing configured
  EXPECT_EQ(p->Hostname, "mine");

  f.pol->strings[pkey::ControlURL] = "https://login.example";
  f.pol->strings[pkey::Hostname] = "forced";
  EXPECT_TRUE(f.Apply(*p));
  EXPECT_EQ(p->ControlURL, "https://login.example");
  EXPECT_EQ(p->Hostname, "forced");
  EXPECT_FALSE(f.Apply(*p));

  // An empty name clears it and counts as a change every time.
  f.pol->strings[pkey::Hostname] = "";
  EXPECT_TRUE(f.Apply(*p));
  EXPECT_EQ(p->Hostname, "");
  EXPECT_TRUE(f.Apply(*p));

  // Always-on turns WantRunning on, unless the user overrode it.
  f.pol->strings.erase(pkey::Hostname);
  f.pol->bools[pkey::AlwaysOn] = true;
  CacheTestPeer::SetOverrides(*f.b, true, false);
  EXPECT_FALSE(f.Apply(*p));
  EXPECT_FALSE(p->WantRunning);
  CacheTestPeer::SetOverrides(*f.b, false, false);
  EXPECT_TRUE(f.Apply(*p));
  EXPECT_TRUE(p->WantRunning);
}

TEST(Policy, ExitNodeSettings) {
  struct Case {
    const char* name;
    std::string policyID, policyIP;
    std::string startID, startIP, startAuto;
    std::string wantID, wantIP, wantAuto;
    bool changed;
  } cases[] = {
      {"auto:any keeps an allowed resolved id", "auto:any", "", "exit7", "", "", "exit7", "", "any",
       true},
      {"auto:any on nothing", "auto:any", "", "", "", "", "auto:any", "", "any", true},
      {"auto: with nothing after is a literal id", "auto:", "", "", "", "", "auto:", "", "", true},
      {"a literal id replaces the address", "exit9", "", "", "100.64.0.9", "any", "exit9", "", "",
       true},
      {"the id wins over the address", "exit9", "100.64.0.5", "", "", "", "exit9", "", "", true},
      {"an address clears the id", "", "100.64.0.5", "exit9", "", "any", "", "100.64.0.5", "",
       true},
      {"an unparsable address only clears the expression", "", "not-an-ip", "exit9", "", "any",
       "exit9", "", "", true},
      {"an unparsable address and nothing to clear", "", "not-an-ip", "exit9", "", "", "exit9", "",
       "", false},
      {"the same address again", "", "100.64.0.5", "", "100.64.0.5", "", "", "100.64.0.5", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.policyID.empty()) f.pol->strings[pkey::ExitNodeID] = c.policyID;
    if (!c.policyIP.empty()) f.pol->strings[pkey::ExitNodeIP] = c.policyIP;
    auto p = vav::NewPrefs();
    p->ExitNodeID = larkcfg::StableNodeID(c.startID);
    if (!c.startIP.empty()) p->ExitNodeIP = base::netip::MustParseAddr(c.startIP);
    p->AutoExitNode = vav::ExitNodeExpression(c.startAuto);
    EXPECT_EQ(f.Apply(*p), c.changed);
    EXPECT_EQ(p->ExitNodeID.value(), c.wantID);
    EXPECT_EQ(p->ExitNodeIP.IsValid() ? p->ExitNodeIP.String() : "", c.wantIP);
    EXPECT_EQ(p->AutoExitNode.value(), c.wantAuto);
  }
  // The user's override of the exit-node policy leaves the exit node alone.
  Fixture f;
  f.pol->strings[pkey::ExitNodeID] = "exit9";
  CacheTestPeer::SetOverrides(*f.b, false, true);
  auto p = vav::NewPrefs();
  EXPECT_FALSE(f.Apply(*p));
  EXPECT_TRUE(p->ExitNodeID.IsZero());
}

TEST(Policy, ExitNodeResolvers) {
  Fixture f;
  f.b->SetNetMap(testutil::Map(testutil::MakeNode({.id = 1}),
                               {testutil::MakeNode({.id = 2, .routes = {"0.0.0.0/0", "::/0"}})}));
  // By address: a known owner becomes the id; an unknown address stays and the id goes.
  auto p = vav::NewPrefs();
  p->ExitNodeID = larkcfg::StableNodeID("old");
  p->ExitNodeIP = base::netip::MustParseAddr(testutil::Addr4(2));
  EXPECT_TRUE(CacheTestPeer::ResolveExitNodeIP(*f.b, *p));
  EXPECT_EQ(p->ExitNodeID, larkcfg::StableNodeID("stable2"));
  EXPECT_FALSE(p->ExitNodeIP.IsValid());
  p->ExitNodeID = larkcfg::StableNodeID("old");
  p->ExitNodeIP = base::netip::MustParseAddr("100.64.9.9");
  EXPECT_TRUE(CacheTestPeer::ResolveExitNodeIP(*f.b, *p));
  EXPECT_TRUE(p->ExitNodeID.IsZero());
  EXPECT_EQ(p->ExitNodeIP.String(), "100.64.9.9");
  EXPECT_FALSE(CacheTestPeer::ResolveExitNodeIP(*f.b, *p)) << "nothing left to clear";

  // Automatic without a suggestion: an allowed id stays, else the placeholder.
  auto a = vav::NewPrefs();
  a->AutoExitNode = vav::kAnyExitNode;
  a->ExitNodeIP = base::netip::MustParseAddr("100.64.9.9");
  EXPECT_TRUE(CacheTestPeer::ResolveAutoExitNode(*f.b, *a));
  EXPECT_EQ(a->ExitNodeID, larkcfg::StableNodeID("auto:any"));
  EXPECT_FALSE(a->ExitNodeIP.IsValid());
  a->ExitNodeID = larkcfg::StableNodeID("stable2");
  EXPECT_FALSE(CacheTestPeer::ResolveAutoExitNode(*f.b, *a));
  EXPECT_EQ(a->ExitNodeID, larkcfg::StableNodeID("stable2"));
}

// The device-wide watch reconciles at once and again on every change; a change of the
// always-on or exit-node settings ends the user's override.
TEST(Policy, WatchReconcilesAndChangesEndOverrides) {
  Fixture f;
  f.b->SetPrefs(statetest::LoggedIn(1, /*wantRunning=*/false));
  f.pol->options[pkey::EnableLarkspireDNS] = PreferenceOption::Never();
  auto unregister = CacheTestPeer::RegisterPolicyWatch(*f.b);
  ASSERT_TRUE(unregister);
  EXPECT_FALSE(f.b->Prefs()->CorpDNS);
  EXPECT_EQ(f.logs.Matching("syspolicy: changed initial profile prefs: ").size(), 1u);

  f.pol->bools[pkey::AlwaysOn] = true;
  CacheTestPeer::SetOverrides(*f.b, true, true);
  f.pol->Fire("", {pkey::ExitNodeIP});
  EXPECT_EQ(CacheTestPeer::Overrides(*f.b), std::make_pair(true, false));
  EXPECT_FALSE(f.b->Prefs()->WantRunning);
  f.pol->Fire("", {pkey::AlwaysOnOverrideWithReason});
  EXPECT_EQ(CacheTestPeer::Overrides(*f.b), std::make_pair(false, false));
  EXPECT_TRUE(f.b->Prefs()->WantRunning);
  EXPECT_EQ(f.logs.Matching("syspolicy: changed profile prefs: ").size(), 1u);

  // Once removed, changes reach the backend no more.
  (*unregister)();
  f.pol->options[pkey::EnableLarkspireDNS] = PreferenceOption::Always();
  f.pol->Fire("", {pkey::EnableLarkspireDNS});
  EXPECT_FALSE(f.b->Prefs()->CorpDNS);
}

TEST(Policy, WatchersThatAskGetASnapshotOnEachChange) {
  Fixture f;
  f.pol->strings[pkey::Hostname] = "from-policy";
  auto alice = std::make_shared<statetest::AccountActor>(uid_t(1), 100);
  testutil::BusWatcher asked(*f.b, vav::NotifySysPolicyChanges, alice);
  testutil::BusWatcher other(*f.b, vav::NotifyWatchOpt{}, alice);
  auto hasPolicy = [](const vav::Notify& n) {
    return n.Policy && n.Policy->GetSetting(pkey::Hostname).has_value();
  };
  // The first message may carry a snapshot already; the change brings one more.
  const int before = asked.Count(hasPolicy);
  f.pol->Fire(alice->sid, {pkey::Hostname});
  bool more = false;
  for (int i = 0; i < 500 && !more; i++) {
    more = asked.Count(hasPolicy) > before;
    if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(more);
  vav::Notify marker;
  marker.ErrMessage = "marker";
  f.b->SendNotify(marker);
  ASSERT_TRUE(other.WaitFor([](const vav::Notify& n) { return n.ErrMessage == "marker"; }));
  EXPECT_EQ(other.Count(hasPolicy), 0);
}

}  // namespace
}  // namespace ipnlocal
