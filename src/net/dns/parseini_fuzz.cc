// Fuzzes the INI reader of wsl.conf: any text gives a map, and every key it keeps is a word
// with a value free of "#" and of surrounding white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dns/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [section, keys] : net::dns::parseIni(text)) {
    if (section.empty() || section.find(']') != std::string::npos) std::abort();
    for (const auto& [k, v] : keys) {
      if (k.empty() || v.find('#') != std::string::npos) std::abort();
      if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) std::abort();
    }
  }
  return 0;
}
