// Set must accept or refuse any text without failing, and an accepted text must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/flagtype/flagtype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint16_t port = 0;
  types::flagtype::portValue v(&port);
  if (!v.Set(in)) {
    uint16_t again = 1;
    types::flagtype::portValue w(&again);
    if (w.Set(v.String()) || again != port) std::abort();
  }
  return 0;
}
