// The server-key answer: JSON or a bare legacy key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/controlclient/direct_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keys = control::controlclient::parseServerKeyAnswer(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)keys;
  return 0;
}
