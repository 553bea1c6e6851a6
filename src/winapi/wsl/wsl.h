// The stand-in for wsl.exe, the Windows Subsystem for Linux's command-line tool.
//
// A distribution is a directory <root>/WSL/<name> whose etc/ a command run in it sees as /etc:
// each command runs as root in a private mount namespace of its own with that directory bound
// over /etc. "-l" lists the distributions (the first by name is the default) in UTF-16LE with
// CR LF line ends, as the real tool does; "--shutdown" appends a line to <root>/WSL/shutdowns.
// The text of <root>/WSL/warning, when present, goes to standard error before every command,
// as the real tool prints its configuration warnings there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winapi::wsl {

// <root>/WSL.
std::string DistributionsDir();
// The installed distributions, sorted by name.
std::vector<std::string> Distributions();
// The output of "wsl.exe -l".
std::string ListOutput(const std::vector<std::string>& names);
// Whether name can be a distribution: not empty, no "/", not "." or "..".
bool ValidName(std::string_view name);

}  // namespace winapi::wsl
