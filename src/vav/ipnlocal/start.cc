// Start: settles the preferences, the auth key and the host description, makes a new
// coordination client through the factory, logs it in when it can and runs the state machine.

#include <mutex>

#include "base/fs.h"
#include "base/json/json.h"
#include "control/controlclient/auto.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "lkd/lkd.h"
#include "util/syspolicy/pkey/pkey.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

namespace {

// The host description in its JSON form, for the structured log line.
struct hostinfoJSON {
  // Borrowed, not owned: the Hostinfo must outlive this wrapper, which holds where startLocked
  // builds it as a temporary inside the log call.
  const larkcfg::Hostinfo& hi;
  base::Result<std::string> MarshalJSON() const { return base::json::Marshal(hi); }
};

// The comma-separated LK_DEBUG_CONTROL_FLAGS, read once.
const std::vector<std::string>& envControlFlags() {
  // The function-local static makes the first call parse the variable, even when several threads
  // race; later changes to the environment go unseen. The vector is never freed, so no destructor
  // runs on it at exit.
  static const std::vector<std::string>* flags = [] {
    auto* v = new std::vector<std::string>;
    std::string s = envknob::String("LK_DEBUG_CONTROL_FLAGS");
    size_t start = 0;
    // The bound is inclusive so that an empty tail ends the loop cleanly, and empty pieces are
    // dropped. With "a,,b" the pieces start at 0, 2 and 3: "a" is kept, the empty one at 2 is
    // skipped, "b" is kept, and start becomes 5, past the size of 4.
    while (start <= s.size()) {
      size_t end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) v->emplace_back(s.substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  return *flags;
}

}  // namespace

// DisconnectControl locks mu_ itself, so it has to run before the lock is taken here. Its Shutdown
// call returns before a new client is built. Between the two lock scopes another thread may get
// in, which is one reason startLocked resets the client again.
base::Error LocalBackend::Start(const vav::Options& opts) {
  auto disarm = CheckDeadlocks();
  DisconnectControl();
  base::Error err;
  {
    std::lock_guard lk(mu_);
    err = startLocked(opts.FrontendLogID, opts.UpdatePrefs, opts.AuthKey);
  }
  // Called once mu_ is released, so the watch spans the disconnect, the wait for the lock and the
  // whole of startLocked.
  disarm();
  return err;
}

// Detaches the client under mu_ and shuts it down after the lock is released; the local shared_ptr
// keeps it alive in between. Does nothing when there is no client.
void LocalBackend::DisconnectControl() {
  std::shared_ptr<control::controlclient::Client> old;
  {
    std::lock_guard lk(mu_);
    old = resetControlClientLocked();
  }
  // The client's Shutdown waits for its routines, which may call back into the backend.
  if (old) old->Shutdown();
}

std::vector<std::string> LocalBackend::controlDebugFlags() const {
  std::vector<std::string> flags;
  bool netstack = sys_ && sys_->IsNetstackRouter();
  // Goes in ahead of the flags from the environment, so it is at index 0 whenever it is present.
  if (netstack) flags.push_back("netstack");
  const auto& env = envControlFlags();
  flags.insert(flags.end(), env.begin(), env.end());
  return flags;
}

// Picks the auth key by precedence: the caller's argument, then the configuration file, then the
// system policy. In state Running the argument comes back as it is, even when empty. An empty
// result means no key and is not an error; only an unreadable key file fails.
base::Result<std::string> LocalBackend::startAuthKeyLocked(std::string authKey) {
  mu_.AssertHeld();
  if (!authKey.empty() || state_ == vav::State::Running) return authKey;
  if (conf_) {
    // A loaded configuration file shuts out the policy even when it names no key.
    if (!conf_->Parsed.AuthKey) return authKey;
    std::string v = *conf_->Parsed.AuthKey;
    // The prefix is five characters long, so "file:/run/key" reads "/run/key". The content is
    // trimmed because a trailing newline would otherwise become part of the key; a key written
    // inline is returned unchanged.
    if (v.starts_with("file:")) {
      auto data = base::ReadWholeFile(v.substr(5));
      if (!data) {
        return std::unexpected(base::Errorf("error reading config file authKey: %w", data.error()));
      }
      return std::string(envknob::detail::TrimSpace(*data));
    }
    return v;
  }
  auto [v, err] = PolicyClient().GetString(util::syspolicy::pkey::AuthKey, "");
  // A failed policy lookup counts as no key, so it can't stop the start.
  if (err || v.empty()) return authKey;
  // The policy key is for a first login: once the user has a profile it is used only in state
  // NeedsLogin.
  if (!pm_->allProfilesFor(pm_->CurrentUserID()).empty() && state_ != vav::State::NeedsLogin) {
    logf_("not setting opts.AuthKey from syspolicy; login profiles exist, state=%v", state_);
    return authKey;
  }
  // Logs the length alone, which keeps the key itself out of the logs.
  logf_("setting opts.AuthKey by syspolicy, len=%v", v.size());
  return std::string(envknob::detail::TrimSpace(v));
}

// Needs mu_ held. The preference check and the auth key come first because their errors return
// before this function has replaced the client, hostinfo_, the state or the stored preferences.
// Later failures of the machine key or the factory leave the backend with no client.
base::Error LocalBackend::startLocked(const std::string& frontendLogID,
                                      std::shared_ptr<const vav::Prefs> updatePrefs,
                                      std::string authKeyArg) {
  mu_.AssertHeld();
  logf_("Start");
  auto logf = types::logger::WithPrefix(logf_, "Start: ");
  // Start may run many times, but the extension host is initialised once, ahead of the
  // NotifyNewControlClient call further down.
  startOnce_.Do([this] { extHost_->Init(); });

  if (updatePrefs) {
    if (base::Error err = checkPrefsLocked(*updatePrefs)) return err;
  }
  auto authKey = startAuthKeyLocked(std::move(authKeyArg));
  if (!authKey) return authKey.error();

  auto hi = std::make_shared<larkcfg::Hostinfo>(hostinfo::New());
  if (conf_ && conf_->Parsed.Hostname) hi->Hostname = *conf_->Parsed.Hostname;
  hi->BackendLogID = backendLogID_;
  hi->FrontendLogID = frontendLogID;
  bool netstackOnly = sys_ && sys_->IsNetstack();
  hi->Userspace.Set(netstackOnly);
  hi->UserspaceRouter.Set(sys_ && sys_->IsNetstackRouter());
  hi->AppConnector.Set(appConnector_ != nullptr);
  // The concrete type of the store decides this; a null store gives false.
  hi->StateEncrypted.Set(dynamic_cast<vav::EncryptedStateStore*>(store_.get()) != nullptr);
  logf.JSON(1, "Hostinfo", hostinfoJSON{*hi});

  // The old client goes down on every return from here, outside the lock.
  if (auto old = resetControlClientLocked()) {
    // mu_ is still held here and Shutdown waits for routines that may need it, so the call is
    // handed to a tracked routine whose capture keeps the client alive.
    goTracker_.Go([old] { old->Shutdown(); });
  }
  // The description was built from scratch, so the service list has to be carried over from the
  // previous one or it would be lost.
  if (hostinfo_) hi->Services = hostinfo_->Services;
  hostinfo_ = hi;
  // Must stay below startAuthKeyLocked, which decides by the old state_. The state machine at the
  // end then works onward from NoState.
  setStateLocked(vav::State::NoState);

  std::vector<std::string> reasons;
  bool prefsChanged = false;
  std::shared_ptr<vav::Prefs> prefs;
  if (updatePrefs) {
    // Copied because the caller's object is const and shared, while the steps below edit the
    // preferences in place.
    prefs = std::make_shared<vav::Prefs>(*updatePrefs);
    reasons.emplace_back("opts.UpdatePrefs");
    prefsChanged = true;
  } else {
    prefs = pm_->CurrentPrefs().AsStruct();
  }
  if (reconcilePrefsLocked(*prefs)) {
    reasons.emplace_back("reconcilePrefsLocked");
    prefsChanged = true;
  }
  // The login state is always the stored one, whatever the client sent, and so are the drive
  // shares, which change only through the share routes.
  auto stored = pm_->CurrentPrefs();
  // Cloned because the attestation branches below write into it, and the stored preferences must
  // not change before SetPrefs.
  prefs->Persist = stored->Persist ? stored->Persist->Clone() : nullptr;
  prefs->DriveShares = stored->DriveShares;
  if (hardwareAttested_.load()) {
    if (HookGenerateAttestationKeyIfEmpty.IsSet()) {
      if (!prefs->Persist) prefs->Persist = std::make_shared<types::persist::Persist>();
      auto made = (*HookGenerateAttestationKeyIfEmpty.GetOk())(*prefs->Persist, logf);
      // Three outcomes: an error is logged and the start goes on without a new key, true means a
      // key was made and must be saved, false means nothing changed.
      if (!made) {
        logf("failed to populate attestation key from TPM: %v", made.error());
      } else if (*made) {
        reasons.emplace_back("newKey");
        prefsChanged = true;
      }
    }
  } else if (prefs->Persist && prefs->Persist->AttestationKey &&
             !prefs->Persist->AttestationKey->IsZero()) {
    // With hardware attestation off, a key left in the stored login state is dropped, and the
    // change is saved so that it doesn't return at the next start.
    prefs->Persist->AttestationKey = nullptr;
    reasons.emplace_back("removeAttestationKey");
    prefsChanged = true;
  }
  vav::PrefsView pv = prefs->View();
  if (prefsChanged) {
    logf("updated prefs: %v, reason: %v", pv.Pretty(), reasons);
    // Runs only when something changed. A failed save is logged and doesn't abort the start.
    if (base::Error err = pm_->SetPrefs(pv, currentNode()->NetworkProfile())) {
      logf(
          "failed to save updated and reconciled prefs (but still using updated prefs in "
          "memory): %v",
          err);
    }
  }
  // Read back from the profile manager, so that everything below works from the preferences it now
  // holds.
  pv = pm_->CurrentPrefs();
  resetAlwaysOnOverrideLocked();
  setAtomicValuesFromPrefsLocked(pv);
  updateNoSNATExitNodeWarning();

  // The machine key is made only for a backend that wants to run. Its failure ends the start
  // before any client exists.
  if (pv.WantRunning()) {
    if (base::Error err = initMachineKeyLocked()) {
      return base::Errorf("initMachineKeyLocked: %w", err);
    }
  }
  bool loggedOut = pv.LoggedOut();
  std::string serverURL = pv.ControlURLOrDefault(PolicyClient());
  logf("serverMode=%v", pv.ForceDaemon());
  // Fills hostinfo_ before hostInfoWithServicesLocked draws on it for the client options.
  applyPrefsToHostinfoLocked(*hostinfo_, pv);
  updateWarnSync(pv);

  if (envknob::BoolDefaultTrue("LK_USE_CACHED_NETMAP")) {
    // A cached network map is fed in as a logged-in status before the new client exists, hence the
    // null client argument. The control knobs are updated from the cached node first. Without a
    // cache entry this step is skipped.
    if (auto nm = loadDiskCacheLocked()) {
      logf("loaded netmap from disk cache; %d peers", nm->Peers.size());
      if (nm->SelfNode.Valid() && sys_) {
        control::controlknobs::UpdateFromNodeAttributes(sys_->ControlKnobs(), nm->SelfNode->CapMap);
      }
      control::controlclient::Status st;
      st.LoggedIn = true;
      st.NetMap = nm;
      setControlClientStatusLocked(nullptr, st);
    }
  }

  control::controlclient::Options o;
  if (pv->Persist) o.Persist = *pv->Persist;
  o.GetMachinePrivateKey = createGetMachinePrivateKeyFunc();
  o.ServerURL = serverURL;
  o.AuthKey = *authKey;
  o.Hostinfo = hostInfoWithServicesLocked();
  if (magicConn_) o.DiscoPublicKey = magicConn_->DiscoPublicKey();
  o.PolicyClient = &PolicyClient();
  o.Logf = types::logger::WithPrefix(logf_, "control: ");
  o.HTTPTestClient = httpTestClient_;
  o.DebugFlags = controlDebugFlags();
  o.HealthTracker = health_.get();
  if (sys_ && sys_->ExtraRootCAs) o.ExtraRootCAs = *sys_->ExtraRootCAs;
  // This callback, the C2N handler, the observer and the pinger all hold the raw backend pointer,
  // so the backend must outlive the client.
  o.PopBrowserURL = [this](const std::string& url) { tellClientToBrowseToURL(url); };
  o.Dialer = dialer_.get();
  o.C2NHandler = [this](base::http::ResponseWriter& w, base::http::Request& r) { handleC2N(w, r); };
  if (sys_) o.ControlKnobs = sys_->ControlKnobs();
  if (sys_) o.Bus = sys_->Bus.Get();
  o.StartPaused = shouldPauseControlClientLocked(pv);
  o.Observer = this;
  o.Pinger = this;
  // Points at a member of the backend, so the dial plan survives the replacement of a client.
  o.DialPlan = &dialPlan_;
  // The options need a shutdown callback before the client exists, yet the functions to call come
  // from NotifyNewControlClient, which needs the client. The shared vector breaks the circle: it
  // starts empty and is filled once the factory has returned.
  auto shutdownFns = std::make_shared<std::vector<std::function<void()>>>();
  o.Shutdown = [shutdownFns] {
    for (const auto& f : *shutdownFns) f();
  };
  // Installs the default factory only when none has been set, so a test's own factory stays in
  // use.
  if (!ccGen_) {
    ccGen_ = [](const control::controlclient::Options& opts)
        -> base::Result<std::shared_ptr<control::controlclient::Client>> {
      auto a = control::controlclient::Auto::New(opts);
      if (!a) return std::unexpected(a.error());
      return std::shared_ptr<control::controlclient::Client>(std::move(*a));
    };
  }
  auto cc = ccGen_(o);
  // The old client is already detached here, so cc_ stays null after a factory error.
  if (!cc) return cc.error();
  *shutdownFns = extHost_->NotifyNewControlClient(**cc, pm_->CurrentProfile());
  // Must precede the uses of cc_ below; it also stops the backend from ignoring client updates.
  setControlClientLocked(*cc);

  // A failure here is only logged. The endpoints and the head are handed over before Login is
  // called.
  if (base::Error err = initLKALocked()) logf("initLKALocked: %v", err);
  if (endpoints_) cc_->UpdateEndpoints(*endpoints_);
  cc_->SetLKAHead(lkaHeadTextLocked());

  logf_("Backend: logs: be:%v fe:%v", backendLogID_, frontendLogID);
  vav::Notify n;
  // The broadcast carries a copy of the preferences with the keys stripped.
  n.Prefs = stripKeysFromPrefs(pv);
  sendToLocked(broadcastTarget, n);

  // Login needs a stored node key, or a configuration file together with WantRunning, and never
  // happens while logged out. With neither a key nor a file, the client is created but not logged
  // in here.
  if (!loggedOut && (hasNodeKeyLocked() || (conf_ && pv.WantRunning()))) {
    cc_->Login(loginFlags_);
  }
  // Comes last so that the next state is worked out from the new client, the settled preferences
  // and any cached network map.
  stateMachineLocked();
  return nullptr;
}

}  // namespace ipnlocal
