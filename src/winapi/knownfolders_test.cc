#include "winapi/knownfolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "testing/savedenv.h"
#include "winapi/errors.h"
#include "winapi/machinedirs.h"
#include "winapi/testutil_test.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperUser = "lkwinapi";

struct Owner {
  uid_t uid;
  mode_t mode;
  friend bool operator==(const Owner&, const Owner&) = default;
};
std::optional<Owner> OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_mode & 07777};
}

TEST(KnownFolders, MapBelowRoot) {
  testutil::ScopedRoot r;
  ::testing::SavedEnv env;
  env.Unset("ProgramData");
  EXPECT_EQ(Root(), r.path());
  EXPECT_EQ(RunDir(), r.path());
  EXPECT_EQ(KnownFolder("ProgramData"), r.path() + "/ProgramData");
  EXPECT_EQ(KnownFolder("SystemRoot"), r.path() + "/Windows");
  EXPECT_EQ(KnownFolder("System"), r.path() + "/Windows/System32");
  for (auto [name, sub] :
       {std::pair{"LocalAppData", "/AppData/Local"}, std::pair{"AppData", "/AppData/Roaming"}}) {
    std::string dir = KnownFolder(name);
    EXPECT_TRUE(dir.starts_with(r.path() + "/Users/")) << dir;
    EXPECT_TRUE(dir.ends_with(sub)) << dir;
    EXPECT_GT(dir.size(), (r.path() + "/Users/" + sub).size()) << "empty user name";
  }
  EXPECT_EQ(KnownFolder("Windows"), "");
  EXPECT_EQ(KnownFolder("programdata"), "");
  env.Set("ProgramData", "/elsewhere/pd");
  EXPECT_EQ(KnownFolder("ProgramData"), "/elsewhere/pd");
}

// Prints what the folders are for the user running it (see RootIsOneForEveryUser).
TEST(KnownFoldersHelper, Print) {
  if (std::getenv("LK_WINAPI_TEST_FOLDERS") == nullptr) {
    GTEST_SKIP() << "runs only as the helper of the two-user tests";
  }
  std::printf("root=%s run=%s\n", Root().c_str(), RunDir().c_str());
  // Only below a test root: the machine's own must not get a profile from a test.
  if (std::getenv("LK_WINAPI_ROOT") != nullptr) {
    std::printf("local=%s\n", KnownFolder("LocalAppData").c_str());
  }
}

class KnownFoldersTwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and switch to it";
    auto uid = testutil::EnsureUser(kHelperUser);
    ASSERT_TRUE(uid) << "useradd " << kHelperUser << " failed";
    uid_ = *uid;
  }
  std::string HelperPrint(const std::string& env) {
    auto [rc, out] = testutil::RunSelfAs(kHelperUser, "LK_WINAPI_TEST_FOLDERS=1 " + env,
                                         "KnownFoldersHelper.Print");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // Runs a shell command as the helper user.
  void AsHelper(const std::string& cmd) {
    auto [rc, out] = testutil::Shell(
        base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups sh -c '%s' 2>&1", kHelperUser,
                      kHelperUser, cmd));
    ASSERT_EQ(rc, 0) << cmd << ": " << out;
  }
  uid_t uid_ = 0;
};

// Every uid sees the same machine: the default root does not follow the user or its home.
TEST_F(KnownFoldersTwoUsers, RootIsOneForEveryUser) {
  ::testing::SavedEnv env;
  env.Unset("LK_WINAPI_ROOT");
  EXPECT_EQ(Root(), "/var/lib/ostrel");
  EXPECT_EQ(RunDir(), "/run/ostrel");
  std::string out = HelperPrint("env -u LK_WINAPI_ROOT HOME=/tmp XDG_DATA_HOME=/tmp/xdg");
  EXPECT_NE(out.find("root=/var/lib/ostrel run=/run/ostrel\n"), std::string::npos) << out;
}

// Per-user folders belong to their user, whoever asks first; an entry planted under another
// user's name is refused, never used.
TEST_F(KnownFoldersTwoUsers, UserFoldersBelongToTheirUser) {
  testutil::ScopedRoot r;
  std::string users = r.path() + "/Users/";
  // The tree as root leaves it, and a user who plants a directory under root's name first:
  // root moves it aside and makes its own.
  internal::MakeSharedDirs(r.path());
  AsHelper("mkdir -m 777 " + users + "root");
  std::string mine = KnownFolder("LocalAppData");
  EXPECT_EQ(mine, users + "root/AppData/Local");
  EXPECT_EQ(OwnerOf(users + "root"), (Owner{0, 0700}));
  EXPECT_EQ(OwnerOf(r.path() + "/Users"), (Owner{0, 01777}));

  std::string out = HelperPrint("LK_WINAPI_ROOT=" + r.path());
  EXPECT_NE(out.find("local=" + users + kHelperUser + "/AppData/Local\n"), std::string::npos)
      << out;
  EXPECT_EQ(OwnerOf(users + kHelperUser), (Owner{uid_, 0700}));
  // The user can make its folders below it.
  AsHelper("mkdir -p " + users + kHelperUser + "/AppData/Local/Brackwood");

  // Root making another user's directory gives it to that user.
  auto other = internal::OpenUserDir(r.path() + "/Registry/HKU",
                                     "S-1-5-21-1-2-3-" + std::to_string(uid_), uid_, true);
  ASSERT_TRUE(other) << other.error().String();
  EXPECT_EQ(OwnerOf(r.path() + "/Registry/HKU/S-1-5-21-1-2-3-" + std::to_string(uid_)),
            (Owner{uid_, 0700}));

  // Planted: a directory, and a link to one, under names that are not the user's. Opening
  // refuses them; root making its directory there moves them aside, untouched.
  AsHelper("mkdir " + users + "victim && ln -s /etc " + users + "linked");
  for (const char* name : {"victim", "linked"}) {
    auto d = internal::OpenUserDir(r.path() + "/Users", name, 0, false);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(ErrnoOf(d.error()), ERROR_ACCESS_DENIED) << name;
    ASSERT_TRUE(internal::OpenUserDir(r.path() + "/Users", name, 0, true)) << name;
    EXPECT_EQ(OwnerOf(users + name), (Owner{0, 0700})) << name;
  }
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(users)) {
    if (e.path().filename().string().starts_with(".refused-")) {
      aside++;
      EXPECT_EQ(OwnerOf(e.path().string())->uid, uid_) << e.path();
    }
  }
  EXPECT_EQ(aside, 3u) << "root, victim and linked";
  // Nor is a user's own directory of use once others can write it.
  AsHelper("chmod 777 " + users + kHelperUser);
  auto d = internal::OpenUserDir(r.path() + "/Users", kHelperUser, uid_, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(ErrnoOf(d.error()), ERROR_ACCESS_DENIED);
  // A user whose directory another holds gets no folder at all, never the other's.
  out = HelperPrint("LK_WINAPI_ROOT=" + r.path());
  EXPECT_NE(out.find("local=\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace winapi
