// Signing deep links from anyone: checking one never fails hard; a refused link carries only its
// reason, and an accepted one reports every value the link must carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "lka/deeplink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kStateID1 = 0x0102030405060708;
  const lka::DeeplinkValidationResult r = lka::ValidateDeeplink(in, kStateID1);
  if (!r.IsValid) {
    if (r.Error.empty() || !r.NodeKey.empty() || !r.LLPub.empty() || !r.DeviceName.empty() ||
        !r.OSName.empty() || !r.EmailAddress.empty())
      __builtin_trap();
    return 0;
  }
  if (!r.Error.empty() || r.NodeKey.empty() || r.LLPub.empty() || r.DeviceName.empty() ||
      r.EmailAddress.empty())
    __builtin_trap();
  return 0;
}
