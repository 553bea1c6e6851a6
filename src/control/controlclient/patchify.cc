#include "control/controlclient/patchify.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string>

#include "base/reflect.h"
#include "envknob/envknob.h"
#include "metrics/metrics.h"

namespace control::controlclient {
namespace {

using larkcfg::Node;

// Every field of Node, each with exactly one rule below. Checked against the record's
// declaration once, so a field added to Node without a rule stops the process.
constexpr std::array kHandledFields = {"ID",
                                       "StableID",
                                       "Name",
                                       "User",
                                       "Sharer",
                                       "Key",
                                       "KeyExpiry",
                                       "KeySignature",
                                       "Machine",
                                       "DiscoKey",
                                       "Addresses",
                                       "AllowedIPs",
                                       "Endpoints",
                                       "LegacyVARUString",
                                       "HomeVARU",
                                       "Hostinfo",
                                       "Created",
                                       "Cap",
                                       "Tags",
                                       "PrimaryRoutes",
                                       "LastSeen",
                                       "Online",
                                       "MachineAuthorized",
                                       "Capabilities",
                                       "CapMap",
                                       "UnsignedPeerAPIOnly",
                                       "ComputedName",
                                       "computedHostIfDifferent",
                                       "ComputedNameWithHost",
                                       "DataPlaneAuditLogID",
                                       "Expired",
                                       "SelfNodeV4MasqAddrForThisPeer",
                                       "SelfNodeV6MasqAddrForThisPeer",
                                       "IsWireGuardOnly",
                                       "IsJailed",
                                       "ExitNodeDNSResolvers",
                                       "StableLarknetID"};

void CheckFieldListOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set<std::string_view> handled(kHandledFields.begin(), kHandledFields.end());
    Node probe;
    base::reflect::ForEachField(probe, [&](const auto& fd, const auto&) {
      if (!handled.contains(fd.name)) base::Fatal("unhandled field: " + std::string(fd.name));
    });
  });
}

template <class T>
size_t Len(const std::optional<std::vector<T>>& v) {
  return v ? v->size() : 0;
}

// Same length and equal elements; an absent list counts as empty.
template <class T>
bool SameList(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (Len(a) != Len(b)) return false;
  if (Len(a) == 0) return true;
  return std::equal(a->begin(), a->end(), b->begin());
}

bool SameResolvers(const Node& a, const Node& b) {
  const auto& x = a.ExitNodeDNSResolvers;
  const auto& y = b.ExitNodeDNSResolvers;
  if (Len(x) != Len(y)) return false;
  for (size_t i = 0; i < Len(x); i++) {
    const auto& r1 = (*x)[i];
    const auto& r2 = (*y)[i];
    if (!types::dnstype::Equal(r1 ? &*r1 : nullptr, r2 ? &*r2 : nullptr)) return false;
  }
  return true;
}

bool SameCapValues(const std::optional<std::vector<larkcfg::RawMessage>>& a,
                   const std::optional<std::vector<larkcfg::RawMessage>>& b) {
  return SameList(a, b);
}

}  // namespace

PatchifyMissHook PatchifyMissCounter() {
  static envknob::Knob<bool> knob = envknob::RegisterBool("LK_DEBUG_PATCHIFY_PEER_MISS");
  if (!knob()) return nullptr;
  static metrics::LabelMap* misses = metrics::NewLabelMap("counter_patchify_miss", "why");
  return [](std::string_view why) { misses->Add(why, 1); };
}

PatchResult peerChangeDiff(const Node& was, const Node& n, const PatchifyMissHook& miss) {
  CheckFieldListOnce();
  std::optional<larkcfg::PeerChange> pc;
  auto patch = [&]() -> larkcfg::PeerChange& {
    if (!pc) pc.emplace();
    return *pc;
  };
  auto notPatchable = [&](std::string_view field) {
    if (miss) miss(field);
    return PatchResult{std::nullopt, false};
  };

  // In declaration order; the first difference no patch can carry ends the walk.
  if (was.ID != n.ID) return notPatchable("ID");
  if (was.StableID != n.StableID) return notPatchable("StableID");
  if (was.Name != n.Name) return notPatchable("Name");
  if (was.User != n.User) return notPatchable("User");
  if (was.Sharer != n.Sharer) return notPatchable("Sharer");
  if (was.Key != n.Key) patch().Key = n.Key;
  if (!(was.KeyExpiry == n.KeyExpiry)) patch().KeyExpiry = n.KeyExpiry;
  if (was.KeySignature != n.KeySignature) {
    if (n.KeySignature.empty()) return notPatchable("KeySignature");
    patch().KeySignature = n.KeySignature;
  }
  if (was.Machine != n.Machine) return notPatchable("Machine");
  if (was.DiscoKey != n.DiscoKey) patch().DiscoKey = n.DiscoKey;
  if (!SameList(was.Addresses, n.Addresses)) return notPatchable("Addresses");
  if (!SameList(was.AllowedIPs, n.AllowedIPs)) return notPatchable("AllowedIPs");
  if (!SameList(was.Endpoints, n.Endpoints)) {
    if (Len(n.Endpoints) == 0) return notPatchable("Endpoints");
    patch().Endpoints = n.Endpoints;
  }
  if (!was.LegacyVARUString.empty() || !n.LegacyVARUString.empty()) {
    base::Fatal("unexpected; caller should've already called upgradeNode");
  }
  if (was.HomeVARU != n.HomeVARU) {
    if (n.HomeVARU == larkcfg::VARURegionID()) return notPatchable("HomeVARU");
    patch().VARURegion = n.HomeVARU;
  }
  if (!was.Hostinfo.Equal(n.Hostinfo)) return notPatchable("Hostinfo");
  if (!(was.Created == n.Created)) return notPatchable("Created");
  if (was.Cap != n.Cap) {
    if (n.Cap == 0) return notPatchable("Cap");
    patch().Cap = n.Cap;
  }
  if (!SameList(was.Tags, n.Tags)) return notPatchable("Tags");
  if (!SameList(was.PrimaryRoutes, n.PrimaryRoutes)) return notPatchable("PrimaryRoutes");
  if (was.LastSeen && n.LastSeen && !(*was.LastSeen == *n.LastSeen)) patch().LastSeen = n.LastSeen;
  if (was.Online && n.Online && *was.Online != *n.Online) patch().Online = n.Online;
  if (was.MachineAuthorized != n.MachineAuthorized) return notPatchable("MachineAuthorized");
  // Capabilities: ignored.
  if (was.CapMap.size() != n.CapMap.size()) {
    patch().CapMap = n.CapMap;  // empty but present when n has none: remove them all
  } else {
    for (const auto& [k, v] : was.CapMap) {
      auto it = n.CapMap.find(k);
      if (it == n.CapMap.end() || !SameCapValues(v, it->second)) {
        patch().CapMap = n.CapMap;
        break;
      }
    }
  }
  if (was.UnsignedPeerAPIOnly != n.UnsignedPeerAPIOnly) return notPatchable("UnsignedPeerAPIOnly");
  // ComputedName, computedHostIfDifferent, ComputedNameWithHost, DataPlaneAuditLogID: ignored.
  if (was.Expired != n.Expired) return notPatchable("Expired");
  if (was.SelfNodeV4MasqAddrForThisPeer != n.SelfNodeV4MasqAddrForThisPeer) {
    return notPatchable("SelfNodeV4MasqAddrForThisPeer");
  }
  if (was.SelfNodeV6MasqAddrForThisPeer != n.SelfNodeV6MasqAddrForThisPeer) {
    return notPatchable("SelfNodeV6MasqAddrForThisPeer");
  }
  if (was.IsWireGuardOnly != n.IsWireGuardOnly) return notPatchable("IsWireGuardOnly");
  if (was.IsJailed != n.IsJailed) return notPatchable("IsJailed");
  if (!SameResolvers(was, n)) return notPatchable("ExitNodeDNSResolvers");
  // StableLarknetID: ignored.

  if (pc) pc->NodeID = n.ID;
  return PatchResult{std::move(pc), true};
}

}  // namespace control::controlclient
