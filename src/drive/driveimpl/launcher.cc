#include "drive/driveimpl/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "drive/driveimpl/remote.h"

namespace drive::driveimpl {

namespace {

int pidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int fd, int sig) {
  if (fd >= 0) (void)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
}

// Reads one line from fd within d; the line without its break.
base::Result<std::string> readLine(int fd, base::Duration d) {
  const base::Time deadline = base::Now().Add(d);
  std::string line;
  for (;;) {
    const base::Duration left = deadline.Sub(base::Now());
    if (left <= base::Duration()) return base::Unexpected(base::NewError("timed out"));
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, int(std::max<int64_t>(1, left.Milliseconds())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Unexpected(base::NewError("the child ended first"));
    line.append(buf, size_t(got));
    if (const size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > 1024) return base::Unexpected(base::NewError("line too long"));
  }
}

}  // namespace

FileServerLauncher::FileServerLauncher(Options o) : o_(std::move(o)) {
  supervisor_ = std::thread([this] { supervise(); });
}

FileServerLauncher::~FileServerLauncher() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  supervisor_.join();
}

pid_t FileServerLauncher::Pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

int FileServerLauncher::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

void FileServerLauncher::SetShares(const std::vector<Share>& shares) {
  std::optional<Want> want;
  if (!shares.empty()) {
    std::vector<Share> sorted = shares;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Share& a, const Share& b) { return CompareShares(&a, &b) < 0; });
    const std::string who = sorted.front().As;
    auto creds = o_.Resolve ? o_.Resolve(who) : base::Result<Credentials>(Credentials{});
    if (!creds) {
      o_.Logf("larkdrive: no identity to serve shares as: %v", creds.error());
    } else {
      want.emplace();
      want->Creds = std::move(*creds);
      for (const Share& s : sorted) {
        if (s.As != who) {
          o_.Logf("larkdrive: share %q left out: set by another user", s.Name);
          continue;
        }
        want->Args.push_back(s.Name);
        want->Args.push_back(s.Path);
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    want_ = std::move(want);
    ++gen_;
  }
  cv_.notify_all();
}

base::Error FileServerLauncher::start(const Want& w, std::unique_lock<std::mutex>& lk) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Errorf("pipe: %v", base::NewError(strerror(errno)));
  // Everything the child needs is made before the fork: it may only make system calls.
  std::vector<std::string> args = {o_.Exe, "serve-zurovuvaz"};
  args.insert(args.end(), w.Args.begin(), w.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Credentials c = w.Creds;
  const pid_t parent = ::getpid();
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]), ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    return base::Errorf("fork: %v", base::NewError(strerror(e)));
  }
  if (pid == 0) {
    if (::dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    if (devnull >= 0 && ::dup2(devnull, STDIN_FILENO) < 0) _exit(126);
    (void)syscall(SYS_close_range, 3U, ~0U, 0U);
    // Groups, then the group, then the user: once the user is dropped the rest cannot change.
    if (syscall(SYS_setgroups, c.Groups.size(), c.Groups.data()) != 0) _exit(126);
    if (syscall(SYS_setresgid, c.Gid, c.Gid, c.Gid) != 0) _exit(126);
    if (syscall(SYS_setresuid, c.Uid, c.Uid, c.Uid) != 0) _exit(126);
    // Ends with the daemon (the death signal is reset by the change of user, so set after it).
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (devnull >= 0) ::close(devnull);
  pid_ = pid;
  pidfd_ = pidfdOpen(pid);
  exited_ = false;
  ++starts_;
  std::thread([this, pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard l(mu_);
    if (pid_ == pid) exited_ = true;
    cv_.notify_all();
  }).detach();

  lk.unlock();
  auto line = readLine(fds[0], o_.LineTimeout);
  ::close(fds[0]);
  base::Error err;
  if (!line) {
    err = base::Errorf("no address line from the file server: %v", line.error());
  } else if (!ValidFileServerAddr(*line)) {
    err = base::NewError("the file server printed no valid address line");
  } else if (o_.SetAddr) {
    o_.SetAddr(*line);
  }
  lk.lock();
  if (err && pid_ == pid) stopLocked(lk);
  return err;
}

void FileServerLauncher::stopLocked(std::unique_lock<std::mutex>& lk) {
  if (pid_ == 0) return;
  const pid_t pid = pid_;
  pidfdSignal(pidfd_, SIGTERM);
  if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return exited_ || pid_ != pid; })) {
    pidfdSignal(pidfd_, SIGKILL);
    cv_.wait(lk, [&] { return exited_ || pid_ != pid; });
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  exited_ = false;
}

void FileServerLauncher::supervise() {
  std::unique_lock lk(mu_);
  uint64_t runGen = 0, startedGen = 0;
  base::Duration backoff = o_.MinBackoff;
  base::Time nextStart = base::Now(), startedAt;
  while (!quit_) {
    if (pid_ != 0 && (exited_ || runGen != gen_ || !want_)) {
      if (exited_ && runGen == gen_ && want_) {
        // Ended by itself: wait before the next try, longer each time it ends soon.
        backoff = base::Now().Sub(startedAt) >= o_.HealthyAfter
                      ? o_.MinBackoff
                      : std::min(o_.MaxBackoff, backoff * 2);
        nextStart = base::Now().Add(backoff);
        o_.Logf("larkdrive: file server ended; starting it again in %v", backoff);
      }
      stopLocked(lk);
      continue;
    }
    if (pid_ == 0 && want_) {
      if (startedGen != gen_) {
        // New shares: start at once, with the back-off from the start.
        startedGen = gen_;
        backoff = o_.MinBackoff;
        nextStart = base::Now();
      }
      if (!base::Now().Before(nextStart)) {
        const uint64_t gen = gen_;
        const Want w = *want_;
        startedAt = base::Now();
        if (base::Error err = start(w, lk)) {
          o_.Logf("larkdrive: starting the file server: %v", err);
          backoff = std::min(o_.MaxBackoff, backoff * 2);
          nextStart = base::Now().Add(backoff);
        }
        runGen = gen;
        continue;
      }
      cv_.wait_for(lk, std::chrono::nanoseconds(nextStart.Sub(base::Now()).Nanoseconds()));
      continue;
    }
    cv_.wait(lk);
  }
  stopLocked(lk);
}

namespace {

class launchingFileSystemForRemote final : public drive::FileSystemForRemote {
 public:
  launchingFileSystemForRemote(types::logger::Logf logf, FileServerLauncher::Options o)
      : inner_(std::make_shared<driveimpl::FileSystemForRemote>(logf)) {
    o.Logf = logf ? logf : types::logger::StderrLogf();
    std::weak_ptr<driveimpl::FileSystemForRemote> weak = inner_;
    o.SetAddr = [weak](const std::string& line) {
      if (auto in = weak.lock()) in->SetFileServerAddr(line);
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
