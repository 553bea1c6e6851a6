// Bool and Duration must give a value for any text, never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/def/def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)util::def::Bool(in, true);
  (void)util::def::Duration(in, base::Second);
  return 0;
}
