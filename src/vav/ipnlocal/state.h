// The backend state machine's decisions, apart from the backend: the next state from the
// backend's inputs, and the side effects of entering a state, in the order they run.
// LocalBackend::nextStateLocked and enterStateLocked (state.cc) gather the inputs and carry out
// the actions.
#pragma once

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"
#include "vav/notify.h"

namespace ipnlocal {

// Logins and new profiles are refused while the state store failed to initialise.
inline const base::Error& errStateStoreUnhealthy =
    base::Sentinel("cannot log in when state store is unhealthy");

// Everything the next state is decided from.
struct stateInputs {
  vav::State current = vav::State::NoState;
  // The state store failed to initialise ("state-store-health" is raised).
  bool stateStoreUnhealthy = false;
  // WantRunning and LoggedOut of the current preferences; both false without valid ones.
  bool wantRunning = false;
  bool loggedOut = false;
  // Engine updates are blocked while a login is pending.
  bool blocked = false;
  // The current preferences carry a non-zero node private key.
  bool hasNodeKey = false;
  // A coordination client exists and says authentication cannot continue.
  bool authCantContinue = false;
  // The current node state holds a network map.
  bool haveNetMap = false;
  // The self node's key expiry lies in the past.
  bool keyExpired = false;
  // The map's self node exists and is machine-authorised.
  bool selfMachineAuthorized = false;
  // Live peer and relay connections of the last engine status.
  int64_t numLive = 0;
  int64_t liveVARUs = 0;
};

// The state the inputs give. Logs "unexpected no-netmap state transition for %v" for the one
// transition that should not happen.
vav::State decideNextState(const stateInputs& in, const types::logger::Logf& logf);

// One side effect of entering a state.
enum class entryAction {
  ClearAuthURL,           // forget the pending login URL and its requester
  UpdateCertRefresh,      // run the certificate-refresh hook
  ClosePeerAPIListeners,  // close the peer-API listeners
  PauseOrResumeClient,    // pause or resume the coordination client
  TellHealth,             // tell the health tracker the state and WantRunning
  LogSwitch,              // log "Switching vav state ..."
  NotifyState,            // send the new State to every watcher
  BlockEngine,            // log "blockEngineUpdates(true)" and set blocked
  ReconfigDown,           // reconfigure the engine with empty configurations
  AuthReconfig,           // reconfigure the engine from the map and preferences
  RequestEngineStatus,    // ask the engine for a status, without waiting
  LogUnknownState,        // log "[unexpected] unknown newState"
};

// The side effects of entering newState from oldState, in order.
std::vector<entryAction> entryActionsFor(vav::State oldState, vav::State newState);

}  // namespace ipnlocal
