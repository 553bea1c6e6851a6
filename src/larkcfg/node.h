// Nodes, users and logins: the node record with its display names, the user and login records
// returned at registration, and the machine approval state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/capmap.h"
#include "larkcfg/capver.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/ids.h"
#include "larkcfg/varu.h"
#include "larkcfg/views.h"
#include "types/dnstype/dnstype.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"

namespace larkcfg {

// One node of the network: the self node or a peer.
struct Node {
  NodeID ID;
  StableNodeID StableID;
  // Fully qualified DNS name: the host label, then the network's suffix; may end with a dot.
  std::string Name;
  UserID User;
  UserID Sharer;  // who shared the node into this network; 0 when not shared
  types::key::NodePublic Key;
  base::Time KeyExpiry;  // zero: never
  types::lkatype::MarshaledSignature KeySignature;
  types::key::MachinePublic Machine;
  types::key::DiscoPublic DiscoKey;
  std::optional<std::vector<base::netip::Prefix>> Addresses;  // single-address prefixes
  // Addresses plus subnet and exit routes.
  std::optional<std::vector<base::netip::Prefix>> AllowedIPs;
  std::optional<std::vector<base::netip::AddrPort>> Endpoints;
  std::string LegacyVARUString;  // "127.3.3.40:" and the region number
  VARURegionID HomeVARU;
  HostinfoView Hostinfo;
  base::Time Created;
  CapabilityVersion Cap = 0;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<base::netip::Prefix>> PrimaryRoutes;
  std::optional<base::Time> LastSeen;  // absent when the server does not say
  std::optional<bool> Online;          // absent when the server does not say
  bool MachineAuthorized = false;
  std::optional<std::vector<nodecap::Cap>> Capabilities;  // older list, names only
  NodeCapMap CapMap;
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName;             // set by InitDisplayNames
  std::string computedHostIfDifferent;  // never encoded
  std::string ComputedNameWithHost;     // set by InitDisplayNames
  std::string DataPlaneAuditLogID;
  bool Expired = false;
  std::optional<base::netip::Addr> SelfNodeV4MasqAddrForThisPeer;
  std::optional<base::netip::Addr> SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  std::optional<std::vector<std::optional<types::dnstype::Resolver>>> ExitNodeDNSResolvers;
  larkcfg::StableLarknetID StableLarknetID;

  // Whether CapMap holds name (the older Capabilities list is not consulted).
  bool HasCap(std::string_view name) const { return Contains(CapMap, name); }
  // Whether the node has at least one tag.
  bool IsTagged() const { return Tags && !Tags->empty(); }
  // Whether AllowedIPs holds a prefix that is not one of Addresses.
  bool IsRouter() const;
  // ComputedNameWithHost for the owner, else ComputedName.
  const std::string& DisplayName(bool forOwner) const {
    return forOwner ? ComputedNameWithHost : ComputedName;
  }
  // Fills ComputedName, computedHostIfDifferent and ComputedNameWithHost from Name (less the
  // network's DNS suffix), the host name of Hostinfo, or the key's text form.
  void InitDisplayNames(std::string_view networkDNSSuffix);

  LK_RECORD(Node, LK_FIELD(ID), LK_FIELD(StableID), LK_FIELD(Name), LK_FIELD(User),
            LK_FIELD(Sharer, ",omitzero"), LK_FIELD(Key), LK_FIELD(KeyExpiry, ",omitzero"),
            LK_FIELD(KeySignature, ",omitempty"), LK_FIELD(Machine, ",omitzero"),
            LK_FIELD(DiscoKey, ",omitzero"), LK_FIELD(Addresses), LK_FIELD(AllowedIPs, ",omitzero"),
            LK_FIELD(Endpoints, ",omitempty"), LK_FIELD(LegacyVARUString, "VARU,omitzero"),
            LK_FIELD(HomeVARU, ",omitzero"), LK_FIELD(Hostinfo, ",omitzero"),
            LK_FIELD(Created, ",omitzero"), LK_FIELD(Cap, ",omitzero"),
            LK_FIELD(Tags, ",omitempty"), LK_FIELD(PrimaryRoutes, ",omitempty"),
            LK_FIELD(LastSeen, ",omitempty"), LK_FIELD(Online, ",omitempty"),
            LK_FIELD(MachineAuthorized, ",omitempty"), LK_FIELD(Capabilities, ",omitempty"),
            LK_FIELD(CapMap, ",omitempty"), LK_FIELD(UnsignedPeerAPIOnly, ",omitzero"),
            LK_FIELD(ComputedName, ",omitzero"), LK_FIELD(computedHostIfDifferent, "-"),
            LK_FIELD(ComputedNameWithHost, ",omitzero"), LK_FIELD(DataPlaneAuditLogID, ",omitzero"),
            LK_FIELD(Expired, ",omitzero"), LK_FIELD(SelfNodeV4MasqAddrForThisPeer, ",omitzero"),
            LK_FIELD(SelfNodeV6MasqAddrForThisPeer, ",omitzero"),
            LK_FIELD(IsWireGuardOnly, ",omitzero"), LK_FIELD(IsJailed, ",omitzero"),
            LK_FIELD(ExitNodeDNSResolvers, ",omitempty"), LK_FIELD(StableLarknetID, ",omitzero"));
};

// HasCap of a possibly absent node: false when absent.
inline bool HasCap(const Node* n, std::string_view name) { return n && n->HasCap(name); }

// The approval state of a machine. Its JSON form is the text.
class MachineStatus {
 public:
  constexpr MachineStatus() = default;
  constexpr explicit MachineStatus(int v) : v_(v) {}
  constexpr int value() const { return v_; }

  // "machine-unknown", "machine-unauthorized", "machine-authorized", "machine-invalid", or
  // "machine-unknown(%d)".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& dst) const { dst += String(); }
  // Reads the four names exactly, and "machine-unknown(%d)" as its number; any other text
  // reads as 0. Never fails.
  base::Error UnmarshalText(std::string_view text);

  bool IsZero() const { return v_ == 0; }
  friend constexpr bool operator==(MachineStatus, MachineStatus) = default;

 private:
  int v_ = 0;
};

inline constexpr MachineStatus MachineUnknown{0};
inline constexpr MachineStatus MachineUnauthorized{1};
inline constexpr MachineStatus MachineAuthorized{2};
inline constexpr MachineStatus MachineInvalid{3};

// An account, returned at registration.
struct User {
  UserID ID;
  std::string DisplayName;
  std::string ProfilePicURL;
  base::Time Created;

  LK_RECORD(User, LK_FIELD(ID), LK_FIELD(DisplayName), LK_FIELD(ProfilePicURL, ",omitzero"),
            LK_FIELD(Created, ",omitzero"));
};

// One sign-in identity of a user, returned at registration.
struct Login {
  LoginID ID;
  std::string Provider;  // the identity provider that vouched for the login
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;

  LK_RECORD(Login, LK_FIELD(ID), LK_FIELD(Provider), LK_FIELD(LoginName), LK_FIELD(DisplayName),
            LK_FIELD(ProfilePicURL, ",omitzero"));
};

}  // namespace larkcfg
