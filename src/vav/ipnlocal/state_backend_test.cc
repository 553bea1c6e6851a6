// The state machine run by a backend: what watchers, the engine and the client see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/state_fakes_test.h"
#include "vav/store/store.h"

namespace ipnlocal::statetest {
namespace {

using vav::State;
using Peer = StateTestPeer;

// The self node is the one thing filled in, so authorized alone separates the two maps the tests
// feed in: false leads to NeedsMachineAuth, true to Starting.
std::shared_ptr<const types::netmap::NetworkMap> Map(bool authorized) {
  larkcfg::Node self;
  self.ID = larkcfg::NodeID(1);
  self.MachineAuthorized = authorized;
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self));
  return nm;
}

// The states that messages carried, in order.
std::vector<State> States(BusWatch& w) {
  // Messages without a state are skipped, but repeats are kept, so an exact-sequence check also
  // catches a state announced twice.
  std::vector<State> out;
  for (const auto& n : w.Got()) {
    if (n.State) out.push_back(*n.State);
  }
  return out;
}

class StateMachineTest : public BackendTest {};

TEST_F(StateMachineTest, FreshBackendNeedsLoginAndBlocksTheEngine) {
  // The watch opens before Start, so the first transition out of NoState is among the messages it
  // records.
  BusWatch w(*b, nullptr);
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  EXPECT_EQ(b->State(), State::NeedsLogin);
  EXPECT_TRUE(Peer::Blocked(*b));
  EXPECT_EQ(engine->emptyReconfigs.load(), 1);
  // The watcher records on its own thread; reading States(w) without this wait could find the list
  // still empty.
  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.State == State::NeedsLogin; }));
  EXPECT_THAT(States(w), testing::ElementsAre(State::NeedsLogin));
  EXPECT_THAT(logs.Matching("Switching vav state"),
              testing::ElementsAre("Switching vav state NoState -> NeedsLogin (WantRunning=false, "
                                   "nm=false)"));
  EXPECT_THAT(logs.Matching("blockEngineUpdates"),
              testing::ElementsAre("blockEngineUpdates(true)"));
}

TEST_F(StateMachineTest, LoginToRunningShowsEachStateOnce) {
  BusWatch w(*b, nullptr);
  // Preferences set before Start carry a node key, so the backend logs in and waits in NoState;
  // without them it would enter NeedsLogin, as the fresh-backend test shows.
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  ASSERT_EQ(b->State(), State::NoState);  // a key but no map yet
  auto cc = LastClient();
  ASSERT_NE(cc, nullptr);
  EXPECT_THAT(cc->Logins(), testing::ElementsAre(control::controlclient::LoginDefault));

  Peer::SetNetMap(*b, Map(false));
  EXPECT_EQ(b->State(), State::NeedsMachineAuth);
  Peer::SetNetMap(*b, Map(true));
  EXPECT_EQ(b->State(), State::Starting);
  // A URL is planted while still Starting, so the later entry into Running has something to clear.
  Peer::SetAuthURL(*b, "https://login.example.com/a/1", clock.Now());
  Peer::SetEngineLive(*b, 0);
  EXPECT_EQ(b->State(), State::Starting);
  Peer::SetEngineLive(*b, 2);
  EXPECT_EQ(b->State(), State::Running);
  EXPECT_EQ(Peer::AuthURL(*b), "");  // the first entry into Running drops a pending URL
  Peer::RunStateMachine(*b);         // re-entering Running announces nothing

  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.State == State::Running; }));
  EXPECT_THAT(States(w),
              testing::ElementsAre(State::NeedsMachineAuth, State::Starting, State::Running));
  // Both NeedsMachineAuth and Starting reconfigure and ask the engine for a status.
  for (int i = 0; i < 100 && engine->statusRequests.load() < 2; i++) {
    // The status request is made without waiting, so the count can lag behind the state. Up to 100
    // sleeps of 10 ms give it about a second before the exact check.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine->statusRequests.load(), 2);
}

TEST_F(StateMachineTest, WantRunningOffStopsAndOnStartsAgain) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  Peer::SetNetMap(*b, Map(true));
  Peer::SetEngineLive(*b, 1);
  ASSERT_EQ(b->State(), State::Running);
  // Taken as a baseline, so empty reconfigurations on the way to Running don't matter and entering
  // Stopped must add exactly one.
  const int downs = engine->emptyReconfigs.load();

  b->SetPrefs(LoggedIn(1, /*wantRunning=*/false));
  Peer::RunStateMachine(*b);
  EXPECT_EQ(b->State(), State::Stopped);
  EXPECT_EQ(engine->emptyReconfigs.load(), downs + 1);
  // With a key present and WantRunning off, Stopped holds with or without a map. Dropping the map
  // here also sets up the last step, which must leave Stopped without one.
  Peer::SetNetMap(*b, nullptr);
  EXPECT_EQ(b->State(), State::Stopped);

  b->SetPrefs(LoggedIn(1, /*wantRunning=*/true));
  Peer::RunStateMachine(*b);
  EXPECT_EQ(b->State(), State::Starting);  // no map yet: Stopped becomes Starting
}

TEST_F(StateMachineTest, UnhealthyStateStorePinsNoState) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  // Raised after Start. Without it, the authorised map would give Starting and the live connection
  // Running; with it, both runs of the state machine stay in NoState.
  ht->SetUnhealthy(vav::store::kStateStoreHealth, health::Args{{health::ArgError, "boom"}});
  Peer::SetNetMap(*b, Map(true));
  Peer::SetEngineLive(*b, 1);
  EXPECT_EQ(b->State(), State::NoState);
}

TEST_F(StateMachineTest, FailedDownReconfigIsLoggedAndTheStateEntered) {
  // Set before Start, because the empty reconfiguration that must fail happens on entering
  // NeedsLogin.
  engine->reconfigErr = base::NewError("device gone");
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  EXPECT_EQ(b->State(), State::NeedsLogin);
  EXPECT_THAT(logs.Matching("Reconfig(down)"), testing::ElementsAre("Reconfig(down): device gone"));
}

TEST_F(StateMachineTest, ResettingTheClientForgetsTheLoginURLOnlyWithAClient) {
  Peer::SetAuthURL(*b, "https://login.example.com/a/1", clock.Now());
  // No client yet: a reset has nothing to remove, and the URL stays.
  EXPECT_EQ(Peer::CC(*b), nullptr);
  EXPECT_EQ(Peer::ResetControlClient(*b), nullptr);
  EXPECT_EQ(Peer::AuthURL(*b), "https://login.example.com/a/1");
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  Peer::SetAuthURL(*b, "https://login.example.com/a/2", clock.Now());
  ASSERT_EQ(b->NewProfile(), nullptr);  // the profile reset removes the client
  EXPECT_EQ(Peer::AuthURL(*b), "");
}

}  // namespace
}  // namespace ipnlocal::statetest
