/*
 * Drives App against a scripted daemon and bus and checks both the returned View and what reaches
 * OnChange. Each test sets the fake daemon's answers in a Fixture, calls a public method and
 * compares fields, publish counts or JSON text. The tests cover the phases, list cutting, the
 * console address, remembered data, preference edits and resubscribing. The concurrency tests run
 * refreshes and state changes on several threads, and the last ones fix the JSON the pages
 * receive.
 */
#include "windows/internal/core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "windows/internal/core/fake_test_util.h"

namespace windows::internal::core {
namespace {

using testutil::FakeDaemon;
using testutil::StatusWith;
using testutil::Views;

const base::Context kCtx = base::Background();

// An App wired to one fake that serves as both daemon and account source, with each published view
// recorded in views. The trailing slash in PanelURL is there to be trimmed.
struct Fixture {
  Fixture() {
    app.Daemon = d;
    app.Accounts = d;
    app.Version = "1.2.3";
    app.PanelURL = "https://panel.test/";
    app.OnChange = views.Sink();
  }
  std::shared_ptr<FakeDaemon> d = std::make_shared<FakeDaemon>();
  Views views;
  // Declared last, so it is destroyed first: its destructor waits for sign-in tasks while the
  // recorder and the fake still exist.
  App app;
};

// One active, signed-in profile "p1". A non-empty managedBy makes the account a managed one, which
// lifts the five-entry limit and hides the console.
bwconfig::Profiles oneProfile(std::string managedBy = "") {
  return bwconfig::Profiles{.current = "p1",
                            .profiles = {{.id = "p1",
                                          .active = true,
                                          .network = "acme.os.internal",
                                          .account = "ann@acme.io",
                                          .signed_in = true,
                                          .managed_by = managedBy}}};
}

// One row for each way through build: the three failed reads, the two starting states, the two
// signed-out ones and the signed-in ones. A failed status read shows the fixed service text, while
// device and prefs errors show their own text after Rebrand, so "larkspired: 500" becomes
// "brackwoodd: 500".
TEST(Build, Phases) {
  struct Case {
    const char* name;
    base::Error statusErr, deviceErr, prefsErr;
    bool signedIn;
    std::string state;
    bool wantRunning;
    std::string phase, error;
    bool connected, connecting;
  } cases[] = {
      {"pipe missing",
       base::NewError("dial unix: no such file"),
       {},
       {},
       true,
       "Running",
       true,
       "no-service",
       std::string(kServiceNotRunning),
       false,
       false},
      {"no device route",
       {},
       ErrNotBrackwoodd,
       {},
       true,
       "Running",
       true,
       "no-service",
       "the running service is not brackwoodd",
       false,
       false},
      {"device read fails",
       {},
       base::NewError("larkspired: 500"),
       {},
       true,
       "Running",
       true,
       "no-service",
       "brackwoodd: 500",
       false,
       false},
      {"prefs read fails",
       {},
       {},
       base::NewError("Larkspire prefs"),
       true,
       "Running",
       true,
       "no-service",
       "Ostrel prefs",
       false,
       false},
      {"no state yet", {}, {}, {}, true, "NoState", false, "starting", "", false, false},
      {"empty state", {}, {}, {}, true, "", false, "starting", "", false, false},
      {"not signed in", {}, {}, {}, false, "Running", true, "signed-out", "", false, false},
      {"needs login", {}, {}, {}, true, "NeedsLogin", true, "signed-out", "", false, false},
      {"stopped", {}, {}, {}, true, "Stopped", false, "signed-in", "", false, false},
      {"stopped, wants running", {}, {}, {}, true, "Stopped", true, "signed-in", "", false, true},
      {"running", {}, {}, {}, true, "Running", true, "signed-in", "", true, false},
  };
  for (const auto& c : cases) {
    // A new App for each row, so no remembered data or earlier publish carries over.
    Fixture f;
    f.d->profiles = oneProfile();
    f.d->status = StatusWith(c.state, 2, 1);
    // The error replaces the good status set just above, so a row needs to name only the read that
    // fails.
    if (c.statusErr) f.d->status = base::Unexpected(c.statusErr);
    f.d->device = bwconfig::DeviceStatus{.signed_in = c.signedIn};
    if (c.deviceErr) f.d->device = base::Unexpected(c.deviceErr);
    f.d->prefs = vav::Prefs{.WantRunning = c.wantRunning};
    if (c.prefsErr) f.d->prefs = base::Unexpected(c.prefsErr);
    View v = f.app.Refresh(kCtx);
    EXPECT_EQ(MarshalText(v.Phase), c.phase) << c.name;
    EXPECT_EQ(v.Error, c.error) << c.name;
    EXPECT_EQ(v.Connected, c.connected) << c.name;
    EXPECT_EQ(v.Connecting, c.connecting) << c.name;
    EXPECT_EQ(v.Version, "1.2.3") << c.name;
    // The fake reports two peers in each row whose status succeeds, yet devices are listed only
    // while connected.
    EXPECT_EQ(v.Devices.empty(), !c.connected) << c.name;
    if (c.phase == "starting") {
      // build reads the profiles before it returns for the starting phase, so the account list is
      // already filled.
      EXPECT_EQ(v.Accounts.size(), 1u) << c.name;
    }
    if (c.phase == "signed-out") {
      // The profile is active in the daemon's list, but a signed-out view must not present it as
      // the current account.
      EXPECT_FALSE(v.Account) << c.name;
    }
    // The stored view is the published one.
    EXPECT_EQ(*base::json::Marshal(f.app.View()), *base::json::Marshal(v)) << c.name;
    // One Refresh publishes exactly once, on the early error returns too.
    ASSERT_EQ(f.views.Size(), 1u) << c.name;
  }
}

// An unmanaged account shows 5 of 7 devices and 5 of 6 services, leaving 2 and 1 as the counts of
// the rest. A managed account gets the full lists, zero for both counts and no console link.
TEST(Build, SevenPeersFiveShown) {
  for (bool managed : {false, true}) {
    Fixture f;
    f.d->profiles = oneProfile(managed ? "greywharf" : "");
    f.d->status = StatusWith("Running", 7, 3);
    // The field must hold a list before the loop can append through it.
    f.d->status->ExtraRecords = std::vector<larkcfg::DNSRecord>{};
    for (int i = 0; i < 6; i++)
      f.d->status->ExtraRecords->push_back(
          {.Name = "svc" + std::to_string(i) + ".acme.", .Value = "100.64.9." + std::to_string(i)});
    f.d->device = bwconfig::DeviceStatus{.signed_in = true, .panel_url = "https://mine.test//"};
    View v = f.app.Refresh(kCtx);
    EXPECT_EQ(v.DevicesTotal, 7);
    // Three stays the answer for the shortened list as well, since online devices are counted
    // before the cut.
    EXPECT_EQ(v.DevicesOnline, 3);
    EXPECT_EQ(v.Devices.size(), managed ? 7u : 5u);
    EXPECT_EQ(v.MoreDevices, managed ? 0 : 2);
    EXPECT_EQ(v.Services.size(), managed ? 6u : 5u);
    EXPECT_EQ(v.MoreServices, managed ? 0 : 1);
    EXPECT_EQ(v.Console, managed ? "" : "https://mine.test/app");
    EXPECT_TRUE(v.Devices.front().Online);
    EXPECT_EQ(v.Initials, "AL");
    EXPECT_EQ(v.DeviceName, "me");
    EXPECT_EQ(v.Address, "100.64.0.1");
    EXPECT_EQ(v.NetworkDomain, "acme.os.internal");
    ASSERT_TRUE(v.Account);
    EXPECT_EQ(v.Account->Title, "acme");
    EXPECT_TRUE(v.CanSwitch);
  }
}

// The device answer carries no Panel address here, so the console is built from the App's
// PanelURL, less its trailing slash.
TEST(Build, ConsoleFallsBackToTheAppsPanel) {
  Fixture f;
  f.d->profiles = oneProfile();
  View v = f.app.Refresh(kCtx);
  EXPECT_EQ(v.Console, "https://panel.test/app");
}

// The daemon supplies this address and the shell would open it, so file URLs, drive and network
// paths, script URLs and addresses with user information must leave the console empty. Plain http
// to a loopback address passes.
TEST(Build, ConsoleOnlyAsWebAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://panel.example/", "https://panel.example/app"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/app"},
      {"file:///C:/Windows/System32/calc.exe", ""},
      {"C:\\evil.exe", ""},
      {"\\\\server\\share\\x.exe", ""},
      {"https://user@panel.example", ""},
      {"javascript:alert(1)", ""},
  };
  for (auto [panelURL, want] : cases) {
    Fixture f;
    f.d->profiles = oneProfile();
    f.d->device = bwconfig::DeviceStatus{.signed_in = true, .panel_url = panelURL};
    EXPECT_EQ(f.app.Refresh(kCtx).Console, want) << panelURL;
  }
}

// When the daemon has no account list, build makes the single entry itself: title and initial from
// the network's domain, subtitle from the member's email, and an empty ID.
TEST(Build, OneAccountMode) {
  Fixture f;  // Profiles answers the one-account error
  View v = f.app.Refresh(kCtx);
  EXPECT_FALSE(v.CanSwitch);
  ASSERT_EQ(v.Accounts.size(), 1u);
  EXPECT_EQ(v.Accounts[0].Subtitle, "ann@acme.io");
  EXPECT_EQ(v.Accounts[0].Title, "acme");
  EXPECT_EQ(v.Accounts[0].Initial, "A");
  EXPECT_TRUE(v.Accounts[0].Active);
  EXPECT_EQ(v.Accounts[0].ID, "");
  f.app.Refresh(kCtx);
  // The first answer set noAccounts_, so accounts() returned null in the second refresh and
  // Profiles was not called.
  EXPECT_EQ(f.d->Count("Profiles"), 1);  // never asked again

  // Another failure is not remembered: the next refresh asks again.
  Fixture g;
  g.d->profiles = base::Unexpected(base::NewError("brackwoodd: 500"));
  g.app.Refresh(kCtx);
  g.app.Refresh(kCtx);
  EXPECT_EQ(g.d->Count("Profiles"), 2);
  EXPECT_FALSE(g.app.View().CanSwitch);
}

// The first App learns the account data from a full status and must still show it once the daemon
// is stopped. The second App has only the file to learn it from, which shows that keep saved the
// record and recall loads it.
TEST(Build, RememberedAccountData) {
  const std::string dir = ::testing::TempDir() + "/remember-" + std::to_string(::getpid());
  // Clears leftovers of an earlier run that had the same process id; an old file would be loaded
  // as remembered data.
  std::filesystem::remove_all(dir);
  {
    Fixture f;
    f.app.Memory = FileMemory{dir + "/tray.json"};
    f.d->profiles = oneProfile();
    f.app.Refresh(kCtx);
    // Stopped: the status no longer names the member or this device.
    vav::ipnstate::Status stopped;
    stopped.BackendState = "Stopped";
    f.d->status = stopped;
    View v = f.app.Refresh(kCtx);
    ASSERT_TRUE(v.Member);
    EXPECT_EQ(v.Member->Email, "ann@acme.io");
    EXPECT_EQ(v.Address, "100.64.0.1");
    EXPECT_EQ(v.DeviceName, "me");
    // The stopped status gives no domain either, so this value comes from the remembered Network
    // field.
    EXPECT_EQ(v.NetworkDomain, "acme.os.internal");
  }
  {
    // A new run reads the file; another profile starts from nothing.
    Fixture f;
    f.app.Memory = FileMemory{dir + "/tray.json"};
    vav::ipnstate::Status stopped;
    stopped.BackendState = "Stopped";
    f.d->status = stopped;
    f.d->profiles = oneProfile();
    // This App never saw a full status, so the name can only come from the file.
    EXPECT_EQ(f.app.Refresh(kCtx).DeviceName, "me");
    // The current id and the listed id change together, so that p2 is the active profile. recall
    // compares it with the stored "p1" and returns an empty record.
    f.d->profiles->current = "p2";
    f.d->profiles->profiles[0].id = "p2";
    View v = f.app.Refresh(kCtx);
    EXPECT_FALSE(v.Member);
    EXPECT_EQ(v.Address, "");
    EXPECT_EQ(v.DeviceName, "");
  }
  std::filesystem::remove_all(dir);
}

// A refused edit must still refresh, so that the page returns to the daemon's real state, and the
// error comes back with its names replaced.
TEST(SetConnected, EditsAndRefreshesEvenOnFailure) {
  Fixture f;
  f.d->editPrefs = base::NewError("local Larkspire daemon refused");
  base::Error err = f.app.SetConnected(kCtx, true);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "the Ostrel service refused");
  EXPECT_EQ(f.views.Size(), 1u);
  ASSERT_EQ(f.d->edits.size(), 1u);
  EXPECT_TRUE(f.d->edits[0].WantRunning);
  EXPECT_TRUE(f.d->edits[0].WantRunningSet);
  // Each edit marks only its own preference as set; marking the other one too would overwrite it
  // with a default value.
  EXPECT_FALSE(f.d->edits[0].ShieldsUpSet);

  f.d->editPrefs = nullptr;
  // Allowing incoming connections is the inverse of ShieldsUp, so true here must send ShieldsUp as
  // false with its Set flag on.
  EXPECT_EQ(f.app.SetAllowIncoming(kCtx, true), nullptr);
  ASSERT_EQ(f.d->edits.size(), 2u);
  EXPECT_FALSE(f.d->edits[1].ShieldsUp);
  EXPECT_TRUE(f.d->edits[1].ShieldsUpSet);
  EXPECT_FALSE(f.d->edits[1].WantRunningSet);
  EXPECT_EQ(f.views.Size(), 2u);
}

// A bus whose streams a test scripts: each Watch hands out the next stream, which yields its
// message count and then fails.
class ScriptedBus final : public Bus {
 public:
  // A count of 0 or more is a stream with that many messages; a negative entry is a subscription
  // that fails.
  explicit ScriptedBus(std::vector<int> streams) : streams_(std::move(streams)) {}
  base::Result<std::unique_ptr<BusWatcher>> Watch(const base::Context& ctx) override {
    std::lock_guard l(mu_);
    // Recorded before the outcome is known, so failed subscriptions count as well.
    subscribed.push_back(std::chrono::steady_clock::now());
    // The -1 passed to the stream here means "wait", unlike a -1 in the script, which never
    // reaches a stream. Without this last stream, Watch would keep resubscribing and the test's
    // counts would not settle.
    if (streams_.empty()) {
      // No more scripted streams: one that waits for the end of the context.
      return std::unique_ptr<BusWatcher>(std::make_unique<stream>(-1, ctx));
    }
    int n = streams_.front();
    streams_.erase(streams_.begin());
    if (n < 0) return base::Unexpected(base::NewError("subscribe failed"));
    return std::unique_ptr<BusWatcher>(std::make_unique<stream>(n, ctx));
  }
  std::vector<std::chrono::steady_clock::time_point> Subscribed() {
    std::lock_guard l(mu_);
    return subscribed;
  }

 private:
  class stream final : public BusWatcher {
   public:
    stream(int n, base::Context ctx) : n_(n), ctx_(std::move(ctx)) {}
    base::Result<vav::Notify> Next() override {
      // Blocks until the context ends and then fails, which ends the message loop in Watch; Watch
      // then sees the ended context and returns.
      if (n_ < 0) {
        ctx_.Wait();
        return base::Unexpected(ctx_.Err());
      }
      if (n_ == 0) return base::Unexpected(base::NewError("stream broke"));
      n_--;
      return vav::Notify{};
    }

   private:
    int n_;
    base::Context ctx_;
  };
  // Guards the script and the times, because Watch runs on the watching thread while the test
  // thread polls Subscribed.
  std::mutex mu_;
  std::vector<int> streams_;
  std::vector<std::chrono::steady_clock::time_point> subscribed;
};

// Traces the script: two messages give two refreshes and the break a third; after the delay the
// failed subscription gives a fourth; after another delay the waiting stream opens.
TEST(Watch, BrokenStreamOneRefreshThenResubscribe) {
  Fixture f;
  ScriptedBus bus({2, -1});  // two messages then a break; then a failed subscription
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const auto delay = 200 * base::Millisecond;
  std::thread t([&, ctx = ctx] { f.app.Watch(ctx, bus, delay); });
  // Subscriptions: the first, the failed one after a delay, then a waiting one after another.
  for (int i = 0; i < 500 && bus.Subscribed().size() < 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Safe to read as a final count: the third subscription starts only after the fourth refresh has
  // published, and the waiting stream yields no messages. The loop above gives up after about five
  // seconds.
  const size_t refreshed = f.views.Size();
  cancel();
  t.join();
  auto subs = bus.Subscribed();
  ASSERT_EQ(subs.size(), 3u);
  // Two messages, one refresh after the break, one after the failed subscription.
  EXPECT_EQ(refreshed, 4u);
  // Watch waits the full delay between one attempt and the next, after a failed subscription as
  // well as after a broken stream.
  for (size_t i = 1; i < subs.size(); i++)
    EXPECT_GE(subs[i] - subs[i - 1], std::chrono::milliseconds(200));
  EXPECT_EQ(f.views.Size(), 4u);  // an ended context: no refresh at the end
}

// Holds a refresh inside its daemon read while an offer arrives. The refresh must publish last and
// still carry the offer, which works only because it copies the offer state after build.
TEST(Concurrency, SlowRefreshKeepsTheNewSignInState) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool inStatus = false, release = false;
  // Called within Refresh, which holds refreshMu_ but not mu_ at this point; that is why change
  // below can finish while this waits. The predicate keeps a release that comes early from being
  // missed.
  f.d->onStatus = [&] {
    std::unique_lock l(m);
    inStatus = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread t([&] { f.app.Refresh(kCtx); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return inStatus; });
  }
  f.app.change([&] {});  // publishes while the refresh runs
  f.app.OfferSignIn("sign-in", "greywharf");
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  auto all = f.views.All();
  // One view from change, one from the offer and one from the released refresh, in that order.
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all.back().Offer);
  EXPECT_EQ(all.back().Offer->Partner, "Greywharf");
}

// Four threads refresh and four make offers, 20 times each: 80 + 80 = 160 published views, with
// none lost or merged.
TEST(Concurrency, RefreshesAndChangesFromManyThreads) {
  Fixture f;
  f.d->profiles = oneProfile();
  f.d->status = StatusWith("Running", 7, 3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 20; j++) f.app.Refresh(kCtx);
    });
    // i is captured by value, because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; j++) f.app.OfferSignIn("sign-in", i % 2 ? "greywharf" : "");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.views.Size(), 160u);
  // Offers change only the sign-in, switching and offer fields, so the device total of the last
  // refresh survives them.
  EXPECT_EQ(f.app.View().DevicesTotal, 7);
}

// Fixes the field names, their order and what is left out. Unset member, account and offer
// disappear, as do an empty error and switching text, while empty lists stay as [] and the sign-in
// state stays as "".
TEST(View, JSONForm) {
  View v;
  v.Version = "1";
  EXPECT_EQ(*base::json::Marshal(v),
            R"({"phase":"no-service","state":"","connected":false,"connecting":false,)"
            R"("initials":"","address":"","device_name":"","network_domain":"","devices":[],)"
            R"("more_devices":0,"devices_online":0,"devices_total":0,"services":[],)"
            R"("more_services":0,"allow_incoming":false,"sign_in":{"state":""},"console":"",)"
            R"("version":"1","accounts":[],"can_switch":false})");
}

// Every phase and sign-in stage keeps its text in the pages' JSON and reads back from it; other
// text is refused.
TEST(View, PhaseAndSignInStageTexts) {
  const std::pair<Phase, std::string> phases[] = {{Phase::NoService, "no-service"},
                                                  {Phase::Starting, "starting"},
                                                  {Phase::SignedOut, "signed-out"},
                                                  {Phase::SignedIn, "signed-in"}};
  const std::pair<SignInStage, std::string> stages[] = {{SignInStage::None, ""},
                                                        {SignInStage::Idle, "idle"},
                                                        {SignInStage::Starting, "starting"},
                                                        {SignInStage::Code, "code"},
                                                        {SignInStage::Connecting, "connecting"},
                                                        {SignInStage::Failed, "failed"}};
  for (const auto& [phase, text] : phases) {
    View v;
    v.Phase = phase;
    const std::string js = *base::json::Marshal(v);
    EXPECT_TRUE(js.starts_with(R"({"phase":")" + text + R"(",)")) << js;
    View back;
    // Starts from a different phase than the expected one, so a decoder that left the field alone
    // would fail the check below.
    back.Phase = Phase::SignedIn == phase ? Phase::NoService : Phase::SignedIn;
    ASSERT_FALSE(base::json::Unmarshal(js, back)) << js;
    EXPECT_EQ(back.Phase, phase) << text;
  }
  for (const auto& [stage, text] : stages) {
    SignInView v;
    v.State = stage;
    const std::string js = *base::json::Marshal(v);
    // The other sign-in fields are omitted when empty, so the state stands alone, even as "" for
    // None.
    EXPECT_EQ(js, R"({"state":")" + text + R"("})");
    SignInView back;
    back.State = SignInStage::Failed == stage ? SignInStage::Idle : SignInStage::Failed;
    ASSERT_FALSE(base::json::Unmarshal(js, back)) << js;
    EXPECT_EQ(back.State, stage) << text;
  }
  // A wrong separator, an empty text and a number are each refused. The empty text is valid for a
  // sign-in stage but not for a phase.
  for (const char* bad : {R"({"phase":"signed_in"})", R"({"phase":""})", R"({"phase":2})"}) {
    View v;
    EXPECT_TRUE(base::json::Unmarshal(bad, v)) << bad;
  }
  SignInView sv;
  // Matching is case-sensitive: "idle" is accepted and "Idle" is not.
  EXPECT_TRUE(base::json::Unmarshal(R"({"state":"Idle"})", sv));
}

}  // namespace
}  // namespace windows::internal::core
