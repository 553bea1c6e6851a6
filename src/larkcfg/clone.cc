/*
 * Decides whether two node records differ in a way that counts as a change. The pointer form
 * settles absence and identity, then hands over to a field-by-field comparison. Fields use their
 * own comparison or the reflective Equal, except where that would see a difference that means
 * nothing, such as a null against an empty list, and small helpers take over there. A compile-time
 * count of fields ties the hand-written comparison to the record.
 */
#include "larkcfg/clone.h"

#include <tuple>

#include "base/reflect.h"

namespace larkcfg {

namespace {

using base::reflect::Equal;

// Lists in which null and empty mean the same: no elements.
template <class T>
bool EqualNullEmpty(const std::optional<std::vector<T>>& a,
                    const std::optional<std::vector<T>>& b) {
  // A null list counts as size 0. Once the sizes agree, the loop runs only if both lists are
  // present, so the dereferences below hold.
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (!Equal((*a)[i], (*b)[i])) return false;
  }
  return true;
}

bool EqualResolvers(const std::optional<ResolverList>& a, const std::optional<ResolverList>& b) {
  size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    // Entries can be absent themselves, so they are passed as pointers, null for an absent one,
    // rather than dereferenced.
    if (!types::dnstype::Equal(x ? &*x : nullptr, y ? &*y : nullptr)) return false;
  }
  return true;
}

// Every field of Node is either compared below or deliberately left out; a new field needs a
// decision here.
static_assert(std::tuple_size_v<decltype(base::reflect::FieldsOf<Node>())> == 37,
              "Node gained or lost a field: decide whether Equal compares it");

}  // namespace

// The chain names 36 of the 37 fields; DataPlaneAuditLogID is the one left out, so a node that
// changes only there counts as unchanged.
bool Equal(const Node& a, const Node& b) {
  return Equal(a.ID, b.ID) && Equal(a.StableID, b.StableID) && a.Name == b.Name &&
         Equal(a.User, b.User) && Equal(a.Sharer, b.Sharer) &&
         a.UnsignedPeerAPIOnly == b.UnsignedPeerAPIOnly && Equal(a.Key, b.Key) &&
         a.KeyExpiry.Equal(b.KeyExpiry) && a.KeySignature == b.KeySignature &&
         Equal(a.Machine, b.Machine) && Equal(a.DiscoKey, b.DiscoKey) && a.Online == b.Online &&
         Equal(a.Addresses, b.Addresses) && Equal(a.AllowedIPs, b.AllowedIPs) &&
         Equal(a.PrimaryRoutes, b.PrimaryRoutes) && Equal(a.Endpoints, b.Endpoints) &&
         a.LegacyVARUString == b.LegacyVARUString && Equal(a.HomeVARU, b.HomeVARU) &&
         a.Cap == b.Cap && larkcfg::Equal(a.Hostinfo.get(), b.Hostinfo.get()) &&
         a.Created.Equal(b.Created) && Equal(a.LastSeen, b.LastSeen) &&
         a.MachineAuthorized == b.MachineAuthorized &&
         EqualNullEmpty(a.Capabilities, b.Capabilities) && larkcfg::Equal(a.CapMap, b.CapMap) &&
         a.ComputedName == b.ComputedName &&
         a.computedHostIfDifferent == b.computedHostIfDifferent &&
         a.ComputedNameWithHost == b.ComputedNameWithHost && Equal(a.Tags, b.Tags) &&
         a.Expired == b.Expired &&
         Equal(a.SelfNodeV4MasqAddrForThisPeer, b.SelfNodeV4MasqAddrForThisPeer) &&
         Equal(a.SelfNodeV6MasqAddrForThisPeer, b.SelfNodeV6MasqAddrForThisPeer) &&
         a.IsWireGuardOnly == b.IsWireGuardOnly && a.IsJailed == b.IsJailed &&
         Equal(a.StableLarknetID, b.StableLarknetID) &&
         // Used by the exit-node DNS path, so a change in it is a change of the node.
         EqualResolvers(a.ExitNodeDNSResolvers, b.ExitNodeDNSResolvers);
}

bool Equal(const Node* a, const Node* b) {
  if (!a || !b) return !a && !b;
  // The same address skips the field walk.
  return a == b || Equal(*a, *b);
}

}  // namespace larkcfg
