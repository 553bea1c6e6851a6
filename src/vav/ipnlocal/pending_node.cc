// Operations of other parts of the backend that the node state needs, in their least form.

#include <algorithm>

#include "net/lkaddr/lkaddr.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

bool packetFilterPermitsUnlockedNodes(
    const peerMap& peers, std::span<const wgengine::filter::filtertype::Match> matches) {
  std::vector<base::netip::Prefix> unlocked;
  for (const auto& [_, p] : peers) {
    if (!p->UnsignedPeerAPIOnly || !p->AllowedIPs) continue;
    unlocked.insert(unlocked.end(), p->AllowedIPs->begin(), p->AllowedIPs->end());
  }
  if (unlocked.empty()) return false;
  for (const auto& m : matches) {
    if (m.Dsts.empty()) continue;
    for (const auto& src : m.Srcs) {
      for (const auto& u : unlocked) {
        if (src.Overlaps(u)) return true;
      }
    }
  }
  return false;
}

}  // namespace ipnlocal

namespace ipnlocal {

void LocalBackend::setDataPlanePeerRoutes() {
  mu_.AssertHeld();
  if (!e_) return;
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb->routeMgr().HasDataPlaneAttrs()) {
    e_->SetPeerRoutes({}, {}, nullptr);
    return;
  }
  larkcfg::NodeView self = nb->Self();
  auto mesh = [](bool want4) {
    return [want4](const base::netip::Addr& a) {
      return a.Is4() == want4 && net::lkaddr::IsLarkspireIP(a);
    };
  };
  e_->SetPeerRoutes(nodeIP(self, mesh(true)), nodeIP(self, mesh(false)), nb->routeMgr().Outbound());
}

void LocalBackend::discardDiskCacheLocked() { mu_.AssertHeld(); }

base::Error LocalBackend::writeNetmapToDiskLockedWithPeers(const types::netmap::NetworkMap&) {
  mu_.AssertHeld();
  return nullptr;
}

}  // namespace ipnlocal
