// The WinHTTP proxy string: any text yields a URL, none, or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/lkhttpproxy/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = net::lkhttpproxy::internal::ParseWinHTTPProxy(
      std::string(reinterpret_cast<const char*>(data), size));
  if (u && *u) (void)(*u)->String();
  return 0;
}
