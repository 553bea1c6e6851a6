// The older per-user preferences directory (home\AppData\Local\Brackwood) that the profile
// manager migrates once. The directory belongs to the user, so the daemon reads and writes it
// with the user's file-system identity and follows no symbolic link on the way: a user cannot
// point the daemon at a file only the daemon may read or write.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/errors.h"
#include "vav/prefs.h"

namespace ipnlocal {

// The sentinel file whose presence marks a migrated directory.
inline constexpr std::string_view kLegacySentinelName = "_migrated-to-profiles.conf";
// The preferences file in the legacy directory.
inline constexpr std::string_view kLegacyPrefsName = "prefs.conf";

// A legacy directory: home joined with AppData, Local and Brackwood, owned by uid.
struct LegacyPrefsDir {
  std::string Path;
  uid_t UID = 0;

  // Path joined with name, for messages.
  std::string File(std::string_view name) const;
  // Whether the sentinel exists; an error other than its absence is returned (a PathError of
  // "stat" naming the sentinel).
  base::Result<bool> SentinelExists() const;
  // Reads prefs.conf over the defaults as LoadPrefsWindows does; a missing file (or directory)
  // gives an error carrying ENOENT.
  base::Result<std::shared_ptr<vav::Prefs>> LoadPrefs() const;
  // Writes the empty sentinel with mode 0600, atomically (a temporary file renamed into place).
  base::Error WriteSentinel() const;
};

// Runs fn on a short-lived thread whose file-system uid, gid and groups are uid's, and waits
// for it. When the daemon is not root it cannot change identity and runs fn as itself, which
// grants nothing the daemon does not already have. The identity could not be taken: an error.
base::Error RunWithFileSystemIdentity(uid_t uid, const std::function<void()>& fn);

}  // namespace ipnlocal
