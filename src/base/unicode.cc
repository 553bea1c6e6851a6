#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {

namespace {
struct CaseRun {
  uint32_t first, last, stride;
  int32_t delta;
};
constexpr CaseRun kLowerRuns[] = {
#include "base/unicode_tables.inc"
};
}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), uint32_t(r),
                             [](uint32_t v, const CaseRun& run) { return v < run.first; });
  if (it == std::begin(kLowerRuns)) return r;
  const CaseRun& run = *std::prev(it);
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return char32_t(int32_t(r) + run.delta);
}

}  // namespace base
