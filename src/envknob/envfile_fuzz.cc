// Fuzzes the environment-file parser on a buffer; the process environment is never touched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "envknob/envknob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  base::Error err = envknob::detail::ParseEnvFile(in, [&](std::string_view k, std::string_view v) {
    // Keys come from a trimmed line and are never empty; a value grows at most threefold from
    // its line (an invalid byte inside quotes reads as U+FFFD).
    if (k.empty() || k.find('=') != std::string_view::npos || v.size() > 3 * 65536) {
      __builtin_trap();
    }
    total += k.size() + v.size();
  });
  if (total > in.size() * 3) __builtin_trap();
  (void)err;
  return 0;
}
