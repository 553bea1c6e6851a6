// Processes: starting a child with pipes on its standard streams, its exit status, and the
// process list.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"

namespace winapi {

// What a child's standard stream is connected to.
enum class Stdio { kNull, kInherit, kPipe };

struct Command {
  std::string path;               // the executable; a name without "/" is found on PATH
  std::vector<std::string> args;  // arguments after the program name
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  bool stderr_to_stdout = true;  // else standard error is inherited, or a pipe of its own:
  bool stderr_pipe = false;      // with stderr_to_stdout false, StderrFd() reads standard error
  // DETACHED_PROCESS: the child gets a session of its own (setsid) and no controlling terminal.
  bool detached = true;
  // The child's environment ("KEY=value" each); none: this process's.
  std::optional<std::vector<std::string>> env = std::nullopt;
};

// The error of a child that did not exit with status 0. Its text is "exit status N" or
// "signal: <name>" ("signal: killed").
class ExitError final : public base::ErrorBase {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string Message() const override;
  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const { return code_; }
  int Signal() const { return signal_; }

 private:
  int code_;
  int signal_;
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // CreateProcess. Only the pipes' child ends reach the child; every other descriptor of this
  // process stays out. A missing executable fails with ERROR_FILE_NOT_FOUND.
  static base::Result<std::unique_ptr<Process>> Start(const Command& cmd);

  pid_t Pid() const { return pid_; }
  // The parent ends of the pipes (-1 when the stream is not a pipe or is closed).
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  // Writes all of data to the child's standard input.
  base::Error WriteStdin(std::span<const uint8_t> data);
  // Reads from the child's standard output; 0 at end of stream.
  base::Result<size_t> ReadStdout(std::span<uint8_t> buf);
  // Closes this end of the standard-input pipe: the child sees end of input.
  void CloseStdin();
  void CloseStdout();

  // Waits for the child to end: null after exit status 0, else an ExitError. Later calls return
  // the same result.
  base::Error Wait();
  // Signal as Windows delivers it to another process: only SIGKILL (TerminateProcess) reaches
  // the child; other signals fail with "not supported by windows".
  base::Error Signal(int sig);
  base::Error Kill() { return Signal(9); }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex wait_mu_;  // guards exited_ and result_
  bool exited_ = false;
  base::Error result_;
};

// QueryFullProcessImageNameW: the full path of the process's executable.
base::Result<std::string> ProcessImageName(pid_t pid);
// The path of this process's executable.
base::Result<std::string> ExecutablePath();

// One entry of a process snapshot (Toolhelp).
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string exe_file;  // the executable's file name, without directories
};
// The running processes.
base::Result<std::vector<ProcessEntry>> ProcessSnapshot();

}  // namespace winapi
