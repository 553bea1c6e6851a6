/*
 * Checks the sign-in from the link that asks for it to the text the user reads, with a fake daemon
 * in place of the real one. The first three tests feed tables to the pure helpers. The others
 * script the fake's answers, begin a sign-in on the App, and then compare the published views with
 * the calls the fake counted. BeginSignIn returns while the sign-in goes on in the background, so
 * a test calls WaitSignIn or WaitFor before it reads a result. PanelRoad makes the daemon refuse
 * its own sign-in route, which sends the App to a test Panel over local HTTP.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/json/json.h"
#include "testing/panel/panel.h"
#include "windows/internal/core/app.h"
#include "windows/internal/core/fake_test_util.h"

namespace windows::internal::core {
namespace {

using testutil::FakeDaemon;
using testutil::StatusWith;
using testutil::Views;

using namespace std::chrono_literals;

const base::Context kCtx = base::Background();

// Scheme and action match in either case, outer white space and one trailing slash are dropped,
// and an unknown query key such as x is let through. A client must be a known one and may appear
// once. Even an empty fragment ("#") refuses the link. A refused link gives back an empty action
// and client, so a caller can't act on half a result.
TEST(ParseLink, AcceptedAndRefused) {
  struct Case {
    std::string link;
    bool ok;
    std::string client;
  } cases[] = {
      {"ostrel://sign-in", true, ""},
      {"OSTREL://SIGN-IN/", true, ""},
      {"  brackwood://sign-in?client=greywharf \n", true, "greywharf"},
      {"ostrel:sign-in", true, ""},
      {"ostrel:sign-in?client=greywharf", true, "greywharf"},
      {"ostrel://sign-in?client=acme", false, ""},
      {"ostrel://sign-in?client=greywharf&client=greywharf", false, ""},
      {"ostrel://sign-in#x", false, ""},
      {"ostrel://sign-in#", false, ""},
      {"ostrel://sign-out", false, ""},
      {"ostrel://sign-in/more", false, ""},
      {"ostrel://user@sign-in", false, ""},
      {"https://sign-in", false, ""},
      {"ostrel://sign-in?client=%zz", false, ""},
      {"ostrel://sign-in?x=" + std::string(512 - 19, 'a'), true, ""},  // exactly 512 bytes
      {"ostrel://sign-in?x=" + std::string(512 - 18, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    auto [action, client, ok] = ParseLink(c.link);
    EXPECT_EQ(ok, c.ok) << c.link;
    EXPECT_EQ(action, c.ok ? "sign-in" : "") << c.link;
    EXPECT_EQ(client, c.client) << c.link;
  }
  ASSERT_EQ(("ostrel://sign-in?x=" + std::string(512 - 19, 'a')).size(), 512u);
}

TEST(SafeLink, OnlyOpenableLinks) {
  struct Case {
    std::string complete, plain, want;
  } cases[] = {
      {"https://p.test/v?c=1", "https://p.test/v", "https://p.test/v?c=1"},
      {"https://P.TEST/v?c=1", "https://p.test/v", "https://P.TEST/v?c=1"},
      {"https://evil.test/v?c=1", "https://p.test/v", "https://p.test/v"},
      {"https://p.test:8443/v?c=1", "https://p.test/v", "https://p.test/v"},  // port counts
      {"", "http://p.test/v", ""},
      {"http://p.test/v?c=1", "http://p.test/v", ""},
      {"", "http://localhost:8080/v", "http://localhost:8080/v"},
      {"", "http://127.0.0.1/v", "http://127.0.0.1/v"},
      {"", "http://[::1]:9/v", "http://[::1]:9/v"},
      {"https://p.test/v", "", "https://p.test/v"},
      {"https://u@p.test/v", "", ""},
      {"file:///etc/passwd", "javascript:alert(1)", ""},
      {"HTTPS://p.test/v", "", "HTTPS://p.test/v"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeLink(c.complete, c.plain), c.want) << c.complete;
}

// Sentinel errors are recognised through %w wrapping, so a caller may add context without losing
// the text. Network failures of different wording share one message, and the daemon's name is
// replaced in text that is passed through.
TEST(SignInMessage, Texts) {
  // With neither title nor detail, the status number is all that is left to show. The order is
  // detail, then title, then status.
  bwconfig::Problem bare{.status = 502};
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Errorf("x: %w", bwconfig::ErrSignInExpired),
       "The code expired before it was approved. Get a new code and try again."},
      {bwconfig::ErrSignInDenied, "The sign-in was denied in the browser."},
      {base::MakeError<bwconfig::ProblemError>(bwconfig::Problem{.title = "T", .detail = "D"}),
       "D"},
      {base::MakeError<bwconfig::ProblemError>(bwconfig::Problem{.title = "T"}), "T"},
      {base::MakeError<bwconfig::ProblemError>(bare), "The Panel answered 502."},
      {base::NewError("Post \"https://p\": dial tcp 1.2.3.4:443: refused"),
       "Cannot reach the Panel. Check your internet connection and try again."},
      {base::NewError("lookup p: no such host"),
       "Cannot reach the Panel. Check your internet connection and try again."},
      {base::Errorf("post: %w", base::DeadlineExceeded),
       "Cannot reach the Panel. Check your internet connection and try again."},
      {base::NewError("larkspired said no"), "brackwoodd said no"},
  };
  for (const auto& c : cases) EXPECT_EQ(signInMessage(c.err), c.want) << c.err.String();
}

// Starts as a daemon with one active profile whose sign-in start succeeds. A test overrides the
// fields of d it cares about before it begins the sign-in.
struct Fixture {
  Fixture() {
    app.Daemon = d;
    app.Accounts = d;
    app.OnChange = views.Sink();
    app.Version = "1.2.3";
    app.PanelURL = "https://panel.test";
    // Short so that a script of five answers is polled in a fraction of a second. Zero would not
    // be faster: it selects the one-second default.
    app.PollInterval = 10 * base::Millisecond;
    // The sign-in runs in the background and may open the link off the test's thread, so opened is
    // written and read under mu.
    app.OpenURL = [this](const std::string& l) {
      std::lock_guard lk(mu);
      opened.push_back(l);
    };
    d->profiles = bwconfig::Profiles{.current = "p1", .profiles = {{.id = "p1", .active = true}}};
    d->startSignIn = bwconfig::SignInState{.state = "waiting",
                                           .user_code = "ABCD-EFGH",
                                           .link = "https://panel.test/v?c=ABCD",
                                           .verification_url = "https://panel.test/v"};
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }
  std::shared_ptr<FakeDaemon> d = std::make_shared<FakeDaemon>();
  Views views;
  std::mutex mu;
  std::vector<std::string> opened;
  // Declared last so that it is destroyed first, while the views, the mutex and the list its
  // callbacks use still exist.
  App app;
};

TEST(EngineRoad, ApprovedAfterEmptyStates) {
  Fixture f;
  // One entry answers one poll. An empty state, "waiting" and a failed poll all leave the sign-in
  // running, and "signed_in" ends it.
  f.d->signInStates = {bwconfig::SignInState{}, bwconfig::SignInState{},
                       bwconfig::SignInState{.state = "waiting"},
                       base::Unexpected(base::NewError("brackwoodd: 500")),  // ignored
                       bwconfig::SignInState{.state = "signed_in", .device_id = "d1"}};
  f.app.BeginSignInFor("greywharf");
  f.app.WaitSignIn();
  EXPECT_EQ(f.views.SignInStates(),
            (std::vector<std::string>{"starting", "code", "connecting", "idle"}));
  // The sign-in is over by now, so this finds the code among the views already recorded.
  auto code = f.views.WaitFor([](const View& v) { return v.SignIn.State == SignInStage::Code; });
  ASSERT_TRUE(code);
  EXPECT_EQ(code->SignIn.Code, "ABCD-EFGH");
  EXPECT_EQ(code->SignIn.URL, "https://panel.test/v?c=ABCD");
  EXPECT_EQ(code->SignIn.Host, "panel.test");
  EXPECT_TRUE(code->SignIn.Prefilled);
  EXPECT_EQ(code->SignIn.Partner, "Greywharf");
  EXPECT_EQ(f.Opened(), std::vector<std::string>{"https://panel.test/v?c=ABCD"});
  ASSERT_EQ(f.d->signInRequests.size(), 1u);
  const auto& req = f.d->signInRequests[0];
  EXPECT_EQ(req.panel_url, "https://panel.test");
  EXPECT_EQ(req.client, "greywharf");
  EXPECT_EQ(req.app_version, "1.2.3");
  EXPECT_TRUE(req.loopback);
  EXPECT_EQ(req.name, "");
  // Two empty answers, one "waiting", one error and one "signed_in" make five polls. A lower count
  // would mean that an earlier answer had ended the sign-in.
  EXPECT_EQ(f.d->Count("SignInState"), 5);
  EXPECT_GE(f.d->Count("Status"), 1);  // refreshed on success
}

// Each case ends on the first poll. ErrOneAccount here differs from the same error at the start:
// once the daemon has accepted a sign-in, losing the route is reported as a restart and doesn't
// lead to the Panel road.
TEST(EngineRoad, Outcomes) {
  struct Case {
    const char* name;
    base::Result<bwconfig::SignInState> last;
    std::string finalState, message;
  } cases[] = {
      {"denied", bwconfig::SignInState{.state = "denied"}, "failed",
       "The sign-in was denied in the browser."},
      {"expired", bwconfig::SignInState{.state = "expired"}, "failed",
       "The code expired before it was approved. Get a new code and try again."},
      {"canceled by the daemon", bwconfig::SignInState{.state = "canceled"}, "idle", ""},
      {"failed with text", bwconfig::SignInState{.state = "failed", .error = "larkspired broke"},
       "failed", "brackwoodd broke"},
      {"odd state", bwconfig::SignInState{.state = "weird"}, "failed",
       "The sign-in did not finish. Get a new code and try again."},
      {"route lost", base::Unexpected(ErrOneAccount), "failed",
       "The Ostrel service restarted during the sign-in. Get a new code and try again."},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.d->signInStates = {c.last};
    f.app.BeginSignIn();
    f.app.WaitSignIn();
    View v = f.app.View();
    EXPECT_EQ(MarshalText(v.SignIn.State), c.finalState) << c.name;
    EXPECT_EQ(v.SignIn.Message, c.message) << c.name;
    // The daemon ended these sign-ins itself, so there is nothing left to cancel there.
    EXPECT_EQ(f.d->Count("CancelSignIn"), 0) << c.name;
  }
}

TEST(EngineRoad, CancelSendsDeleteAndNewSignInRestarts) {
  Fixture f;  // the daemon keeps answering "waiting"
  f.app.BeginSignIn();
  ASSERT_TRUE(f.views.WaitFor([](const View& v) { return v.SignIn.State == SignInStage::Code; }));
  // Returns once the first sign-in has ended, which is why "idle" stands between the two runs in
  // the list below.
  f.app.BeginSignInFor("greywharf");  // cancels the first one
  ASSERT_TRUE(f.views.WaitFor([](const View& v) {
    // The first sign-in's code view is still recorded and would satisfy the stage test alone, so
    // the client tells the two apart.
    return v.SignIn.State == SignInStage::Code && v.SignIn.Client == "greywharf";
  }));
  EXPECT_EQ(f.d->Count("CancelSignIn"), 1);
  EXPECT_EQ(f.views.SignInStates(),
            (std::vector<std::string>{"starting", "code", "idle", "starting", "code"}));
  f.app.CancelSignIn();
  f.app.WaitSignIn();
  EXPECT_EQ(f.d->Count("CancelSignIn"), 2);
  EXPECT_EQ(f.app.View().SignIn.State, SignInStage::Idle);
}

// Two starts that wait for the same held sign-in run one after the other: the second cancels
// the sign-in that the first started, and neither waits for a sign-in that nobody cancels.
TEST(EngineRoad, StartsWaitingTogetherTakeTurns) {
  Fixture f;
  auto open = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = open->get_future().share();
  auto held = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the count before it adds, so the first start sees 0 and blocks, while later
  // ones see 1 or more and pass.
  f.d->onStartSignIn = [opened, held] {
    if (held->fetch_add(1) == 0) opened.wait();  // the daemon holds the first start only
  };
  f.app.BeginSignIn();
  // Waits up to 5 seconds for the first start to reach the daemon. Without this, one of the two
  // starts below could get there first and be the one held.
  for (int i = 0; i < 500 && *held == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*held, 1);
  // Each start blocks until the sign-in before it has ended, so both need threads of their own.
  std::future<void> a = std::async(std::launch::async, [&] { f.app.BeginSignInFor("greywharf"); });
  std::future<void> b = std::async(std::launch::async, [&] { f.app.BeginSignInFor(""); });
  std::this_thread::sleep_for(200ms);  // both wait for the held sign-in
  open->set_value();
  // The wait is bounded so that a stuck start fails the expectation below and doesn't hang the
  // test.
  const bool aDone = a.wait_for(5s) == std::future_status::ready;
  const bool bDone = b.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(aDone && bDone) << "a start waited for a running sign-in nobody cancels";
  f.app.CancelSignIn();  // frees a start stuck that way
  a.get();
  b.get();
  // A start freed by the cancel above begins its own sign-in, which would keep WaitSignIn waiting
  // for ever.
  f.app.CancelSignIn();
  f.app.WaitSignIn();
  // The three sign-ins each reached the daemon, and each was cancelled.
  EXPECT_EQ(f.d->Count("StartSignIn"), 3);
  // The second and third sign-ins each cancel the one before them, and the CancelSignIn calls
  // above end the last.
  EXPECT_EQ(f.d->Count("CancelSignIn"), 3);
  EXPECT_EQ(f.app.View().SignIn.State, SignInStage::Idle);
}

// With no sign-in running, a cancel just clears the failure. View still returns the failed view
// that was last published, and the next Refresh builds one with the idle stage.
TEST(EngineRoad, CancelAfterFailureShowsIdleOnTheNextView) {
  Fixture f;
  f.d->signInStates = {bwconfig::SignInState{.state = "denied"}};
  f.app.BeginSignIn();
  f.app.WaitSignIn();
  const size_t n = f.views.Size();
  f.app.CancelSignIn();
  EXPECT_EQ(f.views.Size(), n);  // not published
  EXPECT_EQ(f.app.View().SignIn.State, SignInStage::Failed);
  EXPECT_EQ(f.app.Refresh(kCtx).SignIn.State, SignInStage::Idle);
}

// Neither link may be opened, as panel.test isn't a loopback host. The sign-in still reaches the
// code stage, so the user can see the code and type it in by hand.
TEST(EngineRoad, NothingOpenedForPlainHTTP) {
  Fixture f;
  f.d->startSignIn = bwconfig::SignInState{.state = "waiting",
                                           .user_code = "C",
                                           .link = "http://panel.test/v?c=C",
                                           .verification_url = "http://panel.test/v"};
  f.d->signInStates = {bwconfig::SignInState{.state = "denied"}};
  f.app.BeginSignIn();
  f.app.WaitSignIn();
  auto code = f.views.WaitFor([](const View& v) { return v.SignIn.State == SignInStage::Code; });
  ASSERT_TRUE(code);
  EXPECT_EQ(code->SignIn.URL, "");
  EXPECT_FALSE(code->SignIn.Prefilled);
  EXPECT_TRUE(f.Opened().empty());
}

TEST(EngineRoad, DefaultPollIsOneSecond) {
  Fixture f;
  f.app.PollInterval = base::Duration();
  f.app.BeginSignIn();
  // The first poll comes one interval after the start, so 2.5 seconds hold the polls at about 1
  // and 2 seconds. The half second left over absorbs a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  f.app.CancelSignIn();
  f.app.WaitSignIn();
  EXPECT_EQ(f.d->Count("SignInState"), 2);
}

// The direct road against the test Panel: the one-account daemon gets the token, the start with
// the credentials and the interactive login.
class PanelRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and the URL that comes back carries it.
    auto u = panel.ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(u) << u.error().String();
    url = *u;
    panel.SetCredentials("http://coord.test:8080", "lkauth-SECRET-KEY", url + "/");
    f.d->profiles = base::Unexpected(ErrOneAccount);
    f.d->startSignIn = base::Unexpected(ErrOneAccount);  // a daemon without the sign-in route
    f.app.PanelURL = url;
  }
  // Waits for a new code on the page, then gives its sign-in at the test Panel that state.
  void Decide(const std::string& state) {
    // Codes that were already decided are skipped. Their views stay recorded, so a second call on
    // the same fixture would otherwise find the finished sign-in again.
    auto v = f.views.WaitFor([&](const View& v) {
      return v.SignIn.State == SignInStage::Code && !seen.contains(v.SignIn.Code);
    });
    ASSERT_TRUE(v);
    seen.insert(v->SignIn.Code);
    ASSERT_TRUE(panel.SetSignInState(v->SignIn.Code, state));
  }
  std::set<std::string> seen;
  ::testing::panel::Server panel{{.IntervalSeconds = 1}};
  std::string url;
  // Declared after panel so that the App is gone before the server it talks to.
  Fixture f;
};

TEST_F(PanelRoad, Approved) {
  f.app.BeginSignIn();
  Decide("approved");
  f.app.WaitSignIn();
  EXPECT_EQ(f.views.SignInStates(),
            (std::vector<std::string>{"starting", "code", "connecting", "idle"}));
  EXPECT_EQ(f.d->Count("StartSignIn"), 1);  // the daemon road was tried first
  ASSERT_EQ(f.d->stored.size(), 1u);
  const auto devices = panel.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(f.d->stored[0].panel_url, url);
  // Devices maps an id to its token. The daemon must have stored the very pair the Panel issued.
  EXPECT_EQ(f.d->stored[0].device_id, devices.begin()->first);
  EXPECT_EQ(f.d->stored[0].device_token, devices.begin()->second);
  EXPECT_EQ(f.d->stored[0].coordinator_url, "http://coord.test:8080");
  ASSERT_EQ(f.d->starts.size(), 1u);
  const vav::Options& o = f.d->starts[0];
  EXPECT_EQ(o.AuthKey, "lkauth-SECRET-KEY");
  EXPECT_EQ(o.FrontendLogID, "");
  ASSERT_TRUE(o.UpdatePrefs);
  EXPECT_EQ(o.UpdatePrefs->ControlURL, "http://coord.test:8080");
  EXPECT_TRUE(o.UpdatePrefs->WantRunning);
  // A new device starts with incoming connections refused, though it is set to run.
  EXPECT_TRUE(o.UpdatePrefs->ShieldsUp);
  EXPECT_TRUE(o.UpdatePrefs->RouteAll);
  EXPECT_TRUE(o.UpdatePrefs->CorpDNS);
  EXPECT_EQ(f.d->Count("StartLoginInteractive"), 1);
  auto reqs = panel.Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request is the one that begins the sign-in, and its body describes this PC.
  auto sent = reqs.front();
  EXPECT_EQ(sent.path, "/api/v1/device-sign-ins");
  EXPECT_NE(sent.body.find("\"os\":\"windows\""), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("\"app_version\":\"1.2.3\""), std::string::npos) << sent.body;
  // No secret reaches a view.
  for (const View& v : f.views.All()) {
    // Goes through the views of the whole run, since a secret could appear in a passing stage and
    // be gone from the last one.
    const std::string js = *base::json::Marshal(v);
    EXPECT_EQ(js.find("lkauth-SECRET-KEY"), std::string::npos) << js;
    EXPECT_EQ(js.find(devices.begin()->second), std::string::npos) << js;
  }
}

// Both rounds share one fixture, so the second also shows that a new sign-in can begin after a
// failed one.
TEST_F(PanelRoad, DeniedAndExpired) {
  for (auto [state, msg] : {std::pair{"denied", "The sign-in was denied in the browser."},
                            std::pair{"expired",
                                      "The code expired before it was approved. Get a new code "
                                      "and try again."}}) {
    f.app.BeginSignIn();
    Decide(state);
    f.app.WaitSignIn();
    EXPECT_EQ(f.app.View().SignIn.State, SignInStage::Failed) << state;
    EXPECT_EQ(f.app.View().SignIn.Message, msg) << state;
    EXPECT_TRUE(f.d->stored.empty()) << state;
  }
}

TEST_F(PanelRoad, Unreachable) {
  // Nothing is expected to listen on port 1. The daemon refuses the start as in SetUp, so the App
  // turns to this address and the connection fails.
  f.app.PanelURL = "http://127.0.0.1:1";
  f.app.BeginSignIn();
  f.app.WaitSignIn();
  EXPECT_EQ(f.app.View().SignIn.Message,
            "Cannot reach the Panel. Check your internet connection and try again.");
}

// A daemon that holds one account can't add a second, so accepting the offer just drops it. The
// stage stays None and not Idle, because no sign-in was begun or cancelled.
TEST(Offers, OneAccountSignedInMustSignOutFirst) {
  Fixture f;
  f.d->profiles = base::Unexpected(ErrOneAccount);
  f.app.Refresh(kCtx);
  f.app.OfferSignIn("open", "greywharf");  // another action: ignored
  EXPECT_FALSE(f.app.View().Offer);
  f.app.OfferSignIn("sign-in", "greywharf");
  auto o = f.app.View().Offer;
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->SignOutFirst);
  EXPECT_EQ(o->Partner, "Greywharf");
  f.app.AcceptOffer();
  EXPECT_FALSE(f.app.View().Offer);
  EXPECT_EQ(f.d->Count("StartSignIn"), 0);
  EXPECT_EQ(f.app.View().SignIn.State, SignInStage::None);
}

TEST(Offers, AcceptStartsTheSignIn) {
  Fixture f;
  f.d->signInStates = {bwconfig::SignInState{.state = "denied"}};
  f.app.Refresh(kCtx);
  f.app.OfferSignIn("sign-in", "");
  // The daemon lists profiles here, so a new account can join the one that is signed in.
  EXPECT_FALSE(f.app.View().Offer->SignOutFirst);
  f.app.AcceptOffer();
  f.app.WaitSignIn();
  EXPECT_EQ(f.d->Count("StartSignIn"), 1);
  f.app.OfferSignIn("sign-in", "greywharf");
  f.app.DismissOffer();
  EXPECT_FALSE(f.app.View().Offer);
}

}  // namespace
}  // namespace windows::internal::core
