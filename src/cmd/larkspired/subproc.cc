// The service host's worker supervision and the two child roles.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "cmd/larkspired/stdlog.h"
#include "cmd/larkspired/svchost.h"
#include "envknob/envknob.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "util/backoff/backoff.h"
#include "version/version.h"
#include "wf/wf.h"
#include "winapi/library.h"
#include "winapi/process.h"

extern char** environ;

namespace cmd::larkspired {
namespace {

// The write end of the running supervisor's signal pipe (-1 when none runs); the handler writes
// the signal's number to it.
std::atomic<int> signalPipeW{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = signalPipeW.load();
  if (fd >= 0) {
    char b = char(sig);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return base::Sprintf("signal %d", sig);
  }
}

// Routes interrupt and terminate to a pipe while it lives, then restores the former handlers.
class SignalRoute {
 public:
  SignalRoute() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalPipeW.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalRoute() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipeW.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The read end: one byte per signal, its number.
  int ReadFd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {
  }, oldTerm_{};
};

// The supervisor's worker record, shared with the stopper task.
struct WorkerRecord {
  std::mutex mu;  // guards proc and stopped
  std::shared_ptr<winapi::Process> proc;
  // Set by the stopper: no further worker starts, and one recorded later is stopped at once.
  bool stopped = false;

  // Marks the supervisor stopped and closes the current worker's standard input, which is the
  // stop protocol: the worker sees end of input and shuts down in order.
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (proc) proc->CloseStdin();
  }
};

// Copies a worker's output to logf line by line (at most 4096 bytes a piece) until the end of
// input; owns fd. The copy may outlive this object (a grandchild can hold the pipe open).
class OutputCopy {
 public:
  OutputCopy(int fd, types::logger::Logf logf) : done_(std::make_shared<Done>()) {
    std::thread([fd, logf = std::move(logf), done = done_] {
      run(fd, logf);
      std::lock_guard lock(done->mu);
      done->closed = true;
      done->cv.notify_all();
    }).detach();
  }
  // Waits up to timeout for the copy to reach the end of input.
  void Finish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(done_->mu);
    done_->cv.wait_for(lock, timeout, [&] { return done_->closed; });
  }

 private:
  struct Done {
    std::mutex mu;  // guards closed
    std::condition_variable cv;
    bool closed = false;
  };

  static void run(int fd, const types::logger::Logf& logf) {
    char buf[4096];
    std::string line;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++) {
        line += buf[i];
        if (buf[i] == '\n' || line.size() == sizeof buf) {
          logf("%s", line);
          line.clear();
        }
      }
    }
    if (!line.empty()) logf("%s", line);
    ::close(fd);
  }

  std::shared_ptr<Done> done_;
};

std::function<void()> startedHookForTest;  // set by tests before babysitProc runs

std::string bracketList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

void babysitProc(const base::Context& parent, const std::vector<std::string>& args,
                 types::logger::Logf logf) {
  auto exe = winapi::ExecutablePath();
  if (!exe) base::Fatal("cannot determine executable: " + exe.error().String());

  // The stop also ends a backoff wait early.
  auto [ctx, cancel] = base::WithCancel(parent);
  WorkerRecord worker;

  // The stopper: the first of a signal and the end of the context stops the worker.
  SignalRoute signals;
  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC) != 0) base::Fatal("babysitProc: pipe failed");
  auto unregister = base::AfterFunc(ctx, [w = wake[1]] {
    char b = 0;
    [[maybe_unused]] ssize_t n = write(w, &b, 1);
  });
  std::jthread stopper([&, sigFd = signals.ReadFd(), wakeFd = wake[0]] {
    for (;;) {
      // Without a signal route sigFd is -1, which poll passes over.
      struct pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char sig = 0;
      if ((fds[0].revents & POLLIN) && read(sigFd, &sig, 1) == 1) {
        logf("babysitProc: got signal: %v", signalName(sig));
        worker.Stop();
        cancel();
        return;
      }
      if (fds[1].revents) {
        logf("babysitProc: context done");
        worker.Stop();
        return;
      }
    }
  });

  // The worker is no service process: without the service host's mark it neither takes the
  // service role nor restricts its policy locks as the host does until it reports running.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with("LK_WINAPI_SERVICE=")) env.emplace_back(*e);
  }

  util::backoff::Backoff bo("babysitProc", logf, base::Duration(30 * base::Second));
  for (;;) {
    int64_t start = base::MonoNanos();
    stdlog::Logf()("exec: %q %v", *exe, bracketList(args));
    {
      std::lock_guard lock(worker.mu);
      if (worker.stopped) break;
    }
    winapi::Command cmd;
    cmd.path = *exe;
    cmd.args = args;
    cmd.stdin_mode = winapi::Stdio::kPipe;
    cmd.stdout_mode = winapi::Stdio::kPipe;
    cmd.stderr_to_stdout = true;
    cmd.detached = true;
    cmd.env = env;

    base::Error exitErr;
    std::string msg;
    auto started = winapi::Process::Start(cmd);
    if (!started) {
      exitErr = started.error();
      msg = base::Sprintf("starting subprocess failed: %v", exitErr);
    } else {
      std::shared_ptr<winapi::Process> proc = std::move(*started);
      std::optional<OutputCopy> copy;
      if (int out = dup(proc->StdoutFd()); out >= 0) {
        copy.emplace(out, logf);
      } else {
        logf("dup of the output pipe: %v", base::Errorf("errno %d", errno));
      }
      proc->CloseStdout();
      if (startedHookForTest) startedHookForTest();
      {
        // A stop that came after the check above still reaches this worker.
        std::lock_guard lock(worker.mu);
        worker.proc = proc;
        if (worker.stopped) proc->CloseStdin();
      }
      exitErr = proc->Wait();
      msg = base::Sprintf("subprocess exited: %v", exitErr);
      {
        std::lock_guard lock(worker.mu);
        proc->CloseStdin();
        worker.proc = nullptr;
      }
      if (copy) copy->Finish(std::chrono::seconds(1));
    }
    stdlog::Output(msg);

    if (envknob::String("LK_DEBUG_RESTART_CRASHED") == "0") stdlog::Fatal("Process ended.");
    if (base::Duration(base::MonoNanos() - start) >= base::Duration(60 * base::Second)) {
      bo.BackOff(ctx, nullptr);
    } else {
      bo.BackOff(ctx, base::Errorf("subproc early exit: %v", exitErr));
    }
    std::lock_guard lock(worker.mu);
    if (worker.stopped) break;
  }

  unregister();
  char b = 1;
  [[maybe_unused]] ssize_t n = write(wake[1], &b, 1);
  stopper.join();
  ::close(wake[0]);
  ::close(wake[1]);
  cancel();
}

void setBabysitStartedHookForTest(std::function<void()> fn) { startedHookForTest = std::move(fn); }

bool beWindowsSubprocess(std::span<const std::string> argv,
                         const StartVAVServerFunc& startVAVServer) {
  if (beFirewallKillswitch(argv)) return true;
  if (argv.size() != 3 || argv[1] != "/subproc") return false;
  const std::string& logID = argv[2];

  stdlog::SetDateTime(false);
  types::logger::Logf logf = stdlog::Logf();
  logf("Program starting: v%v: %q", version::Long(),
       std::vector<std::string>(argv.begin(), argv.end()));
  logf("subproc mode: logid=%v", logID);
  if (base::Error err = envknob::DiskConfigError()) {
    logf("Error reading environment config: %v", err);
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The only reader of standard input: its end is the stop request.
  std::thread([cancel = cancel, logf] {
    char buf[16];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        logf("subproc received EOF from stdin");
        cancel();
        return;
      }
      stdlog::Fatalf("stdin err (parent process died): %v", base::Errorf("read: errno %d", errno));
    }
  }).detach();

  std::string wintun = fullyQualifiedWintunPath(logf);
  if (auto lib = winapi::LoadLibraryEx(wintun); !lib) {
    logf("Error pre-loading \"%s\": %v", wintun, lib.error());
  }

  std::shared_ptr<lkd::System> sys = lkd::NewSystem();
  auto mon = net::netmon::Monitor::New(sys->Bus.Get(), logf);
  if (!mon) stdlog::Fatalf("Could not create netMon: %v", mon.error());
  sys->Set(*mon);

  types::logid::PublicID id;
  if (auto parsed = types::logid::ParsePublicID(logID)) id = *parsed;

  if (base::Error err = startVAVServer(ctx, logf, id, sys)) stdlog::Fatalf("ipnserver: %v", err);
  cancel();
  return true;
}

bool beFirewallKillswitch(std::span<const std::string> argv) {
  if (argv.size() != 3 || argv[1] != "/firewall") return false;
  stdlog::SetDateTime(false);
  int status = wf::RunKillswitchChild(argv[2], 0, stdlog::Logf());
  std::_Exit(status);
}

void dieOnPipeReadErrorOfFD(int fd) {
  char b;
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  std::_Exit(1);
}

}  // namespace cmd::larkspired
