// System call errors as values.
#pragma once

#include <string>

#include "base/errors.h"

namespace base {

// An errno value. Its text is the system's description in lower case ("connection refused",
// "no such file or directory").
class ErrnoError : public ErrorBase {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
};

// The error for errno value code.
Error ErrnoErr(int code);
// "op: <errno text>" wrapping the errno error, e.g. "connect: connection refused".
Error SyscallErr(const char* op, int code);
// The errno value carried by err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace base
