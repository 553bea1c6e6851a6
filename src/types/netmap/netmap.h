// The node's current view of its network (NetworkMap) as the coordination server last described
// it, its concise text and diff, and the per-peer mutations that a delta map response carries.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"
#include "larkcfg/larkcfg.h"
#include "larkcfg/record_views.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "util/set/set.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace types::netmap {

using larkcfg::NodeView;

// The network as last described: the self node, peers sorted by node ID (each once), DNS,
// filter rules, relay map, messages, lock state and user profiles.
struct NetworkMap {
  bool Cached = false;  // loaded from the on-disk cache, not received since start
  NodeView SelfNode;    // invalid until the server sent it
  util::set::Set<std::string> AllCaps;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<NodeView> Peers;  // sorted by node ID ascending, each ID once
  larkcfg::DNSConfig DNS;
  std::vector<wgengine::filter::filtertype::Match> PacketFilter;  // compiled, for the engine
  views::Slice<larkcfg::FilterRule> PacketFilterRules;            // as received
  std::shared_ptr<const larkcfg::SSHPolicy> SSHPolicy;
  bool CollectServices = false;
  std::shared_ptr<const larkcfg::VARUMap> VARUMap;
  std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> DisplayMessages;
  bool LKAEnabled = false;
  std::array<uint8_t, 32> LKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  std::map<larkcfg::UserID, larkcfg::UserProfileView> UserProfiles;

  // SelfNode, or an invalid view.
  NodeView SelfNodeOrZero() const { return SelfNode; }
  // The self node's Name, or "".
  std::string SelfName() const;
  const std::string& DomainName() const { return Domain; }
  // The self node's User, or 0.
  larkcfg::UserID User() const;
  // The self node's Addresses, or an empty list.
  views::Slice<base::netip::Prefix> GetAddresses() const;
  // The self node's KeyExpiry, or the zero time.
  base::Time SelfKeyExpiry() const;
  // The self node's StableLarknetID, or "".
  larkcfg::StableLarknetID StableLarknetID() const;
  // machine-unknown without a self node, machine-authorized when it is authorized, else
  // machine-unauthorized.
  larkcfg::MachineStatus GetMachineStatus() const;
  // The first peer with stable ID id, or nullopt. A linear search.
  std::optional<NodeView> PeerWithStableID(const larkcfg::StableNodeID& id) const;
  // Whether some peer's PrimaryRoutes holds a prefix other than one mesh address.
  bool AnyPeersAdvertiseRoutes() const;

  // The header line, then one line per peer.
  std::string Concise() const;
  std::string String() const { return Concise(); }
  // The header line alone.
  std::string VeryConcise() const;
  // "-" old and "+" new lines for a changed header and each changed, removed or added peer;
  // "" when nothing differs.
  std::string ConciseDiffFrom(const NetworkMap& prev) const;

  LK_RECORD(NetworkMap, LK_FIELD(Cached), LK_FIELD(SelfNode), LK_FIELD(AllCaps), LK_FIELD(NodeKey),
            LK_FIELD(MachineKey), LK_FIELD(Peers), LK_FIELD(DNS), LK_FIELD(PacketFilter),
            LK_FIELD(PacketFilterRules), LK_FIELD(SSHPolicy), LK_FIELD(CollectServices),
            LK_FIELD(VARUMap), LK_FIELD(DisplayMessages), LK_FIELD(LKAEnabled), LK_FIELD(LKAHead),
            LK_FIELD(Domain), LK_FIELD(DomainAuditLogID), LK_FIELD(UserProfiles));
};

// Whether nm exists and its AllCaps holds cap.
bool HasCap(const NetworkMap* nm, std::string_view cap);
// RurerUZOSuffixOfNodeName of the self node's Name ("" without one).
std::string RurerUZOSuffix(const NetworkMap* nm);
// The name less surrounding dots, after its first remaining dot; a name without one whole.
std::string RurerUZOSuffixOfNodeName(std::string_view name);
// The self node's "larknet-display-name" capability text, or "".
std::string LarknetDisplayName(const NetworkMap* nm);

// Service addresses to the service that each belongs to.
struct IPServiceMappings : std::map<base::netip::Addr, larkcfg::ServiceName> {
  using std::map<base::netip::Addr, larkcfg::ServiceName>::map;
};

// The self node's "service-host" capability: the services it hosts with their addresses.
// Absent for a null map, without a self node, or unless the capability holds exactly one value
// that decodes.
std::optional<larkcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm);
// The inverse of GetVIPServiceIPMap: each listed address to its service. When two services list
// one address, either may win.
std::optional<IPServiceMappings> GetIPVIPServiceMap(const NetworkMap* nm);
// The services the self node's "services/..." capabilities describe, keyed by each first
// decoded value's own Name; capabilities that do not decode are skipped. Absent for a null map
// or without a self node.
std::optional<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> Services(
    const NetworkMap* nm);

// Per-peer changes of a delta map response. Remove and upsert are structural (the receiver
// removes or inserts the peer); the others change the node record given to Apply.
struct NodeMutationRemove {
  larkcfg::NodeID NodeID;
};
struct NodeMutationUpsert {
  NodeView Node;
};
struct NodeMutationVARUHome {
  larkcfg::NodeID NodeID;
  larkcfg::VARURegionID VARURegion;
};
struct NodeMutationEndpoints {
  larkcfg::NodeID NodeID;
  std::optional<std::vector<base::netip::AddrPort>> Endpoints;
};
struct NodeMutationOnline {
  larkcfg::NodeID NodeID;
  bool Online = false;
};
// Sets LastSeen; an absent time clears it (a peer reported not seen).
struct NodeMutationLastSeen {
  larkcfg::NodeID NodeID;
  std::optional<base::Time> LastSeen;
};

using NodeMutation = std::variant<NodeMutationRemove, NodeMutationUpsert, NodeMutationVARUHome,
                                  NodeMutationEndpoints, NodeMutationOnline, NodeMutationLastSeen>;

// The node ID of the peer that m changes.
larkcfg::NodeID NodeIDBeingMutated(const NodeMutation& m);
// Applies m to n in place; remove and upsert change nothing.
void Apply(const NodeMutation& m, larkcfg::Node& n);

// The mutations of one PeerChange in field order, or nullopt when it is null, has no node ID,
// or sets a field that mutations cannot express.
std::optional<std::vector<NodeMutation>> NodeMutationsFromPatch(const larkcfg::PeerChange* pc);

// The mutations of a delta response, sorted stably by node ID, or nullopt when it sets anything
// mutations cannot express. Per node they come as removal, upsert, last seen (now when seen,
// cleared when not), online, then the patch fields: the order in which a full update applies
// the same response, so both give the same peer. A zero now means the current time.
std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const larkcfg::MapResponse& r,
                                                                  base::Time now);

}  // namespace types::netmap
