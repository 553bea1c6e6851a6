// The backend's use of the network-map disk cache: one cache per login profile, in
// <state directory>/profile-data/<profile ID>/netmap-cache, made on the first write or load,
// written while the self node allows caching, discarded when it stops allowing it, loaded at
// Start. Every call runs under mu_, file access included.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "envknob/envknob.h"
#include "larkcfg/clone.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/netmapcache/netmapcache.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/profile_ops.h"

namespace ipnlocal {

namespace fs = std::filesystem;
using types::netmap::NetworkMap;
using vav::ipnlocal::netmapcache::Cache;
using vav::ipnlocal::netmapcache::FileStore;

namespace {

constexpr std::string_view kCacheDirName = "netmap-cache";

// Makes dir and its missing parents with mode 0700; existing directories are left as they are.
base::Error mkdirAll0700(const fs::path& dir) {
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    // EEXIST is also what mkdir reports when a plain file has that name, so the whole path is
    // checked to be a directory after the loop.
    if (::mkdir(cur.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return base::Errorf("%v: %v", cur.string(), std::strerror(errno));
  }
  if (!fs::is_directory(dir)) return base::Errorf("%v: not a directory", dir.string());
  return nullptr;
}

fs::path profileDir(const std::string& varRoot, const vav::ProfileID& id) {
  return fs::path(varRoot) / "profile-data" / id.String();
}

}  // namespace

namespace {

// The current profile's cache directory, made when missing.
base::Result<std::string> cacheDir(const base::Result<std::string>& profile) {
  if (!profile) return profile;
  fs::path dir = fs::path(*profile) / kCacheDirName;
  if (base::Error err = mkdirAll0700(dir)) {
    return base::Unexpected(base::Errorf("create profile directory: %w", err));
  }
  return dir.string();
}

}  // namespace

// Callers run this before they use diskCache_.cache, which is null until then. The open cache is
// kept while the directory stays the same; after a profile switch the path differs and a new Cache
// replaces it.
base::Error LocalBackend::ensureDiskCacheLocked() {
  mu_.AssertHeld();
  auto dir = cacheDir(profileMkdirAllLocked(pm_->CurrentProfile()->ID));
  if (!dir) return dir.error();
  if (!diskCache_.cache || diskCache_.dir != *dir) {
    diskCache_.cache = std::make_shared<Cache>(std::make_shared<FileStore>(*dir));
    diskCache_.dir = *dir;
  }
  return nullptr;
}

// Both must hold: the self node carries the capability, and the environment has not switched
// caching off. An unset variable counts as on.
bool LocalBackend::diskCacheWantedLocked() {
  mu_.AssertHeld();
  return currentNode()->SelfHasCap(larkcfg::nodecap::kCacheNetworkMaps) &&
         envknob::BoolDefaultTrue("LK_USE_CACHED_NETMAP");
}

// Returns a copy of the map whose self node has the home region currently in use, for writing to
// disk.
NetworkMap LocalBackend::patchNetmapHomeVARULocked(const NetworkMap& nm) {
  mu_.AssertHeld();
  NetworkMap out = nm;
  if (out.SelfNode.Valid()) {
    // The copied map still shares its self node with nm, so the node is cloned before it is
    // changed.
    auto self = larkcfg::Clone(out.SelfNode.get());
    // Until the magic socket reports a home region the map's own stands.
    if (int64_t home = currentNode()->homeVARU().load(); home != 0) {
      self->HomeVARU = larkcfg::VARURegionID(home);
    }
    out.SelfNode = larkcfg::NodeView(std::move(self));
  }
  return out;
}

base::Error LocalBackend::writeNetmapToDiskLocked(const NetworkMap& nm, bool withPeers) {
  mu_.AssertHeld();
  // A map that came from the disk is not written back to it; loadDiskCacheLocked sets this mark.
  if (nm.Cached) return nullptr;
  if (base::Error err = ensureDiskCacheLocked()) return err;
  logf_(withPeers ? "writing netmap to disk cache" : "updating netmap in disk cache");
  NetworkMap patched = patchNetmapHomeVARULocked(nm);
  const base::Context& ctx = currentNode()->Context();
  return withPeers ? diskCache_.cache->Store(ctx, &patched)
                   : diskCache_.cache->UpdateSelfOnly(ctx, &patched);
}

base::Error LocalBackend::writeNetmapToDiskLockedWithPeers(const NetworkMap& nm) {
  return writeNetmapToDiskLocked(nm, true);
}

base::Error LocalBackend::writeNetmapToDiskLockedWithoutPeers(const NetworkMap& nm) {
  return writeNetmapToDiskLocked(nm, false);
}

// Stores only the peers named, so the cost follows the size of the delta and not that of the map.
base::Error LocalBackend::writePeerDeltaToDiskLocked(
    const std::vector<larkcfg::NodeView>& changed,
    const std::vector<larkcfg::StableNodeID>& removed) {
  mu_.AssertHeld();
  // Checked first so that an empty delta does not create the cache directory.
  if (changed.empty() && removed.empty()) return nullptr;
  if (base::Error err = ensureDiskCacheLocked()) return err;
  return diskCache_.cache->UpdatePeers(currentNode()->Context(), changed, removed);
}

// Null means there is no usable cached map, whatever the cause; the reason is only logged, so the
// caller can go on without one.
std::shared_ptr<const NetworkMap> LocalBackend::loadDiskCacheLocked() {
  mu_.AssertHeld();
  if (base::Error err = ensureDiskCacheLocked()) {
    logf_("profile data directory: %v", err);
    return nullptr;
  }
  auto nm = diskCache_.cache->Load(currentNode()->Context());
  if (!nm) {
    logf_("load netmap from cache: %v", nm.error());
    return nullptr;
  }
  (*nm)->Cached = true;
  return *nm;
}

// The cache object is dropped even if clearing failed, and the next write or load then opens the
// directory anew through ensureDiskCacheLocked.
void LocalBackend::discardDiskCacheLocked() {
  mu_.AssertHeld();
  if (!diskCache_.cache) return;
  FileStore store(diskCache_.dir);
  if (base::Error err = clearStoreLocked(currentNode()->Context(), store)) {
    logf_("clearing netmap cache: %v", err);
  }
  diskCache_ = {};
}

base::Error LocalBackend::clearStoreLocked(const base::Context& ctx,
                                           vav::ipnlocal::netmapcache::Store& store) {
  mu_.AssertHeld();
  return clearNetmapCacheStore(ctx, store);
}

// Covers all profiles of the current user, not just the one in use. A failure for one profile does
// not stop the others: with three profiles and the second failing, the third is still cleared and
// the joined error names the second.
base::Error LocalBackend::ClearNetmapCache(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  std::vector<base::Error> errs;
  if (!varRoot_.empty()) {
    for (const vav::LoginProfileView& p : pm_->allProfilesFor(pm_->CurrentUserID())) {
      fs::path dir = profileDir(varRoot_, p->ID) / kCacheDirName;
      // With the error code passed, a directory that cannot be examined is skipped instead of
      // throwing while mu_ is held.
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;  // nothing cached; not made for this
      FileStore store(dir.string());
      if (base::Error err = clearStoreLocked(ctx, store)) {
        errs.push_back(base::Errorf("clear netmap cache for profile %q: %w", p->ID.String(), err));
      }
    }
  }
  // The open cache may belong to a directory just cleared, so it is forgotten whatever the
  // outcome. Without a state directory this is all the call does.
  diskCache_ = {};
  return base::Join(std::move(errs));
}

}  // namespace ipnlocal
