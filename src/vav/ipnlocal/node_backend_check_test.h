// Fuzzer support: checks the node state's indexes against its tables.
#pragma once

#include <mutex>

#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

struct nodeBackendTestPeer {
  // Every index entry names the self node or a peer of the table; with uniqueStableIDs (the
  // input never repeats one), every peer is also found by its own stable ID. Traps otherwise.
  static void CheckConsistent(nodeBackend& nb, bool uniqueStableIDs = false) {
    std::lock_guard lk(nb.mu_);
    auto known = [&](larkcfg::NodeID id) {
      if (!nb.nodeByIDLocked(id)) __builtin_trap();
    };
    for (const auto& [_, id] : nb.nodeByAddr_) known(id);
    for (const auto& [_, id] : nb.nodeByKey_) known(id);
    for (const auto& [_, id] : nb.nodeByWGString_) known(id);
    for (const auto& [_, id] : nb.nodeByName_) known(id);
    for (const auto& [_, id] : nb.nodeByStableID_) {
      if (!nb.peers_.contains(id)) __builtin_trap();
    }
    if (!nb.netMap_ && (!nb.peers_.empty() || !nb.nodeByAddr_.empty())) __builtin_trap();
    if (!uniqueStableIDs) return;
    for (const auto& [id, p] : nb.peers_) {
      auto s = nb.nodeByStableID_.find(p->StableID);
      if (s == nb.nodeByStableID_.end() || s->second != id) __builtin_trap();
    }
  }
};

}  // namespace ipnlocal
