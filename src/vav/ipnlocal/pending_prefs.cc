// Least forms of operations that other parts of the backend own, which preference editing and
// the engine configuration call, for as long as their own definitions have not landed.

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

void LocalBackend::doSetHostinfoFilterServicesLocked() {
  mu_.AssertHeld();
  if (!cc_ || !hostinfo_) return;
  larkcfg::Hostinfo hi = hostInfoWithServicesLocked();
  cc_->SetHostinfo(&hi);
}

void LocalBackend::initPeerAPIListenerLocked() { mu_.AssertHeld(); }

}  // namespace ipnlocal
