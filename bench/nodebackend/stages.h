// The stages of a new-map install, each timed on its own, for profiling.
#pragma once

#include <memory>

#include "backend_path.h"
#include "types/netmap/netmap.h"

namespace bench {

// Prints the mean milliseconds per install of the whole path and of each stage (node state,
// route manager, engine configuration, DNS configuration, packet filter), over rounds
// installs alternating a and b (two maps whose every peer differs).
void PrintStages(int rounds, BackendPath& path,
                 const std::shared_ptr<const types::netmap::NetworkMap>& a,
                 const std::shared_ptr<const types::netmap::NetworkMap>& b);

}  // namespace bench
