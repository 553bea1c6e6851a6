// The map stream from a hostile server: framing, zstd and JSON. Sizes are capped so that a
// fuzzer's frame header cannot make it allocate hundreds of megabytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "control/controlclient/direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::io::StringReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string buf, keepAliveZ;
  for (int i = 0; i < 16; i++) {
    auto msg = control::controlclient::readMapResponseMessage(r, buf, 1 << 20);
    if (!msg) break;
    larkcfg::MapResponse resp;
    (void)control::controlclient::decodeMapMessage(keepAliveZ, *msg, resp, 22);
  }
  return 0;
}
