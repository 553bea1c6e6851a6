// The main job's script (daemon_run.sh) with its mesh held: a daemon that ends while the mesh is
// held fails the run and says which, Ctrl-C ends the run with 130, and either way the clean-up
// still says that nothing of the run is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "mesh_fixture.h"
#include "testing/tmpdir.h"

namespace e2e {
namespace {

constexpr char kNothingLeft[] = "no namespace, link, process or file of the run is left";

// daemon_run.sh holding its mesh for a minute, in a process group of its own (as a terminal's
// job), its output in a file of the test's own directory.
class HeldRun {
 public:
  HeldRun(const std::string& tag, const std::string& net) {
    ::testing::TmpName tmpl("fc-run-XXXXXX");
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl.str();
    out_ = dir_ + "/out";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("DAEMON_RUN_HOLD", "60", 1);
      setenv("DAEMON_RUN_TAG", tag.c_str(), 1);
      setenv("DAEMON_RUN_NET", net.c_str(), 1);
      setenv("TMPDIR", dir_.c_str(), 1);
      execl("/bin/bash", "bash", LK_DAEMON_RUN, LK_BINDIR, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~HeldRun() {
    if (pid_ > 0 && status_ == -1) {
      kill(pid_, SIGTERM);  // the script's clean-up runs
      if (Wait(60 * base::Second) == -1) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Whether the output shows text within d.
  bool WaitFor(const std::string& text, base::Duration d) const {
    const int64_t end = base::MonoNanos() + d.Nanoseconds();
    while (base::MonoNanos() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The script's exit status once it ended within d, else -1.
  int Wait(base::Duration d) {
    const int64_t end = base::MonoNanos() + d.Nanoseconds();
    while (status_ == -1 && base::MonoNanos() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status_;
  }

 private:
  std::string dir_, out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST(DaemonRun, DaemonEndingWhileHeldFailsTheRun) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  HeldRun run("fc1", "10.78.50");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("== holding for 60 s", 150 * base::Second)) << run.Output();
  // Before the hold, alpha reached the hub's network through bravo as its exit node.
  EXPECT_TRUE(std::regex_search(
      run.Output(),
      std::regex("\n   HTTP [1-5][0-9][0-9] from the coordination server through the exit node "
                 "bravo\n")))
      << run.Output();
  // The daemon in the namespace <tag><script's pid>-bravo.
  const std::string ns = base::Sprintf("fc1%d-bravo", run.Pid());
  const std::string daemon =
      Sh("ip netns pids " + ns +
         " | xargs -r -n1 ps -o pid=,comm= -p | awk '$2 == \"ostreld\" {print $1}'");
  ASSERT_FALSE(daemon.empty()) << "nothing runs in " << ns;
  Sh("kill -9 " + daemon);
  const int status = run.Wait(30 * base::Second);
  const std::string out = run.Output();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("ostreld bravo ended while the mesh was held (exit status 137)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(kNothingLeft), std::string::npos) << out;
  EXPECT_EQ(Sh("ip netns list | grep -c '^fc1' || true"), "0");
}

TEST(DaemonRun, CtrlCWhileHeldStillReportsTheCleanUp) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  HeldRun run("fc2", "10.78.51");
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("== holding for 60 s", 150 * base::Second)) << run.Output();
  // Ctrl-C: the terminal sends SIGINT to the whole foreground job.
  kill(-run.Pid(), SIGINT);
  const int status = run.Wait(30 * base::Second);
  const std::string out = run.Output();
  EXPECT_EQ(status, 130) << out;
  EXPECT_NE(out.find("interrupted; cleaning up"), std::string::npos) << out;
  EXPECT_NE(out.find(kNothingLeft), std::string::npos) << out;
  EXPECT_EQ(out.find("ended while the mesh was held"), std::string::npos) << out;
  EXPECT_EQ(Sh("ip netns list | grep -c '^fc2' || true"), "0");
}

}  // namespace
}  // namespace e2e
