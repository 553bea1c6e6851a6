// JSONPolicyStore: policy settings from a JSON object (comments and trailing commas allowed),
// normally the policy file. Read-only and never reloaded.
#pragma once

#include "base/json/json.h"
#include "util/syspolicy/source/source.h"

namespace util::syspolicy::source {

class JSONPolicyStore final : public Store {
 public:
  // Reads the file at path. Because the file outranks the registry, it is refused unless owned
  // by root and not writable by group or others (ErrUntrustedPolicyFile). A file that does not
  // exist fails with an error for which base::Is(err, winapi::ErrFileNotFound) holds.
  static base::Result<std::shared_ptr<JSONPolicyStore>> NewJSONPolicyStoreFromFile(
      const std::string& path);
  static base::Result<std::shared_ptr<JSONPolicyStore>> NewJSONPolicyStoreFromBytes(
      std::string_view b);

  std::pair<bool, base::Error> ReadBoolean(const Key& key) override;
  std::pair<std::string, base::Error> ReadString(const Key& key) override;
  std::pair<std::vector<std::string>, base::Error> ReadStringArray(const Key& key) override;
  std::pair<uint64_t, base::Error> ReadUInt64(const Key& key) override;

  // Checks every member against the registered definitions; one line per problem, key order.
  base::Error Validate();

 private:
  JSONPolicyStore() = default;
  const base::json::Value* Find(const Key& key) const;
  std::optional<base::json::Value::Object> m_;  // none for a top-level null
};

// The policy file is not owned by root or is writable by group or others.
inline const base::Error& ErrUntrustedPolicyFile = base::Sentinel("untrusted policy file");

}  // namespace util::syspolicy::source
