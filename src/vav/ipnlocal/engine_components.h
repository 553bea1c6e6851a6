// The engine's components in the daemon's registry: what the engine's SetSubsystem option
// registers, for the daemon's start-up and for tests that build the real engine.
//
//   conf.SetSubsystem = [&sys](std::any v) {
//     ipnlocal::RegisterEngineComponent(sys, std::move(v), {.RouterOnlyIfUnset = true});
//   };
#pragma once

#include <any>

#include "lkd/lkd.h"

namespace ipnlocal {

// How RegisterEngineComponent treats what the registry may already hold.
struct EngineComponentRules {
  // Leaves a router already stored alone (start-up stores its own before building the engine).
  bool RouterOnlyIfUnset = false;
  // Also stores the dialer and the network monitor the engine reports.
  bool DialerAndMonitor = false;
};

// Stores one component the engine reports (its TUN wrapper, magic socket, DNS manager, router
// and, by rules, dialer and network monitor) in its slot of sys. Null components and values of
// other types are ignored; the wrapper, owned by the engine, is only referred to.
void RegisterEngineComponent(lkd::System& sys, std::any v, EngineComponentRules rules = {});

}  // namespace ipnlocal
