// Node-key signatures from the coordination server: decoding and re-encoding never fail hard.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lka/nks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = lka::Unserialize(std::span<const uint8_t>(data, size));
  if (s) {
    auto again = lka::Unserialize(lka::Serialize(*s));
    if (!again || lka::Serialize(*again) != lka::Serialize(*s)) __builtin_trap();
    (void)lka::SigHash(*s);
  }
  return 0;
}
