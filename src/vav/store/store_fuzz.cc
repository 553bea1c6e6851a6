// The state file is read back from disk at every start: any bytes must load or fail cleanly,
// and what loads must encode to a file that reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "vav/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> m;
  if (vav::store::DecodeStateFile(in, &m) != nullptr) return 0;
  std::string enc = vav::store::EncodeStateFile(m);
  std::map<std::string, std::string> back;
  if (vav::store::DecodeStateFile(enc, &back) != nullptr) std::abort();
  // Invalid UTF-8 in keys is replaced on encoding; compare from the first encoding on.
  if (vav::store::EncodeStateFile(back) != enc) std::abort();
  return 0;
}
