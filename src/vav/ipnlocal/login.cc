// Interactive login, logout, reset of authentication, connection admission and the choice of
// the profile that follows the connected user.
#include <mutex>

#include "base/defer.h"
#include "base/format.h"
#include "envknob/envknob.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/state.h"
#include "vav/store/store.h"

namespace ipnlocal {

namespace {

// How long a login URL is handed out again instead of asking the server for a new one.
constexpr base::Duration kAuthURLResendWindow = 167 * base::Hour;

// How an actor is named in the log: its user name, else its user ID.
std::string describeActor(vav::ipnauth::Actor& a) {
  auto name = a.Username();
  if (name && !name->empty()) return *name;
  return a.UserID().String();
}

}  // namespace

bool LocalBackend::stateStoreUnhealthy() const {
  return health_ != nullptr && health_->IsUnhealthy(vav::store::kStateStoreHealth);
}

base::Error LocalBackend::StartLoginInteractive(const base::Context& ctx) {
  return StartLoginInteractiveAs(ctx, nullptr);
}

base::Error LocalBackend::StartLoginInteractiveAs(const base::Context&,
                                                  std::shared_ptr<vav::ipnauth::Actor> actor) {
  base::Defer disarm(CheckDeadlocks());
  if (stateStoreUnhealthy()) return errStateStoreUnhealthy;
  std::lock_guard lk(mu_);
  // A client exists from the first Start on; a login before it has nothing to ask.
  if (!cc_) return base::NewError("no controlclient; backend not started");
  const bool resend = !authURL_.empty() && clock_->Since(authURLTime_) < kAuthURLResendWindow;
  if (!resend) authActor_ = actor;
  std::string name;
  if (actor) {
    if (auto u = actor->Username()) name = *u;
  }
  logf_("StartLoginInteractiveAs(%q): url=%v", name, resend);
  if (resend) {
    popBrowserAuthNowLocked(authURL_, keyExpired_, actor);
    return nullptr;
  }
  cc_->Login(loginFlags_ | control::controlclient::LoginInteractive);
  return nullptr;
}

base::Error LocalBackend::Logout(const base::Context& ctx,
                                 std::shared_ptr<vav::ipnauth::Actor> actor) {
  base::Defer disarm(CheckDeadlocks());
  std::shared_ptr<control::controlclient::Client> cc;
  vav::ProfileID profileID;
  {
    std::lock_guard lk(mu_);
    if (!hasNodeKeyLocked()) return nullptr;
    cc = cc_;
    profileID = pm_->CurrentProfile().ID();
    vav::MaskedPrefs mp;
    mp.WantRunning = false;
    mp.WantRunningSet = true;
    mp.LoggedOut = true;
    mp.LoggedOutSet = true;
    auto edited = editPrefsLocked(actor, mp);
    if (!edited) return edited.error();
  }
  resetDialPlan();
  if (!cc) return base::NewError("no controlclient");
  if (base::Error err = cc->Logout(ctx)) return err;

  std::lock_guard lk(mu_);
  if (base::Error err = pm_->DeleteProfile(profileID)) {
    logf_("error deleting profile: %v", err);
    return err;
  }
  return resetForProfileChangeLocked();
}

base::Error LocalBackend::ResetAuth() {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  if (auto prev = resetControlClientLocked()) {
    goTracker_.Go([prev] { prev->Shutdown(); });
  }
  if (base::Error err = clearMachineKeyLocked()) return err;
  // The profiles go for good, and their data with them: also those deleted before a failure.
  const auto visible = pm_->allProfilesFor(pm_->CurrentUserID());
  base::Error err = pm_->DeleteAllProfilesForUser();
  for (const auto& p : visible) {
    auto still = pm_->ProfileByID(p.ID());
    if (!still && base::Is(still.error(), errProfileNotFound)) removeProfileDataLocked(p.ID());
  }
  if (err) return err;
  resetDialPlan();
  return resetForProfileChangeLocked();
}

bool LocalBackend::localSystemServerModeLocked() {
  mu_.AssertHeld();
  if (!pm_->CurrentPrefs().ForceDaemon()) return false;
  const vav::WindowsUserID owner = pm_->CurrentProfile().LocalUserID();
  return owner.IsZero() || owner.String() == vav::ipnauth::kLocalSystemSID;
}

base::Error LocalBackend::CheckVAVConnectionAllowed(vav::ipnauth::Actor& actor, bool describe) {
  if (actor.IsLocalSystem()) return nullptr;
  vav::WindowsUserID bound;
  bool serverMode;
  {
    std::lock_guard lk(mu_);
    bound = pm_->CurrentUserID();
    if (bound.IsZero()) {
      // A profile that LocalSystem runs in server mode binds no user, yet it is LocalSystem's:
      // admitting a user would switch the node to that user's profile and take it down.
      if (!localSystemServerModeLocked()) return nullptr;
      bound = vav::WindowsUserID(std::string(vav::ipnauth::kLocalSystemSID));
    }
    serverMode = pm_->CurrentPrefs().ForceDaemon();
  }
  const vav::WindowsUserID uid = actor.UserID();
  if (uid.IsZero()) return base::NewError("empty user uid in connection identity");
  if (uid == bound) return nullptr;
  // The account look-ups (the system's user database, which may ask a service) run without
  // the lock, which every request of the daemon takes.
  auto accountName = [&](const vav::WindowsUserID& sid) -> std::string {
    if (!describe) return sid.String();
    auto u = vav::ipnauth::LookupUserFromID(logf_, sid.String());
    return u ? u->Username : sid.String();
  };
  const char* why = serverMode ? "running in server mode" : "already in use";
  return base::Errorf("Larkspire %s (%q); connection from %q not allowed", why, accountName(bound),
                      accountName(uid));
}

void LocalBackend::SetCurrentUser(std::shared_ptr<vav::ipnauth::Actor> actor) {
  std::lock_guard lk(mu_);
  const bool connected = actor != nullptr;
  std::string desc;
  if (vav::ipnauth::Actor* described = connected ? actor.get() : currentUser_.get()) {
    desc = describeActor(*described);
  }
  if (actor != currentUser_) {
    if (auto* closer = dynamic_cast<vav::ipnauth::ActorCloser*>(currentUser_.get())) {
      (void)closer->Close();
    }
    currentUser_ = std::move(actor);
  }
  switchToBestProfileLocked(
      base::Sprintf("client %s (%s)", connected ? "connected" : "disconnected", desc));
}

void LocalBackend::SwitchToBestProfile(const std::string& reason) {
  std::lock_guard lk(mu_);
  switchToBestProfileLocked(reason);
}

std::pair<vav::LoginProfileView, bool> LocalBackend::resolveBestProfileLocked() {
  mu_.AssertHeld();
  if (currentUser_) {
    const vav::WindowsUserID uid = currentUser_->UserID();
    vav::LoginProfileView cur = pm_->CurrentProfile();
    if (cur.LocalUserID() == uid) return {cur, false};
    // Server mode promises the node stays up whoever connects.
    if (localSystemServerModeLocked()) return {cur, false};
    return {pm_->DefaultUserProfile(uid), false};
  }
  if (envknob::GOOS() == "windows") {
    if (pm_->CurrentPrefs().ForceDaemon()) return {pm_->CurrentProfile(), true};
    return {extHost_->DetermineBackgroundProfile(*pm_), true};
  }
  return {pm_->CurrentProfile(), false};
}

void LocalBackend::switchToBestProfileLocked(std::string_view reason) {
  mu_.AssertHeld();
  const std::string oldControlURL = pm_->CurrentPrefs().ControlURLOrDefault(PolicyClient());
  auto [best, background] = resolveBestProfileLocked();
  auto [profile, changed, err] = pm_->SwitchToProfile(best);
  const std::string login = profile.UserProfile().LoginName();
  const std::string id = profile.ID().String();
  const bool hasID = !profile.ID().IsZero();
  if (changed) {
    if (!hasID) {
      logf_("%s: disconnecting Larkspire", reason);
    } else if (background) {
      logf_("%s: switching to background profile %q (%s)", reason, login, id);
    } else {
      logf_("%s: switching to profile %q (%s)", reason, login, id);
    }
  } else if (hasID) {
    if (err) {
      logf_("%s: an error occurred; staying on profile %q (%s): %v", reason, login, id, err);
    } else {
      logf_("%s: staying on profile %q (%s)", reason, login, id);
    }
  } else if (err) {
    logf_("%s: an error occurred; staying on empty profile: %v", reason, err);
  } else {
    logf_("%s: staying on empty profile", reason);
  }
  if (!changed) return;
  if (pm_->CurrentPrefs().ControlURLOrDefault(PolicyClient()) != oldControlURL) resetDialPlan();
  if (base::Error rerr = resetForProfileChangeLocked()) {
    logf_("failed switching profile to %q: %v", pm_->CurrentProfile().ID().String(), rerr);
  }
}

}  // namespace ipnlocal
