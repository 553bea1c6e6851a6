// The last network map of a login profile kept on disk, split into small JSON entries (the
// self node, derived settings, one file per peer and per user profile), so the daemon can start
// with a usable map before the coordination server answers. Entries are rewritten only when
// their bytes change. A Cache has no lock: its owner serialises all calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "larkcfg/ids.h"
#include "larkcfg/node.h"
#include "types/netmap/netmap.h"

namespace vav::ipnlocal::netmapcache {

inline const base::Error& ErrStorageKeyNotFound = base::Sentinel("storage key not found");
inline const base::Error& ErrNetmapCacheUnavailable =
    base::Sentinel("netmap cache is not available");

// The storage under a Cache.
class Store {
 public:
  virtual ~Store() = default;
  // Calls yield with each key beginning with prefix (or an empty key and an error, which ends
  // the listing); yield returns false to stop early.
  virtual void List(const base::Context& ctx, std::string_view prefix,
                    const std::function<bool(std::string key, base::Error err)>& yield) = 0;
  // The bytes of key; a missing key fails with an error matching ErrStorageKeyNotFound.
  virtual base::Result<std::string> Load(const base::Context& ctx, std::string_view key) = 0;
  // Writes key. (The operation the design calls Store; C++ reserves the class's own name.)
  virtual base::Error Save(const base::Context& ctx, std::string_view key,
                           std::string_view bytes) = 0;
  // Deletes key; a missing key is no error.
  virtual base::Error Remove(const base::Context& ctx, std::string_view key) = 0;
};

// A Store in one directory: each key is a file named by the lowercase hex of the key's bytes
// ("self" is 73656c66), mode 0600, written through a temporary file and a rename. The directory
// must exist.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  void List(const base::Context& ctx, std::string_view prefix,
            const std::function<bool(std::string, base::Error)>& yield) override;
  base::Result<std::string> Load(const base::Context& ctx, std::string_view key) override;
  base::Error Save(const base::Context& ctx, std::string_view key, std::string_view bytes) override;
  base::Error Remove(const base::Context& ctx, std::string_view key) override;

 private:
  std::string path(std::string_view key) const;
  std::string dir_;
};

class Cache {
 public:
  explicit Cache(std::shared_ptr<::vav::ipnlocal::netmapcache::Store> store)
      : store_(std::move(store)) {}

  // Writes a whole map: the self-derived entries, a file per peer and per user profile, then
  // removes every entry not written. A map marked Cached is ignored.
  base::Error Store(const base::Context& ctx, const types::netmap::NetworkMap* nm);
  // Rewrites only the entries derived from the map itself (not peers or users).
  base::Error UpdateSelfOnly(const base::Context& ctx, const types::netmap::NetworkMap* nm);
  // Writes the changed peers and deletes the entries of the removed stable IDs.
  base::Error UpdatePeers(const base::Context& ctx, const std::vector<larkcfg::NodeView>& changed,
                          const std::vector<larkcfg::StableNodeID>& removed);
  // Rebuilds the cached map (marked Cached); ErrNetmapCacheUnavailable without a self entry.
  base::Result<std::shared_ptr<types::netmap::NetworkMap>> Load(const base::Context& ctx);

 private:
  struct lastWrote {
    std::array<uint8_t, 32> digest;
    base::Time at;
  };
  template <class T>
  base::Error writeJSON(const base::Context& ctx, const std::string& key, const T& v);
  template <class T>
  base::Error readJSON(const base::Context& ctx, const std::string& key, T& dst);
  base::Error updateSelfOnly(const base::Context& ctx, const types::netmap::NetworkMap& nm);
  base::Error removeUnwantedKeys(const base::Context& ctx);

  std::shared_ptr<::vav::ipnlocal::netmapcache::Store> store_;
  std::set<std::string> wantKeys_;
  std::map<std::string, lastWrote> lastWrote_;
};

// Cache is also the name of the class above; NewCache reads as the constructor does.
inline std::unique_ptr<Cache> NewCache(std::shared_ptr<Store> store) {
  return std::make_unique<Cache>(std::move(store));
}

}  // namespace vav::ipnlocal::netmapcache
