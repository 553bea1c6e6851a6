#include "testing/nettest/nettest.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testing/tmpdir.h"

extern char** environ;
// The sanitizers' runtime, when one is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace testing::nettest {
namespace {

std::atomic<int> counter{0};

// ---- What an abrupt end leaves behind ----
// A test binary ended by SIGTERM, SIGINT or SIGHUP (a stopped ctest or CI run), by SIGABRT or
// by a sanitizer's report runs no destructors: its namespaces would stay mounted and the
// programs it started, in sessions of their own, would live on. The handler, installed with the
// first namespace or background program unless the test has one of its own, names the cause,
// kills every program the harness started (through pidfds, so a pid reused since is never hit)
// and every process left inside the harness's namespaces, deletes the namespaces, then ends the
// process by the same signal (a sanitizer's runtime ends it itself). Everything it does is
// async-signal-safe.

constexpr int kMaxLive = 256;
std::atomic<int> liveProcFd[kMaxLive];  // pidfds of running programs; -1: a free slot
std::atomic<int> liveProcPid[kMaxLive];
// The namespaces' mount points (/run/netns/NAME) and inodes; a slot is free (0), being
// written (1) or in use (2).
std::atomic<int> liveNsState[kMaxLive];
char liveNsPath[kMaxLive][96];
std::atomic<ino_t> liveNsIno[kMaxLive];
std::atomic<pid_t> handlerOwner{0};
std::atomic<bool> handling{false};

// Appends text, or n in decimal, to buf (size cap) at *len; async-signal-safe.
void Append(char* buf, size_t cap, size_t* len, const char* text) {
  while (*text && *len + 1 < cap) buf[(*len)++] = *text++;
}
void AppendInt(char* buf, size_t cap, size_t* len, long n) {
  char digits[24];
  int i = 0;
  const bool neg = n < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
  do digits[i++] = char('0' + u % 10);
  while ((u /= 10) != 0);
  if (neg) digits[i++] = '-';
  while (i > 0 && *len + 1 < cap) buf[(*len)++] = digits[--i];
}

// "/proc/PID" followed by leaf, terminated, in path; async-signal-safe.
void ProcPath(char (&path)[48], long pid, const char* leaf) {
  size_t len = 0;
  Append(path, sizeof path, &len, "/proc/");
  AppendInt(path, sizeof path, &len, pid);
  Append(path, sizeof path, &len, leaf);
  path[len] = 0;
}

// Whether ino is one of the live namespaces.
bool LiveNsInode(ino_t ino) {
  for (int i = 0; i < kMaxLive; i++) {
    if (liveNsState[i].load() == 2 && liveNsIno[i].load() == ino) return true;
  }
  return false;
}

// SIGKILLs every process (other than this one) whose network namespace is a live one.
void KillInsideLiveNamespaces() {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      long pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9'; c++) pid = pid * 10 + (*c - '0');
      if (c == name || *c != 0 || pid == ::getpid()) continue;
      char path[48];
      ProcPath(path, pid, "/ns/net");
      struct stat st;
      if (::stat(path, &st) == 0 && LiveNsInode(st.st_ino)) ::kill(pid_t(pid), SIGKILL);
    }
  }
  ::close(dir);
}

// Kills every program the harness started and every process left in its namespaces, and deletes
// the namespaces; async-signal-safe.
void CleanUpLive() {
  for (int i = 0; i < kMaxLive; i++) {
    const int fd = liveProcFd[i].exchange(-1);
    // The leader not yet reaped, its group id is still its own: the group goes with it.
    if (fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
      ::kill(-liveProcPid[i].load(), SIGKILL);
  }
  // Twice: a process that was forking as the first pass passed it may have left a child.
  KillInsideLiveNamespaces();
  KillInsideLiveNamespaces();
  // What "ip netns del" does: the namespace goes once nothing holds it.
  for (int i = 0; i < kMaxLive; i++) {
    int live = 2;
    if (!liveNsState[i].compare_exchange_strong(live, 1)) continue;
    ::umount2(liveNsPath[i], MNT_DETACH);
    ::unlink(liveNsPath[i]);
  }
}

void OnTerminate(int sig, siginfo_t* si, void*) {
  // A child forked without exec (a death test, say) inherits the handler: it has nothing of
  // the harness's to undo.
  if (::getpid() != handlerOwner.load() || handling.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  char msg[640];
  size_t len = 0;
  Append(msg, sizeof msg, &len, "\nnettest: ended by signal ");
  AppendInt(msg, sizeof msg, &len, sig);
  Append(msg, sizeof msg, &len, " from pid ");
  AppendInt(msg, sizeof msg, &len, si->si_pid);
  Append(msg, sizeof msg, &len, " (");
  char path[48];
  ProcPath(path, si->si_pid, "/cmdline");
  if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    ssize_t n = ::read(fd, msg + len, sizeof msg - len - 4);
    for (ssize_t i = 0; i < n; i++)
      if (msg[len + size_t(i)] == 0) msg[len + size_t(i)] = ' ';
    if (n > 0) len += size_t(n);
    ::close(fd);
  }
  Append(msg, sizeof msg, &len, "); cleaning up\n");
  (void)!::write(2, msg, len);
  CleanUpLive();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A sanitizer's report ends the process with neither a signal nor destructors; its runtime calls
// this first.
void OnSanitizerDeath() {
  if (::getpid() != handlerOwner.load() || handling.exchange(true)) return;
  static const char msg[] = "\nnettest: ended by a sanitizer's report; cleaning up\n";
  (void)!::write(2, msg, sizeof msg - 1);
  CleanUpLive();
}

void InstallTerminateHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& f : liveProcFd) f = -1;
    handlerOwner = ::getpid();
    struct sigaction sa {};
    sa.sa_sigaction = OnTerminate;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    // SIGABRT: a failed check or an escaped exception (std::terminate).
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
          old.sa_handler == SIG_DFL)
        ::sigaction(sig, &sa, nullptr);
    }
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnSanitizerDeath);
  });
}

// Remembers a running program for the handler; returns its slot, or -1.
int HoldProc(int pid) {
  InstallTerminateHandler();
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  for (int i = 0; i < kMaxLive; i++) {
    int none = -1;
    // -2 reserves the slot while its pid is written; the handler skips it.
    if (!liveProcFd[i].compare_exchange_strong(none, -2)) continue;
    liveProcPid[i] = pid;
    liveProcFd[i] = fd;
    return i;
  }
  ::close(fd);
  return -1;
}

void ReleaseProc(int slot) {
  if (slot < 0) return;
  const int fd = liveProcFd[slot].exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Remembers a namespace for the handler (true) or forgets it (false).
void HoldNs(const std::string& name, int fd, bool hold) {
  const std::string path = "/run/netns/" + name;
  if (path.size() >= sizeof liveNsPath[0]) return;
  if (hold) InstallTerminateHandler();
  struct stat st {};
  if (hold && (fd < 0 || ::fstat(fd, &st) != 0)) return;
  for (int i = 0; i < kMaxLive; i++) {
    int want = hold ? 0 : 2;
    if (!hold && path != liveNsPath[i]) continue;
    if (!liveNsState[i].compare_exchange_strong(want, 1)) continue;
    std::strcpy(liveNsPath[i], hold ? path.c_str() : "");
    liveNsIno[i] = hold ? st.st_ino : 0;
    liveNsState[i] = hold ? 2 : 0;
    return;
  }
}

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
  ::testing::TmpName tmpl("nettest-out-XXXXXX");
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
  ::testing::TmpName tmpl(std::string("nettest-") + what + "-XXXXXX");
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl.str();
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

Proc::Proc(int pid, std::string logPath)
    : pid_(pid), slot_(HoldProc(pid)), log_(std::move(logPath)) {}

Proc::~Proc() {
  Stop();
  if (!log_.empty()) unlink(log_.c_str());
}

void Proc::reaped() {
  done_ = true;
  ReleaseProc(slot_);
  slot_ = -1;
}

void Proc::Stop() {
  if (done_ || pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // anything the leader left behind in its group
      reaped();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped();
}

bool Proc::Running() {
  if (done_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) reaped();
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
  HoldNs(name, fd, true);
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
  HoldNs(name_, -1, false);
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
