// Fuzzes the Range header parser: every range it returns obeys the rules of Range, and an
// accepted header formats and parses back to the same ranges.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/httphdr/httphdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [ranges, ok] = util::httphdr::ParseRange(in);
  if (ranges.size() > size) __builtin_trap();
  for (const auto& r : ranges) {
    bool valid = r.Length > 0 ? r.Start >= 0 : r.Length < 0 ? r.Start == 0 : r.Start >= 0;
    if (!valid) __builtin_trap();
  }
  if (ok) {
    auto text = util::httphdr::FormatRange(ranges);
    if (!text) __builtin_trap();
    auto [back, bok] = util::httphdr::ParseRange(*text);
    if (!bok || back != ranges) __builtin_trap();
  }
  return 0;
}
