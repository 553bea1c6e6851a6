// The directories that the processes of every user share, and the per-user ones inside them.
//
// A machine directory is created by whoever may (mode 0755 unless said) and is trusted only when
// it is owned by root, or by this process's user where that user owns the whole tree (a root
// moved for tests), and nobody else can write it unless it has the sticky bit. A per-user
// directory is an entry of a shared directory (mode 01777) owned by its user, mode 0700, created
// on first use by that user or by root for it. An entry of another owner, a link, or one writable
// by others is refused with ERROR_ACCESS_DENIED and never followed; root, making a user's
// directory, moves such an entry aside (".refused-<name>-...", still its owner's) instead, and
// gives a root-owned one (root's own making, which nobody else could write in) to the user.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/errors.h"
#include "winapi/unique_fd.h"

namespace winapi::internal {

// Opens the machine directory path, creating it and its missing parents when create is set and
// this process may; *created (if given) tells whether this call made it.
base::Result<UniqueFd> OpenMachineDir(const std::string& path, mode_t mode, bool create,
                                      bool* created = nullptr);

// Opens the per-user directory name of uid below the shared directory parent, creating both when
// create is set and this process may; *created (if given) tells whether this call made name.
base::Result<UniqueFd> OpenUserDir(const std::string& parent, const std::string& name, uid_t uid,
                                   bool create, bool* created = nullptr);

// Makes the shared directories of the tree below root (the users' profiles, hives and policy
// sections), so that a user's first process finds its place. Root does it with the machine hive.
void MakeSharedDirs(const std::string& root);

// Gives the file name below dir, just made by this process, to uid when this process is root
// and uid is another user, so the user's own processes can use it.
void GiveTo(int dir, const char* name, uid_t uid);

}  // namespace winapi::internal
