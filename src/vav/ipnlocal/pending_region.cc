// The network lock's recovery operations until the lock's subsystem lands: with no lock state,
// they fail as on a node without an active lock.
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

base::Result<lka::AUM> LocalBackend::LarknetLockCosignRecoveryAUM(const lka::AUM&) {
  return std::unexpected(base::NewError("larknet-lock is not active"));
}

base::Error LocalBackend::LarknetLockSubmitRecoveryAUM(const lka::AUM&) {
  return base::NewError("larknet-lock is not active");
}

}  // namespace ipnlocal
