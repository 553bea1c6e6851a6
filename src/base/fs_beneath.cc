#include "base/fs_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace base {

int OpenBeneath(int dirFD, std::string_view path, int flags, mode_t mode) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string rel = path.empty() ? "." : std::string(path);
  struct open_how how {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // openat2 refuses a mode without O_CREAT or O_TMPFILE.
  if (flags & (O_CREAT | __O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int i = 0; i < 8; i++) {  // a rename elsewhere in the tree may race the walk
    const long fd = ::syscall(SYS_openat2, dirFD, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return int(fd);
  }
  return -1;
}

}  // namespace base
