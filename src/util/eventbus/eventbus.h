// The event bus: include this for the whole API (bus, clients, endpoints, debugging).
#pragma once

#include "util/eventbus/bus.h"    // IWYU pragma: export
#include "util/eventbus/debug.h"  // IWYU pragma: export
#include "util/eventbus/event.h"  // IWYU pragma: export
