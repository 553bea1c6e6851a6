/*
 * Checks the state machine's two decisions as plain functions, with tables and no backend: inputs
 * go into decideNextState and a state comes out, a pair of states goes into entryActionsFor and an
 * ordered list of effects comes out. Rule cases start from one healthy set of inputs and change
 * just the fields their rule depends on, so the difference from healthy explains the result.
 * Several cases set two conditions at once to fix which one wins. A separate test covers the log
 * line for a transition that should not happen. Cases share no state, so their order doesn't
 * matter.
 */
#include "vav/ipnlocal/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types/logger/capture_test.h"

namespace ipnlocal {
namespace {

using vav::State;

// Inputs of a logged-in node that wants to run and has an authorised map.
stateInputs Healthy(State current) {
  // The fields not set here keep their defaults: no blocking, no expiry and no live connections.
  // That is why Healthy(Starting) stays in Starting until a case adds a peer or a relay.
  stateInputs in;
  in.current = current;
  in.wantRunning = true;
  in.hasNodeKey = true;
  in.haveNetMap = true;
  in.selfMachineAuthorized = true;
  return in;
}

TEST(NextState, Rules) {
  struct Case {
    const char* name;
    stateInputs in;
    State want;
  };
  // Returns an edited copy of the healthy inputs. The edit parameter is auto because each lambda
  // in the table has its own type.
  auto with = [](State cur, auto edit) {
    stateInputs in = Healthy(cur);
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"unhealthy store wins over everything",
       with(State::Running, [](auto& in) { in.stateStoreUnhealthy = true; }), State::NoState},
      {"not wanted, key present: stopped with a map",
       with(State::Running, [](auto& in) { in.wantRunning = false; }), State::Stopped},
      {"not wanted, key present: stopped without a map",
       with(State::Starting,
            [](auto& in) {
              // Compared with the case before, the map is gone and the result is the same: a key
              // without WantRunning means Stopped either way.
              in.wantRunning = false;
              in.haveNetMap = false;
            }),
       State::Stopped},
      {"blocked, no map, auth cannot continue: needs login",
       with(State::Stopped,
            [](auto& in) {
              // Blocking switches off the stop rule just above. The same unwanted, map-less inputs
              // with blocked false would give Stopped.
              in.wantRunning = false;
              in.blocked = true;
              in.haveNetMap = false;
              // This flag is the sole difference from the next case. Set, it gives NeedsLogin;
              // clear, a blocked backend in Stopped goes to Starting although WantRunning is off.
              in.authCantContinue = true;
            }),
       State::NeedsLogin},
      {"blocked, no map: a stopped backend starts",
       with(State::Stopped,
            [](auto& in) {
              in.wantRunning = false;
              in.blocked = true;
              in.haveNetMap = false;
            }),
       State::Starting},
      {"logged out without a map: needs login",
       with(State::NoState,
            [](auto& in) {
              // WantRunning and the node key are still set from Healthy, so loggedOut has to
              // outrank both when there is no map.
              in.loggedOut = true;
              in.haveNetMap = false;
            }),
       State::NeedsLogin},
      {"no map, stopped, now wanted: starting",
       with(State::Stopped, [](auto& in) { in.haveNetMap = false; }), State::Starting},
      {"no map keeps NoState", with(State::NoState, [](auto& in) { in.haveNetMap = false; }),
       State::NoState},
      {"no map keeps Running", with(State::Running, [](auto& in) { in.haveNetMap = false; }),
       State::Running},
      {"no key, no map, nothing asked: NoState stays",
       with(State::NoState,
            [](auto& in) {
              // Without a key, WantRunning off does not mean Stopped, so a fresh NoState is left
              // as it is.
              in.hasNodeKey = false;
              in.wantRunning = false;
              in.haveNetMap = false;
            }),
       State::NoState},
      {"map but not wanted (logged out): stopped",
       with(State::Running,
            [](auto& in) {
              in.wantRunning = false;
              // The same flag gave NeedsLogin when there was no map. With a map, WantRunning off
              // is what counts and the result is Stopped.
              in.loggedOut = true;
            }),
       State::Stopped},
      {"expired key with a map: needs login",
       with(State::Running, [](auto& in) { in.keyExpired = true; }), State::NeedsLogin},
      {"unauthorised self: needs machine auth",
       with(State::Starting, [](auto& in) { in.selfMachineAuthorized = false; }),
       State::NeedsMachineAuth},
      {"authorised after machine auth: starting", Healthy(State::NeedsMachineAuth),
       State::Starting},
      {"starting without live connections stays", Healthy(State::Starting), State::Starting},
      {"starting with a live peer: running",
       with(State::Starting, [](auto& in) { in.numLive = 1; }), State::Running},
      {"starting with a live relay: running",
       with(State::Starting, [](auto& in) { in.liveVARUs = 1; }), State::Running},
      {"running stays running without looking at the engine", Healthy(State::Running),
       State::Running},
      {"from NoState with a map: starting, never straight to running",
       with(State::NoState, [](auto& in) { in.numLive = 3; }), State::Starting},
      {"from Stopped with a map: starting", Healthy(State::Stopped), State::Starting},
      {"from NeedsLogin with a map: starting", Healthy(State::NeedsLogin), State::Starting},
  };
  for (const auto& c : cases) {
    // States are compared by name, so a failure prints readable text next to the case's own name.
    // The null logger is enough because these cases don't take the transition that logs.
    EXPECT_EQ(vav::String(decideNextState(c.in, nullptr)), vav::String(c.want)) << c.name;
  }
}

TEST(NextState, UnexpectedNoMapTransitionIsLoggedAndKept) {
  for (State s : {State::NeedsMachineAuth, State::InUseOtherUser}) {
    types::logger::testing::Capture logs;
    stateInputs in = Healthy(s);
    in.haveNetMap = false;
    // The state is kept as well as logged: a missing map gives no rule for leaving either of these
    // two states.
    EXPECT_EQ(decideNextState(in, logs.Logf()), s);
    EXPECT_THAT(logs.lines, testing::ElementsAre("unexpected no-netmap state transition for " +
                                                 vav::String(s)));
  }
  // The counterpart: Stopped without a map is an expected transition to Starting, so nothing may
  // be logged. The result itself is checked in the Rules table.
  types::logger::testing::Capture logs;
  stateInputs in = Healthy(State::Stopped);
  in.haveNetMap = false;
  decideNextState(in, logs.Logf());
  EXPECT_THAT(logs.lines, testing::IsEmpty());
}

TEST(EntryActions, ByTransition) {
  using A = entryAction;
  struct Case {
    State from, to;
    std::vector<A> want;
  };
  // The rows combine a few patterns. Leaving Running puts ClosePeerAPIListeners first, and having
  // Running at either end adds UpdateCertRefresh. A real change adds LogSwitch and NotifyState,
  // and the tail depends on the new state: NeedsMachineAuth and Starting reconfigure and ask for a
  // status, while NoState, Stopped and NeedsLogin take the engine down.
  const Case cases[] = {
      // Re-entering a state only pauses or resumes the client and tells health.
      {State::Starting, State::Starting, {A::PauseOrResumeClient, A::TellHealth}},
      {State::Running,
       State::Running,
       {A::UpdateCertRefresh, A::PauseOrResumeClient, A::TellHealth}},
      {State::Starting,
       State::Running,
       {A::ClearAuthURL, A::UpdateCertRefresh, A::PauseOrResumeClient, A::TellHealth, A::LogSwitch,
        A::NotifyState}},
      {State::Running,
       State::Starting,
       {A::ClosePeerAPIListeners, A::UpdateCertRefresh, A::PauseOrResumeClient, A::TellHealth,
        A::LogSwitch, A::NotifyState, A::AuthReconfig, A::RequestEngineStatus}},
      {State::Running,
       State::NeedsLogin,
       {A::ClosePeerAPIListeners, A::UpdateCertRefresh, A::PauseOrResumeClient, A::TellHealth,
        A::LogSwitch, A::NotifyState, A::BlockEngine, A::ReconfigDown}},
      {State::NoState,
       State::NeedsLogin,
       {A::PauseOrResumeClient, A::TellHealth, A::LogSwitch, A::NotifyState, A::BlockEngine,
        A::ReconfigDown}},
      {State::Starting,
       State::Stopped,
       {A::PauseOrResumeClient, A::TellHealth, A::LogSwitch, A::NotifyState, A::ReconfigDown}},
      {State::Stopped,
       State::NoState,
       {A::PauseOrResumeClient, A::TellHealth, A::LogSwitch, A::NotifyState, A::ReconfigDown}},
      {State::NoState,
       State::NeedsMachineAuth,
       {A::PauseOrResumeClient, A::TellHealth, A::LogSwitch, A::NotifyState, A::AuthReconfig,
        A::RequestEngineStatus}},
      {State::NoState,
       State::InUseOtherUser,
       {A::PauseOrResumeClient, A::TellHealth, A::LogSwitch, A::NotifyState, A::LogUnknownState}},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so a missing, extra or reordered action fails. Order matters:
    // for example, BlockEngine must precede ReconfigDown.
    EXPECT_EQ(entryActionsFor(c.from, c.to), c.want)
        << vav::String(c.from) << " -> " << vav::String(c.to);
  }
}

}  // namespace
}  // namespace ipnlocal
