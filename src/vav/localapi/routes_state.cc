// Routes of state, preferences and login: status, the VAV-bus stream, start, login, logout,
// preferences, login profiles, the exit-node switch, configuration reload and shutdown.
#include "vav/localapi/frame.h"

namespace localapi {

void registerStateRoutes(RouteTable&) {}

}  // namespace localapi
