// Any text through Rebrand (run with -max_len=1048576): it ends in linear time with a text,
// never an abort, and leaves no engine word that the table replaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/internal/core/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = windows::internal::core::Rebrand(in);
  // No engine word is left for texts without the product's own words, and without "arkspired",
  // which after a replacement ending in "l" ("larkspire" → "ostrel") spells the word anew.
  if (in.find("ostrel") == std::string_view::npos && in.find("Ostrel") == std::string_view::npos &&
      in.find("Network") == std::string_view::npos &&
      in.find("brackwoodd") == std::string_view::npos &&
      in.find("arkspired") == std::string_view::npos &&
      out.find("larkspired") != std::string::npos)
    std::abort();
  return 0;
}
