// The host and network description a node sends about itself: Hostinfo with its services,
// location, TPM facts and measured network conditions (NetInfo), and local endpoint kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/ids.h"
#include "larkcfg/varu.h"
#include "types/opt/opt.h"

namespace larkcfg {

// The kind of a listening service: "tcp", "udp", "peerapi4", "peerapi6", "peerapi-dns-proxy",
// "egg".
using ServiceProto = std::string;

inline constexpr std::string_view kTCP = "tcp";
inline constexpr std::string_view kUDP = "udp";
inline constexpr std::string_view kPeerAPI4 = "peerapi4";
inline constexpr std::string_view kPeerAPI6 = "peerapi6";
inline constexpr std::string_view kPeerAPIDNS = "peerapi-dns-proxy";
inline constexpr std::string_view kEgg = "egg";

// One listening service.
struct Service {
  ServiceProto Proto;
  uint16_t Port = 0;
  std::string Description;  // such as the listening process

  LK_RECORD(Service, LK_FIELD(Proto), LK_FIELD(Port), LK_FIELD(Description, ",omitempty"));
};

// Geographic location of a node.
struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  int Priority = 0;  // preference rank among exit nodes

  LK_RECORD(Location, LK_FIELD(Country, ",omitempty"), LK_FIELD(CountryCode, ",omitempty"),
            LK_FIELD(City, ",omitempty"), LK_FIELD(CityCode, ",omitempty"),
            LK_FIELD(Latitude, ",omitempty"), LK_FIELD(Longitude, ",omitempty"),
            LK_FIELD(Priority, ",omitempty"));
};

// Facts read from the host's TPM.
struct TPMInfo {
  std::string Manufacturer;
  std::string Vendor;
  int Model = 0;
  uint64_t FirmwareVersion = 0;
  int SpecRevision = 0;
  std::string FamilyIndicator;

  LK_RECORD(TPMInfo, LK_FIELD(Manufacturer, ",omitzero"), LK_FIELD(Vendor, ",omitzero"),
            LK_FIELD(Model, ",omitzero"), LK_FIELD(FirmwareVersion, ",omitzero"),
            LK_FIELD(SpecRevision, ",omitzero"), LK_FIELD(FamilyIndicator, ",omitzero"));
};

// Network conditions as last measured.
struct NetInfo {
  types::opt::Bool MappingVariesByDestIP;
  types::opt::Bool WorkingIPv6;
  types::opt::Bool OSHasIPv6;
  types::opt::Bool WorkingUDP;
  types::opt::Bool WorkingICMPv4;
  bool HavePortMap = false;  // a port mapping is active now
  types::opt::Bool UPnP;
  types::opt::Bool PMP;
  types::opt::Bool PCP;
  VARURegionID PreferredVARU;  // the home region chosen
  std::string LinkType;
  // Latency in seconds per "%d-v4" / "%d-v6" region key.
  std::optional<std::map<std::string, double>> VARULatency;
  std::string FirewallMode;

  // "NetInfo{varies=.. ipv6=.. ipv6os=.. udp=.. icmpv4=.. varu=#.. portmap=.. link=".."
  // firewallmode=".."}".
  std::string String() const;
  // Equal in every field but VARULatency (optional booleans compared as their texts).
  bool BasicallyEqual(const NetInfo& other) const;

  LK_RECORD(NetInfo, LK_FIELD(MappingVariesByDestIP, ",omitzero"),
            LK_FIELD(WorkingIPv6, ",omitzero"), LK_FIELD(OSHasIPv6, ",omitzero"),
            LK_FIELD(WorkingUDP, ",omitzero"), LK_FIELD(WorkingICMPv4, ",omitzero"),
            LK_FIELD(HavePortMap, ",omitzero"), LK_FIELD(UPnP, ",omitzero"),
            LK_FIELD(PMP, ",omitzero"), LK_FIELD(PCP, ",omitzero"),
            LK_FIELD(PreferredVARU, ",omitzero"), LK_FIELD(LinkType, ",omitzero"),
            LK_FIELD(VARULatency, ",omitempty"), LK_FIELD(FirewallMode, ",omitzero"));
};

// "NetInfo(nil)" for an absent record, else its String.
std::string String(const NetInfo* ni);
// The port-map summary: "?" when nothing is known, else "active-" when mapped, then one part
// each for UPnP, PMP and PCP ("_" unset, "x" invalid, the letter U/M/C when true).
std::string PortMapSummary(const NetInfo& ni);
// BasicallyEqual of two possibly absent records: both absent are equal, one absent is not.
bool BasicallyEqual(const NetInfo* a, const NetInfo* b);

// The description of a node's host.
struct Hostinfo {
  std::string VAVVersion;
  std::string FrontendLogID;
  std::string BackendLogID;
  std::string OS;
  std::string OSVersion;
  types::opt::Bool Container;
  std::string Env;
  std::string Distro;
  std::string DistroVersion;
  std::string DistroCodeName;
  std::string App;
  types::opt::Bool Desktop;
  std::string Package;
  std::string DeviceModel;
  std::string PushDeviceToken;
  std::string Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool RemoteConfig = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  std::string Machine;
  std::string GoArch;
  std::string GoArchVar;
  std::string GoVersion;
  std::optional<std::vector<base::netip::Prefix>> RoutableIPs;  // sorted, no duplicates
  std::optional<std::vector<std::string>> RequestTags;         // sorted, no duplicates
  std::optional<std::vector<std::string>> WoLMACs;
  std::optional<std::vector<Service>> Services;
  std::optional<larkcfg::NetInfo> NetInfo;
  std::optional<std::vector<std::string>> SSH_HostKeys;
  std::string Cloud;
  types::opt::Bool Userspace;
  types::opt::Bool UserspaceRouter;
  types::opt::Bool AppConnector;
  std::string ServicesHash;
  bool PeerRelay = false;
  StableNodeID ExitNodeID;
  std::optional<larkcfg::Location> Location;
  std::optional<TPMInfo> TPM;
  types::opt::Bool StateEncrypted;

  // Full structural equality; a null list or map differs from an empty one.
  bool Equal(const Hostinfo& other) const;

  LK_RECORD(Hostinfo, LK_FIELD(VAVVersion, ",omitzero"), LK_FIELD(FrontendLogID, ",omitzero"),
            LK_FIELD(BackendLogID, ",omitzero"), LK_FIELD(OS, ",omitzero"),
            LK_FIELD(OSVersion, ",omitzero"), LK_FIELD(Container, ",omitzero"),
            LK_FIELD(Env, ",omitzero"), LK_FIELD(Distro, ",omitzero"),
            LK_FIELD(DistroVersion, ",omitzero"), LK_FIELD(DistroCodeName, ",omitzero"),
            LK_FIELD(App, ",omitzero"), LK_FIELD(Desktop, ",omitzero"),
            LK_FIELD(Package, ",omitzero"), LK_FIELD(DeviceModel, ",omitzero"),
            LK_FIELD(PushDeviceToken, ",omitzero"), LK_FIELD(Hostname, ",omitzero"),
            LK_FIELD(ShieldsUp, ",omitzero"), LK_FIELD(ShareeNode, ",omitzero"),
            LK_FIELD(NoLogsNoSupport, ",omitzero"), LK_FIELD(RemoteConfig, ",omitzero"),
            LK_FIELD(WireIngress, ",omitzero"), LK_FIELD(IngressEnabled, ",omitzero"),
            LK_FIELD(AllowsUpdate, ",omitzero"), LK_FIELD(Machine, ",omitzero"),
            LK_FIELD(GoArch, ",omitzero"), LK_FIELD(GoArchVar, ",omitzero"),
            LK_FIELD(GoVersion, ",omitzero"), LK_FIELD(RoutableIPs, ",omitempty"),
            LK_FIELD(RequestTags, ",omitempty"), LK_FIELD(WoLMACs, ",omitempty"),
            LK_FIELD(Services, ",omitempty"), LK_FIELD(NetInfo, ",omitzero"),
            LK_FIELD(SSH_HostKeys, "sshHostKeys,omitempty"), LK_FIELD(Cloud, ",omitzero"),
            LK_FIELD(Userspace, ",omitzero"), LK_FIELD(UserspaceRouter, ",omitzero"),
            LK_FIELD(AppConnector, ",omitzero"), LK_FIELD(ServicesHash, ",omitzero"),
            LK_FIELD(PeerRelay, ",omitzero"), LK_FIELD(ExitNodeID, ",omitzero"),
            LK_FIELD(Location, ",omitzero"), LK_FIELD(TPM, ",omitzero"),
            LK_FIELD(StateEncrypted, ",omitzero"));
};

// Equality of two possibly absent records: both absent are equal, one absent is not.
bool Equal(const Hostinfo* a, const Hostinfo* b);

// How a local UDP endpoint was found. JSON is the number.
class EndpointType {
 public:
  constexpr EndpointType() = default;
  constexpr explicit EndpointType(int v) : v_(v) {}
  constexpr int value() const { return v_; }

  // "?", "local", "stun", "portmap", "stun4localport", "explicitconf", or "other".
  std::string String() const;

  void MarshalJSON(base::json::Writer& w) const { w.Int(v_); }
  // Reads a JSON number; null leaves the value as it was. On failure the value is unchanged.
  base::Error UnmarshalJSON(std::string_view raw);

  friend constexpr bool operator==(EndpointType, EndpointType) = default;

 private:
  int v_ = 0;
};

inline constexpr EndpointType EndpointUnknownType{0};
inline constexpr EndpointType EndpointLocal{1};
inline constexpr EndpointType EndpointSTUN{2};
inline constexpr EndpointType EndpointPortmapped{3};
inline constexpr EndpointType EndpointSTUN4LocalPort{4};
inline constexpr EndpointType EndpointExplicitConf{5};

// A local UDP endpoint with the way it was found.
struct Endpoint {
  base::netip::AddrPort Addr;
  EndpointType Type;

  LK_RECORD(Endpoint, LK_FIELD(Addr), LK_FIELD(Type));
};

}  // namespace larkcfg
