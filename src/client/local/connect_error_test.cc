// The wording of a failure to reach the daemon, over a given process list and over the real one:
// in a PID namespace of its own (root), first without and then with a process named `ostreld`.
#include "client/local/connect_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "client/local/local.h"
#include "safesocket/safesocket.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"

extern char** environ;

namespace client::local {
namespace {

using ::testing::HasSubstr;

TEST(ConnectError, WordingFollowsTheProcessList) {
  const base::Error missing = base::Errorf("open pipe: %w", winapi::ErrFileNotFound);
  const base::Error other = base::NewError("open pipe: Access is denied.");
  auto list = [](std::vector<ProcessInfo> ps) {
    return [ps] { return base::Result<std::vector<ProcessInfo>>(ps); };
  };
  struct Case {
    const char* name;
    ProcessLister lister;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no list",
       [] { return base::Result<std::vector<ProcessInfo>>(base::Unexpected(base::NewError("x"))); },
       missing,
       "failed to connect to local Larkspired process and failed to enumerate processes while "
       "looking for it"},
      {"daemon runs", list({{1, "init"}, {42, "ostreld"}, {43, "ostreld"}}), other,
       "failed to connect to local larkspired (which appears to be running as ostreld, pid 42). "
       "Got error: open pipe: Access is denied."},
      {"windows file name in any case", list({{7, "OSTRELD.EXE"}}), missing,
       "failed to connect to local larkspired (which appears to be running as OSTRELD.EXE, pid "
       "7). Got error: open pipe: " +
           winapi::ErrFileNotFound.String()},
      {"pipe missing", list({{7, "ostreld-helper"}, {8, "xostreld"}, {9, "Ostreld"}}), missing,
       "failed to connect to local larkspired process; is the Larkspire service running?"},
      {"other failure", list({}), other,
       "failed to connect to local larkspired (no larkspired process found): open pipe: Access "
       "is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = fixLarkspiredConnectErrorWith(c.err, c.lister);
    EXPECT_EQ(got.String(), c.want);
  }
  // The error stays recognisable inside the wording.
  EXPECT_TRUE(base::Is(fixLarkspiredConnectErrorWith(other, list({{2, "ostreld"}})), other));
  EXPECT_TRUE(base::Is(fixLarkspiredConnectErrorWith(other, list({})), other));
}

// A failure on a named pipe names only a daemon that serves that pipe: another run's daemon says
// nothing about it.
TEST(ConnectError, OnlyThePipesServerIsNamed) {
  const std::string file = "/run/x/pipe-protected/brackwood%5Cbrackwoodd";
  const base::Error refused = base::MakeError<PipeDialError>(file, base::NewError("refused"));
  const base::Error absent = base::MakeError<PipeDialError>(file, winapi::ErrFileNotFound);
  auto procs = [] {
    return base::Result<std::vector<ProcessInfo>>(
        std::vector<ProcessInfo>{{41, "ostreld"}, {42, "ostreld"}});
  };
  std::string asked;
  auto serving = [&](std::vector<int> pids) {
    return [&asked, pids](const std::string& f) {
      asked = f;
      return pids;
    };
  };
  EXPECT_EQ(fixLarkspiredConnectErrorWith(refused, procs, serving({42})).String(),
            "failed to connect to local larkspired (which appears to be running as ostreld, pid "
            "42). Got error: dial pipe " +
                file + ": refused");
  EXPECT_EQ(asked, file);
  EXPECT_EQ(fixLarkspiredConnectErrorWith(refused, procs, serving({})).String(),
            "failed to connect to local larkspired (no larkspired process found): dial pipe " +
                file + ": refused");
  EXPECT_EQ(fixLarkspiredConnectErrorWith(absent, procs, serving({})).String(),
            "failed to connect to local larkspired process; is the Larkspire service running?");
}

// The failure of a status call to the default pipe of an empty root, reworded.
std::string MissingPipeText() {
  winapi::testutil::ScopedRoot root;
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  Client lc;
  auto st = lc.StatusWithoutPeers(base::Background());
  if (st) return "unexpected success";
  return fixLarkspiredConnectErrorImpl(st.error()).String();
}

// Runs path with args; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

// Inside the PID namespace that the test below makes: no other process is there.
TEST(ConnectError, InOwnPidNamespace) {
  if (std::getenv("LK_CLIENT_LOCAL_PIDNS") == nullptr) {
    GTEST_SKIP() << "skipped: runs only inside the PID namespace of RealProcessList";
  }
  EXPECT_EQ(MissingPipeText(),
            "failed to connect to local larkspired process; is the Larkspire service running?");

  // A process whose executable file is named ostreld, started as another user when one is given.
  ::testing::TmpName dir("lclient-ps.XXXXXX");
  ASSERT_NE(mkdtemp(dir), nullptr);
  pid_t pid = -1;
  struct Cleanup {
    const char* dir;
    pid_t* pid;
    ~Cleanup() {
      if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
      }
      std::filesystem::remove_all(dir);
    }
  } cleanup{dir, &pid};
  chmod(dir, 0755);
  const std::string exe = std::string(dir) + "/ostreld";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::vector<std::string> argv = {exe, "30"};
  if (const char* user = std::getenv("LK_CLIENT_LOCAL_USER")) {
    argv = {"/usr/bin/setpriv",
            base::Sprintf("--reuid=%s", user),
            base::Sprintf("--regid=%s", user),
            "--clear-groups",
            exe,
            "30"};
  }
  pid = Spawn(argv);
  ASSERT_GT(pid, 0);
  // setpriv execs the program in place: wait until the process carries its name.
  bool named = false;
  for (int i = 0; i < 200 && !named; i++) {
    auto ps = ListProcesses();
    ASSERT_TRUE(ps) << ps.error().String();
    for (const auto& p : *ps) named = named || (p.pid == pid && p.exe == "ostreld");
    if (!named) usleep(10'000);
  }
  EXPECT_TRUE(named);
  // It serves no pipe, least of all the missing one: it is not named.
  EXPECT_EQ(MissingPipeText(),
            "failed to connect to local larkspired process; is the Larkspire service running?");
}

TEST(ConnectError, RealProcessList) {
  if (geteuid() != 0 || winapi::testutil::Shell("command -v unshare setpriv useradd").first != 0) {
    GTEST_SKIP() << "skipped: needs root with unshare, setpriv and useradd for a PID namespace "
                    "without the machine's other processes";
  }
  ::testing::SweepTestUsers("lcps");
  const std::string user = base::Sprintf("lcps%d", getpid());
  ASSERT_TRUE(winapi::testutil::EnsureUser(user));
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto [rc, out] = winapi::testutil::Shell(base::Sprintf(
      "LK_CLIENT_LOCAL_PIDNS=1 LK_CLIENT_LOCAL_USER=%s timeout 60 unshare --pid --fork "
      "--mount-proc %s --gtest_filter=ConnectError.InOwnPidNamespace 2>&1",
      user, self));
  winapi::testutil::Shell("userdel " + user + " 2>/dev/null");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
}

}  // namespace
}  // namespace client::local
