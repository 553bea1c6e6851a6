// Retry-After values come from servers: any text gives a wait of zero or more, never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/local/local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string v(reinterpret_cast<const char*>(data), size);
  base::http::Header h;
  h.Set("Retry-After", v);
  if (client::local::retryAfterFromHeader(h) < base::Duration()) std::abort();
  if (auto t = client::local::ParseHTTPTime(v)) {
    // The three forms name years of four digits at most.
    if (t->Year() < 0 || t->Year() > 9999) std::abort();
  }
  return 0;
}
