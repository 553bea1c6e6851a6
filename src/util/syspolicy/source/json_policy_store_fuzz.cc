// Decodes arbitrary bytes as a policy file and reads every member back through each typed read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/syspolicy/source/json_policy_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using util::syspolicy::source::JSONPolicyStore;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = JSONPolicyStore::NewJSONPolicyStoreFromBytes(in);
  if (!s) return 0;
  for (const char* k : {"AuthKey", "AlwaysOn.Enabled", "a", "b", ""}) {
    (void)(*s)->ReadBoolean(k);
    (void)(*s)->ReadString(k);
    (void)(*s)->ReadStringArray(k);
    (void)(*s)->ReadUInt64(k);
  }
  return 0;
}
