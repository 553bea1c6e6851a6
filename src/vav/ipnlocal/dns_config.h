// The DNS configuration the backend derives from the network map, the peers and the
// preferences for the engine's DNS manager and the quad-100 resolver, with the rules for DNS
// through an exit node. Pure functions of their inputs; the node state's wrappers hold its lock
// while they run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkcfg/larkcfg.h"
#include "larkcfg/record_views.h"
#include "net/dns/config.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/prefs.h"

namespace ipnlocal {

// Split-DNS routes as the map carries them: suffix to resolvers (an empty list marks a domain
// the node answers itself).
using dnsRoutes = std::map<std::string, std::vector<types::dnstype::Resolver>>;

// The DNS configuration for nm, its current peers and prefs; null without a map, empty when
// the self key has expired. Unusable names are skipped; non-FQDN search domains and route
// suffixes are logged.
std::shared_ptr<net::dns::Config> dnsConfigForNetmap(const types::netmap::NetworkMap* nm,
                                                     const peerMap& peers,
                                                     const vav::PrefsView& prefs, bool selfExpired,
                                                     const types::logger::Logf& logf,
                                                     std::string_view goos);
// The same with the peers' names set in the order of ordered, when given (the very peers of
// peers, one view per ID: the node state's map while its peers are the table's), and collected
// in hosts, which a caller keeps so that the next configuration of a steady network reuses its
// storage and the order its names sorted to. With built, its names are taken instead (left
// moved from).
std::shared_ptr<net::dns::Config> dnsConfigForNetmap(
    const types::netmap::NetworkMap* nm, const peerMap& peers,
    std::optional<std::span<const larkcfg::NodeView>> ordered, net::dns::HostMap::Builder& hosts,
    const vav::PrefsView& prefs, bool selfExpired, const types::logger::Logf& logf,
    std::string_view goos, dnsHosts* built = nullptr);
// The names of a configuration for nm: the self node's, then those of peers in their order (one
// view per ID; of two peers of one name the later holds), then the extra records', collected in
// hosts. What built gives the function above is this for the same map and peers.
dnsHosts dnsHostsForNetmap(const types::netmap::NetworkMap& nm,
                           std::span<const larkcfg::NodeView> peers,
                           net::dns::HostMap::Builder& hosts);

// The URL at which the exit node with that stable ID answers DNS over HTTPS through its peer
// API, when it can.
std::optional<std::string> exitNodeCanProxyDNS(const types::netmap::NetworkMap* nm,
                                               const peerMap& peers,
                                               const larkcfg::StableNodeID& exitNodeID);
// Whether the peer's peer API answers DNS queries.
bool peerCanProxyDNS(const larkcfg::NodeView& peer);
// The resolvers a WireGuard-only exit node prescribes (deep copies); none otherwise.
std::optional<std::vector<types::dnstype::Resolver>> wireguardExitNodeDNSResolvers(
    const types::netmap::NetworkMap* nm, const peerMap& peers,
    const larkcfg::StableNodeID& exitNodeID);
// The routes that stay in force while an exit node is used: empty lists kept, otherwise only
// resolvers marked UseWithExitNode; none when no suffix remains.
std::optional<dnsRoutes> useWithExitNodeRoutes(const dnsRoutes& routes);
// The map's mesh root domains: its suffix and the reverse zones of the mesh ranges (66 names);
// empty without a valid suffix.
std::vector<util::dnsname::FQDN> rurerUZORootDomains(const types::netmap::NetworkMap* nm);
// Whether an exit node may answer a peer's query for name under the map's filtered set.
bool exitNodeMayServeName(const types::netmap::NetworkMap* nm, std::string_view name);

// The app connector's DNS routes for the map's capabilities and the self node: each app domain
// to one "larkspire-app:<app>" resolver usable with an exit node; none without the capability.
std::optional<dnsRoutes> AppDNSRoutes(const types::netmap::NetworkMap* nm,
                                      const larkcfg::NodeView& self);

}  // namespace ipnlocal
