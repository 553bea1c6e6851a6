// The console daemon as a process: the built ostreld in a stand-in root of its own, on the
// userspace network stack (or a TUN it cannot open), reached over its pipe with curl; how it
// starts, falls back, stops on a signal and reports failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "cmd/larkspired/daemon_testutil_test.h"
#include "testing/tmpdir.h"

namespace cmd::larkspired {
namespace {

using namespace std::chrono_literals;

// One ostreld process with its own stand-in root; killed and removed with the object.
class Daemon {
 public:
  // Starts ostreld with args and extra environment.
  explicit Daemon(std::vector<std::string> args, std::string env = "") {
    ::testing::TmpName tmpl("daemon-asm-XXXXXX");
    root_ = ::mkdtemp(tmpl);
    std::string daemon = "env LK_WINAPI_ROOT=" + root_ + " " + env + " " LK_BINDIR "/ostreld";
    for (const auto& a : args) daemon += " '" + a + "'";
    const std::string cmd = "exec " + daemon + " >" + root_ + "/log 2>&1";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (status_ == kRunning) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  const std::string& Root() const { return root_; }
  std::string Log() const { return testutil::Slurp(root_ + "/log"); }
  // The pipe's socket file, once it exists ("" before).
  std::string Pipe() const {
    for (const char* dir : {"/pipe-protected", "/pipe"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root_ + dir, ec)) {
        return e.path().string();
      }
    }
    return "";
  }
  // A LocalAPI GET through the pipe, piped through jq with expr.
  std::string Get(const std::string& path, const std::string& jqExpr) const {
    return testutil::Sh("curl -s --max-time 5 --unix-socket '" + Pipe() +
                        "' http://larkspire-localapi" + path + " 2>/dev/null | jq -r '" + jqExpr +
                        "' 2>/dev/null");
  }
  // Waits up to limit for pred, checking that the daemon still runs.
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (pred()) return true;
      if (!Running()) return pred();
    }
    return false;
  }
  bool Running() {
    if (status_ != kRunning) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return status_ == kRunning;
  }
  // Sends sig to the daemon.
  void Signal(int sig) { ::kill(-pid_, sig); }
  // The exit status, waiting up to limit; -1 when it still runs.
  int Wait(std::chrono::milliseconds limit = 20s) {
    WaitFor([] { return false; }, limit);
    return Running() ? -1 : status_;
  }

 private:
  static constexpr int kRunning = -1;
  std::string root_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

bool hasLine(const std::string& log, const std::string& s) {
  return log.find(s) != std::string::npos;
}

// Non-root runs get the developer pipe, which needs no elevated token.
std::vector<std::string> userspace(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--tun=userspace-networking", "--port=0"};
  if (::geteuid() != 0) a.push_back("--windows-mode=dev");
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Assembly, UserspaceDaemonServesThePipeAndTheDebugPagesAndStopsOnSignal) {
  Daemon d(userspace({"--debug=127.0.0.1:0"}));
  std::string state;
  ASSERT_TRUE(d.WaitFor([&] {
    state = d.Get("/localapi/v0/status", ".BackendState");
    return !state.empty();
  })) << d.Log();
  // A first start without a stored profile runs Start on the defaults: no login yet.
  EXPECT_TRUE(d.WaitFor([&] {
    return d.Get("/localapi/v0/status", ".BackendState") == "NeedsLogin";
  })) << d.Log();
  const std::string log = d.Log();
  EXPECT_TRUE(hasLine(log, "wgengine.NewUserspaceEngine(tun \"userspace-networking\") ..."));
  EXPECT_TRUE(hasLine(log, "got LocalBackend in ")) << log;
  // The Panel extension runs on the daemon's own backend.
  EXPECT_FALSE(hasLine(log, "\"ostrel\": skipping extension")) << log;
  // The state directory holds the resolve cache's directory, private to the daemon.
  EXPECT_EQ(testutil::Sh("find " + d.Root() + " -type d -name dns-cache -perm 700"),
            testutil::Sh("find " + d.Root() + " -type d -name dns-cache"));
  EXPECT_NE(testutil::Sh("find " + d.Root() + " -type d -name dns-cache"), "") << log;
  // The debug server reports its port and serves metrics as plain text.
  const auto at = log.find("DEBUG-ADDR=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string addr = log.substr(at + 11, log.find('\n', at) - at - 11);
  EXPECT_EQ(
      testutil::Sh("curl -s -o /dev/null -w '%{content_type}' http://" + addr + "/debug/metrics"),
      "text/plain");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(hasLine(d.Log(), "larkspired got signal ")) << d.Log();
}

TEST(Assembly, UnopenableStateStoreRunsOnMemoryWithAHealthWarning) {
  // A state file below a regular file cannot be created.
  Daemon d(userspace({"--state=/dev/null/larkspired.state"}));
  ASSERT_TRUE(d.WaitFor([&] { return !d.Get("/localapi/v0/status", ".BackendState").empty(); }))
      << d.Log();
  EXPECT_TRUE(hasLine(d.Log(), "starting with in-memory store with a health warning")) << d.Log();
  EXPECT_TRUE(d.WaitFor([&] { return !d.Get("/localapi/v0/status", ".Health[]?").empty(); }))
      << d.Log();
}

TEST(Assembly, FailuresEndTheDaemonWithTheirTexts) {
  {
    Daemon d(userspace({"--tun="}));
    EXPECT_EQ(d.Wait(), 1) << d.Log();
    EXPECT_TRUE(hasLine(d.Log(), "getLocalBackend error: createEngine: no --tun value specified"))
        << d.Log();
  }
  {
    Daemon d({"--cleanup", "--windows-mode=dev"});
    EXPECT_EQ(d.Wait(), 0) << d.Log();
    EXPECT_EQ(d.Pipe(), "") << "--cleanup opened the pipe";
  }
  {
    // Interrupted while the backend waits: the builder ends without building.
    Daemon d(userspace(), "LK_DEBUG_BACKEND_DELAY_SEC=30");
    ASSERT_TRUE(d.WaitFor([&] { return hasLine(d.Log(), "sleeping 30s before starting backend"); }))
        << d.Log();
    d.Signal(SIGINT);
    EXPECT_EQ(d.Wait(), 0) << d.Log();
    EXPECT_FALSE(hasLine(d.Log(), "got LocalBackend")) << d.Log();
  }
}

}  // namespace
}  // namespace cmd::larkspired
