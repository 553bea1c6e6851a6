// The extension's choice of receive directory and its direct-mode search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

#include "feature/ruzodovu/ruzodovu.h"
#include "feature/ruzodovu/testutil_test.h"

namespace feature::ruzodovu {
namespace {

using rtest::TempDir;
using ::testing::HasSubstr;

// Separators, '@' and NUL are expected to turn into '-', while dots inside a longer name stay, as
// they are harmless once no separator is left. A login of just ".." becomes two dashes, followed
// by the "-uid-7" suffix.
TEST(ReceiveDir, NameStaysInsideFiles) {
  struct Case {
    std::string login;
    std::string want;
  } cases[] = {
      {"x@y", "x-y-uid-7"},
      {"a/../../etc", "a-..-..-etc-uid-7"},
      {"..\\..\\x", "..-..-x-uid-7"},
      {std::string("a\0b", 3), "a-b-uid-7"},
      {"..", "---uid-7"},
      {"/abs", "-abs-uid-7"},
  };
  TempDir d;
  // Nothing is created here: the check below is purely lexical, so a ".." left standing as a
  // component would show up as a different parent.
  const std::filesystem::path files = std::filesystem::path(d.path()) / "files";
  for (const auto& c : cases) {
    const std::string name = receiveDirName(c.login, 7);
    EXPECT_EQ(name, c.want);
    // Whatever the login, the joined path names a direct child of files/.
    auto joined = (files / name).lexically_normal();
    EXPECT_EQ(joined.parent_path(), files) << joined;
  }
}

// The steps share one root and build on each other: each error case runs before the directories
// that would satisfy it exist. The expected paths leave out the injected root, which is used for
// the lookup alone.
TEST(DirectRoot, SearchTableOnInjectedRoot) {
  TempDir d;
  const std::string root = d.path();
  auto mk = [&](const std::string& p) { std::filesystem::create_directories(root + p); };
  // synology: the first volume that has the folder.
  EXPECT_THAT(findDirectFileRoot("synology", root).error().String(),
              HasSubstr("shared folder \"Ruzodovu\" not found"));
  // Two volumes hold the folder, so the result also shows that the lower number wins.
  mk("/volume3/Ruzodovu");
  mk("/volume9/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("synology", root), "/volume3/Ruzodovu");
  // truenas: /mnt/<folder>, else the first pool holding it.
  EXPECT_THAT(findDirectFileRoot("truenas", root).error().String(),
              HasSubstr("error reading /mnt"));
  // Pool "a" exists without the folder, so the search has to pass over it and settle on "b".
  mk("/mnt/b/Ruzodovu");
  mk("/mnt/a");
  EXPECT_EQ(*findDirectFileRoot("truenas", root), "/mnt/b/Ruzodovu");
  // The folder directly under /mnt must now win, although the pool from the previous step is still
  // there.
  mk("/mnt/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("truenas", root), "/mnt/Ruzodovu");
  // qnap: a directory or a link to one.
  EXPECT_THAT(findDirectFileRoot("qnap", root).error().String(), HasSubstr("not found"));
  mk("/share");
  mk("/target");
  std::filesystem::create_directory_symlink(root + "/target", root + "/share/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("qnap", root), "/share/Ruzodovu");
  // unraid: the link must resolve to a directory; the unresolved path is used.
  EXPECT_THAT(findDirectFileRoot("unraid", root).error().String(), HasSubstr("symlink"));
  mk("/var/lib/larkspire");
  // A dangling link: the link itself is found, but it leads to no directory, which gives a
  // different error from a missing link.
  std::filesystem::create_symlink(root + "/nowhere", root + "/var/lib/larkspire/Ruzodovu");
  EXPECT_THAT(findDirectFileRoot("unraid", root).error().String(), HasSubstr("not valid"));
  // The dangling link has to go first, as creating a link under a taken name throws.
  std::filesystem::remove(root + "/var/lib/larkspire/Ruzodovu");
  std::filesystem::create_directory_symlink(root + "/target", root + "/var/lib/larkspire/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("unraid", root), "/var/lib/larkspire/Ruzodovu");
  // The distro name opens the message, so an empty one leaves a leading space.
  EXPECT_EQ(findDirectFileRoot("", root).error().String(),
            " is an unsupported distro for Ruzodovu dir");
}

}  // namespace
}  // namespace feature::ruzodovu

namespace feature::ruzodovu {
namespace {

// Supplies a clock and a state directory that a test can change between calls. Tests declare it
// before the extension, so it is destroyed after it.
class fakeBackend final : public ipnext::SafeBackend {
 public:
  base::Clock& Clock() override { return clock; }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return varRoot; }
  base::FakeClock clock;
  std::string varRoot;
};

// Peers, their peer-API addresses and granted capabilities.
class fakeNodes final : public ipnext::NodeBackend {
 public:
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>& pred) override {
    for (auto& p : peers)
      if (pred(p)) base.push_back(p);
    return base;
  }
  bool CollectServices() override { return false; }
  larkcfg::VARUMapView VARUMap() override { return {}; }
  std::string PeerAPIBase(const larkcfg::NodeView& p) override {
    return p->Name == "noapi" ? "" : "http://" + p->Name + ":1";
  }
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr) override { return {}; }
  bool PeerHasCap(const larkcfg::NodeView& p, std::string_view) override {
    return p->Name == "granted";
  }
  // True even for "noapi", so the missing-API case rests on the empty address above.
  bool PeerHasPeerAPI(const larkcfg::NodeView&) override { return true; }
  std::vector<larkcfg::NodeView> Peers() override { return peers; }
  larkcfg::NodeView Self() override { return {}; }
  std::vector<larkcfg::NodeView> peers;
};

// Builds a peer that carries the file-sharing capability; without an OS argument it has no
// Hostinfo at all.
larkcfg::NodeView node(std::string name, int64_t user, bool online, std::string os = "") {
  auto n = std::make_shared<larkcfg::Node>();
  n->Name = std::move(name);
  n->User = larkcfg::UserID(user);
  n->Online = online;
  if (!os.empty()) {
    auto hi = std::make_shared<larkcfg::Hostinfo>();
    hi->OS = os;
    n->Hostinfo = larkcfg::HostinfoView(std::shared_ptr<const larkcfg::Hostinfo>(hi));
  }
  n->CapMap[std::string(larkcfg::nodecap::kCapFileSharing)] = {};
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

vav::LoginProfileView profile(int64_t uid, std::string login) {
  auto p = std::make_shared<vav::LoginProfile>();
  p->UserProfile.ID = larkcfg::UserID(uid);
  p->UserProfile.LoginName = std::move(login);
  return vav::LoginProfileView(std::shared_ptr<const vav::LoginProfile>(p));
}

// Walks the checks in order of precedence, each step removing the reason that stopped the one
// before. The node "mine" is asked about three times and goes from no netmap through missing
// capability to available.
TEST(TargetStatus, FirstMatchWins) {
  using S = vav::ipnstate::RuzodovuTargetStatus;
  fakeBackend sb;
  Extension e({}, sb);
  fakeNodes nb;
  const auto mine = node("mine", 7, true);
  EXPECT_EQ(e.ruzodovuTargetStatus(mine, nb), S::kNoNetmapAvailable);
  e.onBackendStateChange(vav::State::Running);
  EXPECT_EQ(e.ruzodovuTargetStatus(mine, nb), S::kMissingCap);
  EXPECT_THAT(e.FileTargets().error().String(), HasSubstr("file sharing not enabled"));
  // The self node brings the capability and the user ID 7 against which the peers below are
  // compared.
  e.onSelfChange(node("self", 7, true));
  struct Case {
    larkcfg::NodeView peer;
    S want;
  } cases[] = {
      {{}, S::kNoPeerInfo},
      {node("off", 7, false), S::kOffline},
      {node("tv", 7, true, "tvOS"), S::kUnsupportedOS},
      {node("other", 8, true), S::kNotOwnedByUser},
      {node("granted", 8, true), S::kAvailable},
      {node("noapi", 7, true), S::kNoPeerAPI},
      {mine, S::kAvailable},
  };
  // "other" and "granted" both belong to user 8, so the granted capability alone makes the
  // difference. The first case is an invalid view, hence the Valid() test before its name is read.
  for (const auto& c : cases)
    EXPECT_EQ(e.ruzodovuTargetStatus(c.peer, nb), c.want)
        << (c.peer.Valid() ? c.peer->Name : "none");
  e.onBackendStateChange(vav::State::Stopped);
  EXPECT_EQ(e.FileTargets().error().String(), "not connected to the larknet");
}

TEST(ProfileChange, StoreFollowsTheLogin) {
  TempDir d;
  fakeBackend sb;
  sb.varRoot = d.path();
  Extension e({}, sb);
  e.onChangeProfile(profile(7, "x@y"), {}, false);
  auto m = e.mgr();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(d.path() + "/files/x-y-uid-7"));
  // The same profile's prefs change keeps the store; another profile gets a new one.
  e.onChangeProfile(profile(7, "x@y"), {}, true);
  EXPECT_EQ(e.mgr(), m);
  e.onChangeProfile(profile(9, "z@y"), {}, false);
  EXPECT_NE(e.mgr(), m);
  EXPECT_TRUE(std::filesystem::is_directory(d.path() + "/files/z-y-uid-9"));
  // A profile with user ID 0 and no login stands for nobody being signed in, and the store must
  // go.
  e.onChangeProfile(profile(0, ""), {}, false);
  EXPECT_EQ(e.mgr(), nullptr);
  // No state directory: no store.
  sb.varRoot.clear();
  // The manager is already null from the step before, so this shows that a profile which had a
  // store earlier gets none now.
  e.onChangeProfile(profile(7, "x@y"), {}, false);
  EXPECT_EQ(e.mgr(), nullptr);
}

// The first wait must end through the arriving file and the second through its context.
TEST(AwaitWaitingFiles, ReturnsWhenAFileArrives) {
  TempDir d;
  fakeBackend sb;
  sb.varRoot = d.path();
  Extension e({}, sb);
  e.onChangeProfile(profile(7, "x@y"), {}, false);
  // The delay gives the main thread time to be waiting before the file comes. The thread is
  // declared after the extension, so it is joined before the extension is destroyed.
  std::jthread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    base::io::StringReader r("data");
    (void)e.mgr()->PutFile("n", "late.txt", r, 0, 4);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::Second);
  const auto start = std::chrono::steady_clock::now();
  auto got = e.AwaitWaitingFiles(ctx);
  cancel();
  ASSERT_TRUE(got.has_value()) << got.error().String();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)[0].Name, "late.txt");
  // Ten seconds is half the context's timeout, so a wait that merely ran into the timeout would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // With nothing arriving the context's end ends the wait.
  ASSERT_FALSE(e.mgr()->DeleteFile("late.txt"));
  // The received file was deleted just before, so nothing is waiting when this 200 ms context
  // starts.
  auto [short_, cancel2] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  auto none = e.AwaitWaitingFiles(short_);
  cancel2();
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace feature::ruzodovu
