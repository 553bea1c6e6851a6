// Compare must not fail on any input and must be an order: antisymmetric and reflexive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/cmpver/cmpver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  int ab = util::cmpver::Compare(a, b);
  if (ab != -util::cmpver::Compare(b, a)) std::abort();
  if (ab < -1 || ab > 1) std::abort();
  if (util::cmpver::Compare(a, a) != 0) std::abort();
  return 0;
}
