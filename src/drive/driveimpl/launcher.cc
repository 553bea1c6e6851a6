#include "drive/driveimpl/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/errno.h"

#include "drive/driveimpl/remote.h"

namespace drive::driveimpl {

namespace {

int pidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// The longest address line accepted.
constexpr size_t kMaxLine = 1024;

// The poll timeout that ends by t, in milliseconds; -1 for a zero t.
int msUntil(base::Time t, base::Time now) {
  if (t.IsZero()) return -1;
  const int64_t ms = (t.Sub(now).Nanoseconds() + 999'999) / 1'000'000;
  return int(std::clamp<int64_t>(ms, 0, 60'000));
}

// The earlier of two times, a zero time counting as none.
base::Time earliest(base::Time a, base::Time b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return a.Before(b) ? a : b;
}

}  // namespace

// One user's child: only the supervisor thread touches it.
struct FileServerLauncher::Child {
  Want want;
  bool gone = false;     // no longer wanted: dropped once its process has ended
  pid_t pid = 0;         // the running process, 0 when none
  int pidfd = -1;        // readable once the process has ended; -1 when none could be opened
  int out = -1;          // the process's standard output until its address line came
  std::string line;      // what it printed so far
  bool addrSet = false;  // its address line was handed on
  bool stopping = false;
  bool killed = false;
  base::Time lineBy;     // the address line is due by then
  base::Time killAt;     // while stopping: SIGKILL then
  base::Time startedAt;  // when the process started
  base::Time nextStart;  // while no process runs: when to start one
  base::Duration backoff;

  void closeOut() {
    if (out >= 0) ::close(out);
    out = -1;
  }
};

FileServerLauncher::FileServerLauncher(Options o) : o_(std::move(o)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) o_.Logf("larkdrive: eventfd: %v", base::SyscallErr("eventfd", errno));
  supervisor_ = std::thread([this] { supervise(); });
}

FileServerLauncher::~FileServerLauncher() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wake();
  supervisor_.join();
  if (wake_ >= 0) ::close(wake_);
}

void FileServerLauncher::wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

pid_t FileServerLauncher::Pid(const std::string& as) const {
  std::lock_guard lk(mu_);
  auto it = pids_.find(as);
  return it == pids_.end() ? 0 : it->second;
}

int FileServerLauncher::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

void FileServerLauncher::SetShares(const std::vector<Share>& shares) {
  std::vector<Share> sorted = shares;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Share& a, const Share& b) { return CompareShares(&a, &b) < 0; });
  std::map<std::string, Want> want;
  std::map<std::string, bool> refused;
  for (const Share& s : sorted) {
    // A share that names nobody would be served with the daemon's own rights.
    if (s.As.empty()) {
      o_.Logf("larkdrive: share %q left out: set by no user", s.Name);
      continue;
    }
    if (refused.contains(s.As)) continue;
    auto it = want.find(s.As);
    if (it == want.end()) {
      auto creds = o_.Resolve ? o_.Resolve(s.As)
                              : base::Result<Credentials>(base::Unexpected(base::NewError("none")));
      if (!creds) {
        o_.Logf("larkdrive: no identity to serve %q's shares as: %v", s.As, creds.error());
        refused.emplace(s.As, true);
        continue;
      }
      Want w;
      w.Creds = std::move(*creds);
      it = want.emplace(s.As, std::move(w)).first;
    }
    it->second.Names.push_back(s.Name);
    it->second.Args.push_back(s.Name);
    it->second.Args.push_back(s.Path);
  }
  {
    std::lock_guard lk(mu_);
    want_ = std::move(want);
    ++gen_;
  }
  wake();
}

bool FileServerLauncher::start(Child& c, base::Time now) {
  auto fail = [&](base::Error err) {
    o_.Logf("larkdrive: starting the file server: %v", err);
    c.backoff = std::min(o_.MaxBackoff, c.backoff * 2);
    c.nextStart = now.Add(c.backoff);
    return false;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(base::SyscallErr("pipe", errno));
  // Everything the child needs is made before the fork: it may only make system calls.
  std::vector<std::string> args = {o_.Exe, "serve-zurovuvaz"};
  args.insert(args.end(), c.want.Args.begin(), c.want.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Credentials& cr = c.want.Creds;
  const pid_t parent = ::getpid();
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]), ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    return fail(base::SyscallErr("fork", e));
  }
  if (pid == 0) {
    if (::dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    if (devnull >= 0 && ::dup2(devnull, STDIN_FILENO) < 0) _exit(126);
    (void)syscall(SYS_close_range, 3U, ~0U, 0U);
    // Groups, then the group, then the user: once the user is dropped the rest cannot change.
    if (syscall(SYS_setgroups, cr.Groups.size(), cr.Groups.data()) != 0) _exit(126);
    if (syscall(SYS_setresgid, cr.Gid, cr.Gid, cr.Gid) != 0) _exit(126);
    if (syscall(SYS_setresuid, cr.Uid, cr.Uid, cr.Uid) != 0) _exit(126);
    // Ends with the daemon (the death signal is reset by the change of user, so set after it).
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (devnull >= 0) ::close(devnull);
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  c.pid = pid;
  // The process is not reaped before its pidfd is open, so the pid cannot name another one.
  c.pidfd = pidfdOpen(pid);
  c.out = fds[0];
  c.line.clear();
  c.addrSet = c.stopping = c.killed = false;
  c.startedAt = now;
  c.lineBy = now.Add(o_.LineTimeout);
  std::lock_guard lk(mu_);
  ++starts_;
  return true;
}

void FileServerLauncher::beginStop(Child& c, base::Time now, bool failed) {
  if (failed) {
    c.backoff = std::min(o_.MaxBackoff, c.backoff * 2);
    c.nextStart = now.Add(c.backoff);
  }
  c.closeOut();
  if (c.addrSet && o_.SetAddr) o_.SetAddr(c.want.Names, "");
  c.addrSet = false;
  if (c.stopping || c.pid == 0) return;
  c.stopping = true;
  c.killAt = now.Add(o_.StopTimeout);
  (void)::kill(c.pid, SIGTERM);  // not reaped yet: the pid is still this child's
}

void FileServerLauncher::readAddr(Child& c, base::Time now) {
  for (;;) {
    char buf[256];
    const ssize_t got = ::read(c.out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    base::Error err;
    if (got <= 0) {
      err = got < 0 ? base::SyscallErr("read", errno) : base::NewError("the child ended first");
    } else {
      c.line.append(buf, size_t(got));
      if (const size_t nl = c.line.find('\n'); nl != std::string::npos) {
        c.line.resize(nl);
        c.closeOut();
        if (!ValidFileServerAddr(c.line)) {
          o_.Logf(
              "larkdrive: starting the file server: the file server printed no valid "
              "address line");
          return beginStop(c, now, true);
        }
        if (o_.SetAddr) o_.SetAddr(c.want.Names, c.line);
        c.addrSet = true;
        return;
      }
      if (c.line.size() <= kMaxLine) continue;
      err = base::NewError("line too long");
    }
    o_.Logf("larkdrive: starting the file server: no address line from the file server: %v", err);
    return beginStop(c, now, true);
  }
}

bool FileServerLauncher::reap(Child& c, base::Time now) {
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(c.pid, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  // Ended (or, with r < 0, no longer ours to wait for).
  c.closeOut();
  if (c.pidfd >= 0) ::close(c.pidfd);
  c.pidfd = -1;
  c.pid = 0;
  if (c.addrSet && o_.SetAddr) o_.SetAddr(c.want.Names, "");
  c.addrSet = false;
  if (c.stopping) {
    c.stopping = false;
  } else if (!c.gone) {
    // Ended by itself: wait before the next try, longer each time it ends soon.
    c.backoff = now.Sub(c.startedAt) >= o_.HealthyAfter ? o_.MinBackoff
                                                        : std::min(o_.MaxBackoff, c.backoff * 2);
    c.nextStart = now.Add(c.backoff);
    o_.Logf("larkdrive: file server ended; starting it again in %v", c.backoff);
  }
  return true;
}

void FileServerLauncher::reconcile(std::map<std::string, Want> want, base::Time now) {
  for (auto& [user, c] : children_) {
    auto it = want.find(user);
    if (it == want.end()) {
      c->gone = true;
      beginStop(*c, now, false);
      continue;
    }
    c->gone = false;
    if (!(it->second == c->want)) {
      // New shares: the old child's address goes with it, and a new one starts at once, with
      // the back-off from the start.
      beginStop(*c, now, false);
      c->want = std::move(it->second);
      c->backoff = o_.MinBackoff;
      c->nextStart = now;
    }
    want.erase(it);
  }
  for (auto& [user, w] : want) {
    auto c = std::make_unique<Child>();
    c->want = std::move(w);
    c->backoff = o_.MinBackoff;
    c->nextStart = now;
    children_.emplace(user, std::move(c));
  }
}

void FileServerLauncher::supervise() {
  uint64_t seen = 0;
  for (;;) {
    std::optional<std::map<std::string, Want>> changed;
    {
      std::lock_guard lk(mu_);
      if (quit_) break;
      if (gen_ != seen) {
        seen = gen_;
        changed = want_;
      }
    }
    base::Time now = base::Now();
    if (changed) reconcile(std::move(*changed), now);
    // Reap what ended, then act on what is due; the next wake-up is the earliest deadline.
    base::Time next;
    bool blind = false;  // a child without a pidfd: its end is looked for every 100 ms
    for (auto it = children_.begin(); it != children_.end();) {
      Child& c = *it->second;
      if (c.pid != 0) reap(c, now);
      if (c.pid == 0 && c.gone) {
        it = children_.erase(it);
        continue;
      }
      if (c.pid == 0 && !now.Before(c.nextStart)) start(c, now);
      if (c.pid != 0) {
        if (c.out >= 0 && !now.Before(c.lineBy)) {
          o_.Logf(
              "larkdrive: starting the file server: no address line from the file server: "
              "timed out");
          beginStop(c, now, true);
        }
        if (c.stopping && !c.killed && !now.Before(c.killAt)) {
          (void)::kill(c.pid, SIGKILL);
          c.killed = true;
        }
        if (c.out >= 0) next = earliest(next, c.lineBy);
        if (c.stopping && !c.killed) next = earliest(next, c.killAt);
        blind = blind || c.pidfd < 0;
      } else {
        next = earliest(next, c.nextStart);
      }
      ++it;
    }
    {
      std::lock_guard lk(mu_);
      pids_.clear();
      for (const auto& [user, c] : children_) {
        if (c->pid != 0) pids_[user] = c->pid;
      }
    }
    std::vector<pollfd> fds;
    std::vector<Child*> owners;  // the child of each entry past the first
    fds.push_back({.fd = wake_, .events = POLLIN, .revents = 0});
    for (auto& [user, c] : children_) {
      if (c->pidfd >= 0) {
        fds.push_back({.fd = c->pidfd, .events = POLLIN, .revents = 0});
        owners.push_back(c.get());
      }
      if (c->out >= 0) {
        fds.push_back({.fd = c->out, .events = POLLIN, .revents = 0});
        owners.push_back(c.get());
      }
    }
    int timeout = msUntil(next, now);
    if (blind || wake_ < 0) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
    now = base::Now();
    for (size_t i = 1; i < fds.size(); ++i) {
      Child& c = *owners[i - 1];
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == c.out) {
        readAddr(c, now);
      } else if (fds[i].fd == c.pidfd) {
        // Reaped in the next round, which also acts on what its end makes due.
      }
    }
  }
  stopAll();
}

void FileServerLauncher::stopAll() {
  const base::Time now = base::Now();
  for (auto& [user, c] : children_) {
    c->gone = true;
    beginStop(*c, now, false);
  }
  // Each gets StopTimeout to end on SIGTERM; then SIGKILL, which it cannot outlast.
  const base::Time killAt = now.Add(o_.StopTimeout);
  for (;;) {
    bool running = false;
    std::vector<pollfd> fds;
    for (auto& [user, c] : children_) {
      if (c->pid == 0 || reap(*c, base::Now())) continue;
      running = true;
      if (c->pidfd >= 0) fds.push_back({.fd = c->pidfd, .events = POLLIN, .revents = 0});
    }
    if (!running) break;
    const base::Time t = base::Now();
    if (!t.Before(killAt)) {
      for (auto& [user, c] : children_) {
        if (c->pid != 0) (void)::kill(c->pid, SIGKILL);
      }
      for (auto& [user, c] : children_) {
        if (c->pid == 0) continue;
        while (::waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        c->pid = 0;
        if (c->pidfd >= 0) ::close(c->pidfd);
        c->pidfd = -1;
      }
      break;
    }
    (void)::poll(fds.data(), fds.size(), std::min(100, msUntil(killAt, t)));
  }
  children_.clear();
  std::lock_guard lk(mu_);
  pids_.clear();
}

namespace {

class launchingFileSystemForRemote final : public drive::FileSystemForRemote {
 public:
  launchingFileSystemForRemote(types::logger::Logf logf, FileServerLauncher::Options o)
      : inner_(std::make_shared<driveimpl::FileSystemForRemote>(logf)) {
    o.Logf = logf ? logf : types::logger::StderrLogf();
    std::weak_ptr<driveimpl::FileSystemForRemote> weak = inner_;
    o.SetAddr = [weak](const std::vector<std::string>& shares, const std::string& line) {
      if (auto in = weak.lock()) in->SetShareFileServerAddr(shares, line);
    };
    launcher_ = std::make_unique<FileServerLauncher>(std::move(o));
  }
  void SetFileServerAddr(const std::string& addr) override { inner_->SetFileServerAddr(addr); }
  void SetShares(const std::vector<Share>& shares) override {
    inner_->SetShares(shares);
    launcher_->SetShares(shares);
  }
  void ServeHTTPWithPerms(const Permissions& perms, base::http::ResponseWriter& w,
                          base::http::Request& r) override {
    inner_->ServeHTTPWithPerms(perms, w, r);
  }
  base::Error Close() override {
    launcher_->SetShares({});
    return inner_->Close();
  }

 private:
  std::shared_ptr<driveimpl::FileSystemForRemote> inner_;
  std::unique_ptr<FileServerLauncher> launcher_;
};

}  // namespace

std::shared_ptr<drive::FileSystemForRemote> NewLaunchingFileSystemForRemote(
    types::logger::Logf logf, FileServerLauncher::Options o) {
  return std::make_shared<launchingFileSystemForRemote>(std::move(logf), std::move(o));
}

}  // namespace drive::driveimpl
