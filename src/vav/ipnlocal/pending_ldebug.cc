// The backend's debug actions that only forward to the magic socket or re-apply the map.
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

base::Error LocalBackend::DebugPickNewVARU() {
  if (!magicConn_) return base::NewError("no magic socket");
  return magicConn_->DebugPickNewVARU();
}

void LocalBackend::DebugForcePreferVARU(int region) {
  if (magicConn_) magicConn_->DebugForcePreferVARU(region);
}

void LocalBackend::DebugForceNetmapUpdate() {
  std::lock_guard lk(mu_);
  std::shared_ptr<const types::netmap::NetworkMap> nm = currentNode()->NetMap();
  if (e_) e_->SetSelfNode(nm ? nm->SelfNode : larkcfg::NodeView());
  if (nm && magicConn_) magicConn_->SetVARUMap(nm->VARUMap, true);
  setNetMapLocked(nm);
}

}  // namespace ipnlocal
