/*
 * Starts child processes with posix_spawn and lists the running ones from /proc. Start makes the
 * pipes, records how the child's descriptors are to be moved, spawns, and leaves the parent ends
 * in the Process, where the read, write and close methods use them until they become -1. Wait
 * reaps the child once and keeps the result under a mutex, while Signal prefers the pidfd that
 * Start opened. ProcessSnapshot combines each stat file with ProcessImageName, which also serves
 * ExecutablePath.
 */
#include "winapi/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "winapi/errors.h"

extern char** environ;

namespace winapi {

namespace {

// Takes the error number as an argument because a cleanup that runs first may change errno.
base::Error SysErr(std::string_view op, int e) {
  return base::Errorf("%s: %s: %w", op, std::strerror(e), MakeLinuxErrno(e));
}

// Setting -1 makes a second close do nothing, so the destructor can follow CloseStdin, and Start's
// cleanup can follow its own closes.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitError::Message() const {
  if (signal_ != 0) {
    std::string name = strsignal(signal_);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return base::Sprintf("exit status %d", code_);
}

Process::~Process() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(pidfd_);
}

base::Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  std::unique_ptr<Process> p(new Process());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  if (cmd.stdin_mode == Stdio::kPipe && pipe2(in, O_CLOEXEC) != 0) {
    return base::Unexpected(SysErr("stdin pipe", errno));
  }
  if (cmd.stdout_mode == Stdio::kPipe && pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::Unexpected(SysErr("stdout pipe", e));
  }
  const bool errPipe = !cmd.stderr_to_stdout && cmd.stderr_pipe;
  if (errPipe && pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::Unexpected(SysErr("stderr pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // kInherit adds no action: the child keeps this process's descriptor under the same number.
  auto connect = [&](Stdio mode, int pipe_end, int target, int flags) {
    if (mode == Stdio::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    } else if (mode == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  connect(cmd.stdin_mode, in[0], 0, O_RDONLY);
  connect(cmd.stdout_mode, out[1], 1, O_WRONLY);
  if (cmd.stderr_to_stdout) {
    if (cmd.stdout_mode == Stdio::kInherit) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      // Standard error follows wherever standard output went: the same pipe end, or a second open
      // of /dev/null.
      connect(cmd.stdout_mode, out[1], 2, O_WRONLY);
    }
  } else if (errPipe) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  // The actions run in the order they were added, so this must come after the dup2 calls; earlier,
  // it would close the pipe ends before they are copied to 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child starts with default signal handling and no blocked signals, whatever this
  // process ignores (such as SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s{cmd.path};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // A bare program name is looked up on the search path, as CreateProcess does.
  auto spawn = cmd.path.find('/') == std::string::npos ? posix_spawnp : posix_spawn;
  // The return value is the error number itself; errno is not consulted.
  int rc = spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends. If it kept out[1] open, ReadStdout would not see end of
  // stream after the child ended.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    cleanup();
    return base::Unexpected(base::Errorf("start %q: %w", cmd.path, SysErr("posix_spawn", rc)));
  }
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  p->stderr_fd_ = err[0];
  // A pidfd makes signalling safe even after the pid has been reaped and reused.
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return p;
}

base::Error Process::WriteStdin(std::span<const uint8_t> data) {
  if (stdin_fd_ < 0) return MakeErrno(ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write stdin", errno);
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    data = data.subspan(n);
  }
  return nullptr;
}

base::Result<size_t> Process::ReadStdout(std::span<uint8_t> buf) {
  if (stdout_fd_ < 0) return base::Unexpected(MakeErrno(ERROR_INVALID_HANDLE));
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(SysErr("read stdout", errno));
    return static_cast<size_t>(n);
  }
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }
void Process::CloseStdout() { CloseFd(stdout_fd_); }

base::Error Process::Wait() {
  std::lock_guard<std::mutex> hold(wait_mu_);
  // The child can be reaped only once, so later calls must use the stored result. A failed waitpid
  // is not stored, and the next call tries again.
  if (exited_) return result_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SysErr("wait", errno);
  exited_ = true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result_ = nullptr;
  } else if (WIFEXITED(status)) {
    result_ = base::MakeError<ExitError>(WEXITSTATUS(status), 0);
  } else {
    // The code -1 goes with a nonzero signal, which Message checks first: SIGKILL reads "signal:
    // killed".
    result_ = base::MakeError<ExitError>(-1, WTERMSIG(status));
  }
  return result_;
}

base::Error Process::Signal(int sig) {
  if (sig != SIGKILL) return base::NewError("not supported by windows");
  // The pid is used only when pidfd_open failed and left -1.
  int rc = pidfd_ >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0))
                       : ::kill(pid_, sig);
  if (rc != 0) return SysErr("kill", errno);
  return nullptr;
}

base::Result<std::string> ProcessImageName(pid_t pid) {
  std::string link = base::Sprintf("/proc/%d/exe", pid);
  std::vector<char> buf(4096);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Unexpected(SysErr("QueryFullProcessImageName", errno));
  // readlink cuts a long path without an error, so a completely filled buffer counts as too small.
  if (static_cast<size_t>(n) >= buf.size()) {
    return base::Unexpected(MakeErrno(ERROR_INSUFFICIENT_BUFFER));
  }
  return std::string(buf.data(), n);
}

base::Result<std::string> ExecutablePath() { return ProcessImageName(getpid()); }

base::Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return base::Unexpected(SysErr("process snapshot", errno));
  std::vector<ProcessEntry> out;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    // Only names that are wholly a positive number are processes: "42" passes, "self" does not.
    if (end == de->d_name || *end != '\0' || pid <= 0) continue;
    // /proc/<pid>/stat: "pid (comm) state ppid ...", comm may hold spaces and parentheses.
    // A process can end while it is read; its read then fails (ESRCH) and it is left out.
    // Streaming the buffer into a string stream keeps that failure from throwing.
    std::ifstream in(base::Sprintf("/proc/%d/stat", pid));
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string stat = buf.str();
    // The first "(" and the last ")" enclose the name. In "7 (a) b) S 1" they are at 2 and 7, the
    // name is "a) b", and the parent number is parsed from offset 10, where strtol skips the space
    // and reads 1.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // After the name: " <state> <ppid> ...".
    if (close + 3 >= stat.size()) continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(pid);
    e.exe_file = stat.substr(open + 1, close - open - 1);
    e.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 3, nullptr, 10));
    // The kernel's name is cut at 15 bytes; the executable's own name is better when readable.
    if (auto path = ProcessImageName(e.pid)) {
      std::string_view p = *path;
      // The kernel adds these 10 characters when the executable's file has been removed.
      if (p.ends_with(" (deleted)")) p.remove_suffix(10);
      e.exe_file = std::string(p.substr(p.rfind('/') + 1));
    }
    out.push_back(std::move(e));
  }
  closedir(d);
  return out;
}

}  // namespace winapi
