/*
 * Exercises the registry, SID and process routines against a temporary root directory named in
 * LK_WINAPI_ROOT, with log lines captured in memory instead of going to standard error. The
 * fixture installs both before each body and undoes them afterwards, so the tests do not share
 * registry state. Much of the checking concerns which failures are silent and which are logged.
 */
#include "util/winutil/winutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/tmpdir.h"
#include "util/winutil/winenv/winenv.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace util::winutil {
namespace {

class WinutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive is writable by root only";
    ::testing::TmpName tmpl("winutiltest.XXXXXX");
    root_ = mkdtemp(tmpl);
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
    old_ = SetLogfForTest([this](std::string_view f, std::span<const types::logger::Arg> a) {
      lines_.push_back(types::logger::FormatLine(f, a));
    });
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, where nothing was installed and there is no old
    // log function to put back.
    if (root_.empty()) return;
    // The capturing function holds this fixture's address, so it must be replaced before the
    // fixture goes away.
    SetLogfForTest(old_);
    unsetenv("LK_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  types::logger::Logf old_;
  std::vector<std::string> lines_;
};

TEST_F(WinutilTest, ProductKeyValues) {
  auto s = GetRegString("MSIDist");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), winapi::ErrFileNotFound));
  // The product key does not exist yet, so this takes the missing-key path; the same call below,
  // after SetRegStrings has created the key, takes the missing-value path.
  EXPECT_FALSE(DeleteRegValue("Nothing"));
  EXPECT_TRUE(lines_.empty());
  ASSERT_FALSE(SetRegStrings("NRPTRuleIDs", {"{a}", "{b}"}));
  EXPECT_EQ(*GetRegStrings("NRPTRuleIDs"), (std::vector<std::string>{"{a}", "{b}"}));
  EXPECT_FALSE(DeleteRegValue("Nothing"));
  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, kRegBase, winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  // Stored as text and read back as an integer: a failure other than absence, and so the one line
  // logged since SetUp.
  ASSERT_FALSE(k->SetStringValue("MSI", "1"));
  auto n = GetRegInteger("MSI");
  ASSERT_FALSE(n);
  EXPECT_EQ(lines_.size(), 1u);
  ASSERT_FALSE(k->SetStringValue("GUIPath", "brackwood"));
  EXPECT_EQ(GUIPathFromReg().error().String(), "registry value formatted incorrectly");
  ASSERT_FALSE(k->SetStringValue("GUIPath", root_ + "/missing"));
  EXPECT_TRUE(base::Is(GUIPathFromReg().error(), winapi::ErrFileNotFound));
  std::ofstream(root_ + "/gui") << "x";
  ASSERT_FALSE(k->SetStringValue("GUIPath", root_ + "/gui"));
  EXPECT_EQ(*GUIPathFromReg(), root_ + "/gui");
}

TEST_F(WinutilTest, PseudoUsersAndPrincipals) {
  auto u = LookupPseudoUser("S-1-5-18");
  ASSERT_TRUE(u) << u.error().String();
  EXPECT_EQ(u->Uid, "S-1-5-18");
  EXPECT_EQ(u->Gid, "S-1-5-18");
  EXPECT_EQ(u->Username, "NT AUTHORITY\\SYSTEM");
  EXPECT_FALSE(u->HomeDir.empty());
  EXPECT_EQ(LookupPseudoUser("S-1-1-0").error().String(),
            "SID \"S-1-1-0\" does not use \"NT AUTHORITY\"");
  EXPECT_EQ(LookupPseudoUser("S-1-5-32-544").error().String(),
            "SID \"S-1-5-32-544\" should have only one subauthority");
  // The neighbours just outside the accepted range of 17 to 20.
  for (const char* s : {"S-1-5-16", "S-1-5-21"}) {
    EXPECT_EQ(LookupPseudoUser(s).error().String(),
              std::string("SID \"") + s + "\" does not represent a known pseudo-user");
  }
  EXPECT_FALSE(IsSIDValidPrincipal("not a sid"));
  EXPECT_FALSE(IsSIDValidPrincipal("S-1-5-21-1-2-3-999999"));
  EXPECT_TRUE(IsSIDValidPrincipal("S-1-5-32-544"));
  auto sids = GetCurrentUserSIDs();
  ASSERT_TRUE(sids);
  // Holds because SetUp lets the body run as root only.
  EXPECT_EQ(sids->User.String(), "S-1-5-18");
  auto img = ProcessImageName(getpid());
  ASSERT_TRUE(img);
  EXPECT_NE(img->find("util_winutil_test"), std::string::npos);
  EXPECT_FALSE(winenv::IsWindowsServer());
  EXPECT_FALSE(IsDomainJoined());
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
}

}  // namespace
}  // namespace util::winutil
