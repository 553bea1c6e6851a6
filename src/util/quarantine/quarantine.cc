/*
 * Stores the zone mark on an open descriptor; a filesystem that refuses user attributes makes it
 * return an error.
 */
#include "util/quarantine/quarantine.h"

#include <sys/xattr.h>

#include <cerrno>

#include "base/errno.h"

namespace util::quarantine {

base::Error SetQuarantineAttr(int fd) {
  if (::fsetxattr(fd, kAttrName, kZoneIdentifier.data(), kZoneIdentifier.size(), 0) != 0) {
    return base::SyscallErr("fsetxattr", errno);
  }
  return nullptr;
}

}  // namespace util::quarantine
