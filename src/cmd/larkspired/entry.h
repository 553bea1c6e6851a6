// The daemon's entry point: the order of the checks from the command line to the role that
// runs, and the hooks through which the service host's roles plug in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "feature/feature.h"

namespace cmd::larkspired {

// Runs the program on args (without the program name); returns the exit status of a role that
// ended normally and ends the process itself otherwise.
int Main(const std::vector<std::string>& args);

// ---- roles the service host provides ----

// The child roles "/firewall <GUID>" and "/subproc <log id>": runs the one the command line
// names and returns true, or returns false when neither applies.
inline feature::Hook<bool()> HookBeWindowsSubprocess;
// Whether the Service Control Manager started this process (asked once, then cached).
inline feature::Hook<base::Result<bool>()> HookIsWindowsService;
// Runs the service host until the service stops.
inline feature::Hook<base::Error()> HookRunWindowsService;
// The subcommands "install-system-daemon" and "uninstall-system-daemon".
inline feature::Hook<base::Error(const std::vector<std::string>&)> HookInstallSystemDaemon;
inline feature::Hook<base::Error(const std::vector<std::string>&)> HookUninstallSystemDaemon;

// Whether this process runs as a Windows service: HookIsWindowsService's cached answer, false
// when no service host is built in. A failed check ends the process with status 1.
bool isWindowsService();

}  // namespace cmd::larkspired
