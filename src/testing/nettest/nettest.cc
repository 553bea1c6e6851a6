#include "testing/nettest/nettest.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace testing::nettest {
namespace {

std::atomic<int> counter{0};

// Spawns argv in a new session (so the whole tree can be signalled as a group) with stdout and
// stderr appended to logPath; returns the pid or -1.
int Spawn(const std::vector<std::string>& args, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Runs argv to completion, returning its status and merged output.
std::pair<int, std::string> RunArgv(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/nettest-out-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {-1, "mkstemp failed"};
  close(fd);
  int pid = Spawn(args, tmpl);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(tmpl);
  if (pid <= 0) return {-1, "spawn failed: " + args[0]};
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
}

std::string TempLog(const char* what) {
  char tmpl[64];
  snprintf(tmpl, sizeof tmpl, "/tmp/nettest-%s-XXXXXX", what);
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

std::vector<std::string> InNs(const Netns* ns, const std::string& cmd) {
  if (ns == nullptr) return {"sh", "-c", cmd};
  return {"ip", "netns", "exec", ns->Name(), "sh", "-c", cmd};
}

void Must(const Netns* ns, const std::string& cmd) {
  auto [rc, out] = RunArgv(InNs(ns, cmd));
  if (rc != 0) ADD_FAILURE() << "nettest: `" << cmd << "` failed (" << rc << "): " << out;
}

}  // namespace

std::string MissingPrerequisite() {
  if (geteuid() != 0) return "root";
  if (RunArgv({"ip", "-V"}).first != 0) return "the ip command (iproute2)";
  return "";
}

std::pair<int, std::string> Shell(const std::string& cmd) { return RunArgv({"sh", "-c", cmd}); }

Proc::~Proc() {
  Stop();
  if (!log_.empty()) unlink(log_.c_str());
}

void Proc::Stop() {
  if (done_ || pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      kill(-pid_, SIGKILL);  // anything the leader left behind in its group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  done_ = true;
}

bool Proc::Running() {
  if (done_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) done_ = true;
  return !done_;
}

std::string Proc::Output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Proc> StartHere(const std::string& cmd) {
  std::string log = TempLog("proc");
  int pid = Spawn({"sh", "-c", cmd}, log);
  if (pid <= 0) {
    ADD_FAILURE() << "nettest: cannot start " << cmd;
    return nullptr;
  }
  return std::unique_ptr<Proc>(new Proc(pid, log));
}

std::unique_ptr<Netns> Netns::New(std::string_view tag) {
  std::string name = base::Sprintf("%s-%d-%d", tag, getpid(), counter.fetch_add(1));
  auto [rc, out] = RunArgv({"ip", "netns", "add", name});
  if (rc != 0) {
    ADD_FAILURE() << "nettest: ip netns add " << name << ": " << out;
    return nullptr;
  }
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  auto ns = std::unique_ptr<Netns>(new Netns(name, fd));
  if (fd < 0) ADD_FAILURE() << "nettest: cannot open namespace " << name;
  Must(ns.get(), "ip link set lo up");
  return ns;
}

Netns::~Netns() {
  // Kill what still runs inside, then delete the namespace.
  for (int round = 0; round < 3; round++) {
    auto [rc, out] = RunArgv({"ip", "netns", "pids", name_});
    if (rc != 0 || out.find_first_not_of(" \n") == std::string::npos) break;
    std::istringstream ss(out);
    int pid;
    while (ss >> pid) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd_ >= 0) close(fd_);
  RunArgv({"ip", "netns", "del", name_});
}

std::pair<int, std::string> Netns::Run(const std::string& cmd) const {
  return RunArgv(InNs(this, cmd));
}

std::string Netns::MustRun(const std::string& cmd) const {
  auto [rc, out] = Run(cmd);
  if (rc != 0)
    ADD_FAILURE() << "nettest: in " << name_ << ": `" << cmd << "` failed (" << rc << "): " << out;
  return out;
}

std::unique_ptr<Proc> Netns::Start(const std::string& cmd) const {
  std::string log = TempLog("proc");
  int pid = Spawn(InNs(this, cmd), log);
  if (pid <= 0) {
    ADD_FAILURE() << "nettest: cannot start " << cmd << " in " << name_;
    return nullptr;
  }
  return std::unique_ptr<Proc>(new Proc(pid, log));
}

void Netns::RunIn(const std::function<void()>& fn) const {
  std::thread t([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "nettest: setns into " << name_ << " failed";
      return;
    }
    fn();
  });
  t.join();
}

void Veth(const Netns* a, const std::string& ifA, const std::string& addrA, const Netns* b,
          const std::string& ifB, const std::string& addrB) {
  // Each end is made directly inside its namespace, so that tests running in parallel may use
  // the same interface names in namespaces of their own.
  auto where = [](const Netns* ns) { return ns ? " netns " + ns->Name() : std::string(); };
  Must(nullptr,
       base::Sprintf("ip link add %s%s type veth peer name %s%s", ifA, where(a), ifB, where(b)));
  auto up = [](const Netns* ns, const std::string& ifn, const std::string& addr) {
    if (!addr.empty()) {
      bool v6 = addr.find(':') != std::string::npos;
      Must(ns, base::Sprintf("ip %s addr add %s dev %s%s", v6 ? "-6" : "-4", addr, ifn,
                             v6 ? " nodad" : ""));
    }
    Must(ns, base::Sprintf("ip link set %s up", ifn));
  };
  up(a, ifA, addrA);
  up(b, ifB, addrB);
  // A veth end's carrier comes up a moment after both ends are up; wait for it so that tests
  // see the link as up (operstate UP) from the start.
  for (auto [ns, ifn] : {std::pair{a, ifA}, std::pair{b, ifB}}) {
    std::string cmd = "cat /sys/class/net/" + ifn + "/operstate";
    bool ok = Eventually([&] { return RunArgv(InNs(ns, cmd)).second.starts_with("up"); },
                         5 * base::Second);
    if (!ok) ADD_FAILURE() << "nettest: " << ifn << " did not come up";
  }
}

void Bridge(const Netns& hub, const std::string& br) {
  Must(&hub, base::Sprintf("ip link add %s type bridge && ip link set %s up", br, br));
}

void Attach(const Netns& hub, const std::string& br, const Netns& n, const std::string& ifN,
            const std::string& addrN) {
  // The hub-side end is named after the namespace counter so that many attachments fit 15 bytes.
  std::string hubIf = base::Sprintf("b%d-%s", counter.fetch_add(1), ifN).substr(0, 15);
  Veth(&hub, hubIf, "", &n, ifN, addrN);
  Must(&hub, base::Sprintf("ip link set %s master %s", hubIf, br));
}

std::unique_ptr<Capture> Capture::Start(const Netns& ns, const std::string& iface,
                                        const std::string& filter) {
  std::string path = TempLog("cap");
  auto p = ns.Start(
      base::Sprintf("exec tcpdump --immediate-mode -U -n -i %s -w %s %s", iface, path, filter));
  if (!p) return nullptr;
  bool listening = Eventually([&] { return p->Output().find("listening on") != std::string::npos; },
                              5 * base::Second);
  if (!listening) ADD_FAILURE() << "nettest: tcpdump did not start: " << p->Output();
  return std::unique_ptr<Capture>(new Capture(std::move(p), path));
}

Capture::~Capture() {
  if (proc_) proc_->Stop();
  unlink(path_.c_str());
}

std::string Capture::Stop() {
  if (proc_ && proc_->Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the last packets land
    kill(proc_->Pid(), SIGINT);
    Eventually([&] { return !proc_->Running(); }, 3 * base::Second);
    proc_->Stop();
  }
  return path_;
}

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing::nettest
