// The debug routes' groups: the event-bus inspection routes (routes_debug_bus.cc) that
// registerDebugRoutes (routes_debug.cc) adds among the others.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "vav/localapi/frame.h"

namespace localapi {

// Streams every routed event of the daemon's bus as a sequence of JSON records until the
// client goes away or the bus closes the watch. A reader that falls behind loses events (the
// watch drops and counts them) rather than holding up the bus.
void serveDebugBusEvents(Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
// The bus's topics: each event type's publisher and subscribers.
void serveEventBusGraph(Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
// The router's queue depth and each client's pending deliveries and types.
void serveDebugBusQueues(Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace localapi
