// Fuzzer support: checks the node state's indexes against its tables.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

struct nodeBackendTestPeer {
  // Every index's entries, sorted, for comparing two node states.
  struct IndexDump {
    std::map<std::string, larkcfg::NodeID> byAddr, byKey, byWG, byStable, byName;
    friend bool operator==(const IndexDump&, const IndexDump&) = default;
  };
  static IndexDump Indexes(nodeBackend& nb) {
    std::lock_guard lk(nb.mu_);
    IndexDump d;
    for (const auto& [a, id] : nb.nodeByAddr_) d.byAddr.emplace(a.String(), id);
    for (const auto& [k, id] : nb.nodeByKey_) d.byKey.emplace(k.String(), id);
    std::array<char, 24> wg;
    for (const auto& [bits, id] : nb.nodeByWGString_) {
      d.byWG.emplace(wireGuardStringOfBits(bits, wg), id);
    }
    for (const auto& [s, id] : nb.nodeByStableID_) d.byStable.emplace(std::string(s.value()), id);
    for (const auto& [s, id] : nb.nodeByName_) d.byName.emplace(s.view(), id);
    return d;
  }

  // Rebuilds every index from the installed map in a pass of its own.
  static void RebuildIndexes(nodeBackend& nb) {
    std::lock_guard lk(nb.mu_);
    nb.rebuildIndexesLocked();
  }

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

  // Whether the node state holds DNS names built ahead of a configuration.
  static bool NamesAhead(nodeBackend& nb) {
    std::lock_guard lk(nb.mu_);
    return nb.dnsAhead_.valid;
  }
};

}  // namespace ipnlocal
