/*
 * Turns errno values into errors and finds the value again anywhere in a chain.
 */
#include "base/errno.h"

#include <cctype>
#include <cstring>

#include "base/format.h"

namespace base {

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string s = strerror_r(code_, buf, sizeof buf);
  // Lowers a lone capital only: "No such file" becomes "no such file", but "RPC struct is bad"
  // keeps its acronym.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error ErrnoErr(int code) { return MakeError<ErrnoError>(code); }

Error SyscallErr(const char* op, int code) { return Errorf("%s: %w", op, ErrnoErr(code)); }

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->Code() : 0;
}

}  // namespace base
