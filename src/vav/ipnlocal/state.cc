/*
 * Works out which state the backend should be in and carries out the move. nextStateLocked gathers
 * preferences, network map, client and engine status into plain inputs, decideNextState turns them
 * into a state, and enterStateLocked sets it and runs the actions listed by entryActionsFor. The
 * two deciding functions touch no backend members, so the rules stand apart from their effects.
 * The code also installs and detaches the control client. The methods ending in Locked that check
 * it need mu_ held by the caller.
 */
#include "vav/ipnlocal/state.h"

#include <mutex>

#include "control/controlclient/auto.h"
#include "envknob/envknob.h"
#include "net/dns/config.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/store/store.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

using vav::State;

// The first matching rule wins, so the order carries meaning. An unhealthy state store overrides
// everything. With a network map, not wanting to run beats an expired key, which beats a missing
// machine authorization.
vav::State decideNextState(const stateInputs& in, const types::logger::Logf& logf) {
  if (in.stateStoreUnhealthy) return State::NoState;
  // Sits before the network map check so that a node that has a key but is switched off becomes
  // Stopped without waiting for a map.
  if (!in.wantRunning && !in.loggedOut && !in.blocked && in.hasNodeKey) return State::Stopped;
  if (!in.haveNetMap) {
    if (in.authCantContinue || in.loggedOut) return State::NeedsLogin;
    switch (in.current) {
      // A stopped node that is switched on without a map moves to Starting here; the other listed
      // states stay as they are until a map arrives.
      case State::Stopped:
        return State::Starting;
      case State::NoState:
      case State::NeedsLogin:
      case State::Starting:
      case State::Running:
        return in.current;
      // NeedsMachineAuth is one state that lands here: it is kept, and the surprise is logged if a
      // logger was given.
      default:
        if (logf) logf("unexpected no-netmap state transition for %v", vav::String(in.current));
        return in.current;
    }
  }
  if (!in.wantRunning) return State::Stopped;
  if (in.keyExpired) return State::NeedsLogin;
  if (!in.selfMachineAuthorized) return State::NeedsMachineAuth;
  // Running is reached only through Starting. From Stopped, with a map and one live peer, the
  // first pass gives Starting and the second gives Running. Once Running, a live count that falls
  // back to zero doesn't undo it.
  switch (in.current) {
    case State::Starting:
      return in.numLive > 0 || in.liveVARUs > 0 ? State::Running : State::Starting;
    case State::Running:
      return State::Running;
    default:
      return State::Starting;
  }
}

// Lists the effects of a move in the order they must run, without performing them. Running to
// NeedsLogin gives eight: close the listeners, update cert refresh, pause or resume, tell health,
// log, notify, block the engine, reconfigure down.
std::vector<entryAction> entryActionsFor(vav::State oldState, vav::State newState) {
  using A = entryAction;
  std::vector<A> out;
  // Eight is the longest list the branches can produce.
  out.reserve(8);
  if (newState == State::Running) {
    if (oldState != State::Running) out.push_back(A::ClearAuthURL);
    out.push_back(A::UpdateCertRefresh);
  } else if (oldState == State::Running) {
    out.push_back(A::ClosePeerAPIListeners);
    out.push_back(A::UpdateCertRefresh);
  }
  out.push_back(A::PauseOrResumeClient);
  out.push_back(A::TellHealth);
  // Staying in the same state still refreshes the client's pause state and health, but sends no
  // notification and leaves the engine's configuration alone.
  if (newState == oldState) return out;
  out.push_back(A::LogSwitch);
  out.push_back(A::NotifyState);
  switch (newState) {
    case State::NeedsLogin:
      // Blocks the engine and then falls through, so that NeedsLogin also takes the configuration
      // down.
      out.push_back(A::BlockEngine);
      [[fallthrough]];
    case State::NoState:
    case State::Stopped:
      out.push_back(A::ReconfigDown);
      break;
    case State::NeedsMachineAuth:
    case State::Starting:
      out.push_back(A::AuthReconfig);
      out.push_back(A::RequestEngineStatus);
      break;
    // Nothing to configure: decideNextState gives Running only from Starting or Running, and
    // entering Starting already lists AuthReconfig.
    case State::Running:
      break;
    default:
      out.push_back(A::LogUnknownState);
      break;
  }
  return out;
}

// Takes mu_ itself, so code that already holds the lock must not call it. Returns an empty key
// when no node key is stored; that check also guards the Persist access below.
types::key::NodePublic LocalBackend::NodeKey() const {
  std::lock_guard lk(mu_);
  if (!hasNodeKeyLocked()) return {};
  return pm_->CurrentPrefs()->Persist->PublicNodeKey();
}

bool LocalBackend::hasNodeKeyLocked() const {
  mu_.AssertHeld();
  vav::PrefsView p = pm_->CurrentPrefs();
  // The order of the tests matters: the view must be valid and Persist present before the key can
  // be read.
  return p.Valid() && p->Persist && !p->Persist->PrivateNodeKey.IsZero();
}

vav::State LocalBackend::nextStateLocked() {
  mu_.AssertHeld();
  vav::PrefsView p = pm_->CurrentPrefs();
  const std::shared_ptr<nodeBackend> node = currentNodeAtomic_.Load();
  const std::shared_ptr<const types::netmap::NetworkMap> nm = node ? node->NetMap() : nullptr;
  stateInputs in;
  in.current = state_;
  in.stateStoreUnhealthy = stateStoreUnhealthy();
  in.wantRunning = p.Valid() && p.WantRunning();
  in.loggedOut = p.Valid() && p.LoggedOut();
  in.blocked = blocked_;
  in.hasNodeKey = hasNodeKeyLocked();
  // Without a client this is false, so a missing client alone doesn't force NeedsLogin.
  in.authCantContinue = cc_ && cc_->AuthCantContinue();
  in.haveNetMap = nm != nullptr;
  in.keyExpired = keyExpired_;
  in.selfMachineAuthorized =
      nm != nullptr && nm->SelfNode.Valid() && nm->SelfNode.MachineAuthorized();
  in.numLive = engineStatus_.NumLive;
  in.liveVARUs = engineStatus_.LiveVARUs;
  return decideNextState(in, logf_);
}

void LocalBackend::stateMachineLocked() { enterStateLocked(nextStateLocked()); }

void LocalBackend::enterStateLocked(vav::State newState) {
  mu_.AssertHeld();
  // Saved before setStateLocked overwrites it; the list of actions depends on both the old and the
  // new state.
  const vav::State oldState = state_;
  setStateLocked(newState);
  vav::PrefsView prefs = pm_->CurrentPrefs();
  const bool wantRunning = prefs.Valid() && prefs.WantRunning();
  // A trap for integration tests: with the variable set, wanting to run against the default
  // control server ends the process.
  if (wantRunning && envknob::Bool("LK_PANIC_IF_HIT_MAIN_CONTROL") &&
      prefs.ControlURLOrDefault(PolicyClient()) == vav::kDefaultControlURL) {
    base::Fatal("[unexpected] use of main control server in integration test");
  }
  const std::shared_ptr<nodeBackend> node = currentNodeAtomic_.Load();
  const bool haveNetMap = node && node->NetMap() != nullptr;

  using A = entryAction;
  // The list is built once from the two states, so an action that alters backend fields can't
  // change which ones follow.
  for (entryAction a : entryActionsFor(oldState, newState)) {
    switch (a) {
      case A::ClearAuthURL:
        authURL_.clear();
        authURLTime_ = {};
        authActor_.reset();
        break;
      case A::UpdateCertRefresh:
        updateCertRefreshLoopLocked();
        break;
      case A::ClosePeerAPIListeners:
        closePeerAPIListenersLocked();
        break;
      case A::PauseOrResumeClient:
        pauseOrResumeControlClientLocked();
        break;
      case A::TellHealth:
        if (health_) health_->SetVAVState(vav::String(newState), wantRunning);
        break;
      case A::LogSwitch:
        logf_("Switching vav state %v -> %v (WantRunning=%v, nm=%v)", vav::String(oldState),
              vav::String(newState), wantRunning, haveNetMap);
        break;
      case A::NotifyState: {
        vav::Notify n;
        n.State = newState;
        sendToLocked(broadcastTarget, n);
        break;
      }
      case A::BlockEngine:
        logf_("blockEngineUpdates(%v)", true);
        // While this is set, decideNextState skips its early Stopped rule.
        blocked_ = true;
        break;
      case A::ReconfigDown: {
        // Empty engine, router and DNS configurations take the network down. An error is logged,
        // and the new state stands.
        if (e_) {
          const wgengine::router::Config rc;
          base::Error err =
              e_->Reconfig(wgengine::wgcfg::Config{}, &rc, std::make_shared<net::dns::Config>());
          if (err) logf_("Reconfig(down): %v", err);
        }
        break;
      }
      case A::AuthReconfig:
        authReconfigLocked();
        break;
      case A::RequestEngineStatus:
        // Runs on a tracked routine, so the request isn't made while mu_ is held here. The
        // engine's live counts are what let Starting become Running.
        if (e_) goTracker_.Go([e = e_] { e->RequestStatus(); });
        break;
      case A::LogUnknownState:
        logf_("[unexpected] unknown newState %#v", int(newState));
        break;
    }
  }
}

// Needs an engine: e_ is used without a null check, unlike in the actions above.
void LocalBackend::stopEngineAndWaitLocked() {
  mu_.AssertHeld();
  logf_("stopEngineAndWait...");
  auto st = e_->ResetAndStop();
  if (!st) {
    // On failure the last known engine status is kept.
    logf_("stopEngineAndWait: ResetAndStop error: %v", st.error());
    return;
  }
  setWgengineStatusLocked(&*st);
  logf_("stopEngineAndWait: done.");
}

// Installs a client, or clears it when given null. ccAuto_ is a borrowed view of the same object,
// null for any other client type, so the two must change together. Client updates are ignored for
// as long as no client is installed.
void LocalBackend::setControlClientLocked(std::shared_ptr<control::controlclient::Client> cc) {
  mu_.AssertHeld();
  cc_ = std::move(cc);
  ccAuto_ = dynamic_cast<control::controlclient::Auto*>(cc_.get());
  ignoreControlClientUpdates_.store(cc_ == nullptr);
  if (magicConn_) magicConn_->ResetNetInfoLast();
}

// Detaches the client and returns it without shutting it down, since Shutdown may wait for
// routines that need mu_. The caller must call Shutdown once the lock is out of the way. With no
// client it returns null and leaves the login URL and the expiry timer as they are.
std::shared_ptr<control::controlclient::Client> LocalBackend::resetControlClientLocked() {
  mu_.AssertHeld();
  if (!cc_) return nullptr;
  authURL_.clear();
  authURLTime_ = {};
  authActor_.reset();
  if (nmExpiryTimer_) {
    nmExpiryTimer_->Stop();
    nmExpiryTimer_.reset();
    numClientStatusCalls_.fetch_add(1);
  }
  // This copy keeps the client alive when cc_ is cleared on the next step.
  auto prev = cc_;
  setControlClientLocked(nullptr);
  return prev;
}

}  // namespace ipnlocal
