// Retry-After values: seconds or the three HTTP date forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/controlclient/direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)control::controlclient::parseRetryAfter(
      std::string_view(reinterpret_cast<const char*>(data), size), base::Time::Unix(1700000000, 0));
  return 0;
}
