#include "control/controlknobs/controlknobs.h"

#include <array>
#include <string_view>

namespace control::controlknobs {
namespace {

// The boolean knobs in field order, with the capability name each follows.
struct BoolKnob {
  std::string_view field;
  std::string_view cap;
  std::atomic<bool> Knobs::*member;
};

constexpr std::array kBoolKnobs = {
    BoolKnob{"DisableUPnP", "debug-disable-upnp", &Knobs::DisableUPnP},
    BoolKnob{"RandomizeClientPort", "randomize-client-port", &Knobs::RandomizeClientPort},
    BoolKnob{"ForceBackgroundSTUN", "debug-always-stun", &Knobs::ForceBackgroundSTUN},
    BoolKnob{"DisableDeltaUpdates", "disable-delta-updates", &Knobs::DisableDeltaUpdates},
    BoolKnob{"PeerMTUEnable", "peer-mtu-enable", &Knobs::PeerMTUEnable},
    BoolKnob{"DisableDNSForwarderTCPRetries", "dns-forwarder-disable-tcp-retries",
             &Knobs::DisableDNSForwarderTCPRetries},
    BoolKnob{"SilentDisco", "silent-disco", &Knobs::SilentDisco},
    BoolKnob{"LinuxForceIPTables", "linux-netfilter?v=iptables", &Knobs::LinuxForceIPTables},
    BoolKnob{"LinuxForceNfTables", "linux-netfilter?v=nftables", &Knobs::LinuxForceNfTables},
    BoolKnob{"ProbeUDPLifetime", "probe-udp-lifetime", &Knobs::ProbeUDPLifetime},
    BoolKnob{"AppCStoreRoutes", "store-appc-routes", &Knobs::AppCStoreRoutes},
    BoolKnob{"UserDialUseRoutes", "user-dial-routes", &Knobs::UserDialUseRoutes},
    BoolKnob{"DisableSplitDNSWhenNoCustomResolvers", "disable-split-dns-when-no-custom-resolvers",
             &Knobs::DisableSplitDNSWhenNoCustomResolvers},
    BoolKnob{"DisableLocalDNSOverrideViaNRPT", "disable-local-dns-override-via-nrpt",
             &Knobs::DisableLocalDNSOverrideViaNRPT},
    BoolKnob{"DisableCaptivePortalDetection", "disable-captive-portal-detection",
             &Knobs::DisableCaptivePortalDetection},
    BoolKnob{"DisableSkipStatusQueue", "disable-skip-status-queue", &Knobs::DisableSkipStatusQueue},
    BoolKnob{"DisableHostsFileUpdates", "disable-hosts-file-updates",
             &Knobs::DisableHostsFileUpdates},
    BoolKnob{"ForceRegisterRurerUZOIPv4Only", "force-register-rureruzo-ipv4-only",
             &Knobs::ForceRegisterRurerUZOIPv4Only},
    BoolKnob{"EmitRuntimeMetrics", "emit-runtime-metrics", &Knobs::EmitRuntimeMetrics},
    BoolKnob{"DisableUDPGRO", "disable-udp-gro", &Knobs::DisableUDPGRO},
    BoolKnob{"DisableUDPGSO", "disable-udp-gso", &Knobs::DisableUDPGSO},
    BoolKnob{"DisableTUNUDPGRO", "disable-tun-udp-gro", &Knobs::DisableTUNUDPGRO},
    BoolKnob{"DisableTUNTCPGRO", "disable-tun-tcp-gro", &Knobs::DisableTUNTCPGRO},
    BoolKnob{"NeverGSOEqualTail", "never-gso-equal-tail", &Knobs::NeverGSOEqualTail},
    BoolKnob{"CacheNetworkMaps", "cache-network-maps", &Knobs::CacheNetworkMaps},
    BoolKnob{"ScopeQuad100OnMacOS", "scope-quad100-macos", &Knobs::ScopeQuad100OnMacOS},
};

}  // namespace

void Knobs::UpdateFromNodeAttributes(const larkcfg::NodeCapMap& capMap) {
  std::array<bool, kBoolKnobs.size()> has{};
  for (size_t i = 0; i < kBoolKnobs.size(); i++) has[i] = capMap.contains(kBoolKnobs[i].cap);
  bool cgnatTrue = capMap.contains(std::string_view("one-cgnat?v=true"));
  bool cgnatFalse = capMap.contains(std::string_view("one-cgnat?v=false"));
  std::optional<bool> oneCGNAT;
  if (cgnatTrue) {
    oneCGNAT = true;
  } else if (cgnatFalse) {
    oneCGNAT = false;
  }
  // DisableUPnP and RandomizeClientPort come first, then OneCGNAT, then the rest in field order.
  (this->*kBoolKnobs[0].member).store(has[0]);
  (this->*kBoolKnobs[1].member).store(has[1]);
  OneCGNAT.Store(oneCGNAT);
  for (size_t i = 2; i < kBoolKnobs.size(); i++) (this->*kBoolKnobs[i].member).store(has[i]);
}

void UpdateFromNodeAttributes(Knobs* k, const larkcfg::NodeCapMap& capMap) {
  if (k != nullptr) k->UpdateFromNodeAttributes(capMap);
}

std::optional<std::map<std::string, std::optional<bool>>> AsDebugJSON(const Knobs* k) {
  if (k == nullptr) return std::nullopt;
  std::map<std::string, std::optional<bool>> m;
  for (const auto& b : kBoolKnobs) m[std::string(b.field)] = (k->*b.member).load();
  m["OneCGNAT"] = k->OneCGNAT.Load();
  return m;
}

}  // namespace control::controlknobs
