// Feature hooks whose functions take the local backend.
#pragma once

#include "base/context.h"
#include "feature/feature.h"
#include "types/logger/logger.h"

namespace ipnlocal {

class LocalBackend;

// Runs the doctor's checks for the backend, writing their lines to the logger until the context
// ends; installed by the "doctor" feature.
inline feature::Hook<void(const base::Context&, LocalBackend&, types::logger::Logf)>
    HookVisitDoctor;

}  // namespace ipnlocal
