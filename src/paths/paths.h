// Where the daemon keeps its state, the protection of the state directory, the move of a state
// file from its older per-user location, and names of the daemon's named pipes.
//
// Windows folders map below the stand-in root (winapi/knownfolders.h); paths use "/".
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "types/logger/logger.h"

namespace paths {

// %ProgramData%/Brackwood/server-state.conf: the daemon's default --state.
std::string DefaultLarkspiredStateFile();

// %LocalAppData%/Brackwood/server-state.conf: where older versions kept the state file.
std::string LegacyStateFilePath();

// \\.\pipe\brackwood-<SID of the current user>, the developer pipe; "" when the current user
// cannot be found.
std::string WindowsDevLarkspiredSocket();

// Whether path lies below \\.\pipe\ProtectedPrefix\Administrators\ (ignoring case): longer than
// those 40 characters and starting with them.
bool IsWindowsProtectedPipe(std::string_view path);

// Creates dir and its missing parents (mode 0700), then applies the platform's protection to
// dir; the first failure is the error.
base::Error MkStateDir(const std::string& dir);

// The protection step: a directory whose last element is "brackwood" (any case) gets the
// current user as owner, its primary group as group, and a protected access list granting all
// rights, inherited by files and sub-directories, to the current user and
// BUILTIN\Administrators. Other directories are left as they are; a path that is not a
// directory is ERROR_INVALID_PARAMETER.
base::Error ensureStateDirPermsWindows(const std::string& dir);

// Moves the state file from old to new when new does not exist yet, and returns the path that
// holds the state: new once it is written (mode 0600, durably; old is then removed), old when
// the move failed, new when there was nothing to move. Failures are logged, never returned.
std::string TryConfigFileMigration(types::logger::Logf logf, const std::string& oldFile,
                                   const std::string& newFile);

}  // namespace paths
