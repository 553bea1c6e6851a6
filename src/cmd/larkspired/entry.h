// The daemon's entry point: the order of the checks from the command line to the role that
// runs.
#pragma once

#include <string>
#include <vector>

namespace cmd::larkspired {

// Runs the program on argv (program name first); returns the exit status of a role that ended
// normally and ends the process itself otherwise.
int Main(const std::vector<std::string>& argv);

// Whether the Service Control Manager started this process; asked once, then cached.
bool isWindowsService();

}  // namespace cmd::larkspired
