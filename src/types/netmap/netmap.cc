/*
 * Answers questions about a network map, renders it as concise text or a diff, and turns delta map
 * responses into per-peer mutations. The accessors check that the self node is valid before
 * reading it and otherwise return an empty or default value. Concise and ConciseDiffFrom build on
 * the same header and peer line writers, and the diff relies on Peers being sorted by node ID.
 * MutationsFromMapResponse gathers changes in the order they must take effect, then groups them by
 * node; Apply later writes one change into a node record.
 */
#include "types/netmap/netmap.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/format.h"
#include "net/lkaddr/lkaddr.h"

namespace types::netmap {

using larkcfg::Node;
using larkcfg::NodeID;

std::string NetworkMap::SelfName() const { return SelfNode.Valid() ? SelfNode.Name() : ""; }

larkcfg::UserID NetworkMap::User() const {
  return SelfNode.Valid() ? SelfNode.User() : larkcfg::UserID();
}

views::Slice<base::netip::Prefix> NetworkMap::GetAddresses() const {
  // A missing self node and a nil address slice both become an empty list, so callers need not
  // tell them apart.
  if (!SelfNode.Valid()) return views::NewSlice(std::vector<base::netip::Prefix>{});
  views::Slice<base::netip::Prefix> a = SelfNode.Addresses();
  return a.IsNil() ? views::NewSlice(std::vector<base::netip::Prefix>{}) : a;
}

base::Time NetworkMap::SelfKeyExpiry() const {
  return SelfNode.Valid() ? SelfNode.KeyExpiry() : base::Time();
}

larkcfg::StableLarknetID NetworkMap::StableLarknetID() const {
  return SelfNode.Valid() ? SelfNode.StableLarknetID() : larkcfg::StableLarknetID();
}

larkcfg::MachineStatus NetworkMap::GetMachineStatus() const {
  // Without a self node the status is unknown, which is kept distinct from a node that is present
  // but unauthorized.
  if (!SelfNode.Valid()) return larkcfg::MachineUnknown;
  return SelfNode.MachineAuthorized() ? larkcfg::MachineAuthorized : larkcfg::MachineUnauthorized;
}

std::optional<NodeView> NetworkMap::PeerWithStableID(const larkcfg::StableNodeID& id) const {
  for (const NodeView& p : Peers) {
    // Validity is tested before StableID is read, so an invalid entry is skipped.
    if (p.Valid() && p.StableID() == id) return p;
  }
  return std::nullopt;
}

bool NetworkMap::AnyPeersAdvertiseRoutes() const {
  for (const NodeView& p : Peers) {
    if (!p.Valid()) continue;
    for (const base::netip::Prefix& r : p.PrimaryRoutes()) {
      // A lone Larkspire address is the peer's own kind of address and does not count; a wider
      // prefix, a single address outside that range or an invalid prefix does. IsValid comes first
      // so that the later tests see a valid prefix.
      if (!r.IsValid() || !r.IsSingleIP() || !net::lkaddr::IsLarkspireIP(r.Addr())) return true;
    }
  }
  return false;
}

bool HasCap(const NetworkMap* nm, std::string_view cap) {
  return nm && nm->AllCaps.Contains(std::string(cap));
}

std::string RurerUZOSuffixOfNodeName(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // With the outer dots gone, ".host.example.net." gives "example.net" and "host" stays "host".
  // Without the trimming, "host." would give an empty suffix.
  size_t dot = name.find('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string RurerUZOSuffix(const NetworkMap* nm) {
  return RurerUZOSuffixOfNodeName(nm ? nm->SelfName() : "");
}

std::string LarknetDisplayName(const NetworkMap* nm) {
  if (!nm || !nm->SelfNode.Valid()) return "";
  auto names =
      larkcfg::UnmarshalNodeCapViewJSON<std::string>(nm->SelfNode->CapMap, "larknet-display-name");
  // A capability that fails to decode and one with no values both give the empty name; with
  // several values the first is used.
  if (!names || names->empty()) return "";
  return names->front();
}

std::optional<larkcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm) {
  if (!nm || !nm->SelfNode.Valid()) return std::nullopt;
  auto vals = larkcfg::UnmarshalNodeCapViewJSON<larkcfg::ServiceIPMappings>(
      nm->SelfNode->CapMap, larkcfg::nodecap::kServiceHost);
  // Several values would be ambiguous, so they are treated like none.
  if (!vals || vals->size() != 1) return std::nullopt;
  return std::move(vals->front());
}

std::optional<IPServiceMappings> GetIPVIPServiceMap(const NetworkMap* nm) {
  auto services = GetVIPServiceIPMap(nm);
  if (!services) return std::nullopt;
  IPServiceMappings out;
  for (const auto& [name, addrs] : *services) {
    if (!addrs) continue;
    // A repeated address is overwritten, so the service visited last keeps it.
    for (const base::netip::Addr& a : *addrs) out.insert_or_assign(a, name);
  }
  return out;
}

std::optional<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> Services(
    const NetworkMap* nm) {
  if (!nm || !nm->SelfNode.Valid()) return std::nullopt;
  std::map<larkcfg::ServiceName, larkcfg::ServiceDetails> out;
  const larkcfg::NodeCapMap& caps = nm->SelfNode->CapMap;
  // Keys are ordered, so those with the prefix are adjacent: the walk starts at the first key not
  // below "services/" and stops at the first without the prefix.
  for (auto it = caps.lower_bound(std::string_view("services/"));
       it != caps.end() && std::string_view(it->first).starts_with("services/"); ++it) {
    auto vals = larkcfg::UnmarshalNodeCapViewJSON<larkcfg::ServiceDetails>(caps, it->first);
    if (!vals || vals->empty()) continue;
    // Copied, not moved, because the stored details keep their own Name as well. If two
    // capabilities decode to the same name, the later one replaces the earlier.
    larkcfg::ServiceName name = vals->front().Name;
    out.insert_or_assign(std::move(name), std::move(vals->front()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Concise text and diff.

namespace {

// Writes the self line. The user appears as the profile's login name, failing that as the user ID,
// and as "?" without a self node or with a zero user ID.
void AppendHeader(std::string& out, const NetworkMap& nm) {
  out += base::Sprintf("netmap: self: %v auth=%v", nm.NodeKey.ShortString(),
                       nm.GetMachineStatus().String());
  std::string login;
  auto it = nm.UserProfiles.find(nm.User());
  if (it != nm.UserProfiles.end() && it->second.Valid()) login = it->second.LoginName();
  if (login.empty()) {
    login = nm.SelfNode.Valid() && !nm.User().IsZero() ? nm.User().String() : "?";
  }
  out += base::Sprintf(" u=%s [", login);
  bool first = true;
  for (const base::netip::Prefix& p : nm.GetAddresses()) {
    if (!first) out += ' ';
    first = false;
    out += p.String();
  }
  out += "]\n";
}

// Compares what the header is built from, taking the user by ID rather than by login name.
bool HeadersEqual(const NetworkMap& a, const NetworkMap& b) {
  return a.NodeKey == b.NodeKey && a.GetMachineStatus() == b.GetMachineStatus() &&
         a.User() == b.User() && views::SliceEqual(a.GetAddresses(), b.GetAddresses());
}

// The endpoint text padded so that ports line up, right-aligned to 21 columns.
std::string EndpointText(const base::netip::AddrPort& ep) {
  std::string s = ep.String();
  ptrdiff_t c = ptrdiff_t(s.find(':'));
  if (s.find(':') == std::string::npos) c = -1;
  ptrdiff_t n = 0;
  while (c > 0 && ptrdiff_t(s.size()) + n - c < 6) {
    n++;
    c--;
  }
  s.append(size_t(n), ' ');
  // The longest IPv4 endpoint takes 15 + 1 + 5 = 21 characters; longer IPv6 text widens the
  // column.
  return base::Sprintf("%21s", s);
}

// Appends s, then spaces up to width.
void AppendPadded(std::string& out, std::string_view s, size_t width) {
  out += s;
  // Longer text is kept whole, and the test stops the unsigned subtraction from wrapping.
  if (s.size() < width) out.append(width - s.size(), ' ');
}

// " <key> [<disco> ]D<home> <allowed IPs> : <endpoints>\n", the home relay padded to 2 and
// the allowed IPs to 15 columns. Built by appending: a full map's diff has a line per peer.
void AppendPeer(std::string& out, const NodeView& p) {
  if (!p.Valid()) return;
  out += ' ';
  out += p.Key().ShortString();
  out += ' ';
  if (!p.DiscoKey().IsZero()) {
    out += p.DiscoKey().ShortString();
    out += ' ';
  }
  // The buffer leaves 23 characters after the 'D', while a 64-bit integer needs at most 20, so the
  // conversion has room. Region 1 gives "D1" and region 12 gives "D12", which overruns the two
  // columns uncut.
  char varu[24] = {'D'};
  // to_chars writes no terminator, so the returned end pointer is what bounds the text.
  char* end = std::to_chars(varu + 1, varu + sizeof varu, p.HomeVARU().value()).ptr;
  AppendPadded(out, std::string_view(varu, size_t(end - varu)), 2);
  out += ' ';
  // Remembers where the address list starts: it tells whether a separator is due and how wide the
  // list has become.
  const size_t aipsAt = out.size();
  for (const base::netip::Prefix& pf : p.AllowedIPs()) {
    if (out.size() != aipsAt) out += ' ';
    std::string t = pf.String();
    if (t.ends_with("/32")) t.resize(t.size() - 3);
    out += t;
  }
  if (out.size() - aipsAt < 15) out.append(15 - (out.size() - aipsAt), ' ');
  out += " : ";
  bool first = true;
  for (const base::netip::AddrPort& ep : p.Endpoints()) {
    if (!first) out += ' ';
    first = false;
    out += EndpointText(ep);
  }
  out += '\n';
}

// Compares just the fields that AppendPeer prints, so a change in, say, LastSeen or Online
// produces no diff lines. A field added to the peer line must be added here too. Two invalid views
// are equal.
bool PeersConciselyEqual(const NodeView& a, const NodeView& b) {
  if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
  // Views of the same record need no field comparison, which makes unchanged peers shared between
  // maps cheap.
  if (a.get() == b.get()) return true;
  return a.Key() == b.Key() && a.HomeVARU() == b.HomeVARU() && a.DiscoKey() == b.DiscoKey() &&
         base::reflect::Equal(a->AllowedIPs, b->AllowedIPs) &&
         base::reflect::Equal(a->Endpoints, b->Endpoints);
}

NodeID IDOf(const NodeView& v) { return v.Valid() ? v.ID() : NodeID(); }

}  // namespace

std::string NetworkMap::VeryConcise() const {
  std::string out;
  AppendHeader(out, *this);
  return out;
}

std::string NetworkMap::Concise() const {
  std::string out;
  AppendHeader(out, *this);
  for (const NodeView& p : Peers) AppendPeer(out, p);
  return out;
}

std::string NetworkMap::ConciseDiffFrom(const NetworkMap& prev) const {
  std::string out;
  if (!HeadersEqual(prev, *this)) {
    out += '-';
    AppendHeader(out, prev);
    out += '+';
    AppendHeader(out, *this);
  }
  auto line = [&](char sign, const NodeView& p) {
    out += sign;
    AppendPeer(out, p);
  };
  // Merges the two lists in one pass, which needs both in ascending ID order without repeats. From
  // IDs 1, 2, 4 to 2, 3, 4 it writes -1, compares 2, writes +3 and compares 4.
  size_t i = 0, j = 0;  // prev, this
  while (i < prev.Peers.size() && j < Peers.size()) {
    NodeID a = IDOf(prev.Peers[i]), b = IDOf(Peers[j]);
    if (a == b) {
      if (!PeersConciselyEqual(prev.Peers[i], Peers[j])) {
        line('-', prev.Peers[i]);
        line('+', Peers[j]);
      }
      i++, j++;
    } else if (b < a) {
      // The smaller ID is new: the old list has already moved past the place where it would stand.
      line('+', Peers[j++]);
    } else {
      line('-', prev.Peers[i++]);
    }
  }
  // At most one of these two loops runs, for the list that still has peers left.
  for (; i < prev.Peers.size(); i++) line('-', prev.Peers[i]);
  for (; j < Peers.size(); j++) line('+', Peers[j]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Mutations.

NodeID NodeIDBeingMutated(const NodeMutation& m) {
  return std::visit(
      [](const auto& v) -> NodeID {
        using V = std::decay_t<decltype(v)>;
        // An upsert has no NodeID member of its own, so the ID comes from the node it carries. The
        // branch must be constexpr, or v.NodeID would fail to compile for that type.
        if constexpr (std::is_same_v<V, NodeMutationUpsert>) {
          return v.Node.Valid() ? v.Node.ID() : NodeID();
        } else {
          return v.NodeID;
        }
      },
      m);
}

void Apply(const NodeMutation& m, Node& n) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // There is no final else: removal and upsert fall through unchanged, and a newly added
        // mutation type would do the same silently until it gets a branch here. The node's ID is
        // not compared with the mutation's, so the caller must pass the matching record.
        if constexpr (std::is_same_v<V, NodeMutationVARUHome>) {
          n.HomeVARU = v.VARURegion;
        } else if constexpr (std::is_same_v<V, NodeMutationEndpoints>) {
          n.Endpoints = v.Endpoints;
        } else if constexpr (std::is_same_v<V, NodeMutationOnline>) {
          n.Online = v.Online;
        } else if constexpr (std::is_same_v<V, NodeMutationLastSeen>) {
          n.LastSeen = v.LastSeen;
        }
      },
      m);
}

std::optional<std::vector<NodeMutation>> NodeMutationsFromPatch(const larkcfg::PeerChange* pc) {
  // Absent means the change cannot be expressed; an empty vector means it can but sets nothing.
  if (!pc || pc->NodeID.IsZero()) return std::nullopt;
  // Fields that mutations cannot express make the whole change unrepresentable.
  if (pc->Cap != 0 || pc->CapMap || pc->Key || pc->KeySignature || pc->DiscoKey || pc->KeyExpiry) {
    return std::nullopt;
  }
  std::vector<NodeMutation> out;
  // A zero region counts as not set, whereas Online is tested for presence, so an explicit false
  // still yields a mutation.
  if (!pc->VARURegion.IsZero()) out.push_back(NodeMutationVARUHome{pc->NodeID, pc->VARURegion});
  if (pc->Endpoints) out.push_back(NodeMutationEndpoints{pc->NodeID, pc->Endpoints});
  if (pc->Online) out.push_back(NodeMutationOnline{pc->NodeID, *pc->Online});
  if (pc->LastSeen) out.push_back(NodeMutationLastSeen{pc->NodeID, *pc->LastSeen});
  return out;
}

std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const larkcfg::MapResponse& r,
                                                                  base::Time now) {
  // Read once, so the peers seen in one response share the same timestamp.
  if (now.IsZero()) now = base::Now();
  // One of these fields is enough to reject the response, even when it also carries per-peer
  // changes.
  if (r.Node || r.VARUMap || r.DNSConfig || !r.Domain.empty() ||
      !r.CollectServices.String().empty() || r.Health || r.DisplayMessages || r.SSHPolicy ||
      r.LKAInfo || !r.DomainDataPlaneAuditLogID.empty() || r.Debug || r.ControlDialPlan ||
      r.ClientVersion || r.Peers || !r.DeprecatedDefaultAutoUpdate.String().empty()) {
    return std::nullopt;
  }
  std::vector<NodeMutation> out;
  if (r.PeersRemoved) {
    // Removals are queued before upserts, so a peer listed in both ends up present.
    for (NodeID id : *r.PeersRemoved) out.push_back(NodeMutationRemove{id});
  }
  if (r.PeersChanged) {
    // Each node is copied into a new shared record, so the view does not point at the element
    // inside r.
    for (const auto& n : *r.PeersChanged) {
      // A null entry carries no node; it has nothing to insert.
      if (n) out.push_back(NodeMutationUpsert{NodeView(std::make_shared<const Node>(*n))});
    }
  }
  // Last seen, online, then patches: the order of the full update, so a patch's Online or
  // LastSeen wins over the maps, and a peer reported not seen loses its last-seen time.
  if (r.PeerSeenChange) {
    for (const auto& [id, seen] : *r.PeerSeenChange) {
      out.push_back(NodeMutationLastSeen{id, seen ? std::optional(now) : std::nullopt});
    }
  }
  if (r.OnlineChange) {
    for (const auto& [id, online] : *r.OnlineChange) out.push_back(NodeMutationOnline{id, online});
  }
  if (r.PeersChangedPatch) {
    for (const auto& pc : *r.PeersChangedPatch) {
      auto ms = NodeMutationsFromPatch(pc ? &*pc : nullptr);
      // One inexpressible or null patch discards everything gathered so far, since a partial list
      // would pass for the complete change.
      if (!ms) return std::nullopt;
      out.insert(out.end(), ms->begin(), ms->end());
    }
  }
  // Stability keeps the order built above within a node: removal of 5, upsert of 5, patch of 3
  // becomes patch of 3, removal of 5, upsert of 5. An unstable sort could put the removal after
  // the upsert and lose the peer.
  std::stable_sort(out.begin(), out.end(), [](const NodeMutation& a, const NodeMutation& b) {
    return NodeIDBeingMutated(a) < NodeIDBeingMutated(b);
  });
  return out;
}

}  // namespace types::netmap
