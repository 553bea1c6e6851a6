/*
 * Reads a file to its end in 16 KiB chunks, turning a failed open or read into an error that names
 * the call and the path.
 */
#include "vav/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno.h"

namespace vav {

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::SyscallErr(("open " + path).c_str(), errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the value from read is saved first.
      int e = errno;
      ::close(fd);
      return base::Unexpected(base::SyscallErr(("read " + path).c_str(), e));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vav
