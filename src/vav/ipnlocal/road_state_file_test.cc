// The state file of a complete backend on the real road: built by NewLocalBackend over a real
// file store, it logs in to the test coordination server, gets a second profile, switches back,
// meets a corrupt profile record, deletes a profile and logs out; after each step the file, read
// with jq, base64 -d and stat, holds exactly the expected keys, and a profile's data directory
// goes with its profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "larkcfg/nodecap/nodecap.h"
#include "testing/nettest/nettest.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/road_fixture_test.h"
#include "vav/store/store.h"

namespace ipnlocal::roadtest {
namespace {

namespace fs = std::filesystem;
using testing::nettest::Shell;

class StateFileRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mesh.Start());
    dir = fs::temp_directory_path() / ("bechecks-state-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "var");
    path = (dir / "lk.state").string();
    auto st = vav::store::NewFileStore(types::logger::Discard, path);
    ASSERT_TRUE(st) << st.error().String();
    n.fileStore = *st;
    ASSERT_EQ(n.BuildWithRealClient("state-road"), nullptr);
    n.b->SetVarRoot((dir / "var").string());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Logs the current profile in as host and waits until the login is stored: its profile has
  // an ID and its key is in the file.
  void LogIn(const std::string& host) {
    ASSERT_EQ(n.Up(mesh.coord.url, mesh.key, host), nullptr) << n.logs.All();
    ASSERT_TRUE(WaitLong([&] {
      auto p = n.b->CurrentProfile();
      return !p.ID().IsZero() && p.Name() != "" && Keys().contains(p.Key().value());
    })) << Names(n.States())
        << "\n"
        << n.logs.All();
  }

  // Makes a second profile beside the current one, its login record installed whole, and
  // returns its ID.
  vav::ProfileID AddSecondProfile() {
    EXPECT_EQ(n.b->NewProfile(), nullptr);
    auto second = vav::NewPrefs();
    second->ControlURL = mesh.coord.url;
    second->Persist = std::make_shared<types::persist::Persist>();
    second->Persist->NodeID = larkcfg::StableNodeID("n-second");
    second->Persist->UserProfile.ID = larkcfg::UserID(77);
    second->Persist->UserProfile.LoginName = "second@example.test";
    n.b->SetPrefs(second->View());
    return n.b->CurrentProfile().ID();
  }
  // Gives profile id a data directory with a cache entry in it.
  void FillDataDir(const vav::ProfileID& id) {
    fs::create_directories(DataDir(id) / "netmap-cache");
    std::ofstream(DataDir(id) / "netmap-cache" / "entry") << "x";
  }

  // The file's keys, read with jq.
  std::set<std::string> Keys() {
    if (!fs::exists(path)) return {};
    auto [rc, out] = Shell("jq -r 'keys[]' " + path);
    EXPECT_EQ(rc, 0) << out;
    std::set<std::string> keys;
    for (size_t i = 0; i < out.size();) {
      const size_t j = out.find('\n', i);
      keys.insert(out.substr(i, j - i));
      i = j + 1;
    }
    return keys;
  }
  // One value of the file, decoded with base64 -d.
  std::string Value(const std::string& key) {
    auto [rc, out] = Shell("jq -r '.[\"" + key + "\"]' " + path + " | base64 -d");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // jq over the decoded value of key.
  std::string JqValue(const std::string& key, const std::string& filter) {
    return Shell("jq -r '.[\"" + key + "\"]' " + path + " | base64 -d | jq -r '" + filter + "'")
        .second;
  }
  static std::string Mode(const fs::path& p) { return Shell("stat -c %a " + p.string()).second; }
  std::string CurrentKey() { return n.b->CurrentProfile().Key().value(); }
  fs::path DataDir(const vav::ProfileID& id) { return dir / "var" / "profile-data" / id.String(); }

  Mesh mesh;
  RoadNode n;
  fs::path dir;
  std::string path;
};

TEST_F(StateFileRoad, KeysThroughLoginSecondProfileSwitchCorruptRecordDeleteAndLogout) {
  ASSERT_NO_FATAL_FAILURE(LogIn("alpha"));
  const vav::ProfileID a = n.b->CurrentProfile().ID();
  const std::string keyA = CurrentKey();
  EXPECT_EQ(keyA, "profile-" + a.String());
  EXPECT_EQ(Keys(), (std::set<std::string>{"_current-profile", "_machinekey", "_profiles", keyA}));
  EXPECT_TRUE(std::regex_match(Value("_machinekey"), std::regex("privkey:[0-9a-f]{64}")))
      << Value("_machinekey");
  EXPECT_EQ(Value("_current-profile"), keyA);
  EXPECT_EQ(JqValue("_profiles", ".[\"" + a.String() + "\"].Key"), keyA + "\n");
  EXPECT_EQ(JqValue(keyA, ".Config.NodeID"),
            n.b->NetMapNoPeers()->SelfNode->StableID.value() + "\n");
  EXPECT_EQ(Mode(path), "600\n");

  // The server lets the node cache maps: its data directory appears, private to the daemon.
  larkcfg::NodeCapMap caps;
  caps.emplace(std::string(larkcfg::nodecap::kCacheNetworkMaps), std::nullopt);
  ASSERT_TRUE(mesh.coord.ctl.SetNodeCapMap(n.b->machinePrivateKey().Public(), caps));
  ASSERT_TRUE(WaitLong([&] { return fs::exists(DataDir(a) / "netmap-cache"); })) << n.logs.All();
  EXPECT_EQ(Mode(DataDir(a)), "700\n");

  // A second profile beside the first, its login record installed whole.
  const vav::ProfileID bID = AddSecondProfile();
  const std::string keyB = CurrentKey();
  ASSERT_FALSE(bID.IsZero());
  ASSERT_NE(keyB, keyA);
  EXPECT_EQ(Keys(),
            (std::set<std::string>{"_current-profile", "_machinekey", "_profiles", keyA, keyB}));
  EXPECT_EQ(Value("_current-profile"), keyB);
  EXPECT_EQ(JqValue(keyB, ".Config.UserProfile.LoginName"), "second@example.test\n");

  // Back to the first.
  ASSERT_EQ(n.b->SwitchProfile(a), nullptr);
  EXPECT_EQ(Value("_current-profile"), keyA);
  EXPECT_EQ(Keys(),
            (std::set<std::string>{"_current-profile", "_machinekey", "_profiles", keyA, keyB}));

  // A corrupt record fails the switch to it; the current profile stays, in memory and on disk.
  ASSERT_EQ(n.fileStore->WriteState(vav::StateKey(keyB), "{\"WantRunning\": tru"), nullptr);
  base::Error err = n.b->SwitchProfile(bID);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.String().find("parsing saved prefs: "), std::string::npos) << err.String();
  EXPECT_EQ(n.b->CurrentProfile().ID(), a);
  EXPECT_EQ(Value("_current-profile"), keyA);

  // Deleting the corrupt profile drops its key and its data directory; logging out of the
  // first drops its key and its listing (its data directory stays), and the machine key stays
  // as it was.
  FillDataDir(bID);
  ASSERT_EQ(n.b->DeleteProfile(bID), nullptr);
  EXPECT_FALSE(fs::exists(DataDir(bID)));
  EXPECT_TRUE(fs::exists(DataDir(a)));
  EXPECT_EQ(Keys(), (std::set<std::string>{"_current-profile", "_machinekey", "_profiles", keyA}));
  EXPECT_EQ(JqValue("_profiles", "keys | join(\",\")"), a.String() + "\n");
  const std::string machineKey = Value("_machinekey");
  ASSERT_EQ(n.b->Logout(base::Background(), nullptr), nullptr);
  EXPECT_EQ(Keys(), (std::set<std::string>{"_current-profile", "_machinekey", "_profiles"}));
  EXPECT_EQ(Value("_profiles"), "{}");
  EXPECT_TRUE(fs::exists(DataDir(a))) << n.logs.All();
  EXPECT_EQ(Value("_machinekey"), machineKey);
  EXPECT_EQ(Mode(path), "600\n");
}

// A reset of authentication drops the user's profiles for good: their keys leave the file, the
// listing is empty, and their data directories go with them.
TEST_F(StateFileRoad, ResetAuthTakesEveryProfileWithItsData) {
  ASSERT_NO_FATAL_FAILURE(LogIn("alpha"));
  const vav::ProfileID a = n.b->CurrentProfile().ID();
  const vav::ProfileID b = AddSecondProfile();
  ASSERT_FALSE(b.IsZero());
  ASSERT_NE(a, b);
  FillDataDir(a);
  FillDataDir(b);

  ASSERT_EQ(n.b->ResetAuth(), nullptr) << n.logs.All();
  EXPECT_FALSE(fs::exists(DataDir(a)));
  EXPECT_FALSE(fs::exists(DataDir(b)));
  EXPECT_TRUE(n.b->ListProfiles().empty());
  EXPECT_EQ(Value("_profiles"), "{}");
  for (const std::string& k : Keys()) EXPECT_FALSE(k.starts_with("profile-")) << k;
}

}  // namespace
}  // namespace ipnlocal::roadtest
