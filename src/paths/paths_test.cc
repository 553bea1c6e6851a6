#include "paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/namedsecurity.h"
#include "winapi/token.h"

namespace paths {
namespace {

// The variables set here are process-wide, so TearDown has to clear them before later tests run.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("paths_test.XXXXXX");
    // mkdtemp fills in the X characters in place, so dir_ can be set from the buffer only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("LK_WINAPI_ROOT", dir_.c_str(), 1);
    ::unsetenv("ProgramData");
    ::setenv("LK_WINAPI_ADMIN_GROUP", "daemon", 1);
  }
  void TearDown() override {
    ::unsetenv("LK_WINAPI_ROOT");
    ::unsetenv("LK_WINAPI_ADMIN_GROUP");
    std::filesystem::remove_all(dir_);
  }

  static void Write(const std::string& p, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(p) << data;
  }
  static std::string Read(const std::string& p) {
    // A missing file also reads as an empty string, so tests that care about absence use Exists.
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(p.c_str(), &st) == 0;
  }
  static mode_t Mode(const std::string& p) {
    // Zeroed so that a failed lstat gives mode 0, which matches none of the expected modes.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Runs TryConfigFileMigration and collects its log lines.
  std::string Migrate(const std::string& oldf, const std::string& newf,
                      std::vector<std::string>* logs) {
    // Lines are formatted at the moment of logging; args is only a view, so keeping it for later
    // could leave it dangling.
    types::logger::Logf logf = [logs](std::string_view format,
                                      std::span<const types::logger::Arg> args) {
      logs->push_back(types::logger::FormatLine(format, args));
    };
    return TryConfigFileMigration(logf, oldf, newf);
  }

  std::string dir_;
};

TEST_F(PathsTest, FixedLocations) {
  EXPECT_EQ(DefaultLarkspiredStateFile(), dir_ + "/ProgramData/Brackwood/server-state.conf");
  // The part between the two ends is left open; rfind with position 0 succeeds only for a match at
  // the start.
  EXPECT_EQ(LegacyStateFilePath().rfind(dir_ + "/Users/", 0), 0u) << LegacyStateFilePath();
  EXPECT_TRUE(LegacyStateFilePath().ends_with("/AppData/Local/Brackwood/server-state.conf"));
  // The variable is read at call time.
  ::setenv("ProgramData", "/elsewhere", 1);
  EXPECT_EQ(DefaultLarkspiredStateFile(), "/elsewhere/Brackwood/server-state.conf");
  ::unsetenv("ProgramData");

  EXPECT_EQ(WindowsDevLarkspiredSocket(),
            R"(\\.\pipe\brackwood-)" + winapi::Token::Process().User().String());
}

TEST(IsWindowsProtectedPipe, Table) {
  const std::string prefix = R"(\\.\pipe\ProtectedPrefix\Administrators\)";
  ASSERT_EQ(prefix.size(), 40u);
  struct Case {
    std::string path;
    bool want;
  };
  // The case ending in Administrator\xx has 41 characters, so it passes the length test and has to
  // fail on the comparison; the one without a final backslash has 39 and fails on length.
  const Case cases[] = {
      {prefix, false},
      {prefix + "x", true},
      {prefix + R"(Brackwood\brackwoodd)", true},
      {R"(\\.\PIPE\protectedprefix\ADMINISTRATORS\x)", true},
      {R"(\\.\pipe\ProtectedPrefix\Administrators)", false},
      {R"(\\.\pipe\ProtectedPrefix\Administrator\xx)", false},
      {R"(\\.\pipe\brackwood-S-1-5-18)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWindowsProtectedPipe(c.path), c.want) << c.path;
}

TEST_F(PathsTest, MkStateDirProtectsOnlyTheProductDirectory) {
  const uint32_t all = winapi::OWNER_SECURITY_INFORMATION | winapi::GROUP_SECURITY_INFORMATION |
                       winapi::DACL_SECURITY_INFORMATION;
  winapi::Token self = winapi::Token::Process();
  for (std::string name : {"Brackwood", "BRACKWOOD", "brackWood"}) {
    // A separate parent for each spelling makes every pass create a fresh directory.
    std::string d = dir_ + "/ProgramData-" + name + "/" + name;
    ASSERT_FALSE(MkStateDir(d)) << d;
    auto sd = winapi::GetNamedSecurityInfo(d, winapi::SE_FILE_OBJECT, all);
    ASSERT_TRUE(sd) << sd.error().String();
    EXPECT_EQ(sd->owner, self.User());
    EXPECT_EQ(sd->group, self.PrimaryGroup());
    EXPECT_EQ(sd->control, winapi::SE_DACL_PRESENT | winapi::SE_DACL_PROTECTED);
    ASSERT_TRUE(sd->dacl);
    ASSERT_EQ(sd->dacl->size(), 2u);
    for (const auto& ace : *sd->dacl) {
      EXPECT_EQ(ace.type, winapi::ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace.flags, winapi::OBJECT_INHERIT_ACE | winapi::CONTAINER_INHERIT_ACE);
      EXPECT_EQ(ace.mask, 0x10000000u);
    }
    EXPECT_EQ((*sd->dacl)[0].sid, self.User());
    EXPECT_EQ((*sd->dacl)[1].sid, winapi::WellKnownSID(winapi::kBuiltinAdministratorsSID));
    // Group bits are masked out, so this asserts full rights for the owner and none for others.
    EXPECT_EQ(Mode(d) & 0707, 0700u);
  }

  // An existing, open product directory is locked down too.
  std::string open_dir = dir_ + "/pd/Brackwood";
  std::filesystem::create_directories(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_FALSE(MkStateDir(open_dir));
  EXPECT_EQ(Mode(open_dir) & 0707, 0700u);

  // Any other directory is created (0700) and keeps its access list.
  std::string other = dir_ + "/Data/State";
  ASSERT_FALSE(MkStateDir(other));
  EXPECT_EQ(Mode(other), 0700u);
  EXPECT_EQ(Mode(dir_ + "/Data"), 0700u);
  auto sd = winapi::GetNamedSecurityInfo(other, winapi::SE_FILE_OBJECT, all);
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->control & winapi::SE_DACL_PROTECTED);
  std::string custom = dir_ + "/custom";
  ASSERT_EQ(::mkdir(custom.c_str(), 0755), 0);
  ASSERT_FALSE(MkStateDir(custom));
  EXPECT_EQ(Mode(custom), 0755u);
}

TEST_F(PathsTest, StateDirErrors) {
  std::string file = dir_ + "/Brackwood";
  Write(file, "x");
  // The name matches the product directory and the path exists, so the directory check is what has
  // to reject it.
  base::Error err = ensureStateDirPermsWindows(file);
  EXPECT_EQ(winapi::ErrnoOf(err), winapi::ERROR_INVALID_PARAMETER) << err.String();
  // The protection step creates nothing, so stat fails first, and its ENOENT must arrive as the
  // Windows file-not-found error.
  err = ensureStateDirPermsWindows(dir_ + "/missing/Brackwood");
  EXPECT_TRUE(base::Is(err, winapi::ErrFileNotFound)) << err.String();
  // MkStateDir below a file fails at the mkdir.
  EXPECT_TRUE(MkStateDir(file + "/Brackwood"));
}

TEST_F(PathsTest, MigrationMovesTheFileAndRemovesTheOld) {
  std::string oldf = dir_ + "/Local/Brackwood/server-state.conf";
  std::string newf = dir_ + "/ProgramData/Brackwood/server-state.conf";
  Write(oldf, R"({"_machinekey":"privkey:secret"})");
  std::vector<std::string> logs;
  EXPECT_EQ(Migrate(oldf, newf, &logs), newf);
  EXPECT_EQ(Read(newf), R"({"_machinekey":"privkey:secret"})");
  EXPECT_EQ(Mode(newf), 0600u);
  EXPECT_EQ(Mode(dir_ + "/ProgramData/Brackwood") & 0707, 0700u);
  EXPECT_FALSE(Exists(oldf)) << "the old copy of the keys stays behind";
  EXPECT_EQ(logs, std::vector<std::string>{"TryConfigFileMigration: successfully migrated: from " +
                                           oldf + " to " + newf});
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/ProgramData/Brackwood")) {
    EXPECT_EQ(e.path().filename(), "server-state.conf");
  }

  // A second run finds the new file and does nothing.
  logs.clear();
  EXPECT_EQ(Migrate(oldf, newf, &logs), newf);
  EXPECT_TRUE(logs.empty());
}

TEST_F(PathsTest, MigrationCases) {
  std::string oldf = dir_ + "/old.conf";
  std::string newf = dir_ + "/new/Brackwood/server-state.conf";
  std::vector<std::string> logs;

  // Neither file: the new path, silently.
  EXPECT_EQ(Migrate(oldf, newf, &logs), newf);
  EXPECT_TRUE(logs.empty());
  // Guards the order of steps: making the directory before reading the old file would fail here.
  EXPECT_FALSE(Exists(dir_ + "/new"));

  // Both present: the new one wins and the old one is not touched.
  Write(oldf, "old");
  Write(newf, "new");
  EXPECT_EQ(Migrate(oldf, newf, &logs), newf);
  EXPECT_EQ(Read(newf), "new");
  EXPECT_EQ(Read(oldf), "old");
  EXPECT_TRUE(logs.empty());

  // The new file cannot be looked at (a file where a directory should be).
  std::string blocked = oldf + "/server-state.conf";
  // oldf is a regular file, so stat below it fails with ENOTDIR rather than ENOENT, and the
  // migration stops before reading or writing.
  EXPECT_EQ(Migrate(oldf, blocked, &logs), blocked);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("TryConfigFileMigration failed; new file: stat " + blocked, 0), 0u)
      << logs[0];
  EXPECT_EQ(Read(oldf), "old");

  // Its directory cannot be made (a dangling link takes its place): the old path, which still
  // holds the data.
  logs.clear();
  std::filesystem::create_directories(dir_ + "/deep");
  // Looking up the new file through the dangling link gives ENOENT, so the migration goes on,
  // reads the old file and fails only at the directory.
  ASSERT_EQ(::symlink("/nonexistent-target", (dir_ + "/deep/Brackwood").c_str()), 0);
  std::string target = dir_ + "/deep/Brackwood/server-state.conf";
  EXPECT_EQ(Migrate(oldf, target, &logs), oldf);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("TryConfigFileMigration failed; MkStateDir: ", 0), 0u) << logs[0];
  EXPECT_EQ(Read(oldf), "old");

  // Writing the new file fails: the old path, and nothing left behind.
  logs.clear();
  // /proc/self exists and its last element is not the product name, so the directory step succeeds
  // and the write is what fails, since procfs does not let files be created there.
  std::string proc = "/proc/self/server-state.conf";
  EXPECT_EQ(Migrate(oldf, proc, &logs), oldf);
  ASSERT_EQ(logs.size(), 1u);
  // This wording, not the "no cleanup" one, shows that the unlink found no file.
  EXPECT_EQ(logs[0].rfind("TryConfigFileMigration failed; write newFile: ", 0), 0u) << logs[0];
  EXPECT_EQ(Read(oldf), "old");
}

}  // namespace
}  // namespace paths
