// The backend's network-map disk cache over real files: names, modes and JSON checked with
// stat and jq, rewrites by mtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "envknob/envknob.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/cache_test_peer_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/state_fakes_test.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {
namespace statetest {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testutil::MakeNode;

constexpr uid_t kDaemonUID = 1;      // Debian's "daemon" account
constexpr uid_t kNobodyUID = 65534;  // "nobody"

// The lowercase hex of s: the file name of cache key s.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", c);
  return out;
}

// The output of a shell command (trailing newline cut) and its exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {"", -1};
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, rc};
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

class DiskCacheTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    varRoot = fs::temp_directory_path() /
              ("cache-disk-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(varRoot);
    fs::create_directories(varRoot);
    b->SetVarRoot(varRoot.string());
    ASSERT_EQ(b->Start(vav::Options{}), nullptr);
    id = Login(1);
    ASSERT_FALSE(id.IsZero());
  }
  void TearDown() override { fs::remove_all(varRoot); }

  vav::ProfileID Login(int64_t user) {
    EXPECT_EQ(b->NewProfile(), nullptr);
    b->SetPrefs(LoggedIn(user));
    return b->CurrentProfile().ID();
  }
  fs::path CacheDir(const vav::ProfileID& p) {
    return varRoot / "profile-data" / p.String() / "netmap-cache";
  }
  fs::path CacheDir() { return CacheDir(id); }
  // A map of self (with or without the caching capability) and peers 2 and 3, with a relay
  // map of regions 1 and 2.
  static std::shared_ptr<types::netmap::NetworkMap> MapWith(bool cache, int peers = 3) {
    std::vector<std::string> caps;
    if (cache) caps.emplace_back(larkcfg::nodecap::kCacheNetworkMaps);
    std::vector<larkcfg::NodeView> ps;
    for (int i = 2; i <= peers; i++) ps.push_back(MakeNode({.id = i}));
    auto nm = testutil::Map(MakeNode({.id = 1, .caps = caps}), std::move(ps));
    auto vm = std::make_shared<larkcfg::VARUMap>();
    vm->Regions.emplace();
    for (int r : {1, 2}) {
      larkcfg::VARURegion reg;
      reg.RegionID = larkcfg::VARURegionID(r);
      reg.RegionCode = "r" + std::to_string(r);
      vm->Regions->emplace(reg.RegionID, reg);
    }
    nm->VARUMap = vm;
    return nm;
  }
  std::set<std::string> Files(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
  }
  std::map<std::string, fs::file_time_type> MTimes() {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::directory_iterator(CacheDir())) {
      out[e.path().filename()] = fs::last_write_time(e.path());
    }
    return out;
  }
  // jq's answer for filter over the cache file of key.
  std::string JQ(std::string_view key, const std::string& filter) {
    auto [out, rc] = Shell("jq -c '" + filter + "' " + Quote(CacheDir() / Hex(key)));
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  std::string AllLogs() {
    std::string out;
    for (const auto& l : logs.Matching("")) out += l + "\n";
    return out;
  }

  fs::path varRoot;
  vav::ProfileID id;
};

TEST_F(DiskCacheTest, CachedMapIsRealFilesNamedByHexKeysAndRewrittenOnlyWhenChanged) {
  b->SetNetMap(MapWith(true));
  ASSERT_TRUE(fs::is_directory(CacheDir())) << AllLogs();
  EXPECT_EQ(
      Files(CacheDir()),
      (std::set<std::string>{Hex("self"), Hex("msic"), Hex("dns"), Hex("varumap"), Hex("filter"),
                             Hex("peer-stable2"), Hex("peer-stable3"), Hex("user-7")}))
      << AllLogs();
  EXPECT_EQ(Hex("self"), "73656c66");
  // The directories are the owner's alone, and so is every file, which holds JSON.
  for (const fs::path& d : {CacheDir().parent_path(), CacheDir()}) {
    EXPECT_EQ(Shell("stat -c %a " + Quote(d)).first, "700") << d;
  }
  for (const auto& f : Files(CacheDir())) {
    EXPECT_EQ(Shell("stat -c %a " + Quote(CacheDir() / f)).first, "600") << f;
    EXPECT_EQ(Shell("jq -e . " + Quote(CacheDir() / f) + " >/dev/null").second, 0) << f;
  }
  EXPECT_EQ(JQ("peer-stable2", ".Node.StableID"), "\"stable2\"");

  // The same map again rewrites nothing.
  auto before = MTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b->SetNetMap(MapWith(true));
  EXPECT_EQ(MTimes(), before);

  // Deltas: a patched peer is rewritten, a removed one deleted, the rest left alone.
  ASSERT_TRUE(b->UpdateNetmapDelta({types::netmap::NodeMutationOnline{larkcfg::NodeID(2), true},
                                    types::netmap::NodeMutationRemove{larkcfg::NodeID(3)}}));
  EXPECT_EQ(JQ("peer-stable2", ".Node.Online"), "true");
  EXPECT_FALSE(fs::exists(CacheDir() / Hex("peer-stable3")));
  auto after = MTimes();
  EXPECT_EQ(after[Hex("self")], before[Hex("self")]);
  EXPECT_NE(after[Hex("peer-stable2")], before[Hex("peer-stable2")]);

  // After a restart the cache reads back as the map with the delta applied, marked cached.
  CacheTestPeer::ForgetCache(*b);
  auto nm = CacheTestPeer::Load(*b);
  ASSERT_NE(nm, nullptr) << AllLogs();
  EXPECT_TRUE(nm->Cached);
  ASSERT_EQ(nm->Peers.size(), 1u);
  EXPECT_EQ(nm->Peers[0]->StableID, larkcfg::StableNodeID("stable2"));

  // Withdrawing the capability empties the directory.
  b->SetNetMap(MapWith(false));
  EXPECT_THAT(Files(CacheDir()), IsEmpty());
}

TEST_F(DiskCacheTest, TheKnobTurnedOffDiscardsInsteadOfWriting) {
  b->SetNetMap(MapWith(true));
  ASSERT_FALSE(Files(CacheDir()).empty());
  envknob::Setenv("LK_USE_CACHED_NETMAP", "false");
  b->SetNetMap(MapWith(true, 4));
  envknob::Setenv("LK_USE_CACHED_NETMAP", "");
  EXPECT_THAT(Files(CacheDir()), IsEmpty());
}

// A home-relay change writes the self entries only under the conditions of every other
// writer; otherwise a server that withdrew caching would find a cache made again on disk.
TEST_F(DiskCacheTest, HomeRelayChangeWritesOnlyWhileCachingIsAllowed) {
  b->SetNetMap(MapWith(true));
  // The map says region 1; the self entry follows what the magic socket reports.
  CacheTestPeer::HomeRelayChanged(*b, 0, 2);
  EXPECT_EQ(JQ("self", ".Node.HomeVARU"), "2") << AllLogs();

  b->SetNetMap(MapWith(false));
  ASSERT_THAT(Files(CacheDir()), IsEmpty());
  fs::remove_all(CacheDir());
  CacheTestPeer::HomeRelayChanged(*b, 2, 1);
  EXPECT_FALSE(fs::exists(CacheDir())) << AllLogs();
  EXPECT_EQ(logs.Matching("updating netmap in disk cache").size(), 1u);  // the first change
}

TEST_F(DiskCacheTest, HostileFilesFailTheLoadAndLeaveNoMap) {
  b->SetNetMap(MapWith(true));
  std::ofstream(CacheDir() / Hex("self"), std::ios::trunc) << "{\"Node\": [";
  CacheTestPeer::ForgetCache(*b);
  EXPECT_EQ(CacheTestPeer::Load(*b), nullptr);
  EXPECT_EQ(logs.Matching("load netmap from cache: ").size(), 1u) << AllLogs();

  // A profile that never cached a map.
  ASSERT_EQ(b->DeleteProfile(id), nullptr);
  Login(2);
  EXPECT_EQ(CacheTestPeer::Load(*b), nullptr);
  EXPECT_EQ(logs.Matching("load netmap from cache: netmap cache is not available").size(), 1u)
      << AllLogs();
}

TEST_F(DiskCacheTest, WithoutAStateDirectoryNothingIsCached) {
  b->SetVarRoot("");
  EXPECT_EQ(CacheTestPeer::Load(*b), nullptr);
  EXPECT_EQ(logs.Matching("profile data directory: profile local data storage unavailable").size(),
            1u)
      << AllLogs();
  b->SetNetMap(MapWith(true));
  EXPECT_EQ(logs.Matching("write netmap to cache: profile local data storage unavailable").size(),
            1u);
}

TEST_F(DiskCacheTest, ClearTouchesOnlyTheCurrentUsersProfiles) {
  // A profile of no user (made in SetUp), one of nobody's and one of the daemon account's,
  // each with a cached map. A connecting user lands on their own empty profile, which the
  // login then names.
  b->SetNetMap(MapWith(true));
  auto alice = std::make_shared<AccountActor>(kDaemonUID, 100);
  auto bob = std::make_shared<AccountActor>(kNobodyUID, 200);
  b->SetCurrentUser(bob);
  b->SetPrefs(LoggedIn(3));
  const vav::ProfileID bobs = b->CurrentProfile().ID();
  b->SetNetMap(MapWith(true));
  b->SetCurrentUser(alice);
  b->SetPrefs(LoggedIn(4));
  const vav::ProfileID alices = b->CurrentProfile().ID();
  b->SetNetMap(MapWith(true));
  ASSERT_EQ(b->CurrentProfile().LocalUserID().String(), alice->sid);
  for (const auto& p : {id, bobs, alices}) {
    ASSERT_FALSE(p.IsZero());
    ASSERT_FALSE(Files(CacheDir(p)).empty()) << p.String() << AllLogs();
  }

  ASSERT_EQ(b->ClearNetmapCache(base::Background()), nullptr);
  EXPECT_THAT(Files(CacheDir(alices)), IsEmpty());
  EXPECT_FALSE(Files(CacheDir(bobs)).empty());
  EXPECT_FALSE(Files(CacheDir(id)).empty());
}

}  // namespace
}  // namespace statetest
}  // namespace ipnlocal
