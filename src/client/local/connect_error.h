// The wording of a failure to reach the daemon: whether an `ostreld` process runs, and whether
// its pipe is missing. The command line installs fixLarkspiredConnectErrorImpl as its hook.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

namespace client::local {

// The daemon's executable file name.
inline constexpr std::string_view kDaemonFileName = "ostreld";

// One running process as the process list names it.
struct ProcessInfo {
  int pid = 0;
  // The base name of its first command-line word, or its kernel name (comm) when the command
  // line is empty (kernel threads, a process that rewrote it).
  std::string exe;
};

// A failed connection to the daemon's pipe: "dial pipe <socket file>: <cause>". file is the
// pipe's socket file, which ServingPIDs looks up.
class PipeDialError final : public base::ErrorBase {
 public:
  PipeDialError(std::string file, base::Error err) : file_(std::move(file)), err_(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }
  const std::string& File() const { return file_; }

 private:
  std::string file_;
  base::Error err_;
};

// The processes that hold a socket listening at the path file (from /proc/net/unix and each
// process's descriptors; only those this process may look into).
std::vector<int> ServingPIDs(const std::string& file);
using ServerLister = std::function<std::vector<int>(const std::string&)>;

// The running processes, from /proc: readable for every user's processes, where another
// user's executable link is not.
base::Result<std::vector<ProcessInfo>> ListProcesses();

using ProcessLister = std::function<base::Result<std::vector<ProcessInfo>>()>;

// err reworded: naming a running `ostreld` (err wrapped), a missing pipe, or no daemon at all.
// When err names the pipe it failed on (PipeDialError), only a daemon that serves that pipe is
// named: another daemon's process says nothing about this one.
base::Error fixLarkspiredConnectErrorImpl(const base::Error& err);
// The same over the given process list (and servers of a pipe).
base::Error fixLarkspiredConnectErrorWith(const base::Error& err, const ProcessLister& list,
                                          const ServerLister& servers = ServingPIDs);

}  // namespace client::local
