// Any bytes as the daemon's status answer: decoded as the tray program decodes it, then
// summarised. Build must return a summary for every record that decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "panel/bwstatus/bwstatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vav::ipnstate::Status st;
  if (base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), st))
    return 0;
  (void)panel::bwstatus::Build(st, size % 2 == 0, size % 3 == 0, base::Now());
  return 0;
}
