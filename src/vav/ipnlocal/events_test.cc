/*
 * Drives a real backend through its test peer and checks the reactions that reach its
 * surroundings: debug-logging switches, home-relay changes, extension hooks and notifications,
 * client pauses, and configuration reloads. Each test builds its own backend over a fake clock, a
 * log capture and a recording policy client. Time moves only when a test advances the clock, so
 * expiry is exact; the recorded calls are compared in order, so a repeated or missing call fails
 * the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "net/netmon/netmon.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/surface_test.h"

namespace ipnlocal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace surfacetest;

// A policy client that records its debug-logging switch.
struct SwitchPolicyClient final : util::syspolicy::policyclient::NoPolicyClient {
  // Appends instead of keeping the last value, so that tests see repeated switches too.
  void SetDebugLoggingEnabled(bool on) override { calls.push_back(on); }
  std::vector<bool> calls;
};

// A coordination client that records pauses and the forwarding flag.
struct RecordingClient final : control::controlclient::Client {
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags) override {}
  base::Error Logout(const base::Context&) override { return nullptr; }
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool b) override { forwardingBroken = b; }
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  // Keeps every call in order, as the backend reports its decision even when it has not changed.
  void SetPaused(bool p) override { paused.push_back(p); }
  void SetLKAHead(const std::string&) override {}
  void Shutdown() override { shutdowns++; }
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>&) override {}
  std::vector<bool> paused;
  bool forwardingBroken = false;
  int shutdowns = 0;
};

// The backend comes last because its options use the members above it; being destroyed first, it
// also never outlives the log capture and the clock it points to.
struct Backend {
  std::shared_ptr<SwitchPolicyClient> pol = std::make_shared<SwitchPolicyClient>();
  types::logger::testing::Capture logs;
  base::FakeClock clock;
  LocalBackend b{{.Logf = logs.Logf(), .Clock = &clock, .PolicyClient = pol}};

  // Returns -1 when nothing can be read, which keeps a key that was never written apart from the 0
  // stored by switching off.
  int64_t Stored(std::string_view component) {
    auto v = vav::ReadStoreInt(SurfaceTestPeer::Store(b),
                               vav::StateKey("_debug_" + std::string(component) + "_until"));
    return v ? *v : -1;
  }
};

// Two requests for the same component, for one hour and then for two. The second replaces both the
// stored time and the timer, so only the expiry at two hours may switch logging off.
TEST(ComponentDebugLogging, OnWithExpiryThenOffByTheLaterTimerOnly) {
  Backend t;
  base::Time start = t.clock.Now();
  ASSERT_FALSE(t.b.SetComponentDebugLogging("syspolicy", start.Add(base::Hour)));
  ASSERT_FALSE(t.b.SetComponentDebugLogging("syspolicy", start.Add(2 * base::Hour)));
  EXPECT_EQ(t.Stored("syspolicy"), start.Add(2 * base::Hour).Unix());
  EXPECT_EQ(t.b.GetComponentDebugLogging("syspolicy"), start.Add(2 * base::Hour));
  EXPECT_THAT(t.logs.Matching("enabled"),
              ElementsAre("debugging logging for component \"syspolicy\" enabled for 1h0m0s "
                          "(until 2009-11-11T00:00:00Z)",
                          "debugging logging for component \"syspolicy\" enabled for 2h0m0s "
                          "(until 2009-11-11T01:00:00Z)"));

  t.clock.Advance(90 * base::Minute);  // the first timer was replaced: still on
  // Both requests switched logging on, and the passing of the one-hour mark added no call.
  EXPECT_THAT(t.pol->calls, ElementsAre(true, true));
  EXPECT_THAT(t.logs.Matching("by timer"), IsEmpty());
  // 90 + 31 = 121 minutes, one minute past the second expiry.
  t.clock.Advance(31 * base::Minute);
  EXPECT_THAT(t.pol->calls, ElementsAre(true, true, false));
  EXPECT_THAT(t.logs.Matching("by timer"),
              ElementsAre("debugging logging for component \"syspolicy\" disabled (by timer)"));
  EXPECT_TRUE(t.b.GetComponentDebugLogging("syspolicy").IsZero());  // passed
}

// A zero time switches off at once and stores 0 in place of the expiry. A component the backend
// cannot serve is refused before anything is stored.
TEST(ComponentDebugLogging, ZeroTimeTurnsOffAndUnknownNamesAreRefused) {
  Backend t;
  ASSERT_FALSE(t.b.SetComponentDebugLogging("syspolicy", t.clock.Now().Add(base::Hour)));
  ASSERT_FALSE(t.b.SetComponentDebugLogging("syspolicy", base::Time()));
  EXPECT_EQ(t.Stored("syspolicy"), 0);
  EXPECT_THAT(t.pol->calls, ElementsAre(true, false));
  EXPECT_THAT(t.logs.Matching("disabled"),
              ElementsAre("debugging logging for component \"syspolicy\" disabled"));
  EXPECT_TRUE(t.b.GetComponentDebugLogging("syspolicy").IsZero());

  // No socket-statistics logger, and no magic socket in this backend.
  for (const char* c : {"sockstats", "magicsock", "nonsense"}) {
    base::Error err = t.b.SetComponentDebugLogging(c, t.clock.Now().Add(base::Hour));
    EXPECT_EQ(err.String(), base::Sprintf("unknown component %q", c));
    EXPECT_EQ(t.Stored(c), -1) << c;  // nothing written
  }
}

// Writes the expiry times straight into the store, as an earlier run would have left them, and
// then runs the restore step.
TEST(ComponentDebugLogging, StoredTimesSurviveARestart) {
  Backend t;
  base::Time later = t.clock.Now().Add(30 * base::Minute);
  ASSERT_FALSE(vav::PutStoreInt(SurfaceTestPeer::Store(t.b),
                                vav::StateKey("_debug_syspolicy_until"), later.Unix()));
  ASSERT_FALSE(vav::PutStoreInt(SurfaceTestPeer::Store(t.b),
                                vav::StateKey("_debug_magicsock_until"),
                                t.clock.Now().Add(-base::Minute).Unix()));  // past: stays off
  SurfaceTestPeer::RestoreDebugLogging(t.b);
  EXPECT_EQ(t.b.GetComponentDebugLogging("syspolicy"), later);
  EXPECT_TRUE(t.b.GetComponentDebugLogging("magicsock").IsZero());
  // A single call, from the component whose time is still ahead.
  EXPECT_THAT(t.pol->calls, ElementsAre(true));
}

// Three changes against a map with regions 1 and 2. The first fails the map check, the second
// fails the comparison with the recorded region, and the third passes both.
TEST(HomeRelay, OnlyAKnownRegionReplacingTheRecordedOne) {
  Backend t;
  MapBuilder m;
  m.Self(1, "self.example.mesh.test.", {"100.64.0.1/32"});
  auto vm = std::make_shared<larkcfg::VARUMap>();
  vm->Regions.emplace();
  (*vm->Regions)[larkcfg::VARURegionID(1)] = larkcfg::VARURegion{};
  (*vm->Regions)[larkcfg::VARURegionID(2)] = larkcfg::VARURegion{};
  m.nm->VARUMap = vm;
  t.b.SetNetMap(m.Build());
  // Read from the backend, so the test does not depend on the initial value.
  int64_t start = SurfaceTestPeer::HomeVARUOf(t.b);
  SurfaceTestPeer::HomeVARU(t.b, start, 9);  // missing from the map
  EXPECT_EQ(SurfaceTestPeer::HomeVARUOf(t.b), start);
  SurfaceTestPeer::HomeVARU(t.b, start + 5, 2);  // not the recorded one
  EXPECT_EQ(SurfaceTestPeer::HomeVARUOf(t.b), start);
  SurfaceTestPeer::HomeVARU(t.b, start, 2);
  EXPECT_EQ(SurfaceTestPeer::HomeVARUOf(t.b), 2);
}

// An extension that asks the backend for a notification from Init.
struct Announcer final : ipnext::Extension {
  base::Error Init(ipnext::Host& h) override {
    vav::Notify n;
    n.ErrMessage = "hello from an extension";
    h.SendNotifyAsync(std::move(n));
    return nullptr;
  }
  std::string Name() const override { return "announcer"; }
  base::Error Shutdown() override { return nullptr; }
};

// Follows a notification from an extension's Init through the host to a watcher. The extension
// exists once the host is created, but its Init runs only with the host's, which leaves room to
// attach the watcher in between.
TEST(ExtensionHostOnBackend, QueuedRequestsReachTheBackendsWatchers) {
  Backend t;
  ipnext::Definition def(
      "announcer",
      [](types::logger::Logf,
         ipnext::SafeBackend& sb) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        EXPECT_EQ(sb.LarkspireVarRoot(), "");
        return std::make_shared<Announcer>();
      });
  ASSERT_FALSE(SurfaceTestPeer::InitExtensions(t.b, {&def}));
  EXPECT_NE(t.b.GetExt<Announcer>(), nullptr);
  // Attached before Init, so that the message cannot pass before somebody listens.
  Watcher w(t.b, vav::NotifyWatchOpt{0});
  t.b.Extensions().Init();
  std::string got;
  // Delivery is asynchronous: up to 500 tries of 10 milliseconds, about five seconds, ending early
  // once the message is there.
  for (int i = 0; i < 500 && got.empty(); i++) {
    for (const auto& n : w.Got()) {
      if (n.ErrMessage) got = *n.ErrMessage;
    }
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "hello from an extension");
  t.b.Extensions().Shutdown();

  ipnext::Definition dup(
      "announcer",
      [](types::logger::Logf,
         ipnext::SafeBackend&) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        return base::Unexpected(base::NewError("no"));
      });
  Backend t2;
  // A factory that fails makes the host's creation fail, and the error names the extension.
  base::Error err = SurfaceTestPeer::InitExtensions(t2.b, {&dup});
  EXPECT_EQ(err.String(),
            "failed to create extension host: failed to create \"announcer\" extension: no");
}

// Three calls but two changes: the repeated NeedsLogin must not reach the hook.
TEST(BackendState, SetterRunsTheHooksOncePerChange) {
  Backend t;
  std::vector<vav::State> seen;
  t.b.Extensions().Hooks().BackendStateChange.Add([&](vav::State s) { seen.push_back(s); });
  SurfaceTestPeer::SetState(t.b, vav::State::NeedsLogin);
  SurfaceTestPeer::SetState(t.b, vav::State::NeedsLogin);
  SurfaceTestPeer::SetState(t.b, vav::State::Running);
  EXPECT_THAT(seen, ElementsAre(vav::State::NeedsLogin, vav::State::Running));
  EXPECT_EQ(t.b.State(), vav::State::Running);
}

net::netmon::StatePtr netState(bool v4, bool v6) {
  auto s = std::make_shared<net::netmon::State>();
  s->HaveV4 = v4;
  s->HaveV6 = v6;
  return s;
}

// Each link change hands the client one pause decision. IPv4 up gives false, no address family
// gives true, and IPv6 alone gives false again, since either family counts as a network.
TEST(PauseRule, NetworkDownAndSyncOffPauseTheClient) {
  Backend t;
  auto cc = std::make_shared<RecordingClient>();
  SurfaceTestPeer::SetControlClient(t.b, cc);
  EXPECT_TRUE(SurfaceTestPeer::ShouldPause(t.b));  // no interface state yet: down

  auto up = net::netmon::NewChangeDelta(nullptr, netState(true, false), {}, false);
  ASSERT_TRUE(up);
  SurfaceTestPeer::LinkChange(t.b, *up);
  auto down = net::netmon::NewChangeDelta(netState(true, false), netState(false, false), {}, false);
  ASSERT_TRUE(down);
  SurfaceTestPeer::LinkChange(t.b, *down);
  auto back = net::netmon::NewChangeDelta(netState(false, false), netState(false, true), {}, false);
  ASSERT_TRUE(back);
  SurfaceTestPeer::LinkChange(t.b, *back);
  EXPECT_THAT(cc->paused, ElementsAre(false, true, false));

  // Sync off keeps it paused whatever the network does.
  auto p = vav::NewPrefs();
  p->Sync.Set(false);
  t.b.SetPrefs(p->View());
  // This delta ends with IPv6 up, so the pause can only come from Sync being off.
  SurfaceTestPeer::LinkChange(t.b, *back);
  // Looks at the last decision only, as setting the preferences may have recorded others.
  EXPECT_EQ(cc->paused.back(), true);

  // Shuts the client down and detaches it, so a second call finds none and the count stays at 1.
  t.b.DisconnectControl();
  EXPECT_EQ(cc->shutdowns, 1);
  t.b.DisconnectControl();  // nothing attached any more
  EXPECT_EQ(cc->shutdowns, 1);
}

// A configuration file in a temporary directory.
struct ConfFile {
  // mkdtemp fills in the template in place and creates the directory, giving each test a path of
  // its own.
  ConfFile() {
    ::testing::TmpName tmpl("surface-conf-XXXXXX");
    dir = mkdtemp(tmpl);
    path = dir + "/ostreld.conf";
  }
  ~ConfFile() { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before a following Load or ReloadConfig reads it.
  void Write(const std::string& body) { std::ofstream(path, std::ios::trunc) << body; }
  std::shared_ptr<const vav::conffile::Config> Load() {
    auto c = vav::conffile::Load(path);
    EXPECT_TRUE(c) << c.error().String();
    return std::make_shared<const vav::conffile::Config>(std::move(*c));
  }
  std::string dir, path;
};

// Takes one backend through four steps: no configuration, a first load, a changed file, and a
// broken file followed by a good one. Each step relies on the configuration that the step before
// left in place.
TEST(ConfigFile, LoadThenReload) {
  Backend t;
  auto [reloaded, err] = t.b.ReloadConfig();
  EXPECT_FALSE(reloaded);  // no file: nothing to do
  EXPECT_FALSE(err);

  ConfFile f;
  f.Write(R"({"version": "alpha0", "Hostname": "first", "ShieldsUp": true})");
  // This file names no static endpoints, so the missing magic socket is not noticed yet.
  ASSERT_FALSE(SurfaceTestPeer::InitFromConfig(t.b, f.Load()));
  EXPECT_EQ(t.b.Prefs()->Hostname, "first");
  EXPECT_TRUE(t.b.Prefs()->ShieldsUp);

  f.Write(R"({"version": "alpha0", "Hostname": "second", "StaticEndpoints": ["192.0.2.1:41641"]})");
  std::tie(reloaded, err) = t.b.ReloadConfig();
  EXPECT_TRUE(reloaded);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(t.b.Prefs()->Hostname, "second");
  // New endpoints go to the magic socket, which this backend lacks.
  EXPECT_THAT(t.logs.Matching("MagicSock"),
              ElementsAre("[unexpected] ReloadConfig: MagicSock not set"));

  // An unreadable file fails and changes nothing.
  f.Write("{not json");
  std::tie(reloaded, err) = t.b.ReloadConfig();
  EXPECT_FALSE(reloaded);
  EXPECT_TRUE(err);
  // Still the name from the last good file, because loading failed before any edit.
  EXPECT_EQ(t.b.Prefs()->Hostname, "second");

  // The same endpoints again are not handed over again.
  f.Write(R"({"version": "alpha0", "Hostname": "third", "StaticEndpoints": ["192.0.2.1:41641"]})");
  std::tie(reloaded, err) = t.b.ReloadConfig();
  EXPECT_TRUE(reloaded);
  // The broken file did not replace the kept configuration, so the comparison is with the second
  // file, whose list is the same. The count stays at the one line logged earlier.
  EXPECT_EQ(t.logs.Matching("MagicSock").size(), 1u);
}

}  // namespace
}  // namespace ipnlocal
