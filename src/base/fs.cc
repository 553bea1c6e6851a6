/*
 * Creates directory chains and reads whole files, turning errno values into errors that name the
 * path. MkdirAll recurses towards the root until it meets something that exists, then makes the
 * directories on the way back.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno.h"

namespace base {

PathError::PathError(std::string op, std::string path, int code)
    : op(std::move(op)), path(std::move(path)), code(code), cause_(ErrnoErr(code)) {}

std::string PathError::Message() const { return op + " " + path + ": " + cause_.String(); }

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return MakeError<PathError>("mkdir", dir, ENOTDIR);
  }
  // Trailing slashes are passed over to find the parent: for /a/b/ the last name ends at b and the
  // parent is /a. A slash at index 0 ends the recursion, as only the root lies above.
  size_t end = dir.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return MakeError<PathError>("mkdir", dir, e);
  }
  return nullptr;
}

Result<std::string> ReadWholeFile(const std::string& path, int openFlags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
  if (fd < 0) return Unexpected(SyscallErr(("open " + path).c_str(), errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's code is kept first.
      int e = errno;
      ::close(fd);
      return Unexpected(SyscallErr(("read " + path).c_str(), e));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

}  // namespace base
