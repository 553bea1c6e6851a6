// Interactive login, logout, reset of authentication, admission and the connected user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/state.h"
#include "vav/ipnlocal/state_fakes_test.h"
#include "vav/store/store.h"

namespace ipnlocal::statetest {
namespace {

using control::controlclient::LoginInteractive;
using vav::State;
using Peer = StateTestPeer;

constexpr uid_t kDaemonUID = 1;      // Debian's "daemon" account
constexpr uid_t kNobodyUID = 65534;  // Debian's "nobody" account

std::string AccountName(uid_t uid) {
  auto u = winapi::LookupUserBySID(winapi::UserSID(uid).String());
  return u ? u->Username : "";
}

bool IsBrowse(const vav::Notify& n) { return n.BrowseToURL.has_value(); }

class LoginTest : public BackendTest {
 protected:
  // Starts the backend and saves a login of user 1 in server mode; its preferences.
  auto StartInServerMode() {
    EXPECT_EQ(b->Start(vav::Options{}), nullptr);
    auto server = LoggedIn(1).AsStruct();
    server->ForceDaemon = true;
    b->SetPrefs(server->View());
    return server;
  }

  std::shared_ptr<AccountActor> alice = std::make_shared<AccountActor>(kDaemonUID, 100);
  std::shared_ptr<AccountActor> bob = std::make_shared<AccountActor>(kNobodyUID, 200);
};

TEST_F(LoginTest, InteractiveLoginNeedsAHealthyStoreAndAClient) {
  EXPECT_NE(b->StartLoginInteractive(base::Background()), nullptr);  // before the first Start
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  ht->SetUnhealthy(vav::store::kStateStoreHealth, health::Args{{health::ArgError, "boom"}});
  base::Error err = b->StartLoginInteractiveAs(base::Background(), alice);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "cannot log in when state store is unhealthy");
  EXPECT_THAT(LastClient()->Logins(), testing::IsEmpty());
}

TEST_F(LoginTest, StoredURLIsResentToTheNewRequesterOnlyWithin167Hours) {
  BusWatch aliceWatch(*b, alice), bobWatch(*b, bob);
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  auto cc = LastClient();

  // No URL yet: ask the server, with the interactive flag.
  ASSERT_EQ(b->StartLoginInteractiveAs(base::Background(), alice), nullptr);
  EXPECT_THAT(cc->Logins(), testing::ElementsAre(LoginInteractive));

  const std::string url = "https://controlplane.larkspire.invalid/a/abc";
  Peer::SetAuthURL(*b, url, clock.Now());
  clock.Advance(167 * base::Hour - base::Second);
  ASSERT_EQ(b->StartLoginInteractiveAs(base::Background(), bob), nullptr);
  EXPECT_THAT(cc->Logins(), testing::ElementsAre(LoginInteractive));  // resent, not asked again
  ASSERT_TRUE(bobWatch.WaitFor([&](const vav::Notify& n) { return n.BrowseToURL == url; }));
  EXPECT_FALSE(aliceWatch.WaitFor(IsBrowse, 200ms));
  EXPECT_THAT(logs.Matching("StartLoginInteractiveAs"),
              testing::ElementsAre(
                  base::Sprintf("StartLoginInteractiveAs(%q): url=false", AccountName(kDaemonUID)),
                  base::Sprintf("StartLoginInteractiveAs(%q): url=true", AccountName(kNobodyUID))));

  // Exactly 167 hours old: too old to resend.
  clock.Advance(base::Second);
  ASSERT_EQ(b->StartLoginInteractiveAs(base::Background(), bob), nullptr);
  EXPECT_THAT(cc->Logins(), testing::ElementsAre(LoginInteractive, LoginInteractive));
}

TEST_F(LoginTest, ResendWithAnExpiredKeyStopsTheEngineAndLeavesRunning) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  larkcfg::Node self;
  self.MachineAuthorized = true;
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self));
  Peer::SetNetMap(*b, nm);
  Peer::SetEngineLive(*b, 1);
  ASSERT_EQ(b->State(), State::Running);

  Peer::SetAuthURL(*b, "https://controlplane.larkspire.invalid/a/x", clock.Now());
  Peer::SetKeyExpired(*b, true);
  ASSERT_EQ(b->StartLoginInteractiveAs(base::Background(), alice), nullptr);
  EXPECT_TRUE(Peer::Blocked(*b));
  EXPECT_EQ(engine->resetAndStops.load(), 1);
  // The stopped engine's status runs the state machine, which with the expired key asks for a
  // login; either way the node is no longer Running.
  EXPECT_THAT(b->State(), testing::AnyOf(State::Starting, State::NeedsLogin));
}

TEST_F(LoginTest, LogoutWithoutANodeKeyDoesNothing) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  const vav::PrefsView before = b->Prefs();
  ASSERT_EQ(b->Logout(base::Background(), alice), nullptr);
  EXPECT_TRUE(b->Prefs().Equals(before));
  EXPECT_EQ(LastClient()->logouts, 0);
}

TEST_F(LoginTest, FailedServerLogoutKeepsTheProfileButTheEditStays) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  const vav::ProfileID id = b->CurrentProfile().ID();
  ASSERT_FALSE(id.IsZero());
  LastClient()->logoutErr = base::NewError("server says no");

  base::Error err = b->Logout(base::Background(), alice);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "server says no");
  EXPECT_FALSE(b->Prefs().WantRunning());
  EXPECT_TRUE(b->Prefs().LoggedOut());
  EXPECT_EQ(b->CurrentProfile().ID(), id);
  EXPECT_EQ(b->ListProfiles().size(), 1u);
}

TEST_F(LoginTest, LogoutDeletesTheProfileAndRestartsOnAFreshOne) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  const vav::LoginProfileView p = b->CurrentProfile();
  auto first = LastClient();

  ASSERT_EQ(b->Logout(base::Background(), alice), nullptr);
  EXPECT_EQ(first->logouts, 1);
  EXPECT_TRUE(b->CurrentProfile().ID().IsZero());
  EXPECT_THAT(b->ListProfiles(), testing::IsEmpty());
  EXPECT_EQ(NumClients(), 2u);  // the restart made a new client
  EXPECT_EQ(b->State(), State::NeedsLogin);
  // The state store keeps nothing of the profile.
  auto& store = Peer::PM(*b).Store();
  EXPECT_FALSE(store.ReadState(p.Key()).has_value());
  auto known = store.ReadState(vav::kKnownProfilesStateKey);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, "{}");
}

TEST_F(LoginTest, ResetAuthDropsMachineKeyAndEveryProfile) {
  b->SetPrefs(LoggedIn(1));
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  auto& store = Peer::PM(*b).Store();
  ASSERT_EQ(store.WriteState(vav::kMachineKeyStateKey, "privkey:" + std::string(64, '1')), nullptr);
  auto first = LastClient();

  ASSERT_EQ(b->ResetAuth(), nullptr);
  EXPECT_FALSE(store.ReadState(vav::kMachineKeyStateKey).has_value());  // deleted, not emptied
  EXPECT_THAT(b->ListProfiles(), testing::IsEmpty());
  EXPECT_TRUE(b->CurrentProfile().ID().IsZero());
  EXPECT_EQ(NumClients(), 2u);
  for (int i = 0; i < 200 && first->shutdowns.load() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(first->shutdowns.load(), 1);
  EXPECT_THAT(logs.Matching("machine key cleared"), testing::SizeIs(1));
}

TEST_F(LoginTest, AdmissionWithRealAccounts) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  // No user bound: everyone is admitted.
  EXPECT_EQ(b->CheckVAVConnectionAllowed(*bob), nullptr);

  b->SetCurrentUser(alice);
  ASSERT_EQ(Peer::BoundUser(*b), alice->sid);
  AccountActor system(uid_t(0), 300), noUID(std::string(), 400);
  EXPECT_EQ(b->CheckVAVConnectionAllowed(system), nullptr);
  EXPECT_EQ(b->CheckVAVConnectionAllowed(*alice), nullptr);
  base::Error err = b->CheckVAVConnectionAllowed(noUID);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "empty user uid in connection identity");
  err = b->CheckVAVConnectionAllowed(*bob);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(),
            base::Sprintf("Larkspire already in use (%q); connection from %q not allowed",
                          AccountName(kDaemonUID), AccountName(kNobodyUID)));
  ASSERT_FALSE(AccountName(kDaemonUID).empty());

  auto server = LoggedIn(1).AsStruct();
  server->ForceDaemon = true;
  b->SetPrefs(server->View());
  err = b->CheckVAVConnectionAllowed(*bob);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(),
            base::Sprintf("Larkspire running in server mode (%q); connection from %q not allowed",
                          AccountName(kDaemonUID), AccountName(kNobodyUID)));
}

TEST_F(LoginTest, AdmissionShowsTheSIDOfAnUnknownAccount) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  auto ghost = std::make_shared<AccountActor>("S-1-5-21-1-2-3-999999", 500);
  b->SetCurrentUser(ghost);
  base::Error err = b->CheckVAVConnectionAllowed(*bob);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(),
            base::Sprintf("Larkspire already in use (%q); connection from %q not allowed",
                          ghost->sid, AccountName(kNobodyUID)));
}

TEST_F(LoginTest, DisconnectingFromAUsersEmptyProfileDisconnects) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  b->SetCurrentUser(alice);  // alice has no login: a new empty profile of hers
  ASSERT_TRUE(b->CurrentProfile().ID().IsZero());
  ASSERT_EQ(b->CurrentProfile().LocalUserID().String(), alice->sid);
  b->SetCurrentUser(nullptr);
  EXPECT_EQ(Peer::BoundUser(*b), "");
  // Once more: the unbound empty profile with default preferences is already current.
  b->SetCurrentUser(nullptr);
  EXPECT_THAT(
      logs.Matching("client disconnected"),
      testing::ElementsAre(base::Sprintf("client disconnected (%s): disconnecting Larkspire",
                                         AccountName(kDaemonUID)),
                           "client disconnected (): staying on empty profile"));
}

TEST_F(LoginTest, CurrentUserSwitchesToTheUsersDefaultProfile) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  b->SetCurrentUser(alice);
  b->SetPrefs(LoggedIn(1));  // alice logs in: her profile becomes her default
  const vav::LoginProfileView aliceProfile = b->CurrentProfile();
  ASSERT_FALSE(aliceProfile.ID().IsZero());
  ASSERT_EQ(aliceProfile.LocalUserID().String(), alice->sid);

  // The last client goes: no background resolver and no server mode, so an empty profile.
  b->SetCurrentUser(nullptr);
  EXPECT_TRUE(b->CurrentProfile().ID().IsZero());
  EXPECT_THAT(logs.Matching("client disconnected"),
              testing::ElementsAre(base::Sprintf(
                  "client disconnected (%s): disconnecting Larkspire", AccountName(kDaemonUID))));

  const size_t clientsBefore = NumClients();
  b->SetCurrentUser(alice);
  EXPECT_EQ(b->CurrentProfile().ID(), aliceProfile.ID());
  EXPECT_EQ(NumClients(), clientsBefore + 1);  // the switch restarted the backend
  EXPECT_THAT(logs.Matching("switching to profile"),
              testing::ElementsAre(base::Sprintf(
                  "client connected (%s): switching to profile %q (%s)", AccountName(kDaemonUID),
                  "user1@example.com", aliceProfile.ID().String())));
  // Connecting again while on her profile keeps it.
  b->SetCurrentUser(alice);
  EXPECT_EQ(NumClients(), clientsBefore + 1);
  EXPECT_THAT(logs.Matching("staying on profile"), testing::SizeIs(1));
}

TEST_F(LoginTest, ServerModeKeepsTheProfileWithoutAUser) {
  StartInServerMode();
  const vav::LoginProfileView p = b->CurrentProfile();
  const size_t clientsBefore = NumClients();
  b->SetCurrentUser(nullptr);
  EXPECT_EQ(b->CurrentProfile().ID(), p.ID());
  EXPECT_EQ(NumClients(), clientsBefore);
  EXPECT_THAT(
      logs.Matching("staying on profile"),
      testing::ElementsAre(base::Sprintf("client disconnected (): staying on profile %q (%s)",
                                         "user1@example.com", p.ID().String())));
}

// LocalSystem sets the node up in server mode: its profile binds no user, yet no user may take
// the node from it, neither by connecting nor by a switch that a connection asks for.
TEST_F(LoginTest, ServerModeOfLocalSystemKeepsEveryUserOut) {
  auto server = StartInServerMode();
  const vav::LoginProfileView p = b->CurrentProfile();
  ASSERT_FALSE(p.ID().IsZero());
  ASSERT_EQ(Peer::BoundUser(*b), "");

  AccountActor system(uid_t(0), 300);
  EXPECT_EQ(b->CheckVAVConnectionAllowed(system), nullptr);
  base::Error err = b->CheckVAVConnectionAllowed(*bob);
  ASSERT_NE(err, nullptr);
  auto systemName = vav::ipnauth::LookupUserFromID(logs.Logf(), "S-1-5-18");
  ASSERT_TRUE(systemName);
  EXPECT_EQ(err.String(),
            base::Sprintf("Larkspire running in server mode (%q); connection from %q not allowed",
                          systemName->Username, AccountName(kNobodyUID)));

  const size_t clientsBefore = NumClients();
  b->SetCurrentUser(bob);
  EXPECT_EQ(b->CurrentProfile().ID(), p.ID());
  EXPECT_EQ(NumClients(), clientsBefore) << "the node was restarted";
  EXPECT_THAT(logs.Matching("disconnecting Larkspire"), testing::IsEmpty());
  b->SetCurrentUser(nullptr);
  EXPECT_EQ(b->CurrentProfile().ID(), p.ID());

  // Without server mode the profile binds no one again, and a user is admitted.
  server->ForceDaemon = false;
  b->SetPrefs(server->View());
  EXPECT_EQ(b->CheckVAVConnectionAllowed(*bob), nullptr);
}

// A new profile ("add account") belongs to the user who is bound: it keeps everyone else out
// and shows that user only their own profiles.
TEST_F(LoginTest, NewProfileBelongsToTheBoundUser) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  b->SetCurrentUser(bob);
  b->SetPrefs(LoggedIn(2));  // bob's stored profile
  b->SetCurrentUser(alice);
  b->SetPrefs(LoggedIn(1));
  const vav::ProfileID aliceFirst = b->CurrentProfile().ID();

  ASSERT_EQ(b->NewProfile(), nullptr);
  EXPECT_EQ(b->CurrentProfile().LocalUserID().String(), alice->sid);
  EXPECT_EQ(Peer::BoundUser(*b), alice->sid);
  EXPECT_NE(b->CheckVAVConnectionAllowed(*bob), nullptr);
  std::vector<vav::ProfileID> listed;
  for (const auto& lp : b->ListProfiles()) listed.push_back(lp.ID());
  EXPECT_THAT(listed, testing::ElementsAre(aliceFirst));
}

}  // namespace
}  // namespace ipnlocal::statetest

namespace ipnlocal::statetest {
namespace {

class LoginEdgeTest : public BackendTest {};

TEST_F(LoginEdgeTest, LogoutWithoutAClientFailsAfterTheEdit) {
  b->SetPrefs(LoggedIn(1));  // a node key, but no Start: no coordination client
  base::Error err = b->Logout(base::Background(), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "no controlclient");
  EXPECT_TRUE(b->Prefs().LoggedOut());
  EXPECT_FALSE(b->Prefs().WantRunning());
}

// Connections come and go while profiles switch: every call keeps the lock order and the
// backend ends on a consistent profile.
TEST_F(LoginEdgeTest, ConcurrentUsersAndProfileSwitches) {
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  auto alice = std::make_shared<AccountActor>(uid_t(1), 100);
  auto bob = std::make_shared<AccountActor>(uid_t(65534), 200);
  b->SetCurrentUser(alice);
  b->SetPrefs(LoggedIn(1));
  const vav::ProfileID aliceProfile = b->CurrentProfile().ID();
  BusWatch w(*b, nullptr);
  std::vector<std::thread> ths;
  ths.emplace_back([&] {
    for (int i = 0; i < 50; i++) {
      b->SetCurrentUser(i % 2 ? alice : nullptr);
    }
  });
  ths.emplace_back([&] {
    for (int i = 0; i < 50; i++) (void)b->CheckVAVConnectionAllowed(*bob);
  });
  ths.emplace_back([&] {
    for (int i = 0; i < 50; i++) {
      (void)b->SwitchProfile(aliceProfile);
      (void)b->State();
      (void)b->ListProfiles();
    }
  });
  for (auto& t : ths) t.join();
  b->SetCurrentUser(alice);
  EXPECT_EQ(b->CurrentProfile().ID(), aliceProfile);
  EXPECT_EQ(b->CheckVAVConnectionAllowed(*alice), nullptr);
  EXPECT_NE(b->CheckVAVConnectionAllowed(*bob), nullptr);
}

}  // namespace
}  // namespace ipnlocal::statetest
