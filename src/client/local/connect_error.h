// The wording of a failure to reach the daemon: whether an `ostreld` process runs, and whether
// its pipe is missing. The command line installs fixLarkspiredConnectErrorImpl as its hook.
#pragma once

#include <functional>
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

// The running processes, from /proc: readable for every user's processes, where another
// user's executable link is not.
base::Result<std::vector<ProcessInfo>> ListProcesses();

using ProcessLister = std::function<base::Result<std::vector<ProcessInfo>>()>;

// err reworded: naming a running `ostreld` (err wrapped), a missing pipe, or no daemon at all.
base::Error fixLarkspiredConnectErrorImpl(const base::Error& err);
// The same over the given process list.
base::Error fixLarkspiredConnectErrorWith(const base::Error& err, const ProcessLister& list);

}  // namespace client::local
