// The bootstrap answer and the relay-map cache file decoders on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/dnsfallback/dnsfallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)net::dnsfallback::DecodeDNSMap(s);
  (void)net::dnsfallback::DecodeVARUMap(s);
  return 0;
}
