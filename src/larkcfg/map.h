// The map request and the map response with what responses carry: peer patches, debug
// directives, the dial plan, version advice, display messages and pings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/capmap.h"
#include "larkcfg/capver.h"
#include "larkcfg/dns.h"
#include "larkcfg/filter.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/ids.h"
#include "larkcfg/netlock.h"
#include "larkcfg/node.h"
#include "larkcfg/ssh.h"
#include "larkcfg/user.h"
#include "larkcfg/varu.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"
#include "types/opt/opt.h"

namespace larkcfg {

// A request for the network map: one-shot or a streamed poll.
struct MapRequest {
  CapabilityVersion Version = 0;
  std::string Compress;    // "zstd"
  bool KeepAlive = false;  // keep-alive messages are accepted
  types::key::NodePublic NodeKey;
  types::key::DiscoPublic DiscoKey;
  types::key::HardwareAttestationPublic HardwareAttestationKey;
  // Signature over SHA-256 of "%d|%s" (timestamp seconds, node key text).
  std::vector<uint8_t> HardwareAttestationKeySignature;
  base::Time HardwareAttestationKeySignatureTimestamp;
  bool Stream = false;
  std::optional<larkcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;  // never sent by this client
  int64_t MapSessionSeq = 0;     // never sent by this client
  std::vector<base::netip::AddrPort> Endpoints;
  std::vector<EndpointType> EndpointTypes;  // parallel to Endpoints
  std::string LKAHead;                      // text form of the network-lock head
  bool ReadOnly = false;
  bool OmitPeers = false;
  std::vector<std::string> DebugFlags;
  std::string ConnectionHandleForTest;

  LK_RECORD(MapRequest, LK_FIELD(Version), LK_FIELD(Compress, ",omitzero"),
            LK_FIELD(KeepAlive, ",omitzero"), LK_FIELD(NodeKey), LK_FIELD(DiscoKey),
            LK_FIELD(HardwareAttestationKey, ",omitzero"),
            LK_FIELD(HardwareAttestationKeySignature, ",omitempty"),
            LK_FIELD(HardwareAttestationKeySignatureTimestamp, ",omitzero"),
            LK_FIELD(Stream, ",omitzero"), LK_FIELD(Hostinfo),
            LK_FIELD(MapSessionHandle, ",omitzero"), LK_FIELD(MapSessionSeq, ",omitzero"),
            LK_FIELD(Endpoints, ",omitempty"), LK_FIELD(EndpointTypes, ",omitempty"),
            LK_FIELD(LKAHead, ",omitzero"), LK_FIELD(ReadOnly, ",omitzero"),
            LK_FIELD(OmitPeers, ",omitzero"), LK_FIELD(DebugFlags, ",omitempty"),
            LK_FIELD(ConnectionHandleForTest, ",omitzero"));
};

// Changes to one known peer; a field that is present (or not 0) is applied.
struct PeerChange {
  larkcfg::NodeID NodeID;
  VARURegionID VARURegion;
  CapabilityVersion Cap = 0;
  std::optional<NodeCapMap> CapMap;  // replaces the whole map when present
  std::optional<std::vector<base::netip::AddrPort>> Endpoints;
  std::optional<types::key::NodePublic> Key;
  std::optional<types::lkatype::MarshaledSignature> KeySignature;
  std::optional<types::key::DiscoPublic> DiscoKey;
  std::optional<bool> Online;
  std::optional<base::Time> LastSeen;
  std::optional<base::Time> KeyExpiry;

  LK_RECORD(PeerChange, LK_FIELD(NodeID), LK_FIELD(VARURegion, ",omitzero"),
            LK_FIELD(Cap, ",omitzero"), LK_FIELD(CapMap, ",omitempty"),
            LK_FIELD(Endpoints, ",omitempty"), LK_FIELD(Key, ",omitzero"),
            LK_FIELD(KeySignature, ",omitempty"), LK_FIELD(DiscoKey, ",omitzero"),
            LK_FIELD(Online, ",omitzero"), LK_FIELD(LastSeen, ",omitzero"),
            LK_FIELD(KeyExpiry, ",omitzero"));
};

// Debug directives from the server.
struct Debug {
  double SleepSeconds = 0;  // pause the poll, at most 300 s
  bool DisableRozOder = false;
  std::optional<int> Exit;  // exit the process with this status

  LK_RECORD(Debug, LK_FIELD(SleepSeconds, ",omitempty"), LK_FIELD(DisableRozOder, ",omitempty"),
            LK_FIELD(Exit, ",omitempty"));
};

// One address at which to dial the coordination server.
struct ControlIPCandidate {
  base::netip::Addr IP;
  std::string ACEHost;  // not used by this build
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int Priority = 0;  // not read

  LK_RECORD(ControlIPCandidate, LK_FIELD(IP, ",omitzero"), LK_FIELD(ACEHost, ",omitempty"),
            LK_FIELD(DialStartDelaySec, ",omitempty"), LK_FIELD(DialTimeoutSec, ",omitempty"),
            LK_FIELD(Priority, ",omitempty"));
};

// How to reach the coordination server next time.
struct ControlDialPlan {
  std::optional<std::vector<ControlIPCandidate>> Candidates;

  LK_RECORD(ControlDialPlan, LK_FIELD(Candidates));
};

// Version advice.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;     // not read
  std::string NotifyURL;   // not read
  std::string NotifyText;  // not read

  LK_RECORD(ClientVersion, LK_FIELD(RunningLatest, ",omitempty"),
            LK_FIELD(LatestVersion, ",omitempty"), LK_FIELD(UrgentSecurityUpdate, ",omitempty"),
            LK_FIELD(Notify, ",omitempty"), LK_FIELD(NotifyURL, ",omitempty"),
            LK_FIELD(NotifyText, ",omitempty"));
};

// A display message's key.
using DisplayMessageID = std::string;
// "high", "medium" or "low".
using DisplayMessageSeverity = std::string;
inline constexpr std::string_view kSeverityHigh = "high";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityLow = "low";

// A button of a display message.
struct DisplayMessageAction {
  std::string URL;
  std::string Label;

  LK_RECORD(DisplayMessageAction, LK_FIELD(URL), LK_FIELD(Label));
};

// A message for the user.
struct DisplayMessage {
  std::string Title;
  std::string Text;
  DisplayMessageSeverity Severity;
  bool ImpactsConnectivity = false;
  std::optional<DisplayMessageAction> PrimaryAction;

  // Equal titles, texts, severities and connectivity flags, and both actions absent or both
  // present with equal URL and Label.
  bool Equal(const DisplayMessage& other) const;

  LK_RECORD(DisplayMessage, LK_FIELD(Title), LK_FIELD(Text), LK_FIELD(Severity),
            LK_FIELD(ImpactsConnectivity, ",omitempty"), LK_FIELD(PrimaryAction, ",omitempty"));
};

// A kind of ping.
using PingType = std::string;
inline constexpr std::string_view kPingDisco = "disco";
inline constexpr std::string_view kPingLKMP = "LKMP";
inline constexpr std::string_view kPingICMP = "ICMP";
inline constexpr std::string_view kPingPeerAPI = "peerapi";
inline constexpr std::string_view kPingC2N = "c2n";

// Something the node must answer.
struct PingRequest {
  std::string URL;  // where the answer goes
  bool URLIsNoise = false;
  bool Log = false;
  std::string Types;  // comma-separated PingTypes, "c2n", or empty for a HEAD request
  base::netip::Addr IP;
  std::vector<uint8_t> Payload;  // for "c2n", the HTTP request

  LK_RECORD(PingRequest, LK_FIELD(URL), LK_FIELD(URLIsNoise, ",omitzero"),
            LK_FIELD(Log, ",omitzero"), LK_FIELD(Types, ",omitzero"), LK_FIELD(IP, ",omitzero"),
            LK_FIELD(Payload, ",omitempty"));
};

// The answer to a ping, posted to the request's URL.
struct PingResponse {
  PingType Type;
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  larkcfg::VARURegionID VARURegionID;
  std::string VARURegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;

  // omitzero on the region number leaves it out when 0, as omitempty does on an integer.
  LK_RECORD(PingResponse, LK_FIELD(Type), LK_FIELD(IP, ",omitempty"),
            LK_FIELD(NodeIP, ",omitempty"), LK_FIELD(NodeName, ",omitempty"),
            LK_FIELD(Err, ",omitempty"), LK_FIELD(LatencySeconds, ",omitempty"),
            LK_FIELD(Endpoint, ",omitempty"), LK_FIELD(PeerRelay, ",omitempty"),
            LK_FIELD(VARURegionID, ",omitzero"), LK_FIELD(VARURegionCode, ",omitempty"),
            LK_FIELD(PeerAPIPort, ",omitempty"), LK_FIELD(IsLocalIP, ",omitempty"));
};

// One message of the map poll: a full map, a delta or a keep-alive.
struct MapResponse {
  std::string MapSessionHandle;
  int64_t Seq = 0;
  bool KeepAlive = false;  // only keeps the stream alive
  std::optional<larkcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  std::optional<larkcfg::Node> Node;  // the self node
  std::optional<larkcfg::VARUMap> VARUMap;
  // When not empty, the complete peer list.
  std::optional<std::vector<std::optional<larkcfg::Node>>> Peers;
  std::optional<std::vector<std::optional<larkcfg::Node>>> PeersChanged;
  std::optional<std::vector<NodeID>> PeersRemoved;
  std::optional<std::vector<std::optional<PeerChange>>> PeersChangedPatch;
  std::optional<std::map<NodeID, bool>> PeerSeenChange;
  std::optional<std::map<NodeID, bool>> OnlineChange;
  std::optional<larkcfg::DNSConfig> DNSConfig;
  std::string Domain;
  types::opt::Bool CollectServices;
  // When present (even empty), replaces the filter set "base".
  std::optional<std::vector<FilterRule>> PacketFilter;
  // Named filter sets; a null value removes a set, the key "*" with null drops all.
  std::optional<std::map<std::string, std::optional<std::vector<FilterRule>>>> PacketFilters;
  std::optional<std::vector<UserProfile>> UserProfiles;
  // When present (even empty), replaces the earlier list.
  std::optional<std::vector<std::string>> Health;
  std::optional<std::map<DisplayMessageID, std::optional<DisplayMessage>>> DisplayMessages;
  std::optional<larkcfg::SSHPolicy> SSHPolicy;
  std::optional<base::Time> ControlTime;
  std::optional<larkcfg::LKAInfo> LKAInfo;
  std::string DomainDataPlaneAuditLogID;
  std::optional<larkcfg::Debug> Debug;
  std::optional<larkcfg::ControlDialPlan> ControlDialPlan;
  std::optional<larkcfg::ClientVersion> ClientVersion;
  types::opt::Bool DeprecatedDefaultAutoUpdate;

  // omitzero on the optional booleans leaves them out when unset (the empty text), as
  // omitempty does on a text.
  LK_RECORD(MapResponse, LK_FIELD(MapSessionHandle, ",omitempty"), LK_FIELD(Seq, ",omitempty"),
            LK_FIELD(KeepAlive, ",omitempty"), LK_FIELD(PingRequest, ",omitempty"),
            LK_FIELD(PopBrowserURL, ",omitempty"), LK_FIELD(Node, ",omitempty"),
            LK_FIELD(VARUMap, ",omitempty"), LK_FIELD(Peers, ",omitempty"),
            LK_FIELD(PeersChanged, ",omitempty"), LK_FIELD(PeersRemoved, ",omitempty"),
            LK_FIELD(PeersChangedPatch, ",omitempty"), LK_FIELD(PeerSeenChange, ",omitempty"),
            LK_FIELD(OnlineChange, ",omitempty"), LK_FIELD(DNSConfig, ",omitempty"),
            LK_FIELD(Domain, ",omitempty"), LK_FIELD(CollectServices, ",omitzero"),
            LK_FIELD(PacketFilter, ",omitempty"), LK_FIELD(PacketFilters, ",omitempty"),
            LK_FIELD(UserProfiles, ",omitempty"), LK_FIELD(Health, ",omitempty"),
            LK_FIELD(DisplayMessages, ",omitempty"), LK_FIELD(SSHPolicy, ",omitempty"),
            LK_FIELD(ControlTime, ",omitempty"), LK_FIELD(LKAInfo, ",omitempty"),
            LK_FIELD(DomainDataPlaneAuditLogID, ",omitempty"), LK_FIELD(Debug, ",omitempty"),
            LK_FIELD(ControlDialPlan, ",omitempty"), LK_FIELD(ClientVersion, ",omitempty"),
            LK_FIELD(DeprecatedDefaultAutoUpdate, "DefaultAutoUpdate,omitzero"));
};

}  // namespace larkcfg
