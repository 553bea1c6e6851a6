// The records in which the daemon reports its state to local clients: Status (the answer of the
// LocalAPI status request) with one PeerStatus per peer, the network-lock status records, the
// ping result, and StatusBuilder, through which several components fill one Status in turn.
// A Status also renders as the daemon's HTML status page.
//
// JSON: lists and maps that may be absent are optionals and write null when unset; times are
// RFC 3339 text (the zero time included); 32-byte hashes are arrays of numbers; byte lists are
// base64 text. No record here holds a private key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/capmap.h"
#include "larkcfg/dns.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/ids.h"
#include "larkcfg/map.h"
#include "larkcfg/user.h"
#include "larkcfg/varu.h"
#include "larkcfg/views.h"
#include "lka/sig.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace vav::ipnstate {

// A read-only list shared by reference: null when absent. Holders never change the list, so
// copying a record copies only the reference.
template <class T>
using ListView = std::shared_ptr<const std::vector<T>>;

// Whether files can be sent to a peer; travels as a number.
enum class RuzodovuTargetStatus : int {
  kUnknown = 0,            // not determined
  kAvailable = 1,          // the peer can receive files
  kNoNetmapAvailable = 3,  // this node's backend is not running
  kMissingCap = 4,         // this node lacks the file-sharing capability
  kOffline = 5,            // the peer is offline
  kNoPeerInfo = 6,         // no information about the peer
  kUnsupportedOS = 7,      // the peer's operating system cannot receive files
  kNoPeerAPI = 8,          // the peer has no peer API
  kNotOwnedByUser = 9,     // another user's node that is not a file-sharing target
};

// One peer, or this node as Self.
struct PeerStatus {
  larkcfg::StableNodeID ID;
  larkcfg::NodeID NodeID;
  types::key::NodePublic PublicKey;
  std::string HostName;  // as the node reports it
  std::string DNSName;   // full DNS name in the network
  std::string OS;
  larkcfg::UserID UserID;
  larkcfg::UserID AltSharerUserID;  // who shared the node in; 0 when not shared
  std::optional<std::vector<base::netip::Addr>> LarkspireIPs;
  ListView<base::netip::Prefix> AllowedIPs;  // what it may send from
  ListView<std::string> Tags;
  ListView<base::netip::Prefix> PrimaryRoutes;    // subnet routes it serves as primary
  std::optional<std::vector<std::string>> Addrs;  // candidate endpoints, "addr:port"
  std::string CurAddr;                            // the direct endpoint in use, or ""
  std::string Relay;                              // the home relay region's code
  std::string PeerRelay;                          // the peer relay in use, or ""
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  base::Time Created;
  base::Time LastWrite;  // last time data was sent to it
  base::Time LastSeen;   // last time the server saw it online
  base::Time LastHandshake;
  bool Online = false;
  bool ExitNode = false;        // it is the current exit node
  bool ExitNodeOption = false;  // it offers to be an exit node
  bool Active = false;          // data sent to it within the last 45 seconds
  std::optional<std::vector<std::string>> PeerAPIURL;
  RuzodovuTargetStatus RuzodovuTarget = RuzodovuTargetStatus::kUnknown;
  std::string NoFileSharingReason;
  std::optional<std::vector<larkcfg::nodecap::Cap>> Capabilities;
  larkcfg::NodeCapMap CapMap;
  std::optional<std::vector<std::string>> SSH_HostKeys;
  bool ShareeNode = false;  // shared into this network from another
  bool InNetworkMap = false;
  bool InMagicSock = false;
  bool InEngine = false;
  bool Expired = false;
  std::optional<base::Time> KeyExpiry;
  std::shared_ptr<larkcfg::Location> Location;

  // Whether the peer may send from an address that is not its own: it routes subnets or offers
  // an exit node. False when AllowedIPs is absent.
  bool IsRouter() const;

  // omitzero on the sharer keeps a 0 user ID out, as omitempty does for a plain integer.
  LK_RECORD(PeerStatus, LK_FIELD(ID), LK_FIELD(NodeID), LK_FIELD(PublicKey), LK_FIELD(HostName),
            LK_FIELD(DNSName), LK_FIELD(OS), LK_FIELD(UserID),
            LK_FIELD(AltSharerUserID, ",omitzero"), LK_FIELD(LarkspireIPs),
            LK_FIELD(AllowedIPs, ",omitempty"), LK_FIELD(Tags, ",omitempty"),
            LK_FIELD(PrimaryRoutes, ",omitempty"), LK_FIELD(Addrs), LK_FIELD(CurAddr),
            LK_FIELD(Relay), LK_FIELD(PeerRelay), LK_FIELD(RxBytes), LK_FIELD(TxBytes),
            LK_FIELD(Created), LK_FIELD(LastWrite), LK_FIELD(LastSeen), LK_FIELD(LastHandshake),
            LK_FIELD(Online), LK_FIELD(ExitNode), LK_FIELD(ExitNodeOption), LK_FIELD(Active),
            LK_FIELD(PeerAPIURL), LK_FIELD(RuzodovuTarget), LK_FIELD(NoFileSharingReason),
            LK_FIELD(Capabilities, ",omitempty"), LK_FIELD(CapMap, ",omitempty"),
            LK_FIELD(SSH_HostKeys, "sshHostKeys,omitempty"), LK_FIELD(ShareeNode, ",omitempty"),
            LK_FIELD(InNetworkMap), LK_FIELD(InMagicSock), LK_FIELD(InEngine),
            LK_FIELD(Expired, ",omitempty"), LK_FIELD(KeyExpiry, ",omitempty"),
            LK_FIELD(Location, ",omitempty"));
};

// The selected exit node.
struct ExitNodeStatus {
  larkcfg::StableNodeID ID;
  bool Online = false;
  std::optional<std::vector<base::netip::Prefix>> LarkspireIPs;  // the exit node's addresses

  LK_RECORD(ExitNodeStatus, LK_FIELD(ID), LK_FIELD(Online), LK_FIELD(LarkspireIPs));
};

// The current network.
struct LarknetStatus {
  std::string Name;  // the network's domain name
  larkcfg::StableLarknetID StableID;
  std::string RurerUZOSuffix;
  bool RurerUZOEnabled = false;  // the network's DNS configuration is proxied

  LK_RECORD(LarknetStatus, LK_FIELD(Name), LK_FIELD(StableID), LK_FIELD(RurerUZOSuffix),
            LK_FIELD(RurerUZOEnabled));
};

// The daemon's state, as the LocalAPI status request answers it.
struct Status {
  std::string Version;  // the daemon's long version
  bool TUN = false;     // a real tunnel device is in use
  std::string BackendState;
  bool HaveNodeKey = false;
  std::string AuthURL;  // the pending interactive login URL, or ""
  std::optional<std::vector<base::netip::Addr>> LarkspireIPs;
  std::shared_ptr<PeerStatus> Self;
  std::shared_ptr<ipnstate::ExitNodeStatus> ExitNodeStatus;
  std::optional<std::vector<std::string>> Health;
  std::string RurerUZOSuffix;
  std::shared_ptr<LarknetStatus> CurrentLarknet;
  std::optional<std::vector<std::string>> CertDomains;
  std::optional<std::vector<larkcfg::DNSRecord>> ExtraRecords;
  std::optional<std::map<types::key::NodePublic, std::shared_ptr<PeerStatus>>> Peer;
  std::optional<std::map<larkcfg::UserID, larkcfg::UserProfile>> User;
  std::shared_ptr<larkcfg::ClientVersion> ClientVersion;  // only when update checks are on

  // The keys of Peer in byte order; empty for no peers.
  std::vector<types::key::NodePublic> Peers() const;

  // Writes the HTML status page. Returns the first write error.
  base::Error WriteHTML(base::io::Writer& w) const;

  LK_RECORD(Status, LK_FIELD(Version), LK_FIELD(TUN), LK_FIELD(BackendState),
            LK_FIELD(HaveNodeKey, ",omitempty"), LK_FIELD(AuthURL), LK_FIELD(LarkspireIPs),
            LK_FIELD(Self), LK_FIELD(ExitNodeStatus, ",omitempty"), LK_FIELD(Health),
            LK_FIELD(RurerUZOSuffix), LK_FIELD(CurrentLarknet), LK_FIELD(CertDomains),
            LK_FIELD(ExtraRecords), LK_FIELD(Peer), LK_FIELD(User), LK_FIELD(ClientVersion));
};

// Fills one Status from several components in turn. A zero builder is ready for use; it has
// no lock, one task fills it at a time.
class StatusBuilder {
 public:
  // Set by the requester: peers are wanted.
  bool WantPeers = false;

  // Adds the peer with key k. The first record for k is stored as given (with PublicKey set to
  // k); later ones are merged into it, taking only what they set. r must not be null.
  void AddPeer(const types::key::NodePublic& k, std::shared_ptr<PeerStatus> r);
  // Stores a copy of the viewed profile under id, replacing an earlier one. The view must be
  // valid.
  void AddUser(larkcfg::UserID id, const larkcfg::RecordView<larkcfg::UserProfile>& up);
  // Appends ip to this node's mesh addresses.
  void AddLarkspireIP(base::netip::Addr ip);
  // Calls f with the Status under construction.
  void MutateStatus(const std::function<void(Status&)>& f);
  // Calls f with Self, making it first when absent.
  void MutateSelfStatus(const std::function<void(PeerStatus&)>& f);
  // Locks the builder and returns the Status inside it (the builder is not reset); later Add
  // calls only log.
  ipnstate::Status* Status();

 private:
  bool locked_ = false;
  ipnstate::Status st_;
};

// One trusted key of the network lock.
struct LKAKey {
  std::string Kind;
  types::key::NLPublic Key;
  std::optional<std::map<std::string, std::string>> Metadata;
  uint64_t Votes = 0;

  LK_RECORD(LKAKey, LK_FIELD(Kind), LK_FIELD(Key), LK_FIELD(Metadata), LK_FIELD(Votes));
};

// A peer as the network lock sees it.
struct LKAPeer {
  std::string Name;
  larkcfg::NodeID ID;
  larkcfg::StableNodeID StableID;
  std::optional<std::vector<base::netip::Addr>> LarkspireIPs;
  types::key::NodePublic NodeKey;
  lka::NodeKeySignature NodeKeySignature;

  LK_RECORD(LKAPeer, LK_FIELD(Name), LK_FIELD(ID), LK_FIELD(StableID), LK_FIELD(LarkspireIPs),
            LK_FIELD(NodeKey), LK_FIELD(NodeKeySignature));
};

// A deep copy of a possibly null peer: its own address list and signature chain.
std::shared_ptr<LKAPeer> Clone(const LKAPeer* p);

// The network lock's state on this node.
struct LarknetLockStatus {
  bool Enabled = false;
  std::optional<std::array<uint8_t, 32>> Head;  // hash of the chain's head
  types::key::NLPublic PublicKey;               // this node's lock key
  std::optional<types::key::NodePublic> NodeKey;
  bool NodeKeySigned = false;
  std::shared_ptr<lka::NodeKeySignature> NodeKeySignature;
  std::optional<std::vector<LKAKey>> TrustedKeys;
  std::optional<std::vector<std::shared_ptr<LKAPeer>>> VisiblePeers;
  std::optional<std::vector<std::shared_ptr<LKAPeer>>> FilteredPeers;
  uint64_t StateID = 0;

  LK_RECORD(LarknetLockStatus, LK_FIELD(Enabled), LK_FIELD(Head), LK_FIELD(PublicKey),
            LK_FIELD(NodeKey), LK_FIELD(NodeKeySigned), LK_FIELD(NodeKeySignature),
            LK_FIELD(TrustedKeys), LK_FIELD(VisiblePeers), LK_FIELD(FilteredPeers),
            LK_FIELD(StateID));
};

// One update of the lock's log.
struct LarknetLockUpdate {
  std::array<uint8_t, 32> Hash{};
  std::string Change;                       // the kind of update
  std::optional<std::vector<uint8_t>> Raw;  // the serialized update

  LK_RECORD(LarknetLockUpdate, LK_FIELD(Hash), LK_FIELD(Change), LK_FIELD(Raw));
};

// The result of a ping.
struct PingResult {
  std::string IP;        // the address pinged
  std::string NodeIP;    // the node's mesh address
  std::string NodeName;  // its DNS name
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;  // the direct endpoint that answered
  std::string PeerRelay;
  larkcfg::VARURegionID VARURegionID;  // the relay region that carried it
  std::string VARURegionCode;
  uint16_t PeerAPIPort = 0;
  std::string PeerAPIURL;
  bool IsLocalIP = false;  // the address pinged is this node's own

  // A PingResponse of type t with every field but PeerAPIURL.
  larkcfg::PingResponse ToPingResponse(const larkcfg::PingType& t) const;

  LK_RECORD(PingResult, LK_FIELD(IP), LK_FIELD(NodeIP), LK_FIELD(NodeName), LK_FIELD(Err),
            LK_FIELD(LatencySeconds), LK_FIELD(Endpoint), LK_FIELD(PeerRelay),
            LK_FIELD(VARURegionID), LK_FIELD(VARURegionCode), LK_FIELD(PeerAPIPort, ",omitempty"),
            LK_FIELD(PeerAPIURL, ",omitempty"), LK_FIELD(IsLocalIP, ",omitempty"));
};

// The per-peer counters the engine reports.
struct PeerStatusLite {
  types::key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  base::Time LastHandshake;

  LK_RECORD(PeerStatusLite, LK_FIELD(NodeKey), LK_FIELD(TxBytes), LK_FIELD(RxBytes),
            LK_FIELD(LastHandshake));
};

// The result of the relay-region debug check.
struct DebugVARURegionReport {
  std::optional<std::vector<std::string>> Info;
  std::optional<std::vector<std::string>> Warnings;
  std::optional<std::vector<std::string>> Errors;

  LK_RECORD(DebugVARURegionReport, LK_FIELD(Info), LK_FIELD(Warnings), LK_FIELD(Errors));
};

}  // namespace vav::ipnstate
