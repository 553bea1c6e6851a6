// The login profile manager: the node's logins (one per account and coordination server, and per
// Windows user), the preferences of each, the current profile the backend runs on, the Windows
// user that profile belongs to, each user's default profile, and the one-time migration of a
// user's preferences from the older per-user preferences file. Everything persists in the
// daemon's state store.
//
// The manager has no lock and no tasks of its own: the backend calls it only with its mutex held
// (the owner mutex given at construction, asserted on every call when set).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "types/key/hardware_attestation.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/state_store.h"

namespace health {
class Tracker;
}

namespace ipnlocal {

// Returned when a profile ID names no known profile.
inline const base::Error& errProfileNotFound = base::Sentinel("profile not found");
// Returned when the bound user may not see a profile.
inline const base::Error& errProfileAccessDenied = base::Sentinel("profile access denied");
// Returned by the legacy migration when there is nothing (left) to migrate.
inline const base::Error& errAlreadyMigrated =
    base::Sentinel("profile migration already completed");

// Receives changes of the current profile and its preferences: the backend's extension host.
class ProfileChangeReceiver {
 public:
  virtual ~ProfileChangeReceiver() = default;
  // The current profile (or, with sameNode, only its record) changed; prefs are the new ones.
  virtual void NotifyProfileChange(const vav::LoginProfileView& profile,
                                   const vav::PrefsView& prefs, bool sameNode) = 0;
  // The current profile's preferences changed from oldPrefs to newPrefs.
  virtual void NotifyProfilePrefsChanged(const vav::LoginProfileView& profile,
                                         const vav::PrefsView& oldPrefs,
                                         const vav::PrefsView& newPrefs) = 0;
};

class profileManager final : public ipnext::ProfileStore {
 public:
  // The profile now current, whether it changed, and the error.
  using SwitchResult = std::tuple<vav::LoginProfileView, bool, base::Error>;

  // The collaborators beyond the four of newProfileManagerWithGOOS.
  struct Options {
    // The clock for creation times; null means the real clock. Must outlive the manager.
    base::Clock* Clock = nullptr;
    // The backend mutex, asserted held on every call; null skips the check. Must outlive it.
    const base::Mutex* Owner = nullptr;
    // Makes the empty platform attestation key that stored preferences decode into; empty
    // means types::key::NewEmptyHardwareAttestationKey.
    std::function<base::Result<std::shared_ptr<types::key::HardwareAttestationKey>>()>
        NewEmptyHardwareAttestationKey;
    // Also counts an ID as taken when a new profile draws one (the backend: a deleted
    // profile's data directory still exists); empty means only stored profiles count.
    std::function<bool(const vav::ProfileID&)> IDTaken;
  };

  // The profile the backend runs on; always valid (an empty ID while it is in memory only).
  vav::LoginProfileView CurrentProfile() override;
  // The current profile's preferences; always valid.
  vav::PrefsView CurrentPrefs() override;
  // The bound user: the owner of the current profile; empty for none.
  vav::WindowsUserID CurrentUserID() override;
  // The profile to use for uid (empty: no user): its recorded default, else the migrated
  // legacy preferences, else a new empty profile bound to uid. Never fails.
  vav::LoginProfileView DefaultUserProfile(const vav::WindowsUserID& uid) override;

  // Makes profile current (an empty view: a new empty unbound profile), loading its stored
  // preferences. On failure the current profile stays.
  SwitchResult SwitchToProfile(const vav::LoginProfileView& profile);
  // Switches to the known profile id, if the bound user may see it.
  SwitchResult SwitchToProfileByID(const vav::ProfileID& id);
  // The current profile when id is its ID, else the known profile of that ID;
  // errProfileNotFound or errProfileAccessDenied.
  base::Result<vav::LoginProfileView> ProfileByID(const vav::ProfileID& id);
  // The ID of the bound user's profile named name, or empty.
  vav::ProfileID ProfileIDForName(std::string_view name);

  // Saves prefs as the current login's preferences, with the network the login belongs to. The
  // first save with a login gives the profile its ID and key.
  base::Error SetPrefs(const vav::PrefsView& prefs, const vav::NetworkProfile& np);
  // Switches to a new empty profile bound to the bound user.
  void switchToNewProfileForUser();
  // Deletes the profile id (the current in-memory one for its empty ID).
  base::Error DeleteProfile(const vav::ProfileID& id);
  // Deletes every profile the bound user may see.
  base::Error DeleteAllProfilesForUser();
  // The profiles uid may see (all for an empty uid) by creation time, name, then domain.
  std::vector<vav::LoginProfileView> allProfilesFor(const vav::WindowsUserID& uid);
  // Writes bs under key unless the store holds exactly these bytes already.
  base::Error WriteState(const vav::StateKey& key, std::string_view bs);

  // Makes prefs the current profile's preferences and stores them when the profile has a store
  // key, without checking whether the bound user may change them.
  base::Error SetCurrentProfilePrefsNoPermCheck(const vav::PrefsView& prefs) {
    return setProfilePrefsNoPermCheck(currentProfile_, prefs);
  }
  // Sets where profile and preference changes are reported; null stops the reports.
  void SetExtensionHost(ProfileChangeReceiver* host);
  // The store everything persists in.
  vav::StateStore& Store() { return *store_; }

 private:
  friend base::Result<std::unique_ptr<profileManager>> newProfileManagerWithGOOS(
      std::shared_ptr<vav::StateStore>, types::logger::Logf, health::Tracker*, std::string,
      Options);
  profileManager() = default;

  void assertHeld() const;
  void dlogf(std::string_view format, auto&&... args) const;
  bool canAccess(const vav::LoginProfile& p) const;
  bool canAccessFor(const vav::LoginProfile& p, const vav::WindowsUserID& uid) const;
  std::shared_ptr<vav::LoginProfile> newEmptyProfile(const vav::WindowsUserID& uid) const;
  // Installs profile and prefs as current, binding the profile's owner.
  void setCurrent(std::shared_ptr<const vav::LoginProfile> profile, vav::PrefsView prefs);
  base::Error setProfileAsUserDefault(const vav::LoginProfile& p);
  base::Result<vav::PrefsView> loadSavedPrefs(const vav::StateKey& key);
  base::Result<std::shared_ptr<const vav::LoginProfile>> setProfilePrefs(
      std::shared_ptr<const vav::LoginProfile> lp, const vav::PrefsView& prefs,
      const vav::NetworkProfile& np, const vav::WindowsUserID& viewer);
  base::Error setProfilePrefsNoPermCheck(const std::shared_ptr<const vav::LoginProfile>& p,
                                         const vav::PrefsView& prefs);
  base::Error writeKnownProfiles();
  base::Error deleteCurrentProfile();
  base::Error deleteProfileNoPermCheck(std::shared_ptr<const vav::LoginProfile> p);
  std::vector<std::shared_ptr<const vav::LoginProfile>> matchingProfiles(
      const vav::WindowsUserID& uid,
      const std::function<bool(const vav::LoginProfile&)>& match) const;
  std::shared_ptr<const vav::LoginProfile> findMatchingProfile(
      const vav::WindowsUserID& uid, std::string_view what,
      const std::function<bool(const vav::LoginProfile&)>& match) const;
  base::Result<vav::LoginProfileView> migrateFromLegacyPrefs(const vav::WindowsUserID& uid);
  void updateHealth() const;

  std::string goos_;
  std::shared_ptr<vav::StateStore> store_;
  types::logger::Logf logf_;
  health::Tracker* health_ = nullptr;
  vav::WindowsUserID currentUserID_;
  std::map<vav::ProfileID, std::shared_ptr<const vav::LoginProfile>> knownProfiles_;
  std::shared_ptr<const vav::LoginProfile> currentProfile_;
  vav::PrefsView prefs_;
  ProfileChangeReceiver* extHost_ = nullptr;
  std::function<base::Result<std::shared_ptr<types::key::HardwareAttestationKey>>()>
      newEmptyHardwareAttestationKey_;
  std::function<bool(const vav::ProfileID&)> idTaken_;
  base::Clock* clock_ = nullptr;
  const base::Mutex* owner_ = nullptr;
};

// Loads the known profiles from store and switches to the start profile ("server-mode-start-key"
// on Windows, "_current-profile" elsewhere). goos is the platform name.
base::Result<std::unique_ptr<profileManager>> newProfileManagerWithGOOS(
    std::shared_ptr<vav::StateStore> store, types::logger::Logf logf, health::Tracker* ht,
    std::string goos, profileManager::Options opts = {});

// The preferences of a new empty profile: the defaults of vav::NewPrefs, logged out. Shared.
const vav::PrefsView& defaultPrefs();

// A stand-in for an attestation key this machine cannot load: decodes any JSON into nothing and
// saves as nothing. Public and Sign stop the process; callers check IsZero first.
class noopAttestationKey final : public types::key::HardwareAttestationKey {
 public:
  std::shared_ptr<types::key::HardwareAttestationKey> Clone() const override;
  base::Error Close() override { return nullptr; }
  bool IsZero() const override { return true; }
  base::Error MarshalJSON(base::json::Writer&) const override { return nullptr; }
  base::Error UnmarshalJSON(std::string_view) override { return nullptr; }
  types::key::PlatformPublicKey Public() const override;
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const types::key::SignerOpts& opts) override;
};

}  // namespace ipnlocal
