// Exit-node suggestion: picks the peer that should carry this node's internet traffic, either by
// relay-region latency and geography or, when the self node has "traffic-steering", by the
// peers' location priorities. Pure functions of their inputs, so that the backend gathers the
// inputs under its lock and tests pass fixed ones.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "client/larkspire/apitype/apitype.h"
#include "larkcfg/larkcfg.h"
#include "larkcfg/record_views.h"
#include "net/netcheck/netcheck.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/set/set.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace ipnlocal {

// Peer reachability as the route-check feature reports it.
class RouteCheckReport;

// The node state's reachability rule, given the route-check report or none.
using PeerReachableFunc =
    std::function<bool(const RouteCheckReport* report, const larkcfg::NodeView&)>;
// Chooses one of a non-empty list of region IDs.
using RegionChooser =
    std::function<larkcfg::VARURegionID(const std::vector<larkcfg::VARURegionID>&)>;
// Chooses one of a non-empty list of candidates, given the previous suggestion.
using NodeChooser = std::function<larkcfg::NodeView(const std::vector<larkcfg::NodeView>&,
                                                    const larkcfg::StableNodeID& prev)>;
// The policy allow list of suggestible exit nodes; the null set means no policy (all allowed).
using AllowedSuggestions = util::set::Set<larkcfg::StableNodeID>;

// What the suggestion reads of the current node state.
struct suggestionNodeState {
  // The network map with its peers in ascending node ID order; may be null.
  const types::netmap::NetworkMap* NetMap = nullptr;
  // The reachability rule; required.
  PeerReachableFunc PeerIsReachable;
};

// Sentinel failures.
extern const base::Error& ErrNoPreferredVARU;  // "no preferred VARU, try again later"
extern const base::Error& ErrNoNetMap;         // "no network map, try again later"

// The strategy dispatcher: traffic steering when the self node has "traffic-steering", else
// the relay-region strategy. Logs failures and changed suggestions to logf.
base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse> suggestExitNode(
    larkcfg::VARURegionID preferredVARU, const net::netcheck::RegionLatency& latencies,
    const RouteCheckReport* report, const suggestionNodeState& nb,
    const larkcfg::StableNodeID& prev, const RegionChooser& selectRegion,
    const NodeChooser& selectNode, const AllowedSuggestions& allowed, types::logger::Logf logf);

// The relay-region strategy: the home-region group with the lowest latency, else the nearest
// located candidates reduced by priority.
base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse> suggestExitNodeUsingVARU(
    larkcfg::VARURegionID preferredVARU, const net::netcheck::RegionLatency& latencies,
    const suggestionNodeState& nb, const larkcfg::StableNodeID& prev,
    const RegionChooser& selectRegion, const NodeChooser& selectNode,
    const AllowedSuggestions& allowed);

// The traffic-steering strategy: the best candidate by location priority, then rendezvous hash.
base::Result<client::larkspire::apitype::ExitNodeSuggestionResponse>
suggestExitNodeUsingTrafficSteering(const RouteCheckReport* report, const suggestionNodeState& nb,
                                    const AllowedSuggestions& allowed, types::logger::Logf logf);

// The candidate exit nodes of the map, in ascending node ID order: reachable, allowed, with
// the "suggest-exit-node" capability and both default routes.
std::vector<larkcfg::NodeView> exitNodeCandidates(const RouteCheckReport* report,
                                                  const suggestionNodeState& nb,
                                                  const AllowedSuggestions& allowed);

// Great-circle distance in metres between two points given in degrees (haversine).
double longLatDistance(double lat1, double long1, double lat2, double long2);
// The candidates sharing the highest non-negative location priority, in list order.
std::vector<larkcfg::NodeView> pickWeighted(const std::vector<larkcfg::NodeView>& candidates);
// A uniformly random element.
larkcfg::VARURegionID randomRegion(const std::vector<larkcfg::VARURegionID>& regions);
// The candidate that was suggested before, else a uniformly random one.
larkcfg::NodeView randomNode(const std::vector<larkcfg::NodeView>& nodes,
                             const larkcfg::StableNodeID& prev);
// The region of lowest recorded non-zero latency, or 0.
larkcfg::VARURegionID minLatencyVARURegion(const std::vector<larkcfg::VARURegionID>& regions,
                                           const net::netcheck::RegionLatency& latencies);

// The allow list from policy AllowedSuggestedExitNodes; the null set when it is not configured.
base::Result<AllowedSuggestions> fillAllowedSuggestions(
    util::syspolicy::policyclient::Client& polc);
// Whether id may be an automatic exit node: false when empty, true without an allow list (or
// when it cannot be read), else whether the list holds it.
bool isAllowedAutoExitNodeID(util::syspolicy::policyclient::Client& polc,
                             const larkcfg::StableNodeID& id);

// The backend's copy of the allow list, replaced as a whole at each policy refresh.
class allowedSuggestedExitNodes {
 public:
  // Rereads the policy; a read error stores no list and is logged to logf.
  void refreshAllowedSuggestions(util::syspolicy::policyclient::Client& polc,
                                 const types::logger::Logf& logf);
  // The stored list; the null set without a policy.
  AllowedSuggestions getAllowedSuggestions() const;

 private:
  mutable base::Mutex allowedSuggestedExitNodesMu_;  // guards allowed_; no lock taken inside
  AllowedSuggestions allowed_;
};

}  // namespace ipnlocal
