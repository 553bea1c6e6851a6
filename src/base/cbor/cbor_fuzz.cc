// Untrusted CBOR: walking any input as one item or as a record fails cleanly or stops within
// the input, and the two walks agree on what a well-formed map is.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cbor/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  base::cbor::Reader item{in};
  const bool itemOK = !item.Skip(1);
  if (item.off > size) __builtin_trap();

  base::cbor::Reader rec{in};
  const bool recOK = !rec.Record(1, "a record", [&](uint64_t) { return rec.Skip(2); });
  if (rec.off > size) __builtin_trap();
  // A record that walks is an item that walks, to the same end.
  if (recOK && (!itemOK || rec.off != item.off)) __builtin_trap();
  return 0;
}
