// Feature hooks whose functions take the local backend.
#pragma once

#include "base/context.h"
#include "feature/feature.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"

namespace ipnlocal {

class LocalBackend;

// Runs the doctor's checks for the backend, writing their lines to the logger until the context
// ends; installed by the "doctor" feature.
inline feature::Hook<void(const base::Context&, LocalBackend&, types::logger::Logf)>
    HookVisitDoctor;

// Gives p a new hardware attestation key when it has none; reports whether it did. Installed by
// the backend package at start.
inline feature::Hook<base::Result<bool>(types::persist::Persist&, const types::logger::Logf&)>
    HookGenerateAttestationKeyIfEmpty;

}  // namespace ipnlocal
