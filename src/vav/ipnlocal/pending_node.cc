// Operations of other parts of the backend that the node state needs, in their least form.

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

void LocalBackend::discardDiskCacheLocked() { mu_.AssertHeld(); }

base::Error LocalBackend::writeNetmapToDiskLockedWithPeers(const types::netmap::NetworkMap&) {
  mu_.AssertHeld();
  return nullptr;
}

}  // namespace ipnlocal
