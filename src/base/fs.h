// File-system helpers: making a directory and its parents, reading a whole file; errors name the
// path.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/errors.h"

namespace base {

// A failed operation on a path: "op path: <errno text>". ErrnoOf finds the code.
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int code);
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }

  std::string op;    // "mkdir"
  std::string path;  // the path the call failed on
  int code;          // the errno value

 private:
  Error cause_;  // the errno error, kept so that As finds it in place
};

// Creates dir and each missing parent with mode (less the umask). Succeeds when dir is already a
// directory, also one made at the same time by another process; fails with a PathError naming the
// first path that could not be made, ENOTDIR where a path element is not a directory.
Error MkdirAll(const std::string& dir, mode_t mode);

// The whole content of the file at path, opened read-only with openFlags added (O_NOFOLLOW, say);
// errors are "open <path>: ..." or "read <path>: ..." and carry the errno (ENOENT when missing).
Result<std::string> ReadWholeFile(const std::string& path, int openFlags = 0);

}  // namespace base
