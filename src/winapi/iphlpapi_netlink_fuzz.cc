// Feeds arbitrary bytes to the rtnetlink decoder of the IP Helper stand-in.
#include <cstddef>
#include <cstdint>

#include "winapi/iphlpapi_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = winapi::nl_detail::Parse(std::span<const uint8_t>(data, size));
  if (b) {
    for (const auto& r : b->routes) {
      // Every decoded route has a destination prefix that fits its family.
      if (r.dst_len > r.dst.BitLen()) __builtin_trap();
    }
  }
  return 0;
}
