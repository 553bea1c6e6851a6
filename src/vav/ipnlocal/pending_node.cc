// Operations of other parts of the backend that the node state needs, in their least form.

#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

bool packetFilterPermitsUnlockedNodes(const peerMap& peers,
                                      std::span<const wgengine::filter::filtertype::Match> matches) {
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
