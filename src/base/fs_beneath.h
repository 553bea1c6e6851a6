// Opening a path beneath a directory: no step of the walk may leave the directory's tree.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <string_view>

namespace base {

// Opens path (taken as relative; "" is dirFD itself) beneath the directory dirFD with open(2)
// flags and, for a file it creates, mode: no step of the walk, a symbolic link's target or a
// ".." included, may leave dirFD's tree, and an absolute link is refused even when it names a
// place inside. The resolution and the open are one step, so a link planted while the walk runs
// cannot lead it out. The descriptor (close-on-exec), or -1 with errno (EXDEV for a way out of
// the tree, ELOOP for a link loop or a final link under O_NOFOLLOW).
int OpenBeneath(int dirFD, std::string_view path, int flags, mode_t mode = 0);

// Whether an errno value of OpenBeneath refuses a link rather than reporting a missing or
// unreadable file: the path leads out of the tree or loops.
inline bool IsRefusedLinkErrno(int e) { return e == EXDEV || e == ELOOP; }

}  // namespace base
