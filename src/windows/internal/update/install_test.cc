/*
 * Runs InstallerFileName, InstallMSI and CleanTemp against a Machine, a private root folder with
 * its own msiexec, and packages built by wixl. The installed program appends its tag and argument
 * to tray.calls, which shows what ran and in which order. Tests that must catch msiexec at work
 * run InstallMSI on a second thread and stop it with a Hold. Several end by checking that the
 * temporary folder is empty.
 */
#include "windows/internal/update/install.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "winapi/errors.h"
#include "windows/internal/update/testutil_test.h"

namespace windows::internal::update {
namespace {

using testutil::Eventually;
using testutil::Hold;
using testutil::Machine;
using testutil::ReadFile;

// The span only borrows s. A temporary made from a literal lasts until the end of the full
// expression, which is after InstallMSI has returned.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(InstallerFileName, LastPathSegmentDecoded) {
  struct Case {
    const char *url, *want;
  } cases[] = {
      {"https://dl.test/pkg.msi?sig=abc&exp=1", "pkg.msi"},
      {"https://dl.test/a/Ostrel%201.2.0.msi", "Ostrel 1.2.0.msi"},
      {"https://dl.test/a/c++.msi", "c++.msi"},
      {"https://dl.test/a/bad%zz.msi", "Brackwood-update.msi"},
      {"https://dl.test/a/pkg.msi#part", "pkg.msi"},
      {"https://dl.test/a/b//", "b"},
      {"https://dl.test/", "Brackwood-update.msi"},
      {"https://dl.test", "Brackwood-update.msi"},
      {"https://dl.test/a/%2E%2E", "Brackwood-update.msi"},
      {"https://dl.test/a/.", "Brackwood-update.msi"},
      {"https://dl.test/a%2Fb.msi", "Brackwood-update.msi"},
      {"https://dl.test/a%5Cb.msi", "Brackwood-update.msi"},
      {"https://dl.test/x%3F.msi", "Brackwood-update.msi"},
      {"https://dl.test/con%00.msi", "Brackwood-update.msi"},
      {"::not a url", "Brackwood-update.msi"},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallerFileName(c.url), c.want) << c.url;
}

// GoogleTest builds a new fixture for each test, so every test has its own root, log and
// tray.calls.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msi_ = m_.MakeMSI("1.2.0", "new");
    // A fatal failure in SetUp keeps the test body from running, so no test installs an empty
    // package.
    ASSERT_FALSE(msi_.empty()) << "wixl failed";
  }
  // ReadFile gives "" for a missing file, so "" means that no tray has run.
  std::string Calls() const { return ReadFile(m_.Dir() + "/tray.calls"); }

  Machine m_;
  std::string msi_;
};

TEST_F(InstallTest, InstallsBetweenQuitAndShowAndRemovesItsFolder) {
  // An installed tray of an older build, which the installer asks to quit.
  std::string old = m_.MakeMSI("1.1.0", "old");
  auto [code0, err0] = InstallMSI(Bytes(old), "old.msi", m_.Log());
  ASSERT_EQ(code0, 0) << ReadFile(m_.Log());
  ASSERT_FALSE(err0);
  // Both runs log to the same path, so the first log is kept before the second run starts.
  std::string firstLog = ReadFile(m_.Log());
  // The tray's line may come after InstallMSI has returned. Waiting for it here keeps "old --show"
  // ahead of the lines from the second install.
  ASSERT_TRUE(Eventually([&] { return Calls() == "old --show\n"; })) << Calls();

  auto [code, err] = InstallMSI(Bytes(msi_), "sub/pkg.msi", m_.Log());
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err) << err.String();
  EXPECT_TRUE(Eventually([&] { return Calls() == "old --show\nold --quit\nnew --show\n"; }))
      << Calls();
  std::string log = ReadFile(m_.Log());
  EXPECT_NE(log.find("Installation completed successfully"), std::string::npos) << log;
  // The folder part of the name is dropped, and each run had a folder of its own.
  size_t at = log.find("Installing package ");
  ASSERT_NE(at, std::string::npos);
  // 19 is the length of "Installing package ", so pkg is the rest of that line without its
  // newline.
  std::string pkg = log.substr(at + 19, log.find('\n', at) - at - 19);
  EXPECT_TRUE(pkg.ends_with("/pkg.msi")) << pkg;
  EXPECT_NE(pkg.find("/Brackwood-update-"), std::string::npos) << pkg;
  // The folder of the second run must not appear in the first run's log.
  EXPECT_EQ(firstLog.find(pkg.substr(0, pkg.rfind('/'))), std::string::npos);
  EXPECT_TRUE(m_.TempEntries().empty());
  struct stat st;
  ASSERT_EQ(stat(m_.Temp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(InstallTest, ExitCodesAndFailuresToStart) {
  // A package the installer cannot read: exit 1603 without an error.
  auto [broken, err] = InstallMSI(Bytes("not an installer package"), "pkg.msi", m_.Log());
  EXPECT_EQ(broken, 1603);
  EXPECT_FALSE(err);

  // Another installation holds the machine's lock: 1618.
  {
    // The exclusive lock lasts until the descriptor is closed. O_CLOEXEC keeps it out of the
    // msiexec child, where a copy would go on holding the lock.
    int lock = open((m_.Root() + "/msiexec.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    auto [busy, err2] = InstallMSI(Bytes(msi_), "pkg.msi", m_.Log());
    EXPECT_EQ(busy, 1618);
    EXPECT_FALSE(err2);
    close(lock);
  }

  // Interrupted while it runs: 1602.
  {
    Hold hold(m_);
    auto run = std::async(std::launch::async,
                          [&] { return InstallMSI(Bytes(msi_), "pkg.msi", m_.Log()); });
    pid_t pid = 0;
    // The lambda stores the pid as it tests it; 0 means that no process is running the msiexec
    // file yet.
    ASSERT_TRUE(Eventually([&] { return (pid = m_.MsiexecPid()) != 0; }));
    ASSERT_TRUE(Eventually(
        [&] { return ReadFile(m_.Log()).find("Installing package") != std::string::npos; }));
    kill(pid, SIGTERM);
    auto [cancelled, err3] = run.get();
    EXPECT_EQ(cancelled, 1602);
    EXPECT_FALSE(err3);
    // With msiexec gone, nobody will open the fifo for reading. Release would try 500 times, 10 ms
    // apart, so about 5 s; Abandon skips that and leaves the destructor nothing to do.
    hold.Abandon();
  }

  // A name Windows cannot create, as a query left in the name would be: error 123, nothing run.
  auto [c4, bad] = InstallMSI(Bytes(msi_), "pkg.msi?sig=abc", m_.Log());
  // The code is 0 here as after a success; only the error tells them apart.
  EXPECT_EQ(c4, 0);
  EXPECT_EQ(winapi::ErrnoOf(bad), winapi::ERROR_INVALID_NAME) << bad.String();

  // A system folder others may write is not trusted; a missing msiexec does not start.
  ::chmod((m_.Root() + "/Windows/System32").c_str(), 0777);
  auto [c5, untrusted] = InstallMSI(Bytes(msi_), "pkg.msi", m_.Log());
  EXPECT_EQ(c5, 0);
  EXPECT_TRUE(untrusted);
  ::chmod((m_.Root() + "/Windows/System32").c_str(), 0755);
  unlink(m_.Msiexec().c_str());
  auto [c6, missing] = InstallMSI(Bytes(msi_), "pkg.msi", m_.Log());
  EXPECT_EQ(c6, 0);
  EXPECT_EQ(winapi::ErrnoOf(missing), winapi::ERROR_FILE_NOT_FOUND) << missing.String();

  EXPECT_TRUE(m_.TempEntries().empty());
  // None of these runs got as far as starting a tray.
  EXPECT_EQ(Calls(), "");
}

TEST_F(InstallTest, WritersAreRefusedWhileTheInstallerRuns) {
  Hold hold(m_);
  auto run =
      std::async(std::launch::async, [&] { return InstallMSI(Bytes(msi_), "pkg.msi", m_.Log()); });
  std::string pkg;
  // The folder exists before the package is written, so its name alone is not enough. A running
  // msiexec shows that the file has been written, opened through the handle and compared.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& e : m_.TempEntries()) {
      if (e.starts_with("Brackwood-update-") && m_.MsiexecPid() != 0) {
        pkg = m_.Temp() + "/" + e + "/pkg.msi";
        return true;
      }
    }
    return false;
  }));
  struct stat st;
  ASSERT_EQ(stat(pkg.c_str(), &st), 0);
  // The file was created as 0600 and the folder as 0700; the open handle has taken write access
  // from both.
  EXPECT_EQ(st.st_mode & 0777, 0400);
  ASSERT_EQ(stat(pkg.substr(0, pkg.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500);

  // A process of the same user, without the power to override file modes (root's is dropped).
  std::string writer = geteuid() == 0 ? "setpriv --bounding-set=-all sh -c " : "sh -c ";
  std::string out = m_.Dir() + "/writer.out";
  // sh -c passes the path after the script as $0. The append is refused by the file's mode 0400,
  // while rm and mv are refused by the folder's 0500, since both change the folder's entries. That
  // makes three messages.
  testutil::Sh(writer + "'echo x >> \"$0\"; rm -f \"$0\"; mv \"$0\" \"$0.x\"' '" + pkg + "' 2>'" +
               out + "'");
  std::string refused = ReadFile(out);
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
  int denied = 0;
  // Stepping one past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = refused.find("Permission denied", at)) != std::string::npos; ++at) {
    denied++;
  }
  EXPECT_EQ(denied, 3) << refused;
  EXPECT_EQ(ReadFile(pkg), msi_);

  // msiexec must be let go before run.get(), which waits for InstallMSI and so for msiexec to end.
  hold.Release();
  auto [code, err] = run.get();
  EXPECT_EQ(code, 0) << ReadFile(m_.Log());
  EXPECT_FALSE(err);
  EXPECT_TRUE(m_.TempEntries().empty());
}

TEST_F(InstallTest, CleanTempRemovesOnlyItsFolders) {
  std::string tmp = m_.Temp();
  std::string left = tmp + "/Brackwood-update-abc123";
  ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
  testutil::WriteFile(left + "/pkg.msi", msi_, 0400);
  ::chmod(left.c_str(), 0500);  // as a held handle leaves it when its process ends
  // A name that is just the prefix, with nothing after it, also matches starts_with and is
  // removed.
  ASSERT_EQ(mkdir((tmp + "/Brackwood-update-").c_str(), 0700), 0);
  testutil::WriteFile(tmp + "/other.txt", "keep");
  CleanTemp();
  EXPECT_EQ(m_.TempEntries(), std::vector<std::string>{"other.txt"});
  // A second call finds nothing with the prefix and leaves the folder as it was.
  CleanTemp();
  EXPECT_EQ(m_.TempEntries(), std::vector<std::string>{"other.txt"});
}

}  // namespace
}  // namespace windows::internal::update
