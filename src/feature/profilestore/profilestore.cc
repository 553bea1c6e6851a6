#include "feature/profilestore/profilestore.h"

#include "base/encoding.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"

namespace feature::profilestore {

std::string ProfileStorePath(std::string_view dir, const vav::ProfileID& pid,
                             std::string_view key) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += "profile-data/";
  p += pid.String();
  p += '/';
  p += key;
  p += '/';
  p += base::HexEncode(key);
  return p;
}

std::shared_ptr<vav::StateStore> NewMemoryProfileStore() {
  return std::make_shared<vav::store::mem::Store>();
}

base::Result<std::shared_ptr<vav::StateStore>> NewFileProfileStore(const types::logger::Logf& logf,
                                                                   const std::string& path) {
  return vav::store::NewFileStore(logf, path);
}

}  // namespace feature::profilestore
