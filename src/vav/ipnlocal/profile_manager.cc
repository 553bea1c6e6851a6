/*
 * Keeps the login profiles known on this machine, together with the preferences of the one in use,
 * and saves both through a key-value state store. Construction reads the start key and the profile
 * list, then goes through SwitchToProfile, which sets the current profile, user and preferences
 * that later calls rely on. SetPrefs moves a profile from memory to the store: until the
 * preferences carry a login, the profile has no ID or key and is not listed. Permission checks
 * compare a profile's owner with the current user, which follows the last switch. Methods that
 * begin with assertHeld expect the caller to hold the owner's lock.
 */
#include "vav/ipnlocal/profile_manager.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errno.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "health/tracker.h"
#include "types/persist/persist.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/legacy_prefs.h"
#include "winapi/sid.h"

namespace ipnlocal {
namespace {

using vav::LoginProfile;
using vav::LoginProfileView;
using vav::PrefsView;
using vav::ProfileID;
using vav::StateKey;
using vav::WindowsUserID;
using ProfilePtr = std::shared_ptr<const LoginProfile>;

// The default coordination server's legacy address that migrated preferences without a server
// get, so that they keep pointing where the older client pointed.
constexpr std::string_view kLegacyDefaultControlURL = "https://control.larkspire.invalid";

// Migration counts attempts, and each attempt ends in exactly one of MigrationError or
// MigrationSuccess, so 5 attempts with 2 errors leave 3 successes. New counts switches to a
// profile without an ID, not profiles saved for the first time.
struct Metrics {
  util::clientmetric::Metric* New = util::clientmetric::NewCounter("profiles_new");
  util::clientmetric::Metric* Switch = util::clientmetric::NewCounter("profiles_switch");
  util::clientmetric::Metric* Delete = util::clientmetric::NewCounter("profiles_delete");
  util::clientmetric::Metric* DeleteAll = util::clientmetric::NewCounter("profiles_delete_all");
  util::clientmetric::Metric* Count = util::clientmetric::NewGauge("profiles_count");
  util::clientmetric::Metric* Migration = util::clientmetric::NewCounter("profiles_migration");
  util::clientmetric::Metric* MigrationError =
      util::clientmetric::NewCounter("profiles_migration_error");
  util::clientmetric::Metric* MigrationSuccess =
      util::clientmetric::NewCounter("profiles_migration_success");
};

// The function-local static registers the metrics once, on first use, so nothing depends on the
// order in which other globals are initialised.
Metrics& metrics() {
  static Metrics m;
  return m;
}

// Whether the preferences carry a login: a node ID and the user's login name.
bool hasLogin(const PrefsView& p) {
  const auto& persist = p.get()->Persist;
  return persist && !persist->NodeID.IsZero() && !persist->UserProfile.LoginName.empty();
}

// Creation time, then name, then the network's domain.
bool listOrder(const ProfilePtr& a, const ProfilePtr& b) {
  if (a->Created != b->Created) return a->Created < b->Created;
  if (a->Name != b->Name) return a->Name < b->Name;
  return a->NetworkProfile.DomainName < b->NetworkProfile.DomainName;
}

// Decodes stored preferences over *p, whose Persist holds the attestation key to decode into.
// The JSON layer gives a pointer field a fresh record, which would drop that key, so the
// login state ("Config", matched without regard to case as every key is) is decoded in place.
base::Error decodeSavedPrefs(std::string_view b, vav::Prefs* p) {
  std::map<std::string, base::json::RawMessage> members;
  if (base::Error err = base::json::Unmarshal(b, members)) return err;
  std::optional<base::json::RawMessage> config;
  // Every spelling of the key is taken out, so none reaches the general decode below. If there are
  // several, the last in map order wins: with both "Config" and "config", upper case sorts first,
  // so the value of "config" is used.
  for (auto it = members.begin(); it != members.end();) {
    if (!base::EqualFoldASCII(it->first, "Config")) {
      ++it;
      continue;
    }
    config = std::move(it->second);
    it = members.erase(it);
  }
  auto rest = base::json::Marshal(members);
  if (!rest) return rest.error();
  // The record is taken out of *p before the general decode and put back after it. If that decode
  // fails, *p is left half filled and without its Persist, so a caller must discard it and start
  // from fresh preferences.
  std::shared_ptr<types::persist::Persist> persist = std::move(p->Persist);
  if (base::Error err = base::json::Unmarshal(*rest, *p)) return err;
  p->Persist = std::move(persist);
  // With no login state in the input, the prepared record stays as it was, attestation key
  // included.
  if (!config) return nullptr;
  // An explicit null means that no login state was saved, so the prepared record is dropped
  // instead of being kept empty.
  if (config->bytes() == "null") {
    p->Persist = nullptr;
    return nullptr;
  }
  if (!p->Persist) p->Persist = std::make_shared<types::persist::Persist>();
  return base::json::Unmarshal(config->bytes(), *p->Persist);
}

}  // namespace

// One immutable instance serves all callers. LoggedOut is set so that a new profile stays logged
// out until someone logs in, and SwitchToProfile compares against this value to tell whether an
// empty profile has been touched.
const PrefsView& defaultPrefs() {
  static const PrefsView v = [] {
    auto p = vav::NewPrefs();
    p->LoggedOut = true;
    return PrefsView(std::shared_ptr<const vav::Prefs>(std::move(p)));
  }();
  return v;
}

// A new instance serves as the copy, since nothing is read from this one.
std::shared_ptr<types::key::HardwareAttestationKey> noopAttestationKey::Clone() const {
  return std::make_shared<noopAttestationKey>();
}

// Public and Sign end the process instead of returning an error, so a holder of this key must test
// IsZero before using either.
types::key::PlatformPublicKey noopAttestationKey::Public() const {
  base::Fatal("noopAttestationKey.Public should not be called; missing IsZero check somewhere?");
}

base::Result<std::vector<uint8_t>> noopAttestationKey::Sign(std::span<const uint8_t>,
                                                            const types::key::SignerOpts&) {
  base::Fatal("noopAttestationKey.Sign should not be called; missing IsZero check somewhere?");
}

// Builds the manager and makes a first profile current, so that later methods may dereference
// currentProfile_ without a null check. A missing store entry is normal on a first run, while any
// other read error, or a profile list that does not parse, makes construction fail. The caller
// must already hold the lock given as opts.Owner, because SwitchToProfile asserts it.
base::Result<std::unique_ptr<profileManager>> newProfileManagerWithGOOS(
    std::shared_ptr<vav::StateStore> store, types::logger::Logf logf, health::Tracker* ht,
    std::string goos, profileManager::Options opts) {
  std::unique_ptr<profileManager> pm(new profileManager());
  pm->goos_ = std::move(goos);
  pm->store_ = std::move(store);
  pm->logf_ = types::logger::WithPrefix(std::move(logf), "pm: ");
  pm->health_ = ht;
  pm->clock_ = opts.Clock != nullptr ? opts.Clock : &base::RealClock();
  pm->owner_ = opts.Owner;
  pm->newEmptyHardwareAttestationKey_ = opts.NewEmptyHardwareAttestationKey
                                            ? std::move(opts.NewEmptyHardwareAttestationKey)
                                            : types::key::NewEmptyHardwareAttestationKey;
  pm->idTaken_ = std::move(opts.IDTaken);

  // On Windows the start key is written only for a current profile that has ForceDaemon set, so
  // without one the manager starts with an empty profile.
  const StateKey& startKeyName =
      pm->goos_ == "windows" ? vav::kServerModeStartKey : vav::kCurrentProfileStateKey;
  std::string startKey;
  if (auto b = pm->store_->ReadState(startKeyName)) {
    startKey = std::move(*b);
  } else if (!base::Is(b.error(), vav::ErrStateMissing)) {
    return base::Unexpected(base::Errorf("calling ReadState on state store: %w", b.error()));
  }

  if (auto b = pm->store_->ReadState(vav::kKnownProfilesStateKey)) {
    std::map<ProfileID, LoginProfile> known;
    if (base::Error err = base::json::Unmarshal(*b, known)) {
      return base::Unexpected(base::Errorf("unmarshaling known profiles: %w", err));
    }
    for (auto& [id, p] : known) pm->knownProfiles_[id] = std::make_shared<LoginProfile>(p);
  } else if (!base::Is(b.error(), vav::ErrStateMissing)) {
    return base::Unexpected(base::Errorf("calling ReadState on state store: %w", b.error()));
  }
  metrics().Count->Set(int64_t(pm->knownProfiles_.size()));

  ProfilePtr start;
  if (!startKey.empty()) {
    // The zero user ID makes profiles of every owner eligible, since no user is bound yet. The
    // switch below then binds the owner of the profile found.
    start = pm->findMatchingProfile(
        WindowsUserID(), "key", [&](const LoginProfile& p) { return p.Key.value() == startKey; });
  }
  if (!start) {
    constexpr std::string_view kUserPrefix = "user-";
    WindowsUserID owner;
    // A start key that matches no profile can still name a user: "user-abc" gives an empty profile
    // owned by "abc", while an empty key or one without the prefix gives a profile with no owner.
    if (startKey.starts_with(kUserPrefix))
      owner = WindowsUserID(startKey.substr(kUserPrefix.size()));
    start = pm->newEmptyProfile(owner);
  }
  auto [cur, changed, err] = pm->SwitchToProfile(LoginProfileView(start));
  if (err) return base::Unexpected(err);
  return pm;
}

// Without an owner lock in the options, this check does nothing and the caller alone is
// responsible for serialising access.
void profileManager::assertHeld() const {
  if (owner_ != nullptr) owner_->AssertHeld();
}

void profileManager::dlogf(std::string_view format, auto&&... args) const {
  static const envknob::Knob<bool> debug = envknob::RegisterBool("LK_DEBUG_PROFILES");
  if (debug()) logf_(format, std::forward<decltype(args)>(args)...);
}

bool profileManager::canAccess(const LoginProfile& p) const {
  return canAccessFor(p, currentUserID_);
}

// A zero user ID stands for no particular user and sees all profiles. With uid "A", a profile
// owned by "B" is refused, and so is one with no owner.
bool profileManager::canAccessFor(const LoginProfile& p, const WindowsUserID& uid) const {
  return uid.IsZero() || p.LocalUserID == uid;
}

// The profile has no ID and no key, so it lives in memory only. setProfilePrefs assigns both once
// the preferences carry a login.
std::shared_ptr<LoginProfile> profileManager::newEmptyProfile(const WindowsUserID& uid) const {
  auto p = std::make_shared<LoginProfile>();
  p->LocalUserID = uid;
  return p;
}

LoginProfileView profileManager::CurrentProfile() {
  assertHeld();
  return LoginProfileView(currentProfile_);
}

PrefsView profileManager::CurrentPrefs() {
  assertHeld();
  return prefs_;
}

WindowsUserID profileManager::CurrentUserID() {
  assertHeld();
  return currentUserID_;
}

void profileManager::SetExtensionHost(ProfileChangeReceiver* host) {
  assertHeld();
  extHost_ = host;
}

void profileManager::updateHealth() const {
  if (health_ == nullptr || !prefs_.Valid()) return;
  const auto& au = prefs_.AutoUpdate();
  health_->SetAutoUpdatePrefs(au.Check, au.Apply);
}

// Profile, user and preferences change together here, so that access checks never run against the
// previous user. The user ID must be read before the profile pointer is moved away, and the
// profile must not be null.
void profileManager::setCurrent(ProfilePtr profile, PrefsView prefs) {
  currentUserID_ = profile->LocalUserID;
  currentProfile_ = std::move(profile);
  prefs_ = std::move(prefs);
  updateHealth();
}

// Filters by access first and by the optional predicate second; a null predicate accepts all. The
// result holds shared pointers, so callers may erase entries from knownProfiles_ while walking it,
// as SetPrefs does.
std::vector<ProfilePtr> profileManager::matchingProfiles(
    const WindowsUserID& uid, const std::function<bool(const LoginProfile&)>& match) const {
  std::vector<ProfilePtr> out;
  for (const auto& [id, p] : knownProfiles_) {
    if (canAccessFor(*p, uid) && (!match || match(*p))) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), listOrder);
  return out;
}

// Returns null when nothing matches. Several matches are logged but not treated as an error, and
// the oldest is returned.
ProfilePtr profileManager::findMatchingProfile(
    const WindowsUserID& uid, std::string_view what,
    const std::function<bool(const LoginProfile&)>& match) const {
  auto all = matchingProfiles(uid, match);
  if (all.empty()) return nullptr;
  if (all.size() > 1) logf_("[unexpected] multiple profiles with the same %s", what);
  return all.front();
}

std::vector<LoginProfileView> profileManager::allProfilesFor(const WindowsUserID& uid) {
  assertHeld();
  std::vector<LoginProfileView> out;
  for (auto& p : matchingProfiles(uid, nullptr)) out.emplace_back(std::move(p));
  return out;
}

// Only the current user's profiles are searched, and an unknown name gives a zero ID. That ID is
// also the one an unsaved current profile has, so callers must test for it before passing it on.
vav::ProfileID profileManager::ProfileIDForName(std::string_view name) {
  assertHeld();
  auto p = findMatchingProfile(currentUserID_, "name",
                               [&](const LoginProfile& lp) { return lp.Name == name; });
  return p ? p->ID : ProfileID();
}

base::Error profileManager::WriteState(const StateKey& key, std::string_view bs) {
  // An empty value deletes the key: the store keeps no empty entries, and readers treat an empty
  // value as a missing one.
  if (bs.empty()) return store_->WriteState(key, std::nullopt);
  return vav::WriteState(*store_, key, bs);
}

// Makes the given profile current and loads its preferences, with an invalid view meaning a new
// empty profile without an owner. Everything that can fail is done before setCurrent, so on error
// the old profile, user and preferences remain in force and the result still names the old
// profile. The extension host is not notified from here.
profileManager::SwitchResult profileManager::SwitchToProfile(const LoginProfileView& profile) {
  assertHeld();
  ProfilePtr p = profile.Valid() ? profile.shared() : newEmptyProfile(WindowsUserID());
  // Three cases count as no change: the same object, the same nonzero ID, or an empty profile
  // equal to the current one while the preferences are still the defaults. If the user has edited
  // the preferences of an unsaved profile, switching to an empty one goes ahead and resets them.
  if (currentProfile_ &&
      (p == currentProfile_ || (!p->ID.IsZero() && p->ID == currentProfile_->ID) ||
       (p->ID.IsZero() && p->Equals(*currentProfile_) && prefs_.Equals(defaultPrefs())))) {
    return {LoginProfileView(currentProfile_), false, nullptr};
  }

  ProfilePtr next;
  PrefsView prefs;
  if (p->ID.IsZero()) {
    next = p->Clone();
    prefs = defaultPrefs();
  } else {
    auto it = knownProfiles_.find(p->ID);
    if (it == knownProfiles_.end()) {
      return {LoginProfileView(currentProfile_), false,
              base::Errorf("[unexpected] %w: %s (%s)", errProfileNotFound, p->Name, p->ID)};
    }
    // The manager's own record is used and not the caller's view, which may be an older copy with
    // the same ID.
    next = it->second;
    auto loaded = loadSavedPrefs(next->Key);
    if (!loaded) {
      return {LoginProfileView(currentProfile_), false,
              base::Errorf("failed to load profile prefs for %s (%s): %w", next->Name, next->ID,
                           loaded.error())};
    }
    prefs = std::move(*loaded);
  }
  (next->ID.IsZero() ? metrics().New : metrics().Switch)->Add(1);
  setCurrent(next, std::move(prefs));
  // By now the switch has happened, so a failure to record it as the default is only logged; what
  // is at stake is which profile is picked next time.
  if (base::Error err = setProfileAsUserDefault(*next)) {
    logf_("failed to set %s (%s) as the default profile: %v", next->Name, next->ID, err);
  }
  return {LoginProfileView(next), true, nullptr};
}

profileManager::SwitchResult profileManager::SwitchToProfileByID(const ProfileID& id) {
  assertHeld();
  // This shortcut also covers a zero ID while an unsaved profile is current, since such a profile
  // is not in knownProfiles_.
  if (id == currentProfile_->ID) return {LoginProfileView(currentProfile_), false, nullptr};
  auto p = ProfileByID(id);
  if (!p) return {LoginProfileView(currentProfile_), false, p.error()};
  return SwitchToProfile(*p);
}

// The current profile is looked at first because it may be unsaved and so absent from the map.
// Access is checked in both cases, and an unknown ID gives a different error from a refused one.
base::Result<LoginProfileView> profileManager::ProfileByID(const ProfileID& id) {
  assertHeld();
  ProfilePtr p;
  if (id == currentProfile_->ID) {
    p = currentProfile_;
  } else if (auto it = knownProfiles_.find(id); it != knownProfiles_.end()) {
    p = it->second;
  } else {
    return base::Unexpected(errProfileNotFound);
  }
  if (!canAccess(*p)) return base::Unexpected(errProfileAccessDenied);
  return LoginProfileView(p);
}

// An unsaved profile has no key to record, so the call succeeds without writing and the earlier
// default stays. For a saved one, the entry is per user when a user is bound and shared otherwise.
base::Error profileManager::setProfileAsUserDefault(const LoginProfile& p) {
  if (p.Key.IsZero()) return nullptr;
  if (!canAccess(p)) return errProfileAccessDenied;
  const StateKey key = currentUserID_.IsZero() ? vav::kCurrentProfileStateKey
                                               : vav::CurrentProfileKey(currentUserID_.value());
  return WriteState(key, p.Key.value());
}

// Finds the profile to use for a user without making it current. It always returns a valid view:
// the recorded default, else a profile migrated from legacy preferences, else an empty one owned
// by uid. Migration is tried only if no default could be read; a recorded key that matches no
// accessible profile goes straight to the empty one.
LoginProfileView profileManager::DefaultUserProfile(const WindowsUserID& uid) {
  assertHeld();
  const StateKey key =
      uid.IsZero() ? vav::kCurrentProfileStateKey : vav::CurrentProfileKey(uid.value());
  auto b = store_->ReadState(key);
  dlogf("DefaultUserProfile: ReadState(%q) = %v, %v", uid.value(), b ? b->size() : 0,
        b ? base::Error() : b.error());
  if (!b || b->empty()) {
    dlogf("DefaultUserProfile: windows: migrating from legacy preferences");
    auto migrated = migrateFromLegacyPrefs(uid);
    if (migrated) return *migrated;
    logf_("failed to migrate from legacy preferences: %v", migrated.error());
  } else {
    const std::string& want = *b;
    if (auto p = findMatchingProfile(
            uid, "key", [&](const LoginProfile& lp) { return lp.Key.value() == want; })) {
      return LoginProfileView(p);
    }
    dlogf("DefaultUserProfile: no profile found for key: %q", want);
  }
  return LoginProfileView(ProfilePtr(newEmptyProfile(uid)));
}

// A missing or empty entry yields the logged-out defaults. Any other read error is returned, so
// that a store failure is not mistaken for a logout.
base::Result<PrefsView> profileManager::loadSavedPrefs(const StateKey& key) {
  auto b = store_->ReadState(key);
  if ((!b && base::Is(b.error(), vav::ErrStateMissing)) || (b && b->empty())) {
    return defaultPrefs();
  }
  if (!b) return base::Unexpected(b.error());

  // Each decoding attempt needs its own object, since a failed first attempt may already have
  // overwritten some fields.
  auto fresh = [](std::shared_ptr<types::key::HardwareAttestationKey> ak) {
    auto p = vav::NewPrefs();
    p->Persist = std::make_shared<types::persist::Persist>();
    p->Persist->AttestationKey = std::move(ak);
    return p;
  };
  auto ak = newEmptyHardwareAttestationKey_();
  auto p = fresh(ak ? *ak : nullptr);
  if (base::Error err = decodeSavedPrefs(*b, p.get())) {
    // A key this machine cannot load (another platform's, or one whose provider is missing)
    // must not lose the login: read the rest without it.
    p = fresh(std::make_shared<noopAttestationKey>());
    // If this fails too, the attestation key was not the cause, and the data itself cannot be
    // read.
    if (base::Error err2 = decodeSavedPrefs(*b, p.get())) {
      return base::Unexpected(base::Errorf("parsing saved prefs: %w", err2));
    }
    logf_(
        "failed to parse savedPrefs with attestation key (error: %v) but parsing without the "
        "attestation key succeeded; will proceed without using the old attestation key",
        err);
  }
  logf_("using backend prefs for %q: %v", key.value(), p->Pretty("windows"));
  // Other spellings of the default server are stored as an empty URL, meaning the default. This
  // keeps the comparison of ControlURL in SetPrefs from treating one server as two.
  if (!p->ControlURL.empty() && p->ControlURL != vav::kDefaultControlURL &&
      vav::IsLoginServerSynonym(p->ControlURL)) {
    p->ControlURL.clear();
  }
  // A saved "true" may come from an installation that could update itself. Where that is not
  // possible the choice becomes unset, not false, so it does not read as a refusal by the user.
  if (p->AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) {
    p->AutoUpdate.Apply = types::opt::Bool("unset");
  }
  return PrefsView(std::shared_ptr<const vav::Prefs>(std::move(p)));
}

// Stores new preferences for the current profile, or for an existing profile that the login
// belongs to. Without a login only the current profile's preferences change and its listed details
// stay as they are. With one, the call updates the profile record, the preferences, the profile
// list and the user's default, in that order.
base::Error profileManager::SetPrefs(const PrefsView& prefsIn, const vav::NetworkProfile& np) {
  assertHeld();
  PrefsView prefs = prefsIn.Valid() ? prefsIn : defaultPrefs();
  if (!hasLogin(prefs)) return setProfilePrefsNoPermCheck(currentProfile_, prefs);

  const auto& persist = *prefs.get()->Persist;
  // The server must be equal, and then either the user or the node is enough. A user who logs in
  // again with a new node ID therefore gets the old profile back, while the same user ID on
  // another server does not match.
  auto matches = matchingProfiles(currentUserID_, [&](const LoginProfile& p) {
    return p.ControlURL == prefs.ControlURL() &&
           (p.UserProfile.ID == persist.UserProfile.ID || p.NodeID == persist.NodeID);
  });
  if (!matches.empty()) {
    for (size_t i = 1; i < matches.size(); i++) {
      // The same login saved twice: keep the oldest; a failed deletion keeps the duplicate.
      if (!store_->WriteState(matches[i]->Key, std::nullopt)) knownProfiles_.erase(matches[i]->ID);
    }
    // The login may belong to another profile than the current one, or the current one may be a
    // duplicate just erased. Moving to the surviving match first makes setProfilePrefs, which is
    // given null below, update that profile instead of saving a second one.
    if (matches[0]->ID != currentProfile_->ID) {
      currentProfile_ = matches[0];
      prefs_ = prefs;
      updateHealth();
      if (extHost_ != nullptr)
        extHost_->NotifyProfileChange(LoginProfileView(currentProfile_), prefs_, false);
    }
  }
  auto cp = setProfilePrefs(nullptr, prefs, np, currentUserID_);
  if (!cp) return cp.error();
  return setProfileAsUserDefault(**cp);
}

// Refreshes a profile's record from prefs and saves both. A null lp means the current profile; an
// lp without an ID is always taken as a separate new profile, even if the current one is unsaved
// too. Access is checked for viewer, which may differ from the bound user. Without a login a new
// profile gets no ID and is returned without being saved.
base::Result<ProfilePtr> profileManager::setProfilePrefs(ProfilePtr lp, const PrefsView& prefs,
                                                         const vav::NetworkProfile& np,
                                                         const WindowsUserID& viewer) {
  const bool isCurrent = !lp || (!lp->ID.IsZero() && lp->ID == currentProfile_->ID);
  if (isCurrent) lp = currentProfile_;
  if (!canAccessFor(*lp, viewer)) return base::Unexpected(errProfileAccessDenied);

  // Profiles are shared as immutable objects, so the changes go into a clone and views handed out
  // earlier keep their old contents.
  auto up = lp->Clone();
  if (up->ID.IsZero()) {
    if (hasLogin(prefs)) {
      // The ID must be new both to the map and to the optional outside check, because the storage
      // key is derived from it and a clash would overwrite another profile's preferences.
      up->ID = vav::NewProfileID([&](const ProfileID& id) {
        return knownProfiles_.contains(id) || (idTaken_ && idTaken_(id));
      });
      up->Key = vav::ProfileStateKey(up->ID);
      up->Created = clock_->Now();
    }
    if (up->LocalUserID.IsZero()) up->LocalUserID = currentUserID_;
  }
  if (const auto& persist = prefs.get()->Persist) {
    up->UserProfile = persist->UserProfile;
    if (up->UserProfile.DisplayName.empty())
      up->UserProfile.DisplayName = up->UserProfile.LoginName;
    up->NodeID = persist->NodeID;
  } else {
    up->UserProfile = {};
    up->NodeID = {};
  }
  // A name set in the preferences wins over the login name. When neither exists, as in an unsaved
  // profile before login, the name is empty.
  up->Name = prefs.ProfileName().empty() ? up->UserProfile.LoginName : prefs.ProfileName();
  up->ControlURL = prefs.ControlURL();
  up->NetworkProfile = np;
  ProfilePtr cp = up;

  if (isCurrent) {
    const bool changed = !cp->Equals(*currentProfile_);
    // The pointer is replaced even if nothing changed, because setProfilePrefsNoPermCheck
    // recognises the current profile by pointer and is given cp below.
    currentProfile_ = cp;
    if (changed) {
      // Setting prefs_ before the profile notification means the later save finds old and new
      // preferences equal, so the host gets one notification for this change and not two.
      prefs_ = prefs;
      updateHealth();
      if (extHost_ != nullptr) extHost_->NotifyProfileChange(LoginProfileView(cp), prefs_, true);
    }
  }
  if (!cp->ID.IsZero()) {
    knownProfiles_[cp->ID] = cp;
    // The preferences go first: a profile listed in "_profiles" whose preferences were never
    // written would come back logged out after a crash in between.
    if (base::Error err = setProfilePrefsNoPermCheck(cp, prefs)) return base::Unexpected(err);
    if (base::Error err = writeKnownProfiles()) return base::Unexpected(err);
  }
  return cp;
}

// Saves preferences without an access check, which is the caller's task. For the current profile
// the memory copy, the host and the health tracker are updated before the store is written, so
// they hold the new values even when the write fails. A current profile without a key is kept in
// memory only, while any other profile without a key is an error, as its preferences would be
// lost.
base::Error profileManager::setProfilePrefsNoPermCheck(const ProfilePtr& p,
                                                       const PrefsView& prefs) {
  const bool isCurrent = p == currentProfile_;
  if (isCurrent) {
    PrefsView old = prefs_;
    prefs_ = prefs;
    if (!old.Equals(prefs) && extHost_ != nullptr) {
      extHost_->NotifyProfilePrefsChanged(LoginProfileView(p), old, prefs);
    }
    updateHealth();
  }
  if (!p->Key.IsZero()) {
    if (base::Error err = WriteState(p->Key, prefs.ToBytes())) {
      logf_("WriteState(%q): %v", p->Key.value(), err);
      return err;
    }
  } else if (!isCurrent) {
    return base::NewError("cannot set prefs for a non-current in-memory profile");
  }
  // The start key follows the current profile only. Turning ForceDaemon off, or having an unsaved
  // profile, deletes the key, so the next start on Windows does not pick a profile on its own.
  if (isCurrent && goos_ == "windows") {
    if (!p->Key.IsZero() && prefs.ForceDaemon()) {
      return WriteState(vav::kServerModeStartKey, p->Key.value());
    }
    return WriteState(vav::kServerModeStartKey, "");
  }
  return nullptr;
}

// Rewrites the whole list, so entries erased from the map earlier, such as duplicates dropped by
// SetPrefs, also vanish from the store here.
base::Error profileManager::writeKnownProfiles() {
  std::map<ProfileID, LoginProfile> all;
  for (const auto& [id, p] : knownProfiles_) all.emplace(id, *p);
  metrics().Count->Set(int64_t(all.size()));
  auto b = base::json::Marshal(all);
  if (!b) return b.error();
  return WriteState(vav::kKnownProfilesStateKey, *b);
}

// The new profile keeps the current user as its owner, so the user stays bound after a deletion.
void profileManager::switchToNewProfileForUser() {
  SwitchToProfile(LoginProfileView(ProfilePtr(newEmptyProfile(currentUserID_))));
}

// The current profile is compared first since it may have no ID and thus no map entry; deleting it
// then just resets it.
base::Error profileManager::DeleteProfile(const ProfileID& id) {
  assertHeld();
  if (id == currentProfile_->ID) return deleteCurrentProfile();
  auto it = knownProfiles_.find(id);
  if (it == knownProfiles_.end()) return errProfileNotFound;
  if (!canAccess(*it->second)) return errProfileAccessDenied;
  return deleteProfileNoPermCheck(it->second);
}

base::Error profileManager::deleteCurrentProfile() {
  if (!canAccess(*currentProfile_)) return errProfileAccessDenied;
  if (currentProfile_->ID.IsZero()) {
    switchToNewProfileForUser();
    return nullptr;
  }
  return deleteProfileNoPermCheck(currentProfile_);
}

// The pointer is taken by value because the switch replaces currentProfile_, from which it may
// have come. Switching first means the current profile is never one already removed. The
// preferences go before the list entry, so if that write fails the profile is still listed and the
// deletion can be repeated.
base::Error profileManager::deleteProfileNoPermCheck(ProfilePtr p) {
  if (p->ID == currentProfile_->ID) switchToNewProfileForUser();
  if (base::Error err = WriteState(p->Key, "")) return err;
  knownProfiles_.erase(p->ID);
  metrics().Delete->Add(1);
  return writeKnownProfiles();
}

// Deletes the profiles the current user can access, which is all of them when no user is bound. It
// stops at the first failed write but still saves the list, so that profiles already removed do
// not reappear, and the first error takes precedence over one from saving the list.
base::Error profileManager::DeleteAllProfilesForUser() {
  assertHeld();
  metrics().DeleteAll->Add(1);
  bool currentDeleted = false;
  base::Error err;
  for (auto it = knownProfiles_.begin(); it != knownProfiles_.end();) {
    const ProfilePtr& p = it->second;
    if (!canAccess(*p)) {
      ++it;
      continue;
    }
    if ((err = WriteState(p->Key, ""))) break;
    if (p->ID == currentProfile_->ID) currentDeleted = true;
    it = knownProfiles_.erase(it);
  }
  // The switch waits until the loop ends, since canAccess relies on the current user. An unsaved
  // current profile is reset too, as it is not in the map and the loop cannot reach it.
  if (currentDeleted || currentProfile_->ID.IsZero()) switchToNewProfileForUser();
  base::Error werr = writeKnownProfiles();
  return err ? err : werr;
}

// Turns a user's old preferences file into a profile, without making it current. Errors before the
// profile is saved pass through fail, which counts and wraps them. A sentinel file in the user's
// directory marks finished work, and both a sentinel and a missing preferences file give
// errAlreadyMigrated.
base::Result<LoginProfileView> profileManager::migrateFromLegacyPrefs(const WindowsUserID& uid) {
  metrics().Migration->Add(1);
  auto fail = [&](base::Error err) -> base::Result<LoginProfileView> {
    metrics().MigrationError->Add(1);
    return base::Unexpected(base::Errorf("load legacy prefs: %w", err));
  };

  auto user = vav::ipnauth::LookupUserFromID(logf_, uid.value());
  base::Error dirErr;
  if (!user) {
    dirErr = user.error();
  } else if (user->HomeDir.empty()) {
    dirErr = base::Errorf("user %q does not have a home directory", uid.value());
  }
  if (dirErr) {
    dlogf("no legacy preferences directory for %q: %v", uid.value(), dirErr);
    return fail(dirErr);
  }
  LegacyPrefsDir dir;
  dir.Path = user->HomeDir + "/AppData/Local/Brackwood";
  auto sid = winapi::SID::Parse(uid.value());
  // The directory is accessed under a numeric account ID, so a user ID that does not parse or has
  // no such number ends the migration before any file is touched.
  auto unixUID = sid ? winapi::UIDFromSID(*sid) : std::nullopt;
  if (!unixUID) return fail(base::Errorf("user %q has no local account", uid.value()));
  dir.UID = *unixUID;

  // The directory is the user's: look at it with the user's file-system identity only.
  base::Result<bool> sentinel = false;
  base::Result<std::shared_ptr<vav::Prefs>> loaded = nullptr;
  if (base::Error err = RunWithFileSystemIdentity(dir.UID, [&] {
        sentinel = dir.SentinelExists();
        // The file is read only when the sentinel is known to be absent. If checking for it
        // failed, loaded keeps its initial null, and the error return below comes before any use
        // of it.
        if (sentinel && !*sentinel) loaded = dir.LoadPrefs();
      })) {
    return fail(err);
  }
  const std::string sentinelPath = dir.File(kLegacySentinelName);
  if (!sentinel) {
    dlogf("os.Stat(%q) = %v", sentinelPath, sentinel.error());
    return fail(sentinel.error());
  }
  if (*sentinel) {
    dlogf("migration sentinel %q already exists", sentinelPath);
    return fail(errAlreadyMigrated);
  }
  dlogf("vav.LoadPrefs(%q) = %v, %v", dir.File(kLegacyPrefsName),
        loaded ? (*loaded)->Pretty() : std::string("<nil>"),
        loaded ? base::Error() : loaded.error());
  if (!loaded) {
    if (base::ErrnoOf(loaded.error()) == ENOENT) return fail(errAlreadyMigrated);
    return fail(loaded.error());
  }
  std::shared_ptr<vav::Prefs> prefs = std::move(*loaded);
  if (prefs->ControlURL.empty()) prefs->ControlURL = kLegacyDefaultControlURL;
  logf_("migrating Windows profile to new format");

  dlogf("loaded legacy preferences; sentinel=%q", sentinelPath);
  // The new profile is the migrating user's, so it is checked against that user and not
  // against whoever is bound now (a user who connects after another one would be refused).
  auto profile = setProfilePrefs(newEmptyProfile(uid),
                                 PrefsView(std::shared_ptr<const vav::Prefs>(std::move(prefs))),
                                 vav::NetworkProfile{}, uid);
  if (!profile) {
    metrics().MigrationError->Add(1);
    return base::Unexpected(base::Errorf("migrating _daemon profile: %w", profile.error()));
  }
  // Without the sentinel the next start migrates again, which is harmless: ignore a failure.
  (void)RunWithFileSystemIdentity(dir.UID, [&] { (void)dir.WriteSentinel(); });
  dlogf("completed legacy preferences migration with sentinel=%q", sentinelPath);
  metrics().MigrationSuccess->Add(1);
  return LoginProfileView(*profile);
}

}  // namespace ipnlocal
