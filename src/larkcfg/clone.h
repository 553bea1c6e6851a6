// Deep copies and change detection of the coordination records. Shared records are never
// changed in place: a writer takes a Clone, changes it and publishes it; Equal tells whether a
// new record differs from the old one, so that work is done only on real change.
#pragma once

#include <memory>
#include <type_traits>

#include "larkcfg/dns.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/map.h"
#include "larkcfg/node.h"
#include "larkcfg/register.h"
#include "larkcfg/services.h"
#include "larkcfg/ssh.h"
#include "larkcfg/user.h"
#include "larkcfg/varu.h"
#include "types/views/clone.h"

namespace larkcfg {

// The records that are shared read-only and so have a deep copy and a view.
template <class T>
inline constexpr bool kIsSharedRecord =
    std::is_same_v<T, User> || std::is_same_v<T, Node> || std::is_same_v<T, Hostinfo> ||
    std::is_same_v<T, NetInfo> || std::is_same_v<T, Login> || std::is_same_v<T, DNSConfig> ||
    std::is_same_v<T, RegisterResponse> || std::is_same_v<T, RegisterResponseAuth> ||
    std::is_same_v<T, RegisterRequest> || std::is_same_v<T, VARUHomeParams> ||
    std::is_same_v<T, VARURegion> || std::is_same_v<T, VARUMap> || std::is_same_v<T, VARUNode> ||
    std::is_same_v<T, SSHRule> || std::is_same_v<T, SSHAction> || std::is_same_v<T, SSHPrincipal> ||
    std::is_same_v<T, ControlDialPlan> || std::is_same_v<T, Location> ||
    std::is_same_v<T, UserProfile> || std::is_same_v<T, VIPService> || std::is_same_v<T, SSHPolicy>;

// A deep copy of r: every list, map and optional value gets storage of its own (a null list
// stays null, an empty one empty); a view held by the record (a Node's Hostinfo) is shared,
// since nobody changes what it views. Absent stays absent.
template <class T>
requires kIsSharedRecord<T> std::shared_ptr<T> Clone(const T* r) {
  return r ? std::make_shared<T>(types::views::DeepCopy(*r)) : nullptr;
}
template <class T>
requires kIsSharedRecord<std::remove_const_t<T>> std::shared_ptr<std::remove_const_t<T>> Clone(
    const std::shared_ptr<T>& r) {
  return Clone(static_cast<const std::remove_const_t<T>*>(r.get()));
}

// Change detection of nodes: equal in identity, keys, addresses, routes, endpoints, relay home,
// capabilities, host description, display names, times (as instants), flags and exit-node DNS
// resolvers. DataPlaneAuditLogID is not compared. Null and empty lists differ for Addresses,
// AllowedIPs, PrimaryRoutes, Endpoints and Tags, and are equal for Capabilities and
// ExitNodeDNSResolvers.
bool Equal(const Node& a, const Node& b);
// Both absent are equal; one absent is not.
bool Equal(const Node* a, const Node* b);

}  // namespace larkcfg
