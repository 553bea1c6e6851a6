// Switches the coordination server flips remotely through capabilities of the node's own entry
// in the network map. One Knobs lives in the daemon's registry and is shared by pointer; every
// field is read and written atomically, so readers take no lock (an update as a whole is not
// atomic: a reader may see some knobs new and others old).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "larkcfg/capmap.h"

namespace control::controlknobs {

// An atomic unset/true/false value.
class AtomicOptBool {
 public:
  std::optional<bool> Load() const {
    int8_t v = v_.load(std::memory_order_relaxed);
    if (v < 0) return std::nullopt;
    return v == 1;
  }
  void Store(std::optional<bool> b) {
    v_.store(b ? int8_t(*b ? 1 : 0) : int8_t(-1), std::memory_order_relaxed);
  }

 private:
  std::atomic<int8_t> v_{-1};
};

struct Knobs {
  std::atomic<bool> DisableUPnP{false};
  std::atomic<bool> RandomizeClientPort{false};
  AtomicOptBool OneCGNAT;
  std::atomic<bool> ForceBackgroundSTUN{false};
  std::atomic<bool> DisableDeltaUpdates{false};
  std::atomic<bool> PeerMTUEnable{false};
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
  std::atomic<bool> SilentDisco{false};
  std::atomic<bool> LinuxForceIPTables{false};
  std::atomic<bool> LinuxForceNfTables{false};
  std::atomic<bool> ProbeUDPLifetime{false};
  std::atomic<bool> AppCStoreRoutes{false};
  std::atomic<bool> UserDialUseRoutes{false};
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableLocalDNSOverrideViaNRPT{false};
  std::atomic<bool> DisableCaptivePortalDetection{false};
  std::atomic<bool> DisableSkipStatusQueue{false};
  std::atomic<bool> DisableHostsFileUpdates{false};
  std::atomic<bool> ForceRegisterRurerUZOIPv4Only{false};
  std::atomic<bool> EmitRuntimeMetrics{false};
  std::atomic<bool> DisableUDPGRO{false};
  std::atomic<bool> DisableUDPGSO{false};
  std::atomic<bool> DisableTUNUDPGRO{false};
  std::atomic<bool> DisableTUNTCPGRO{false};
  std::atomic<bool> NeverGSOEqualTail{false};
  std::atomic<bool> CacheNetworkMaps{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};

  // Sets every knob from the self node's capability map: a knob whose capability name is
  // absent turns off (OneCGNAT: unset), so nothing sticks from older maps.
  void UpdateFromNodeAttributes(const larkcfg::NodeCapMap& capMap);
};

// Calls k->UpdateFromNodeAttributes when k is not null.
void UpdateFromNodeAttributes(Knobs* k, const larkcfg::NodeCapMap& capMap);

// The knobs' current values by field name (OneCGNAT's unset value is null); none for null k.
std::optional<std::map<std::string, std::optional<bool>>> AsDebugJSON(const Knobs* k);

}  // namespace control::controlknobs
