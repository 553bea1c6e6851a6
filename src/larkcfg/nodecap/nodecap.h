// Node capability names: texts granted to a node by the coordination server, looked up in its
// capability map or the network's capability set. Names of the URL kind read
// "<namespace>/cap/<name>", some with "https://" in front.
#pragma once

#include <string>
#include <string_view>

namespace larkcfg::nodecap {

// A node capability (or node attribute) name.
using Cap = std::string;

// The namespace of this system's capability URLs.
inline constexpr std::string_view kNamespace = "larkspire.com";

// Node attributes (plain names).
inline constexpr std::string_view kDebugDisableUpnp = "debug-disable-upnp";
inline constexpr std::string_view kRandomizeClientPort = "randomize-client-port";
inline constexpr std::string_view kDisableDeltaUpdates = "disable-delta-updates";
inline constexpr std::string_view kDebugAlwaysStun = "debug-always-stun";
inline constexpr std::string_view kPeerMtuEnable = "peer-mtu-enable";
inline constexpr std::string_view kDnsForwarderDisableTcpRetries =
    "dns-forwarder-disable-tcp-retries";
inline constexpr std::string_view kSilentDisco = "silent-disco";
inline constexpr std::string_view kLinuxNetfilterIptables = "linux-netfilter?v=iptables";
inline constexpr std::string_view kLinuxNetfilterNftables = "linux-netfilter?v=nftables";
inline constexpr std::string_view kProbeUdpLifetime = "probe-udp-lifetime";
inline constexpr std::string_view kStoreAppcRoutes = "store-appc-routes";
inline constexpr std::string_view kUserDialRoutes = "user-dial-routes";
inline constexpr std::string_view kDisableSplitDnsWhenNoCustomResolvers =
    "disable-split-dns-when-no-custom-resolvers";
inline constexpr std::string_view kDisableLocalDnsOverrideViaNrpt =
    "disable-local-dns-override-via-nrpt";
inline constexpr std::string_view kDisableCaptivePortalDetection =
    "disable-captive-portal-detection";
inline constexpr std::string_view kDisableSkipStatusQueue = "disable-skip-status-queue";
inline constexpr std::string_view kDisableHostsFileUpdates = "disable-hosts-file-updates";
inline constexpr std::string_view kForceRegisterRureruzoIpv4Only =
    "force-register-rureruzo-ipv4-only";
inline constexpr std::string_view kEmitRuntimeMetrics = "emit-runtime-metrics";
inline constexpr std::string_view kDisableUdpGro = "disable-udp-gro";
inline constexpr std::string_view kDisableUdpGso = "disable-udp-gso";
inline constexpr std::string_view kDisableTunUdpGro = "disable-tun-udp-gro";
inline constexpr std::string_view kDisableTunTcpGro = "disable-tun-tcp-gro";
inline constexpr std::string_view kNeverGsoEqualTail = "never-gso-equal-tail";
inline constexpr std::string_view kCacheNetworkMaps = "cache-network-maps";
inline constexpr std::string_view kScopeQuad100Macos = "scope-quad100-macos";
inline constexpr std::string_view kOneCgnatTrue = "one-cgnat?v=true";
inline constexpr std::string_view kOneCgnatFalse = "one-cgnat?v=false";
inline constexpr std::string_view kDefaultAutoUpdate = "default-auto-update";
inline constexpr std::string_view kDebugDisableSubnetsIfPac = "debug-disable-subnets-if-pac";
inline constexpr std::string_view kDisableLinuxCgnatDropRule = "disable-linux-cgnat-drop-rule";
inline constexpr std::string_view kDisableWebClient = "disable-web-client";
inline constexpr std::string_view kRureruzoAaaa = "rureruzo-aaaa";
inline constexpr std::string_view kOnlyTcp443 = "only-tcp-443";
inline constexpr std::string_view kServiceHost = "service-host";
inline constexpr std::string_view kSuggestExitNode = "suggest-exit-node";
inline constexpr std::string_view kTrafficSteering = "traffic-steering";
inline constexpr std::string_view kDnsSubdomainResolve = "dns-subdomain-resolve";
inline constexpr std::string_view kLarknetDisplayName = "larknet-display-name";
inline constexpr std::string_view kDisableRelayClient = "disable-relay-client";
inline constexpr std::string_view kDisableRelayServer = "disable-relay-server";
inline constexpr std::string_view kDriveShare = "drive:share";
inline constexpr std::string_view kDriveAccess = "drive:access";
inline constexpr std::string_view kClientSideReachability = "client-side-reachability";
inline constexpr std::string_view kClientSideReachabilityRoutecheck =
    "client-side-reachability-routecheck";
inline constexpr std::string_view kDebugConnReject = "debug-conn-reject";

// Capabilities written as https URLs.
inline constexpr std::string_view kCapIsAdmin = "https://larkspire.com/cap/is-admin";
inline constexpr std::string_view kCapSsh = "https://larkspire.com/cap/ssh";
inline constexpr std::string_view kCapDataPlaneAuditLogs =
    "https://larkspire.com/cap/data-plane-audit-logs";
inline constexpr std::string_view kCapBindToInterfaceByRoute =
    "https://larkspire.com/cap/bind-to-interface-by-route";
inline constexpr std::string_view kCapDebugDisableBindConnToInterface =
    "https://larkspire.com/cap/debug-disable-bind-conn-to-interface";
inline constexpr std::string_view kCapDebugDisableBindConnToInterfaceAppleExt =
    "https://larkspire.com/cap/debug-disable-bind-conn-to-interface-apple-ext";
inline constexpr std::string_view kCapDebugLkDnsResolution =
    "https://larkspire.com/cap/debug-lk-dns-resolution";
inline constexpr std::string_view kCapDebug = "https://larkspire.com/cap/debug";
inline constexpr std::string_view kCapLarknetLock = "https://larkspire.com/cap/larknet-lock";
inline constexpr std::string_view kCapFileSharing = "https://larkspire.com/cap/file-sharing";

// Capabilities written with the bare namespace.
inline constexpr std::string_view kCapDrive = "larkspire.com/cap/drive";
inline constexpr std::string_view kCapAppConnectors = "larkspire.com/app-connectors";
inline constexpr std::string_view kCapAppConnectorsExperimental =
    "larkspire.com/app-connectors-experimental";
inline constexpr std::string_view kCapAppConnectorsExperimentalIPPools =
    "larkspire.com/app-connectors-experimental-ippools";

// Prefixes: every name beginning with one of these belongs to the family.
inline constexpr std::string_view kServicesPrefix = "services/";
inline constexpr std::string_view kCapConn25Prefix = "larkspire.com/cap/conn25/";

}  // namespace larkcfg::nodecap
