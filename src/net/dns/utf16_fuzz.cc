// Fuzzes the UTF-16 detector for a Windows tool's output: any bytes come back unchanged or as
// valid UTF-8 of one code point per unit or pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "net/dns/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = net::dns::maybeUnUTF16(in);
  if (out == in) return 0;
  if (size % 2 != 0 || !base::ValidUTF8(out)) std::abort();
  if (base::RuneCount(out) > size / 2) std::abort();
  return 0;
}
