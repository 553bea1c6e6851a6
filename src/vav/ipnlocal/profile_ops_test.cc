// Profile operations of the backend and the one reset every profile change goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/profile_ops.h"
#include "vav/ipnlocal/state_fakes_test.h"
#include "vav/store/store.h"

namespace ipnlocal::statetest {
namespace {

using vav::State;
using Peer = StateTestPeer;
namespace fs = std::filesystem;

// Every test begins with a backend that is already started. varRoot stays empty unless a test
// calls UseVarRoot, and only then is there something to remove.
class ProfileOpsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  }
  void TearDown() override {
    if (!varRoot.empty()) fs::remove_all(varRoot);
  }
  // Logs in as user on controlURL in a new profile; returns its ID.
  vav::ProfileID Login(int64_t user, std::string controlURL = "") {
    // A new profile comes first, so that the login is not saved into the one in use. This also
    // restarts the backend, so tests count clients only after their logins.
    EXPECT_EQ(b->NewProfile(), nullptr);
    b->SetPrefs(LoggedIn(user, true, std::move(controlURL)));
    return b->CurrentProfile().ID();
  }
  // A fresh state directory for the backend.
  void UseVarRoot() {
    // Process ID and test name keep the directories of parallel runs and of different tests apart.
    varRoot = fs::temp_directory_path() /
              ("state-profile-ops-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(varRoot);
    b->SetVarRoot(varRoot.string());
  }
  // Repeats the layout of profileDataDir in the backend; the two must stay the same, or the checks
  // for removed files prove nothing.
  fs::path DataDir(const vav::ProfileID& id) { return varRoot / "profile-data" / id.String(); }
  void MakeDataDir(const vav::ProfileID& id) {
    // A file two levels down, so that only a recursive removal gets rid of the directory.
    fs::create_directories(DataDir(id) / "netmap-cache");
    std::ofstream(DataDir(id) / "netmap-cache" / "entry") << "x";
  }

  fs::path varRoot;
};

TEST_F(ProfileOpsTest, SwitchingToTheCurrentProfileDoesNotRestart) {
  const vav::ProfileID a = Login(1);
  // A restart creates a new control client, so an unchanged count means that no restart took
  // place.
  const size_t clients = NumClients();
  ASSERT_EQ(b->SwitchProfile(a), nullptr);
  EXPECT_EQ(NumClients(), clients);
}

TEST_F(ProfileOpsTest, SwitchRestartsThroughNoStateOnTheOtherProfile) {
  const vav::ProfileID a = Login(1);
  const vav::ProfileID bID = Login(2);
  ASSERT_NE(a, bID);
  // Registered after both logins, so it records just what the switch sends.
  BusWatch w(*b, nullptr);
  // Sets the per-profile values to something other than their defaults; otherwise finding them
  // clear after the switch would prove nothing.
  Peer::SetPerProfileFlags(*b);
  auto before = LastClient();

  ASSERT_EQ(b->SwitchProfile(a), nullptr);
  EXPECT_EQ(b->CurrentProfile().ID(), a);
  EXPECT_NE(LastClient(), before);
  EXPECT_TRUE(Peer::PerProfileFlagsClear(*b));
  // The new client logs in at once: the profile holds a node key.
  EXPECT_THAT(LastClient()->Logins(), testing::ElementsAre(control::controlclient::LoginDefault));
  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.State == State::NoState; }));
  ASSERT_TRUE(w.WaitFor([&](const vav::Notify& n) {
    return n.Prefs.Valid() && n.Prefs->Persist && n.Prefs->Persist->UserProfile.ID.value() == 1;
  }));
  // Watchers never see a private key.
  for (const auto& n : w.Got()) {
    if (n.Prefs.Valid() && n.Prefs->Persist) {
      EXPECT_TRUE(n.Prefs->Persist->PrivateNodeKey.IsZero());
    }
  }
  // Switching away from a profile must not remove it from the list.
  EXPECT_THAT(b->ListProfiles(), testing::SizeIs(2));
}

TEST_F(ProfileOpsTest, DialPlanIsForgottenOnlyForAnotherServer) {
  const vav::ProfileID a = Login(1);
  const vav::ProfileID same = Login(2);
  const vav::ProfileID other = Login(3, "https://other.example.com");
  // Set only after the logins, as each NewProfile drops the dial plan. Profile 3 is current now,
  // on a server of its own.
  Peer::SetDialPlan(*b);
  ASSERT_EQ(b->SwitchProfile(same), nullptr);  // other -> same: another server
  EXPECT_FALSE(Peer::HasDialPlan(*b));
  // Exactly one line: the logins above found no plan to drop, and resetDialPlan logs only when
  // there was one.
  EXPECT_THAT(logs.Matching("resetDialPlan"), testing::ElementsAre("resetDialPlan: did reset"));
  Peer::SetDialPlan(*b);
  ASSERT_EQ(b->SwitchProfile(a), nullptr);  // same server
  EXPECT_TRUE(Peer::HasDialPlan(*b));
  (void)other;
}

TEST_F(ProfileOpsTest, CorruptProfileRecordFailsTheSwitchAndTheCurrentStays) {
  const vav::ProfileID a = Login(1);
  const vav::StateKey aKey = b->CurrentProfile().Key();
  const vav::ProfileID bID = Login(2);
  // Written into the store while the other profile is current, so the bad text is met only when
  // the switch loads it.
  ASSERT_EQ(Peer::PM(*b).Store().WriteState(aKey, "{not json"), nullptr);
  const size_t clients = NumClients();

  base::Error err = b->SwitchProfile(a);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err.String(), testing::HasSubstr("parsing saved prefs: "));
  EXPECT_EQ(b->CurrentProfile().ID(), bID);
  // The switch fails before the reset, so the running client is left alone.
  EXPECT_EQ(NumClients(), clients);
  // An unknown ID is an error when switching, whereas DeleteProfile accepts it.
  EXPECT_EQ(b->SwitchProfile(vav::ProfileID("nope")).String(), "profile not found");
}

TEST_F(ProfileOpsTest, DeleteRemovesDataAndRestartsOnlyForTheCurrentProfile) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  const vav::StateKey aKey = b->CurrentProfile().Key();
  const vav::ProfileID bID = Login(2);
  MakeDataDir(a);
  MakeDataDir(bID);

  // Done before the clients are counted; it must report success although nothing matches.
  EXPECT_EQ(b->DeleteProfile(vav::ProfileID("unknown")), nullptr);
  const size_t clients = NumClients();
  ASSERT_EQ(b->DeleteProfile(a), nullptr);  // not current
  // Only the deleted profile's directory goes; the one beside it stays.
  EXPECT_FALSE(fs::exists(DataDir(a)));
  EXPECT_TRUE(fs::exists(DataDir(bID)));
  EXPECT_EQ(NumClients(), clients);
  EXPECT_EQ(b->CurrentProfile().ID(), bID);
  // The profile's stored preferences go along with its files.
  EXPECT_FALSE(Peer::PM(*b).Store().ReadState(aKey).has_value());

  BusWatch w(*b, nullptr);
  ASSERT_EQ(b->DeleteProfile(bID), nullptr);  // current: a fresh in-memory profile, restarted
  EXPECT_FALSE(fs::exists(DataDir(bID)));
  // Deleting the profile in use causes one restart, not several.
  EXPECT_EQ(NumClients(), clients + 1);
  EXPECT_TRUE(b->CurrentProfile().ID().IsZero());
  EXPECT_THAT(b->ListProfiles(), testing::IsEmpty());
  ASSERT_TRUE(w.WaitFor([](const vav::Notify& n) { return n.State == State::NeedsLogin; }));
  std::vector<State> states;
  for (const auto& n : w.Got()) {
    if (n.State) states.push_back(*n.State);
  }
  // The list is compared as a whole: nothing of the deleted profile's running state may appear
  // between the two.
  EXPECT_THAT(states, testing::ElementsAre(State::NoState, State::NeedsLogin));
  auto known = Peer::PM(*b).Store().ReadState(vav::kKnownProfilesStateKey);
  ASSERT_TRUE(known.has_value());
  // The list of known profiles is written back as an empty object and its key is kept.
  EXPECT_EQ(*known, "{}");
}

TEST_F(ProfileOpsTest, DeleteWithoutAStateDirectoryRemovesNoFiles) {
  const vav::ProfileID a = Login(1);
  Login(2);
  UseVarRoot();
  // The files are made where a backend with a state directory would look for them. It is then told
  // that it has none, so the deletion must leave them alone.
  MakeDataDir(a);
  b->SetVarRoot("");
  ASSERT_EQ(b->DeleteProfile(a), nullptr);
  EXPECT_TRUE(fs::exists(DataDir(a)));
}

TEST_F(ProfileOpsTest, NewProfileIsRefusedWhileTheStoreIsUnhealthy) {
  const vav::ProfileID a = Login(1);
  // Set after the login, which itself needs NewProfile and would be refused.
  ht->SetUnhealthy(vav::store::kStateStoreHealth, health::Args{{health::ArgError, "boom"}});
  base::Error err = b->NewProfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "cannot log in when state store is unhealthy");
  // The refusal comes before the manager is touched, so the old profile is still current.
  EXPECT_EQ(b->CurrentProfile().ID(), a);
}

}  // namespace
}  // namespace ipnlocal::statetest

namespace ipnlocal::statetest {
namespace {

// A cache store of a few keys whose listing can break after some of them and whose removals
// can fail for one key.
struct BrittleStore final : ::vav::ipnlocal::netmapcache::Store {
  void List(const base::Context&, std::string_view,
            const std::function<bool(std::string, base::Error)>& yield) override {
    size_t n = 0;
    // Walks a copy of the map, because the callback removes entries from keys during the walk and
    // would otherwise invalidate the iterator.
    for (const auto& [k, _] : std::map<std::string, std::string>(keys)) {
      // With breakAfter at 3, "a", "b" and "c" are handed out while n is 0, 1 and 2; the fourth
      // round reports the error in place of "d". The default SIZE_MAX is never reached.
      if (n++ == breakAfter) {
        yield("", base::NewError("disk gone"));
        return;
      }
      // Stops when the callback returns false, as clearNetmapCacheStore does after a listing
      // error.
      if (!yield(k, nullptr)) return;
    }
  }
  base::Result<std::string> Load(const base::Context&, std::string_view key) override {
    auto it = keys.find(std::string(key));
    if (it == keys.end())
      return base::Unexpected(::vav::ipnlocal::netmapcache::ErrStorageKeyNotFound);
    return it->second;
  }
  base::Error Save(const base::Context&, std::string_view key, std::string_view b) override {
    keys[std::string(key)] = std::string(b);
    return nullptr;
  }
  base::Error Remove(const base::Context&, std::string_view key) override {
    // The failing key stays in the map, so a test can see that it was left behind while later keys
    // were still removed.
    if (key == failKey) return base::NewError("busy");
    keys.erase(std::string(key));
    return nullptr;
  }
  std::map<std::string, std::string> keys{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  size_t breakAfter = SIZE_MAX;
  std::string failKey;
};

TEST(ClearNetmapCacheStore, RemovesEachKeyAndJoinsTheFailures) {
  BrittleStore clean;
  // Without failures the joined result is null and not an empty error.
  EXPECT_EQ(clearNetmapCacheStore(base::Background(), clean), nullptr);
  EXPECT_THAT(clean.keys, testing::IsEmpty());

  // "b" cannot go; the listing breaks before "d": "b" and "d" stay.
  BrittleStore s;
  s.failKey = "b";
  s.breakAfter = 3;
  base::Error err = clearNetmapCacheStore(base::Background(), s);
  ASSERT_NE(err, nullptr);
  // The removal of "b" fails in the second round and the listing breaks in the fourth, so the
  // messages come in that order, one per line.
  EXPECT_EQ(err.String(), "discard cache key \"b\": busy\nlist cache contest: disk gone");
  EXPECT_THAT(s.keys, testing::ElementsAre(testing::Key("b"), testing::Key("d")));
}

}  // namespace
}  // namespace ipnlocal::statetest
