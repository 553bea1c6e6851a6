// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include "control/controlclient/auto.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

// Engine callbacks over the current node state.


// Bus handlers.


// Shutdown of the other parts.


// Filter, login, profiles, reconfiguration.


}  // namespace ipnlocal

namespace ipnlocal {

// State machine and coordination-client handling.

// Preferences.

// Host description and control-to-node requests.

// Network lock, disk cache, network map and engine.


}  // namespace ipnlocal
