// ICO decoding on arbitrary bytes: an error or images that fit their stated size, never an abort.
#include <cstdlib>
#include <string_view>

#include "winapi/shellnotify/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r =
      winapi::shellnotify::DecodeICO(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.has_value()) {
    if (r->empty() || r->size() > winapi::shellnotify::kMaxICOImages) std::abort();
    for (const auto& p : *r) {
      if (p.argb.size() != static_cast<size_t>(p.width) * p.height * 4) std::abort();
    }
  }
  return 0;
}
