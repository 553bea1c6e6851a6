/*
 * Keeps device token records per profile, either in files below a state directory or in the
 * alternative store when one is set. LoadProfile, SaveProfile and DeleteProfile check the key and
 * then choose between the two; MigrateLegacy and BindPending are built on them. Both of those save
 * the record in its new place before they delete the old one, so a failed save loses nothing.
 */
#include "panel/bwconfig/tokens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "panel/bwconfig/bwconfig.h"

namespace panel::bwconfig {

namespace {

std::mutex slotMu;                 // guards slot
std::shared_ptr<TokenStore> slot;  // the alternative store, null when none

// Gives the same ENOENT as a missing file, so IsNotExist also holds when there is no state
// directory.
base::Error NotFound() { return base::ErrnoErr(ENOENT); }

// The path helpers join their parts unchecked. The callers run ValidProfileKey first, which rules
// out "/" and ".", so a key cannot name a file in another directory.
std::string TokenDir(std::string_view dir) { return std::string(dir) + "/ostrel-devices"; }
std::string TokenFile(std::string_view dir, std::string_view profile) {
  return TokenDir(dir) + "/" + std::string(profile) + ".json";
}
std::string LegacyFile(std::string_view dir) { return std::string(dir) + "/brackwood-device.json"; }

// Reads and decodes a record file, without the completeness test.
base::Result<Stored> ReadRecord(const std::string& path) {
  auto data = base::ReadWholeFile(path);
  if (!data) return base::Unexpected(data.error());
  Stored s;
  if (base::Error err = base::json::Unmarshal(*data, s)) return base::Unexpected(err);
  return s;
}

base::Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::MakeError<base::PathError>("remove", path, errno);
  }
  return {};
}

}  // namespace

std::string Stored::String() const {
  return base::Sprintf("{panel_url:%s device_id:%s client:%s coordinator_url:%s stored_at:%v}",
                       panel_url, device_id, client, coordinator_url, stored_at);
}

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

bool ValidProfileKey(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void SetAlternativeStore(std::shared_ptr<TokenStore> store) {
  std::lock_guard lock(slotMu);
  slot = std::move(store);
}

// Returns a shared_ptr copy, so a store replaced during a call lives until that call is done with
// it.
std::shared_ptr<TokenStore> currentStore() {
  std::lock_guard lock(slotMu);
  return slot;
}

base::Result<Stored> LoadProfile(std::string_view dir, std::string_view profile) {
  if (!ValidProfileKey(profile)) {
    return base::Unexpected(base::Errorf("profile %q: %w", profile, NotFound()));
  }
  base::Result<Stored> s;
  if (auto store = currentStore()) {
    s = store->Load(profile);
    if (!s) return s;
  } else {
    if (dir.empty()) return base::Unexpected(NotFound());
    s = ReadRecord(TokenFile(dir, profile));
    if (!s) return s;
  }
  // Applies to both sources. An incomplete record is an error of its own, not a missing one.
  if (!s->Complete()) return base::Unexpected(ErrIncompleteToken);
  return s;
}

base::Error SaveProfile(std::string_view dir, std::string_view profile, const Stored& s) {
  if (!ValidProfileKey(profile)) return base::Errorf("invalid profile %q", profile);
  if (auto store = currentStore()) return store->Save(profile, s);
  if (dir.empty()) return base::NewError("no state directory to keep the Device token in");
  auto data = base::json::Marshal(s);
  if (!data) return data.error();
  std::string tokenDir = TokenDir(dir);
  if (base::Error err = base::MkdirAll(tokenDir, 0700)) return err;
  // The directory may have existed with wider permissions.
  if (chmod(tokenDir.c_str(), 0700) != 0) {
    return base::MakeError<base::PathError>("chmod", tokenDir, errno);
  }
  return atomicfile::WriteFile(TokenFile(dir, profile), *data, 0600);
}

base::Error DeleteProfile(std::string_view dir, std::string_view profile) {
  // SaveProfile refuses such a key, so there is nothing to remove.
  if (!ValidProfileKey(profile)) return {};
  if (auto store = currentStore()) return store->Delete(profile);
  if (dir.empty()) return {};
  return RemoveFile(TokenFile(dir, profile));
}

base::Result<bool> MigrateLegacy(std::string_view dir, std::string_view profile) {
  base::Result<Stored> legacy;
  std::function<base::Error()> cleanUp;
  if (auto store = currentStore()) {
    // An alternative store without the legacy interface has nothing to migrate.
    auto ls = std::dynamic_pointer_cast<LegacyStore>(store);
    if (!ls) return false;
    legacy = ls->LoadLegacy();
    cleanUp = [ls] { return ls->DeleteLegacy(); };
  } else {
    if (dir.empty()) return false;
    std::string path = LegacyFile(dir);
    legacy = ReadRecord(path);
    cleanUp = [path] { return RemoveFile(path); };
  }
  // A legacy record that exists but cannot be read or decoded is reported and stays where it is.
  if (!legacy) {
    if (IsNotExist(legacy.error())) return false;
    return base::Unexpected(legacy.error());
  }
  auto finish = [&](bool moved) -> base::Result<bool> {
    if (base::Error err = cleanUp()) return base::Unexpected(err);
    return moved;
  };
  // A profile that already has a token keeps it; the legacy one is dropped.
  if (LoadProfile(dir, profile)) return finish(false);
  if (!legacy->Complete()) return finish(false);
  if (base::Error err = SaveProfile(dir, profile, *legacy)) return base::Unexpected(err);
  return finish(true);
}

// No pending record, or one made for another server, gives an empty result, and the latter stays
// for its own login. The caller has to look at bound and replaced even when err is set, because a
// failed delete comes after they are filled in.
BindResult BindPending(std::string_view dir, std::string_view profile, std::string_view coordURL,
                       base::Time now) {
  BindResult r;
  auto pending = LoadProfile(dir, kPendingProfile);
  if (!pending) {
    if (!IsNotExist(pending.error())) r.err = pending.error();
    return r;
  }
  // The limit itself still binds: at exactly 15 minutes the record is used, just past that it is
  // retired. A record without stored_at does not expire.
  if (!pending->stored_at.IsZero() && now.Sub(pending->stored_at) > kPendingLifetime) {
    r.replaced = *pending;
    r.err = DeleteProfile(dir, kPendingProfile);
    return r;
  }
  if (pending->coordinator_url.empty() || coordURL.empty() ||
      !sameOrigin(pending->coordinator_url, coordURL)) {
    return r;
  }
  auto existing = LoadProfile(dir, profile);
  std::optional<Stored> replaced;
  // Read before the save overwrites it. Equal tokens mean an earlier run saved the record but did
  // not get to delete the pending one; reporting it as replaced would have the caller remove the
  // device just bound.
  if (existing && existing->device_token != pending->device_token) replaced = *existing;
  if (base::Error err = SaveProfile(dir, profile, *pending)) {
    r.err = err;
    return r;
  }
  r.bound = *pending;
  r.replaced = std::move(replaced);
  r.err = DeleteProfile(dir, kPendingProfile);
  return r;
}

}  // namespace panel::bwconfig
