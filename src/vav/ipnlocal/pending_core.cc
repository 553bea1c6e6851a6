// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

}  // namespace ipnlocal

namespace ipnlocal {

base::Result<vav::ipnstate::PingResult> LocalBackend::Ping(const base::Context&,
                                                           const base::netip::Addr&,
                                                           const larkcfg::PingType& pingType, int) {
  return std::unexpected(base::Errorf("ping type %q not supported", pingType));
}

}  // namespace ipnlocal
