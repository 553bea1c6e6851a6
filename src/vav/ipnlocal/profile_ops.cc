// The backend's profile operations (list, show, create, switch, delete) and the one reset that
// every change of login profile goes through.
#include <filesystem>
#include <mutex>

#include "base/defer.h"
#include "base/format.h"
#include "lkd/lkd.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/profile_ops.h"
#include "vav/ipnlocal/state.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

// The directory of a profile's own files under the daemon's state directory.
std::filesystem::path profileDataDir(const std::string& varRoot, const vav::ProfileID& id) {
  return std::filesystem::path(varRoot) / "profile-data" / id.String();
}

}  // namespace

std::vector<vav::LoginProfileView> LocalBackend::ListProfiles() {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  // Only the current user's profiles are listed, not all that the manager knows.
  return pm_->allProfilesFor(pm_->CurrentUserID());
}

vav::LoginProfileView LocalBackend::CurrentProfile() {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  return pm_->CurrentProfile();
}

base::Error LocalBackend::NewProfile() {
  base::Defer disarm(CheckDeadlocks());
  // Refuses before anything changes, so the current profile stays in place.
  if (stateStoreUnhealthy()) return errStateStoreUnhealthy;
  std::lock_guard lk(mu_);
  pm_->switchToNewProfileForUser();
  // Done without comparing servers, as SwitchProfile does: the new profile has not logged in
  // anywhere yet.
  resetDialPlan();
  return resetForProfileChangeLocked();
}

base::Error LocalBackend::SwitchProfile(const vav::ProfileID& id) {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  // Must be read before the switch; afterwards CurrentPrefs belongs to the other profile.
  const std::string oldControlURL = pm_->CurrentPrefs().ControlURLOrDefault(PolicyClient());
  auto [profile, changed, err] = pm_->SwitchToProfileByID(id);
  // Covers two cases: a failed switch returns its error, and a switch to the profile already in
  // use returns null without a restart.
  if (err || !changed) return err;
  if (pm_->CurrentPrefs().ControlURLOrDefault(PolicyClient()) != oldControlURL) resetDialPlan();
  return resetForProfileChangeLocked();
}

base::Error LocalBackend::DeleteProfile(const vav::ProfileID& id) {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  // Must be asked before the deletion, which puts a fresh profile in place of a deleted current
  // one.
  const bool needToRestart = pm_->CurrentProfile().ID() == id;
  if (base::Error err = pm_->DeleteProfile(id)) {
    // Deleting an unknown profile counts as done, so repeating a deletion is harmless.
    if (base::Is(err, errProfileNotFound)) return nullptr;
    return err;
  }
  // Files go only after the manager has accepted the deletion; a refused one keeps them.
  removeProfileDataLocked(id);
  if (!needToRestart) return nullptr;
  return resetForProfileChangeLocked();
}

void LocalBackend::removeProfileDataLocked(const vav::ProfileID& id) {
  mu_.AssertHeld();
  // An ID without text would make the path profile-data itself, and the removal would take every
  // profile's files.
  if (varRoot_.empty() || id.IsZero()) return;
  std::error_code ec;
  // With an error code remove_all does not throw. A failure is only logged, since the profile
  // itself is already gone.
  std::filesystem::remove_all(profileDataDir(varRoot_, id), ec);
  if (ec) {
    logf_("warning: removing profile data for %q: %v", id.String(), base::NewError(ec.message()));
  }
}

bool LocalBackend::profileDataExistsLocked(const vav::ProfileID& id) const {
  mu_.AssertHeld();
  if (varRoot_.empty() || id.IsZero()) return false;
  std::error_code ec;
  // A failed lookup counts as "does not exist".
  return std::filesystem::exists(profileDataDir(varRoot_, id), ec);
}

void LocalBackend::resetDialPlan() {
  if (!dialPlan_.Load()) return;
  dialPlan_.Store(nullptr);
  logf_("resetDialPlan: did reset");
}

// Expects the manager to be on the new profile already. It clears what belonged to the old one,
// then starts again.
base::Error LocalBackend::resetForProfileChangeLocked() {
  mu_.AssertHeld();
  if (shutdownCalled_) return nullptr;

  auto node = std::make_shared<nodeBackend>(ctx_, logf_, sys_ ? sys_->Bus.Get() : nullptr);
  // The new node is in place before the old one shuts down, so readers of the atomic pointer are
  // not handed a node that is already stopped.
  if (auto prev = currentNodeAtomic_.Swap(node)) prev->shutdown(base::NewError("profile changed"));
  // Runs on every return below, also when the start fails.
  base::Defer markReady([&node] { node->ready(); });

  setNetMapLocked(nullptr);
  updateFilterLocked(vav::PrefsView());
  if (e_) e_->SetSelfNode(larkcfg::NodeView());

  if (auto prev = resetControlClientLocked()) {
    // Shut down in the background, so that the reset does not wait for it while holding the mutex.
    goTracker_.Go([prev] { prev->Shutdown(); });
  }
  // The error is kept until the reset is complete; returning here would leave the old profile's
  // values behind.
  base::Error lkaErr = initLKALocked();

  lastServeConfJSON_.reset();
  serveConfig_ = {};
  lastSuggestedExitNode_ = {};
  keyExpired_ = false;
  overrideExitNodePolicy_ = false;
  resetAlwaysOnOverrideLocked();

  extHost_->NotifyProfileChange(pm_->CurrentProfile(), pm_->CurrentPrefs(), false);
  setAtomicValuesFromPrefsLocked(pm_->CurrentPrefs());
  // Watchers see NoState between the profiles, before startLocked moves on.
  enterStateLocked(vav::State::NoState);
  if (health_) health_->SetLocalLogConfigHealth(nullptr);
  if (lkaErr) return lkaErr;
  return startLocked(/*frontendLogID=*/"", /*updatePrefs=*/nullptr, /*authKey=*/"");
}

}  // namespace ipnlocal


namespace ipnlocal {

base::Error clearNetmapCacheStore(const base::Context& ctx,
                                  vav::ipnlocal::netmapcache::Store& store) {
  std::vector<base::Error> errs;
  store.List(ctx, "", [&](std::string key, base::Error err) {
    if (err) {
      errs.push_back(base::Errorf("list cache contest: %w", err));
      // Returning false ends the listing, true asks for the next key.
      return false;
    }
    // Keys are removed while the listing is still running, so a Store has to allow that.
    if (base::Error rerr = store.Remove(ctx, key)) {
      errs.push_back(base::Errorf("discard cache key %q: %w", key, rerr));
    }
    return true;
  });
  return base::Join(std::move(errs));
}

}  // namespace ipnlocal
