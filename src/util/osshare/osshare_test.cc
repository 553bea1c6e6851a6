/*
 * Checks the context-menu entry by reading the registry keys back and counting captured log lines,
 * because SetFileSharingEnabled returns nothing. The fixture runs only as root and gives each test
 * its own registry root in a temporary directory, passed through LK_WINAPI_ROOT. The GUI path is
 * remembered per process, so the fixture forgets it before and after a test. For refused changes,
 * the last test reruns this program as uid 65534; the helper test there prints its log lines for
 * the parent to search.
 */
#include "util/osshare/osshare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "util/winutil/winutil.h"
#include "winapi/errors.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"

namespace util::osshare {
namespace {

namespace fs = std::filesystem;
using winapi::HKEY;
using winapi::Key;

using Capture = types::logger::testing::Capture;

class OsshareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive is writable by root only";
    ::testing::TmpName tmpl("osshare_test.XXXXXX");
    root_ = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700. The helper running as uid 65534 must be able
    // to enter it to reach the registry.
    chmod(root_.c_str(), 0755);
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
    // A path remembered from an earlier test would name a file in a directory that has since been
    // deleted.
    ResetGUIPathForTest();
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped, and root_ is still empty then.
    if (root_.empty()) return;
    ResetGUIPathForTest();
    unsetenv("LK_WINAPI_ROOT");
    fs::remove_all(root_);
  }
  // Records an existing GUI program as the installer would.
  std::string InstallGUI() {
    // The name differs from larkspire-vav.exe, so an entry with this path can only have come from
    // the GUIPath value, not from the search beside the program.
    std::string gui = root_ + "/Brackwood.exe";
    std::ofstream(gui) << "gui";
    chmod(gui.c_str(), 0755);
    auto k = Key::Create(HKEY::kLocalMachine, winutil::kRegBase, winapi::KEY_ALL_ACCESS);
    EXPECT_TRUE(k);
    EXPECT_FALSE(k->SetStringValue("GUIPath", gui));
    return gui;
  }
  // Looks at the parent key alone, so a partial entry without its command subkey counts as
  // existing.
  static bool EntryExists() {
    return bool(Key::Open(HKEY::kClassesRoot, "*\\shell\\larkspire", winapi::KEY_READ));
  }
  std::string root_;
};

TEST_F(OsshareTest, OnWritesTheEntryAndOffRemovesIt) {
  std::string gui = InstallGUI();
  Capture c;
  SetFileSharingEnabled(true, c.Logf());
  SetFileSharingEnabled(true, c.Logf());  // twice leaves the same state
  auto k = Key::Open(HKEY::kClassesRoot, "*\\shell\\larkspire", winapi::KEY_READ);
  ASSERT_TRUE(k) << k.error().String();
  EXPECT_EQ(*k->GetStringValue(""), "Send with Larkspire...");
  EXPECT_EQ(*k->GetStringValue("Icon"), gui + ",1");
  // The exact list shows that enabling twice added no further values; the empty name is the key's
  // default value.
  EXPECT_EQ(*k->ReadValueNames(), (std::vector<std::string>{"", "Icon"}));
  auto cmd = k->OpenSubKey("command", winapi::KEY_READ);
  ASSERT_TRUE(cmd);
  // The quotes around the program and around %1 keep a path with spaces as one argument each.
  EXPECT_EQ(*cmd->GetStringValue(""), "\"" + gui + "\" /push \"%1\"");
  // The entry lives in HKEY_CLASSES_ROOT, which is HKLM\SOFTWARE\Classes.
  EXPECT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Classes\\*\\shell\\larkspire\\command",
                        winapi::KEY_READ));
  k->Close();
  cmd->Close();

  SetFileSharingEnabled(false, c.Logf());
  EXPECT_FALSE(EntryExists());
  // Off again, and off for a partial entry (the key without its command).
  SetFileSharingEnabled(false, c.Logf());
  ASSERT_TRUE(Key::Create(HKEY::kClassesRoot, "*\\shell\\larkspire", winapi::KEY_WRITE));
  SetFileSharingEnabled(false, c.Logf());
  EXPECT_FALSE(EntryExists());
  // The capture spans the whole test, so removing an absent or partial entry must be silent too.
  // The message is evaluated only on failure, when lines[0] exists.
  EXPECT_TRUE(c.lines.empty()) << c.lines[0];
}

TEST_F(OsshareTest, NoGUIDisablesTurningOnForTheProcess) {
  Capture c;
  // The search runs here and finds nothing. That miss is remembered just as a found path would be,
  // and it is not logged.
  SetFileSharingEnabled(true, c.Logf());
  EXPECT_FALSE(EntryExists());
  // Installed meanwhile: the search result stays as found.
  InstallGUI();
  SetFileSharingEnabled(true, c.Logf());
  EXPECT_FALSE(EntryExists());
  EXPECT_TRUE(c.lines.empty()) << c.lines[0];
  // Forgetting the miss makes the next call search again, and it now finds the GUIPath written
  // above.
  ResetGUIPathForTest();
  SetFileSharingEnabled(true, c.Logf());
  EXPECT_TRUE(EntryExists());
}

TEST_F(OsshareTest, FindsTheGUIBesideTheProgram) {
  // The running program is this test binary, so the file must be placed in its directory. No
  // GUIPath is recorded in this test's fresh registry, which leaves this place to be searched.
  std::string beside = fs::read_symlink("/proc/self/exe").parent_path() / "larkspire-vav.exe";
  // The test overwrites and later deletes this file, so it stops if one is already there.
  ASSERT_FALSE(fs::exists(beside)) << beside;
  std::ofstream(beside) << "gui";
  Capture c;
  SetFileSharingEnabled(true, c.Logf());
  // Removed before the assertions, since a failed ASSERT returns at once and a file left behind
  // would give NoGUIDisablesTurningOnForTheProcess a GUI to find.
  fs::remove(beside);
  auto k = Key::Open(HKEY::kClassesRoot, "*\\shell\\larkspire", winapi::KEY_READ);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k->GetStringValue("Icon"), beside + ",1");
  EXPECT_TRUE(c.lines.empty());
}

// Runs as an unprivileged uid under setpriv (see RefusedChangesLogOneLine); the helper's
// environment says whether to turn the entry on or off.
TEST(OsshareHelper, SetAsOtherUser) {
  // The variable is set only by the parent test, so an ordinary run of the program skips here.
  const char* root = std::getenv("LK_OSSHARE_TEST_HELPER_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the helper of RefusedChangesLogOneLine";
  setenv("LK_WINAPI_ROOT", root, 1);
  Capture c;
  // Only the presence of the variable counts: unset turns the entry on, any value turns it off.
  SetFileSharingEnabled(std::getenv("LK_OSSHARE_TEST_HELPER_OFF") == nullptr, c.Logf());
  // The LINE<...> frame lets the parent pick the log lines out of the test framework's own output.
  for (const auto& l : c.lines) std::fprintf(stderr, "LINE<%s>\n", l.c_str());
}

TEST_F(OsshareTest, RefusedChangesLogOneLine) {
  InstallGUI();
  auto run = [&](bool off) {
    std::string env = "LK_OSSHARE_TEST_HELPER_ROOT=" + root_;
    if (off) env += " LK_OSSHARE_TEST_HELPER_OFF=1";
    auto [rc, out] = winapi::testutil::RunSelfAs("65534", env, "OsshareHelper.SetAsOtherUser");
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  // Compares the first framed line with want, whose closing > also rules out extra text at its
  // end, then searches from at + 1 to show that no second line follows.
  auto expect_one = [](const std::string& out, const std::string& want) {
    size_t at = out.find("LINE<");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, want.size()), want) << out;
    EXPECT_EQ(out.find("LINE<", at + 1), std::string::npos) << out;
  };
  // A refusal at the first key must end the attempt; going on to the values and the command would
  // log more lines.
  expect_one(run(false),
             "LINE<SetFileSharingEnabled(true) error: failed to create "
             "HKEY_CLASSES_ROOT\\*\\shell\\larkspire reg key: Access is denied.>");
  EXPECT_FALSE(EntryExists());

  // Off stops at the first refused deletion, the command subkey.
  Capture c;
  // Turned on here as root, so the unprivileged helper has an entry to try to remove.
  SetFileSharingEnabled(true, c.Logf());
  ASSERT_TRUE(EntryExists());
  expect_one(run(true),
             "LINE<SetFileSharingEnabled(false) error: failed to delete "
             "HKEY_CLASSES_ROOT\\*\\shell\\larkspire\\command reg key: Access is denied.>");
  EXPECT_TRUE(EntryExists());
}

}  // namespace
}  // namespace util::osshare
