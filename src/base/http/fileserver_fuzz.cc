// Fuzzes the static server's path cleaning: any URL path gives either the refusal (empty) or a
// rooted path without "." or ".." elements, backslashes or NUL bytes, which cleaning again
// leaves as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/fileserver.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "%s: input %.*s: %s\n", what, int(in.size()), in.data(), out.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = base::http::CleanFilePath(in);
  if (out.empty()) {
    if (in.find('\\') == std::string_view::npos && in.find('\0') == std::string_view::npos) {
      Die("refused a plain path", in, out);
    }
    return 0;
  }
  if (out[0] != '/') Die("not rooted", in, out);
  if (out.find('\\') != std::string::npos || out.find('\0') != std::string::npos) {
    Die("separator or NUL kept", in, out);
  }
  for (size_t at = 0; at < out.size();) {
    size_t next = out.find('/', at + 1);
    std::string_view elem =
        std::string_view(out).substr(at + 1, (next == std::string::npos ? out.size() : next) - at - 1);
    if (elem == "." || elem == ".." || (elem.empty() && out != "/")) Die("bad element", in, out);
    if (next == std::string::npos) break;
    at = next;
  }
  if (base::http::CleanFilePath(out) != out) Die("not stable", in, out);
  return 0;
}
