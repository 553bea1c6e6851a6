/*
 * Measures free space on a file system and refuses writes that would take it below a floor. Admit
 * tests a declared length once, while BeforeWrite counts bytes as they arrive and asks again only
 * from time to time.
 */
#include "base/freespace.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "base/format.h"

namespace base {

std::optional<uint64_t> FreeBytesOf(int fd) {
  struct statvfs vs {};
  if (fd < 0 || ::fstatvfs(fd, &vs) != 0) return std::nullopt;
  return uint64_t(vs.f_bavail) * vs.f_frsize;
}

std::optional<uint64_t> FreeBytesAt(const char* path) {
  struct statvfs vs {};
  if (::statvfs(path, &vs) != 0) return std::nullopt;
  return uint64_t(vs.f_bavail) * vs.f_frsize;
}

Error FreeSpaceFloor::check(uint64_t want) {
  if (minFree_ == 0 || !freeBytes_) return nullptr;
  const std::optional<uint64_t> free = freeBytes_();
  if (!free || *free >= minFree_ + want) return nullptr;
  return Errorf("%w: %d bytes free, %d must stay free", ErrNotEnoughSpace, *free, minFree_);
}

Error FreeSpaceFloor::Admit(int64_t length) {
  if (length <= 0) return nullptr;
  return check(uint64_t(length));
}

Error FreeSpaceFloor::BeforeWrite(size_t n) {
  if (minFree_ == 0) return nullptr;
  // sinceCheck_ starts at kCheckEvery, so even a first write of one byte passes the limit. Asking
  // for a whole kCheckEvery covers the unchecked writes that follow.
  if (sinceCheck_ + n > kCheckEvery) {
    sinceCheck_ = 0;
    if (Error err = check(std::max<uint64_t>(kCheckEvery, n))) return err;
  }
  sinceCheck_ += n;
  return nullptr;
}

}  // namespace base
