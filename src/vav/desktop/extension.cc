// The "desktop-sessions" backend extension: sign-in, lock, unlock and sign-out become queued
// profile re-picks; each signed-in user's registry policy joins the system policy in that user's
// scope; and, under always-on policy, the background-profile resolver keeps the node on the
// profile of a signed-in user while no client is connected.
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/sync.h"
#include "feature/feature.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/source/platform_policy_store.h"
#include "vav/desktop/sessions.h"
#include "vav/ipnext/ipnext.h"
#include "vav/profiles.h"
#include "winapi/wtsapi.h"

namespace desktop {

namespace {

namespace source = util::syspolicy::source;

// One user's policy store, registered once however many sessions the user has.
struct userPolicyStore {
  // Counts the user's sessions, not stores: two sessions of one user share one entry with refcount
  // 2, and the entry goes when the second of them ends.
  int refcount = 0;
  std::shared_ptr<source::Store> store;
  std::shared_ptr<util::syspolicy::rsop::StoreRegistration> reg;
};

// Does nothing for a store that doesn't implement Closable. A failed Close is dropped, so callers
// carry on with their own result.
void closePolicyStore(const std::shared_ptr<source::Store>& s) {
  if (auto* c = dynamic_cast<source::Closable*>(s.get())) (void)c->Close();
}

class desktopSessionsExt final : public ipnext::Extension,
                                 public std::enable_shared_from_this<desktopSessionsExt> {
 public:
  explicit desktopSessionsExt(types::logger::Logf logf)
      : logf_(types::logger::WithPrefix(std::move(logf), "desktop-sessions: ")),
        sm_(NewSessionManager(logf_)) {}

  std::string Name() const override { return "desktop-sessions"; }

  base::Error Init(ipnext::Host& host) override {
    // Must be set before the registrations below: registering replays the known sessions at once
    // through updateDesktopSessionState, which drops the re-pick while host_ is null.
    host_ = &host;
    // Registered first, so that each known session re-picks before its policy store joins.
    auto unState =
        sm_->RegisterStateCallback([this](const Session& s) { updateDesktopSessionState(s); });
    // The manager's one-time initialisation runs inside this first registration, so its failure
    // surfaces here. Wrapping ErrSkipExtension lets the caller tell this from other errors.
    if (!unState) {
      return base::Errorf("%w: session callback registration failed: %w", ipnext::ErrSkipExtension,
                          unState.error());
    }
    cleanup_.push_back(*unState);
    auto unInit =
        sm_->RegisterInitCallback([this](const Session& s) { return initUserPolicyStore(s); });
    if (!unInit)
      return base::Errorf("policy store callback registration failed: %w", unInit.error());
    cleanup_.push_back(*unInit);
    host.Hooks().BackgroundProfileResolvers.Add(
        [this](ipnext::ProfileStore& ps) { return getBackgroundProfile(ps); });
    return nullptr;
  }

  // Unregistering comes first, so closing the manager queues no re-picks. The clean-ups returned
  // by initUserPolicyStore belong to the sessions, not to the registration, so they still run
  // inside sm_->Close() and release the policy stores.
  base::Error Shutdown() override {
    for (auto& fn : cleanup_) fn();
    cleanup_.clear();
    host_ = nullptr;
    return sm_->Close();
  }

 private:
  // Called with the manager's mutex held. mu_ covers just the table update and is released before
  // the host is called, because getBackgroundProfile, which the host may run for a re-pick, takes
  // it too.
  void updateDesktopSessionState(const Session& s) {
    {
      std::lock_guard lk(mu_);
      if (s.Status == SessionStatus::Closed) {
        sessByID_.erase(s.ID);
      } else {
        sessByID_[s.ID] = s;
      }
    }
    std::string who;
    if (s.User) {
      // The name falls back from the account name to the SID, and to "user" for a session with no
      // user, so the reason text never starts empty.
      who = s.User->Username().value_or("");
      if (who.empty()) who = s.User->UserID().String();
    }
    if (who.empty()) who = "user";
    // An unlock also arrives as Foreground and so reads "signed in to"; a session already in the
    // background when the callback registers reads "locked".
    const char* what = s.Status == SessionStatus::Closed       ? "signed out from"
                       : s.Status == SessionStatus::Foreground ? "signed in to"
                                                               : "locked";
    if (host_) {
      host_->Profiles().SwitchToBestProfileAsync(
          base::Sprintf("%s %s session %v", who, what, s.ID));
    }
  }

  // Returns the clean-up that the manager keeps with the session, or an empty function, which it
  // doesn't store. Failures are logged and cost the user just the policy store: the session still
  // takes part in re-picks and in getBackgroundProfile.
  std::function<void()> initUserPolicyStore(const Session& s) {
    std::string uid = s.User ? s.User->UserID().String() : "";
    if (uid.empty()) return nullptr;
    auto tok = winapi::WTSQueryUserToken(s.ID);
    if (!tok) {
      logf_("failed to get user token for session %d (uid %s): %v", s.ID, uid, tok.error());
      return nullptr;
    }
    auto store = source::PlatformPolicyStore::NewUserPlatformPolicyStore(&*tok);
    if (!store) {
      logf_("failed to create user policy store for %s: %v", uid, store.error());
      return nullptr;
    }
    if (base::Error err = ensureUserPolicyStore(uid, *store)) {
      logf_("failed to register user policy store for %s: %v", uid, err);
      return nullptr;
    }
    logf_("registered user policy store for %s (session %d)", uid, s.ID);
    SessionID id = s.ID;
    return [this, uid, id] {
      releaseUserPolicyStore(uid);
      logf_("released user policy store for %s (session %d)", uid, id);
    };
  }

  // Takes over the store passed in: it is kept for the user's first session and closed on a repeat
  // or a failure. Holding mu_ across lookup and registration keeps two sessions of one user from
  // both registering.
  base::Error ensureUserPolicyStore(const std::string& uid, std::shared_ptr<source::Store> store) {
    std::lock_guard lk(mu_);
    if (auto it = userPolicyStores_.find(uid); it != userPolicyStores_.end()) {
      it->second.refcount++;
      closePolicyStore(store);
      return nullptr;
    }
    auto reg = util::syspolicy::rsop::newStoreRegistration(
        "Platform", util::syspolicy::setting::PolicyScope::UserScopeOf(uid), store);
    if (!reg) {
      closePolicyStore(store);
      return reg.error();
    }
    userPolicyStores_[uid] = userPolicyStore{1, std::move(store), std::move(*reg)};
    return nullptr;
  }

  // Undoes one successful ensureUserPolicyStore call. At zero the store leaves the policy system
  // before it is closed, so it isn't closed while still registered.
  void releaseUserPolicyStore(const std::string& uid) {
    std::lock_guard lk(mu_);
    auto it = userPolicyStores_.find(uid);
    if (it == userPolicyStores_.end()) return;
    if (--it->second.refcount > 0) return;
    (void)it->second.reg->Unregister();
    closePolicyStore(it->second.store);
    userPolicyStores_.erase(it);
  }

  // An empty view means no choice. Say the current profile's owner has locked session 1: alone,
  // they keep the current profile; if another user is in the foreground in session 4, that user's
  // default profile wins; if that user has none, the result is empty.
  vav::LoginProfileView getBackgroundProfile(ipnext::ProfileStore& ps) {
    std::lock_guard lk(mu_);
    auto [on, err] =
        util::syspolicy::policyclient::Get().GetBoolean(util::syspolicy::pkey::AlwaysOn, false);
    // A policy that can't be read counts as switched off.
    if (err || !on) return {};
    vav::LoginProfileView cur = ps.CurrentProfile();
    vav::WindowsUserID owner = cur.Valid() ? cur.LocalUserID() : vav::WindowsUserID();
    bool ownerSignedIn = false;
    std::vector<vav::WindowsUserID> candidates;
    for (const auto& [id, s] : sessByID_) {
      vav::WindowsUserID uid = s.User ? s.User->UserID() : vav::WindowsUserID();
      if (uid == owner) {
        if (s.Status == SessionStatus::Foreground) return cur;
        ownerSignedIn = true;
      } else if (s.Status == SessionStatus::Foreground) {
        // The table is ordered by session ID, so among several foreground users the lowest session
        // gets the first try.
        candidates.push_back(uid);
      }
    }
    for (const auto& uid : candidates) {
      vav::LoginProfileView p = ps.DefaultUserProfile(uid);
      if (p.Valid() && !p.ID().IsZero()) return p;
    }
    // Tests for no foreground user at all, not for none with a profile: somebody else at the
    // screen must not be given the locked owner's profile.
    if (candidates.empty() && ownerSignedIn) return cur;
    return {};
  }

  // Must stay declared before sm_: members are initialised in declaration order, and the
  // constructor passes logf_ to NewSessionManager.
  types::logger::Logf logf_;
  std::unique_ptr<SessionManager> sm_;
  ipnext::Host* host_ = nullptr;
  std::vector<std::function<void()>> cleanup_;  // the two unregister functions, state first
  std::mutex mu_;                               // guards sessByID_ and userPolicyStores_
  std::map<SessionID, Session> sessByID_;       // sessions that are not Closed
  std::map<std::string, userPolicyStore> userPolicyStores_;  // by user SID
};

base::Result<std::shared_ptr<ipnext::Extension>> newDesktopSessionsExt(types::logger::Logf logf,
                                                                       ipnext::SafeBackend&) {
  return std::make_shared<desktopSessionsExt>(std::move(logf));
}

// Runs during static initialisation, before main. If the feature name is refused, the extension
// isn't registered either.
const bool kRegistered = [] {
  if (!feature::Register("desktop-sessions")) return false;
  ipnext::RegisterExtension("desktop-sessions", newDesktopSessionsExt);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

}  // namespace desktop
