/*
 * Drives trackers over a real event bus and mostly on a fake clock, so delays pass by advancing
 * the clock and events can be compared exactly. Fixture subscribes to Change events, and Events()
 * uses a marker event to know when earlier ones have arrived. TrackerTest covers raising, clearing
 * and timers, EvalTest the built-in Warnables derived from inputs, and StateTest the client views
 * and concurrent use; all three are the same fixture under different names. The tests rely on due
 * timer callbacks having run by the time Advance returns.
 */
#include "health/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "envknob/envknob.h"
#include "lkd/lkd.h"
#include "util/eventbus/eventbus.h"
#include "version/version.h"

namespace health {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr base::Duration kSec = base::Second;

// A tracker on a real bus and a fake clock, with the Change events it publishes.
class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    bus_ = util::eventbus::New();
    tracker_ = NewTracker(bus_, &clock_);
    watcher_ = bus_->Client("test.Watcher");
    sub_ = util::eventbus::SubscribeFunc<Change>(watcher_, [this](Change c) {
      // Events may be delivered on another task than the test's, so the list is locked and the
      // waiter woken.
      std::lock_guard lk(mu_);
      events_.push_back(std::move(c));
      cv_.notify_all();
    });
    marker_ = util::eventbus::Publish<Change>(bus_->Client("test.Marker"));
  }
  ~Fixture() override {
    // The tracker goes first, so that its destructor closes its client while the bus is still
    // open.
    tracker_.reset();
    bus_->Close();
  }

  // The events published since the last call. A marker event published after them and routed
  // behind them shows that all have arrived.
  std::vector<Change> Events() {
    // Every field keeps its default. The tracker's own events set one of the two flags, so they
    // cannot be mistaken for the marker.
    marker_->Publish(Change{});
    std::unique_lock lk(mu_);
    // The 20 s are real time and a limit for failure; normally the wait ends as soon as the marker
    // arrives.
    bool ok = cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      return !events_.empty() && events_.back().Warnable == nullptr &&
             !events_.back().WarnableChanged && !events_.back().ControlHealthChanged;
    });
    EXPECT_TRUE(ok) << "timed out waiting for events";
    // The marker is dropped from the result. After a timeout it is not there, so the whole list is
    // returned.
    std::vector<Change> out(events_.begin(), ok ? events_.end() - 1 : events_.end());
    events_.clear();
    return out;
  }
  // The codes of the Warnables of events, "+code" when raised, "-code" when cleared.
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (const Change& c : Events()) {
      if (c.ControlHealthChanged) {
        out.push_back("control");
      } else {
        // A null record is how the tracker reports that a Warnable became healthy.
        out.push_back((c.UnhealthyState ? "+" : "-") + c.Warnable->Code);
      }
    }
    return out;
  }
  // Brings the tracker to a quiet running state: want-running, in a map poll, no problems.
  void Running() {
    // The state comes first because inputs are not evaluated before it. Region 0 with homeless
    // true is a quiet setting, whereas WarmingUp below passes false to provoke the missing-home
    // warning. The last call discards events raised on the way.
    tracker_->SetVAVState("Running", true);
    tracker_->SetMagicSockVARUHome(0, true);
    tracker_->GotStreamedMapResponse();
    Events();
  }

  // Declared before tracker_ so that it is destroyed after it: the tracker keeps a plain pointer
  // to the clock.
  base::FakeClock clock_;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<util::eventbus::Client> watcher_;
  std::shared_ptr<util::eventbus::SubscriberFunc<Change>> sub_;
  std::shared_ptr<util::eventbus::Publisher<Change>> marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> events_;
};

// The argument n appears in the text, so a test can tell from which report a record was made.
const Warnable kSlow{
    .Code = "test-slow",
    .Title = "Slow",
    .Text = [](const Args& a) { return "slow " + (a.contains("n") ? a.at("n") : ""); },
    .Severity = "low",
    .TimeToVisible = 10 * base::Second};
// Without a delay this Warnable and kFast2 are published as soon as they are raised.
const Warnable kFast{.Code = "test-fast", .Text = StaticMessage("fast"), .Severity = "high"};
const Warnable kFast2{.Code = "test-fast2", .Text = StaticMessage("fast2"), .Severity = "low"};
// Both delayed and dependent on kFast, so it can be hidden for either reason while its debug flag
// still counts.
const Warnable kFlagged{.Code = "test-flagged",
                        .Text = StaticMessage("flagged"),
                        .Severity = "low",
                        .DependsOn = {&kFast},
                        .MapDebugFlag = "warn-flagged",
                        .TimeToVisible = 10 * base::Second};

larkcfg::DisplayMessage Msg(std::string title, std::string text, std::string severity = "",
                            std::optional<larkcfg::DisplayMessageAction> action = std::nullopt) {
  larkcfg::DisplayMessage m;
  m.Title = std::move(title);
  m.Text = std::move(text);
  m.Severity = std::move(severity);
  m.PrimaryAction = std::move(action);
  return m;
}

using TrackerTest = Fixture;

TEST_F(TrackerTest, RaiseTwiceThenChangeArgs) {
  tracker_->SetUnhealthy(&kFast, Args{{"n", "1"}});
  // Same arguments again: the state is equal, so one event is expected for the two calls.
  tracker_->SetUnhealthy(&kFast, Args{{"n", "1"}});
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].WarnableChanged);
  EXPECT_EQ(ev[0].Warnable, &kFast);
  base::Time since = *ev[0].UnhealthyState->BrokenSince;
  clock_.Advance(3 * kSec);
  // New arguments publish again but keep the start of the problem, which is 3 s in the past by
  // now.
  tracker_->SetUnhealthy(&kFast, Args{{"n", "2"}});
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].UnhealthyState->BrokenSince->Equal(since));
  EXPECT_EQ(ev[0].UnhealthyState->Args->at("n"), "2");
}

TEST_F(TrackerTest, PendingClearedLeavesNoTrace) {
  // The self-check timer is already armed, so the counts below are compared with this baseline and
  // not with zero.
  size_t armed = clock_.Armed();
  tracker_->SetUnhealthy(&kSlow, std::nullopt);
  EXPECT_TRUE(tracker_->IsUnhealthy(&kSlow));
  EXPECT_EQ(clock_.Armed(), armed + 1);
  clock_.Advance(3 * kSec);
  tracker_->SetHealthy(&kSlow);
  EXPECT_EQ(clock_.Armed(), armed);  // the visibility timer was stopped
  // Well past the 10 s delay, so a timer that was still alive would have published by now.
  clock_.Advance(20 * kSec);
  EXPECT_THAT(Codes(), IsEmpty());
  tracker_->SetHealthy(&kSlow);  // not recorded: nothing
  EXPECT_THAT(Codes(), IsEmpty());
}

TEST_F(TrackerTest, VisibleAfterDelayWithRecordOfRaise) {
  tracker_->SetUnhealthy(&kSlow, Args{{"n", "1"}});
  // One second short of the delay; the next advance reaches exactly 10 s, which is enough to be
  // visible.
  clock_.Advance(9 * kSec);
  EXPECT_THAT(Codes(), IsEmpty());
  clock_.Advance(1 * kSec);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].UnhealthyState->Text, "slow 1");
  // The delayed event still dates the problem from the raise, not from the moment it became
  // visible.
  EXPECT_TRUE(ev[0].UnhealthyState->BrokenSince->Equal(clock_.Now().Add(-10 * kSec)));
  // The warning had been shown, so this time clearing it does produce an event.
  tracker_->SetHealthy(&kSlow);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Warnable, &kSlow);
  EXPECT_EQ(ev[0].UnhealthyState, nullptr);
}

TEST_F(TrackerTest, ReplacedPendingTimerIsRetired) {
  size_t armed = clock_.Armed();
  tracker_->SetUnhealthy(&kSlow, Args{{"n", "1"}});
  clock_.Advance(3 * kSec);
  tracker_->SetUnhealthy(&kSlow, Args{{"n", "2"}});
  EXPECT_EQ(clock_.Armed(), armed + 1);  // the first timer was stopped, not orphaned
  // The second timer was armed for 10 - 3 = 7 s, so changing the arguments does not postpone
  // visibility.
  clock_.Advance(7 * kSec);              // 10 s after the first report
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].UnhealthyState->Text, "slow 2");  // the latest record, not the stale one
  // Long enough for a leftover first timer to betray itself with a second event.
  clock_.Advance(30 * kSec);
  EXPECT_THAT(Codes(), IsEmpty());
}

TEST_F(TrackerTest, BusCloseStopsTimers) {
  size_t armed = clock_.Armed();
  tracker_->SetUnhealthy(&kSlow, std::nullopt);
  EXPECT_EQ(clock_.Armed(), armed + 1);
  // Closing ends the tracker's client, which wakes the monitor task. That happens in real time, so
  // the loop polls for up to 2000 times 5 ms, or 10 s.
  bus_->Close();
  // The monitor task stops the visibility and self-check timers.
  for (int i = 0; i < 2000 && clock_.Armed() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Zero and not the baseline, since the self-check timer must be stopped as well.
  EXPECT_EQ(clock_.Armed(), 0u);
  // Operations still update the state.
  tracker_->SetUnhealthy(&kFast, std::nullopt);
  EXPECT_TRUE(tracker_->IsUnhealthy(&kFast));
}

TEST_F(TrackerTest, LastNoiseDialWasRecent) {
  EXPECT_FALSE(tracker_->LastNoiseDialWasRecent());
  clock_.Advance(119 * kSec);
  EXPECT_TRUE(tracker_->LastNoiseDialWasRecent());
  // The previous call was the one at 119 s, so the gap is exactly 120 s, which no longer counts as
  // recent.
  clock_.Advance(120 * kSec);
  EXPECT_FALSE(tracker_->LastNoiseDialWasRecent());
}

TEST_F(TrackerTest, InputsBeforeFirstStateAreStoredThenEvaluated) {
  tracker_->SetAnyInterfaceUp(false);
  tracker_->SetAuthRoutineInError(base::NewError("denied"));
  // Both inputs are stored by now, but the backend state is still empty and nothing has been
  // evaluated.
  EXPECT_FALSE(tracker_->IsUnhealthy(&NetworkStatusWarnable));
  // The first state triggers an evaluation that uses the facts stored earlier.
  tracker_->SetVAVState("NeedsLogin", true);
  EXPECT_TRUE(tracker_->IsUnhealthy(&NetworkStatusWarnable));
  EXPECT_TRUE(tracker_->IsUnhealthy(&LoginStateWarnable));
}

TEST(AbsentTrackerTest, ZeroResultsAndCIWarning) {
  Tracker* t = OrNil(nullptr);
  const char* old = std::getenv("CI");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("CI", "true", 1);
  ::testing::internal::CaptureStderr();
  t->SetUnhealthy(&kFast, std::nullopt);
  EXPECT_FALSE(t->IsUnhealthy(&kFast));
  EXPECT_EQ(t->ReceiveFuncStats(ReceiveFunc::ReceiveIPv4), nullptr);
  EXPECT_FALSE(t->CurrentState().Warnings.has_value());
  EXPECT_THAT(t->AppendWarnableDebugFlags({"a"}), ElementsAre("a"));
  EXPECT_EQ(t->OverallError(), nullptr);
  EXPECT_TRUE(t->GetVARURegionReceivedTime(1).IsZero());
  std::string err = ::testing::internal::GetCapturedStderr();
  if (old)
    setenv("CI", saved.c_str(), 1);
  else
    unsetenv("CI");
  // A substring match, because a stack trace follows the heading and several calls above each
  // print a warning.
  EXPECT_THAT(err, HasSubstr("## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n"));
}

// The process must end, so the call runs in a child process and its error output is matched.
TEST(TrackerDeathTest, NoBus) { EXPECT_DEATH(NewTracker(nullptr), "no eventbus set"); }

// Checks the constructor hook that is installed at program start: the System is given no tracker
// explicitly.
TEST(TrackerProviderTest, SystemGetsATracker) {
  auto sys = lkd::NewSystem();
  auto t = sys->HealthTracker.GetOK();
  ASSERT_TRUE(t);
  EXPECT_NE(*t, nullptr);
  // Ends the tracker's client, which stops its timers on the real clock.
  sys->Bus.Get()->Close();
}

TEST(ReceiveFuncTest, Names) {
  EXPECT_EQ(String(ReceiveFunc::ReceiveVARU), "ReceiveVARU");
  EXPECT_EQ(String(static_cast<ReceiveFunc>(5)), "ReceiveFunc(5)");
  // Keeps the records of different receive tasks on separate cache lines.
  EXPECT_EQ(alignof(ReceiveFuncStats), 128u);
}

TEST(DebugHandlerTest, Table) {
  // The table is shared by the whole process, so this name must be one that nothing registers.
  EXPECT_FALSE(DebugHandler("unregistered-x"));
  int calls = 0;
  RegisterDebugHandler("t1", [&](base::http::ResponseWriter&, base::http::Request&) { calls++; });
  EXPECT_TRUE(DebugHandler("t1"));
}

// The built-in evaluation.
using EvalTest = Fixture;

TEST_F(EvalTest, WarmingUp) {
  tracker_->SetVAVState("Starting", true);
  tracker_->SetMagicSockVARUHome(0, false);
  tracker_->GotStreamedMapResponse();  // in a poll with no home: no-varu-home once warmed up
  EXPECT_TRUE(tracker_->IsUnhealthy(&warmingUpWarnable));
  EXPECT_FALSE(tracker_->IsUnhealthy(&noVARUHomeWarnable));
  clock_.Advance(4 * kSec);
  // Forces an evaluation 4 s in: the missing home must still be held back by the warming-up
  // period.
  tracker_->NoteMapRequestHeard({});
  EXPECT_FALSE(tracker_->IsUnhealthy(&noVARUHomeWarnable));
  // Completes the 5 s, so the timer clears warming-up without the state having reached "Running".
  clock_.Advance(1 * kSec);
  EXPECT_FALSE(tracker_->IsUnhealthy(&warmingUpWarnable));  // still "Starting"
  // This input evaluates again, and with warming-up gone the missing home is raised.
  tracker_->NoteMapRequestHeard({});
  EXPECT_TRUE(tracker_->IsUnhealthy(&noVARUHomeWarnable));

  // Raised again only after want-running went false and back; "Running" clears it at once.
  tracker_->SetVAVState("Starting", true);
  // Want-running was already true, so the repeated call is not a change and starts no new period.
  EXPECT_FALSE(tracker_->IsUnhealthy(&warmingUpWarnable));
  tracker_->SetVAVState("Stopped", false);
  tracker_->SetVAVState("Starting", true);
  EXPECT_TRUE(tracker_->IsUnhealthy(&warmingUpWarnable));
  tracker_->SetVAVState("Running", true);
  EXPECT_FALSE(tracker_->IsUnhealthy(&warmingUpWarnable));
}

TEST_F(EvalTest, WantRunningFalseStopsAtStepNine) {
  Running();
  tracker_->SetTLSConnectionError("ctrl.example", base::NewError("x509: expired"));
  // SetTLSConnectionError just stores the error; this call makes the evaluation that raises the
  // Warnable.
  tracker_->NoteMapRequestHeard({});
  ASSERT_TRUE(tracker_->IsUnhealthy(&tlsConnectionFailedWarnable));
  tracker_->SetVAVState("Stopped", false);
  tracker_->SetTLSConnectionError("ctrl.example", nullptr);
  larkcfg::DisplayMessage m = Msg("Hi", "there");
  tracker_->SetControlHealth({{"m1", m}});
  EXPECT_TRUE(tracker_->IsUnhealthy(&IPNStateWarnable));
  // The error itself is gone, but with want-running false the evaluation ends before the TLS
  // check, so the old warning stays.
  EXPECT_TRUE(tracker_->IsUnhealthy(&tlsConnectionFailedWarnable));
  // Announcing control messages also comes after that point, so the message is missing here
  // although Strings() already lists it.
  EXPECT_FALSE(tracker_->CurrentState().Warnings->contains("control-health.m1"));
  EXPECT_THAT(tracker_->Strings(), testing::Contains("Hi: there"));  // received, not announced
  // With want-running back, the evaluation runs on and clears the outdated TLS warning.
  tracker_->SetVAVState("Starting", true);
  EXPECT_FALSE(tracker_->IsUnhealthy(&tlsConnectionFailedWarnable));
}

TEST_F(EvalTest, MapPollGraceAndResponseTimeout) {
  Running();
  tracker_->SetOutOfPollNetMap();
  // Within the 10 s of grace after the poll ended; the next step makes it 11 s, past the limit.
  clock_.Advance(8 * kSec);
  tracker_->NoteMapRequestHeard({});
  EXPECT_FALSE(tracker_->IsUnhealthy(&notInMapPollWarnable));
  clock_.Advance(3 * kSec);
  tracker_->NoteMapRequestHeard({});
  EXPECT_TRUE(tracker_->IsUnhealthy(&notInMapPollWarnable));

  tracker_->GotStreamedMapResponse();
  // 125.4 s still counts as in time, while 200 ms more, 125.6 s, raises the warning. Its duration
  // is given in whole seconds: 126 s, or 2m6s.
  clock_.Advance(125 * kSec + 400 * base::Millisecond);
  tracker_->NoteMapRequestHeard({});
  EXPECT_FALSE(tracker_->IsUnhealthy(&mapResponseTimeoutWarnable));
  clock_.Advance(200 * base::Millisecond);
  tracker_->NoteMapRequestHeard({});
  ASSERT_TRUE(tracker_->IsUnhealthy(&mapResponseTimeoutWarnable));
  auto st = tracker_->CurrentState();
  EXPECT_EQ(st.Warnings->at("mapresponse-timeout").Args->at("duration"), "2m6s");
}

TEST_F(EvalTest, HomeRelaySilence) {
  auto vm = std::make_shared<larkcfg::VARUMap>();
  vm->Regions.emplace();
  larkcfg::VARURegion r;
  r.RegionID = 7;
  r.RegionName = "Oslo";
  (*vm->Regions)[7] = r;
  Running();
  tracker_->SetVARUMap(vm);
  // A region that has sent nothing yet counts from when it connected, not from time zero.
  clock_.Advance(1000 * kSec);
  // The connection comes up about 1000 s into the test, so silence measured from the start would
  // already exceed 125 s.
  tracker_->SetMagicSockVARUHome(7, false);
  tracker_->SetVARURegionConnectedState(7, true);
  tracker_->GotStreamedMapResponse();
  EXPECT_FALSE(tracker_->IsUnhealthy(&varuTimeoutWarnable));
  tracker_->NoteVARURegionReceivedFrame(7);
  clock_.Advance(124 * kSec);
  // Evaluates and also renews the map response time, so the separate 125 s limit on map responses
  // does not interfere.
  tracker_->GotStreamedMapResponse();
  EXPECT_FALSE(tracker_->IsUnhealthy(&varuTimeoutWarnable));
  // Unlike the map response limit, this one is reached at exactly 125 s, shown as 2m5s.
  clock_.Advance(1 * kSec);  // exactly 125 s since the last frame
  tracker_->GotStreamedMapResponse();
  ASSERT_TRUE(tracker_->IsUnhealthy(&varuTimeoutWarnable));
  auto text = tracker_->CurrentState().Warnings->at("varu-timed-out").Text;
  EXPECT_THAT(text, HasSubstr("the 'Oslo' relay server in 2m5s"));

  // Disconnected: no-varu-connection with the region's name and number.
  tracker_->SetVARURegionConnectedState(7, false);
  EXPECT_TRUE(tracker_->IsUnhealthy(&noVARUConnectionWarnable));
}

TEST_F(EvalTest, RegionProblemsAndTLSErrorsChooseOneStably) {
  Running();
  // Inserted in reverse order on purpose: the entry chosen must follow key order, a.example before
  // b.example and region 3 before region 9, not order of arrival.
  tracker_->SetTLSConnectionError("b.example", base::NewError("eb"));
  tracker_->SetTLSConnectionError("a.example", base::NewError("ea"));
  tracker_->SetVARURegionHealth(9, "p9");
  tracker_->SetVARURegionHealth(3, "p3");
  auto st = tracker_->CurrentState();
  EXPECT_EQ(st.Warnings->at("varu-region-error").Args->at("varu-region-id"), "3");
  EXPECT_EQ(st.Warnings->at("tls-connection-failed").Args->at("server-name"), "a.example");
  Events();
  // Each evaluation picks the same entries, so the states compare equal and nothing is published.
  for (int i = 0; i < 3; i++) tracker_->NoteMapRequestHeard({});
  EXPECT_THAT(Codes(), IsEmpty());  // no flapping between entries
}

TEST_F(EvalTest, FakeHealthErrorOnlyWhileNothingElseWasRaised) {
  envknob::Setenv("LK_DEBUG_FAKE_HEALTH_ERROR", "fake problem");
  tracker_->SetVAVState("Starting", true);  // raises warming-up first
  EXPECT_FALSE(tracker_->IsUnhealthy(&testWarnable));
  // The environment belongs to the whole process, so it is reset for the tests that follow.
  envknob::Setenv("LK_DEBUG_FAKE_HEALTH_ERROR", "");
}

TEST_F(EvalTest, Updates) {
  Running();
  auto v = std::make_shared<larkcfg::ClientVersion>();
  v->LatestVersion = "1.200.0";
  tracker_->SetLatestVersion(v);
  // Checking is on and automatic installation was left unset, so the user has to be told.
  tracker_->SetAutoUpdatePrefs(true, types::opt::Bool());
  ASSERT_TRUE(tracker_->IsUnhealthy(&updateAvailableWarnable));
  auto args = *tracker_->CurrentState().Warnings->at("update-available").Args;
  EXPECT_EQ(args.at("current-version"), version::Short());
  EXPECT_EQ(args.at("available-version"), "1.200.0");
  // With automatic installation on, an ordinary update needs no notice.
  tracker_->SetAutoUpdatePrefs(true, types::opt::NewBool(true));
  EXPECT_FALSE(tracker_->IsUnhealthy(&updateAvailableWarnable));
  EXPECT_FALSE(tracker_->IsUnhealthy(&securityUpdateAvailableWarnable));

  // The tracker shares v, so a copy is altered and handed over as a new object.
  auto urgent = std::make_shared<larkcfg::ClientVersion>(*v);
  urgent->UrgentSecurityUpdate = true;
  tracker_->SetLatestVersion(urgent);
  // An urgent update is announced even though automatic installation is on.
  EXPECT_TRUE(tracker_->IsUnhealthy(&securityUpdateAvailableWarnable));
  // Turning the check off silences the urgent notice too.
  tracker_->SetAutoUpdatePrefs(false, types::opt::NewBool(true));
  EXPECT_FALSE(tracker_->IsUnhealthy(&securityUpdateAvailableWarnable));
}

TEST_F(EvalTest, SelfCheckFindsMissingReceiveFunc) {
  Running();
  ReceiveFuncStats* v4 = tracker_->ReceiveFuncStats(ReceiveFunc::ReceiveIPv4);
  ReceiveFuncStats* v6 = tracker_->ReceiveFuncStats(ReceiveFunc::ReceiveIPv6);
  ReceiveFuncStats* varu = tracker_->ReceiveFuncStats(ReceiveFunc::ReceiveVARU);
  EXPECT_EQ(v4->Name(), "ReceiveIPv4");
  v4->Enter();
  v4->Exit();
  // No Exit follows, so this function looks busy at both self-checks and must not be reported.
  v6->Enter();  // blocked in a call: healthy
  varu->Enter();
  varu->Exit();
  tracker_->GotStreamedMapResponse();
  clock_.Advance(60 * kSec);
  EXPECT_FALSE(tracker_->IsUnhealthy(&magicsockReceiveFuncWarnable));
  tracker_->GotStreamedMapResponse();
  // Counts at the second check: IPv4 has 1 as before and is idle, so it is missing; IPv6 has 1 but
  // is inside its call; the third went from 1 to 2.
  varu->Enter();
  varu->Exit();
  clock_.Advance(60 * kSec);  // the self-check re-armed itself; IPv4 began no call since
  ASSERT_TRUE(tracker_->IsUnhealthy(&magicsockReceiveFuncWarnable));
  EXPECT_EQ(tracker_->CurrentState()
                .Warnings->at("magicsock-receive-func-error")
                .Args->at("magicsock-function-name"),
            "ReceiveIPv4");
}

TEST_F(EvalTest, LegacySlotTextCatchesUpLater) {
  Running();
  tracker_->SetRouterHealth(base::NewError("first"));
  EXPECT_EQ(tracker_->RouterHealth().String(), "first");
  // One error replaces another, so the slot is updated without an evaluation and the shown text
  // stays behind.
  tracker_->SetRouterHealth(base::NewError("second"));
  auto text = [&] { return tracker_->CurrentState().Warnings->at("router").Text; };
  EXPECT_EQ(text(), "first");
  tracker_->NoteMapRequestHeard({});
  EXPECT_EQ(text(), "second");
  // Going from error to healthy does evaluate, so the Warnable is cleared without a further input.
  tracker_->SetRouterHealth(nullptr);
  EXPECT_FALSE(tracker_->IsUnhealthy(WarnableOf("router")));
}

// Health state for clients.
using StateTest = Fixture;

TEST_F(StateTest, CurrentStateWithControlMessages) {
  Running();
  tracker_->SetUnhealthy(&kFast, std::nullopt);
  tracker_->SetUnhealthy(&kFast2, Args{{"State", "x"}});
  // The message is sent as "critical", yet the record below is expected to say "medium".
  larkcfg::DisplayMessage m1 =
      Msg("T", "x", "critical", larkcfg::DisplayMessageAction{"u", "Open"});
  tracker_->SetControlHealth({{"m1", m1}});
  EXPECT_THAT(Codes(), ElementsAre("+test-fast", "+test-fast2", "control"));
  State st = tracker_->CurrentState();
  ASSERT_TRUE(st.Warnings);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *st.Warnings) keys.push_back(k);
  EXPECT_THAT(keys, UnorderedElementsAre("test-fast", "test-fast2", "control-health.m1"));
  const UnhealthyState& c = st.Warnings->at("control-health.m1");
  EXPECT_EQ(c.Severity, "medium");
  EXPECT_EQ(c.PrimaryAction->Label, "Open");
  EXPECT_EQ(c.ETag.size(), 64u);
  // Reading again without a change must give the same ETag, so clients can compare them.
  EXPECT_EQ(tracker_->CurrentState().Warnings->at("test-fast").ETag,
            st.Warnings->at("test-fast").ETag);
  // Warnables come first, ordered by code. The control message is rendered as title, text, then
  // action label and target.
  EXPECT_THAT(tracker_->Strings(), ElementsAre("fast", "fast2", "T: x Open: u"));
}

TEST_F(StateTest, ControlMessageTexts) {
  Running();
  // Covers a title alone, a text alone and both together; a lone title gets a full stop.
  tracker_->SetControlHealth({{"a", Msg("T", "")}, {"b", Msg("", "x")}, {"c", Msg("A", "y")}});
  // Sorted by the finished text and not by message id: "A" sorts before "T", and lower-case "x"
  // comes last.
  EXPECT_THAT(tracker_->Strings(), ElementsAre("A: y", "T.", "x"));
}

TEST_F(StateTest, SuppressedHiddenButFlagged) {
  tracker_->SetUnhealthy(&kFast, std::nullopt);
  tracker_->SetUnhealthy(&kFlagged, std::nullopt);  // pending and hidden behind kFast
  EXPECT_TRUE(tracker_->IsUnhealthy(&kFlagged));
  // The delay has now passed, so from here on it is just the raised dependency that hides the
  // Warnable.
  clock_.Advance(10 * kSec);
  EXPECT_THAT(tracker_->Strings(), ElementsAre("fast"));
  EXPECT_FALSE(tracker_->CurrentState().Warnings->contains("test-flagged"));
  // Debug flags ignore visibility and dependencies, so the hidden Warnable contributes its flag
  // after the caller's own.
  EXPECT_THAT(tracker_->AppendWarnableDebugFlags({"a"}), ElementsAre("a", "warn-flagged"));
  tracker_->SetHealthy(&kFast);
  // Clearing the dependency reveals the Warnable without a new report of it.
  EXPECT_THAT(tracker_->Strings(), ElementsAre("flagged"));
}

// A user-metric registry stand-in that keeps the gauge's read function.
class FakeRegistry : public MetricsRegistry {
 public:
  void NewLabelMapFunc(std::string_view name, std::string_view type, std::string_view help,
                       std::string_view label, std::string_view value,
                       std::function<int64_t()> read) override {
    calls++;
    desc = std::string(name) + "|" + std::string(type) + "|" + std::string(help) + "|" +
           std::string(label) + "=" + std::string(value);
    // The parameter has the same name as the field, hence the explicit this.
    this->read = std::move(read);
  }
  int calls = 0;
  std::string desc;
  std::function<int64_t()> read;
};

TEST_F(StateTest, ReadsNeverPublish) {
  FakeRegistry reg;
  tracker_->SetMetricsRegistry(&reg);
  // The second registration must be ignored, so the count below stays at 1.
  tracker_->SetMetricsRegistry(&reg);
  EXPECT_EQ(reg.calls, 1);
  EXPECT_EQ(reg.desc,
            "larkspired_health_messages|gauge|Number of health messages broken down by type.|"
            "type=warning");
  EXPECT_EQ(tracker_->OverallError(), nullptr);
  EXPECT_EQ(reg.read(), 0);

  Running();
  // Left inside a call, so the self-checks at 60 and 120 s do not report a missing receive
  // function.
  for (int i = 0; i < 3; i++) tracker_->ReceiveFuncStats(static_cast<ReceiveFunc>(i))->Enter();
  // At 130 s an evaluation would raise mapresponse-timeout; the next self-check is at 180 s.
  clock_.Advance(130 * kSec);
  Events();
  EXPECT_EQ(tracker_->OverallError(), nullptr);
  EXPECT_EQ(reg.read(), 0);
  // The reads above must not have evaluated anything; an evaluation at 130 s would have raised
  // this.
  EXPECT_FALSE(tracker_->IsUnhealthy(&mapResponseTimeoutWarnable));
  // Raising a Warnable directly does not run the built-in evaluation either, so just these two
  // texts are expected.
  tracker_->SetUnhealthy(&kFast, std::nullopt);
  tracker_->SetUnhealthy(&kFast2, std::nullopt);
  Events();
  base::Error err = tracker_->OverallError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "fast\nfast2");
  EXPECT_EQ(reg.read(), 2);
  tracker_->CurrentState();
  tracker_->Strings();
  EXPECT_THAT(Codes(), IsEmpty());
}

// Receive tasks, the self-check and reporters at once (meant for the TSan build).
TEST_F(StateTest, ConcurrentUse) {
  Running();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls[3] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      ReceiveFuncStats* r = tracker_->ReceiveFuncStats(static_cast<ReceiveFunc>(i));
      while (!stop.load()) {
        r->Enter();
        r->Exit();
        // Counted after Exit, so each step stands for a completed call.
        calls[i].fetch_add(1);
      }
    });
  }
  // Each period sees a call of every receive function.
  auto waitForCalls = [&] {
    uint64_t seen[3];
    for (int i = 0; i < 3; i++) seen[i] = calls[i].load();
    // Waits for two more calls. With 5 seen, the sixth may have begun before the snapshot, but the
    // seventh must have begun after it.
    for (int i = 0; i < 3; i++) {
      while (calls[i].load() <= seen[i] + 1) std::this_thread::yield();
    }
  };
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      // The arguments rotate through three values, so successive rounds raise different states.
      tracker_->SetUnhealthy(&kFast, Args{{"n", std::to_string(i % 3)}});
      tracker_->CurrentState();
      tracker_->SetHealthy(&kFast);
    }
  });
  for (int i = 0; i < 20; i++) {
    tracker_->GotStreamedMapResponse();
    // Without this wait the clock could pass a whole period before some thread had run, and the
    // self-check would rightly report it.
    waitForCalls();
    clock_.Advance(60 * kSec);
  }
  // The reporter was added last and ends by itself, while the receive threads loop until stop is
  // set.
  threads.back().join();
  threads.pop_back();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(tracker_->IsUnhealthy(&magicsockReceiveFuncWarnable));
}

}  // namespace
}  // namespace health
