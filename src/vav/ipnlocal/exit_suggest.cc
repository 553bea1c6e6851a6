#include "vav/ipnlocal/exit_suggest.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/rand.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/lkaddr/lkaddr.h"
#include "net/traffic/traffic.h"
#include "util/syspolicy/pkey/pkey.h"

namespace ipnlocal {

using client::larkspire::apitype::ExitNodeSuggestionResponse;
using larkcfg::NodeView;
using larkcfg::VARURegionID;

const base::Error& ErrNoPreferredVARU = base::Sentinel("no preferred VARU, try again later");
const base::Error& ErrNoNetMap = base::Sentinel("no network map, try again later");

namespace {

// Candidates without a home region this much farther than the nearest are not considered.
constexpr double kMaxExtraDistanceMetres = 100000;
// Traffic-steering scores logged before the rest is summarised.
constexpr size_t kMaxLoggedScores = 10;

// The peer's location, or null.
const larkcfg::Location* locationOf(const NodeView& n) {
  if (!n->Hostinfo.Valid() || !n->Hostinfo->Location) return nullptr;
  return &*n->Hostinfo->Location;
}

// The text before the first "." of the name.
std::string_view firstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

ExitNodeSuggestionResponse responseFor(const NodeView& n) {
  ExitNodeSuggestionResponse r;
  r.ID = n->StableID;
  r.Name = n->Name;
  if (const larkcfg::Location* loc = locationOf(n)) {
    r.Location = larkcfg::LocationView(std::make_shared<const larkcfg::Location>(*loc));
  }
  return r;
}

}  // namespace

namespace {

// The candidates as pointers into the map's peer list, which outlives the suggestion; copying
// the views would cost two atomic operations each.
std::vector<const NodeView*> candidatePtrs(const RouteCheckReport* report,
                                           const suggestionNodeState& nb,
                                           const AllowedSuggestions& allowed) {
  std::vector<const NodeView*> out;
  if (nb.NetMap == nullptr) return out;
  out.reserve(nb.NetMap->Peers.size());
  for (const NodeView& p : nb.NetMap->Peers) {
    if (!p.Valid()) continue;
    if (!nb.PeerIsReachable(report, p)) continue;
    if (!allowed.IsNull() && !allowed.Contains(p->StableID)) continue;
    if (!p->HasCap(larkcfg::nodecap::kSuggestExitNode)) continue;
    if (!p->AllowedIPs || !net::lkaddr::ContainsExitRoutes(*p->AllowedIPs)) continue;
    out.push_back(&p);
  }
  return out;
}

std::vector<NodeView> views(const std::vector<const NodeView*>& ps) {
  std::vector<NodeView> out;
  out.reserve(ps.size());
  for (const NodeView* p : ps) out.push_back(*p);
  return out;
}

bool validLatitude(double lat) { return lat >= -90 && lat <= 90; }

}  // namespace

std::vector<NodeView> exitNodeCandidates(const RouteCheckReport* report,
                                         const suggestionNodeState& nb,
                                         const AllowedSuggestions& allowed) {
  return views(candidatePtrs(report, nb, allowed));
}

double longLatDistance(double lat1, double long1, double lat2, double long2) {
  constexpr double kEarthRadiusMetres = 6371000;
  constexpr double kRad = M_PI / 180;
  double phi1 = lat1 * kRad, phi2 = lat2 * kRad;
  double dPhi = phi1 - phi2, dLambda = (long1 - long2) * kRad;
  double s1 = std::sin(dPhi / 2), s2 = std::sin(dLambda / 2);
  double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
  return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * kEarthRadiusMetres;
}

std::vector<NodeView> pickWeighted(const std::vector<NodeView>& candidates) {
  std::vector<NodeView> best;
  int maxWeight = 0;
  for (const NodeView& c : candidates) {
    const larkcfg::Location* loc = locationOf(c);
    if (loc == nullptr || loc->Priority < maxWeight) continue;
    if (loc->Priority > maxWeight) {
      maxWeight = loc->Priority;
      best.clear();
    }
    best.push_back(c);
  }
  return best;
}

VARURegionID randomRegion(const std::vector<VARURegionID>& regions) {
  if (regions.empty()) base::Fatal("randomRegion: no regions to choose from");
  return regions[base::RandIntn(int(regions.size()))];
}

NodeView randomNode(const std::vector<NodeView>& nodes, const larkcfg::StableNodeID& prev) {
  if (nodes.empty()) base::Fatal("randomNode: no candidates to choose from");
  if (!prev.IsZero()) {
    for (const NodeView& n : nodes) {
      if (n->StableID == prev) return n;
    }
  }
  return nodes[base::RandIntn(int(nodes.size()))];
}

VARURegionID minLatencyVARURegion(const std::vector<VARURegionID>& regions,
                                  const net::netcheck::RegionLatency& latencies) {
  if (regions.empty()) return {};
  VARURegionID best = regions[0];
  for (VARURegionID r : regions) {
    if (latencies.Compare(r, best) < 0) best = r;
  }
  return latencies.Get(best) > base::Duration(0) ? best : VARURegionID();
}

base::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingVARU(
    VARURegionID preferredVARU, const net::netcheck::RegionLatency& latencies,
    const suggestionNodeState& nb, const larkcfg::StableNodeID& prev,
    const RegionChooser& selectRegion, const NodeChooser& selectNode,
    const AllowedSuggestions& allowed) {
  const types::netmap::NetworkMap* nm = nb.NetMap;
  if (nm == nullptr) return std::unexpected(ErrNoPreferredVARU);
  // One candidate needs no measurement: it is chosen without a preferred region.
  std::vector<const NodeView*> candidates = candidatePtrs(nullptr, nb, allowed);
  if (candidates.size() == 1) return responseFor(*candidates[0]);
  if (preferredVARU == VARURegionID() || !nm->VARUMap) return std::unexpected(ErrNoPreferredVARU);
  if (candidates.empty()) return ExitNodeSuggestionResponse{};

  const larkcfg::VARURegion* preferred = nullptr;
  if (const auto& regions = nm->VARUMap->Regions) {
    auto it = regions->find(preferredVARU);
    if (it != regions->end() && it->second) preferred = &*it->second;
  }
  if (preferred == nullptr) return std::unexpected(ErrNoPreferredVARU);

  // Candidates homed in a region are grouped by it; until the first of those, located
  // candidates without a home region are measured against the preferred region instead.
  std::map<VARURegionID, std::vector<const NodeView*>> byRegion;
  // A located candidate without a home region; dist stays NaN unless measured.
  struct located {
    const NodeView* n;
    const larkcfg::Location* loc;
    double bound;  // the latitude-difference lower bound of its distance; NaN when none holds
    double dist;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<located> locs;
  locs.reserve(candidates.size());
  for (const NodeView* c : candidates) {
    if ((*c)->HomeVARU != VARURegionID()) {
      byRegion[(*c)->HomeVARU].push_back(c);
      continue;
    }
    if (!byRegion.empty()) continue;
    if (const larkcfg::Location* loc = locationOf(*c)) locs.push_back({c, loc, kNaN, kNaN});
  }

  if (!byRegion.empty()) {
    std::vector<VARURegionID> regions;
    regions.reserve(byRegion.size());
    for (const auto& [r, _] : byRegion) regions.push_back(r);
    VARURegionID region = minLatencyVARURegion(regions, latencies);
    if (region == VARURegionID()) region = selectRegion(regions);
    auto it = byRegion.find(region);
    if (it == byRegion.end()) {
      return std::unexpected(base::NewError("no candidates in expected region: this is a bug"));
    }
    NodeView pick = selectNode(views(it->second), prev);
    if (!pick.Valid()) {
      return std::unexpected(base::NewError("chosen candidate invalid: this is a bug"));
    }
    return responseFor(pick);
  }

  // The distances. Only candidates within 100 km of the nearest matter, and on the sphere a
  // point is at least as far as its latitude difference, so a candidate whose latitude alone
  // puts it beyond the window of the nearest distance found so far skips the trigonometry: it
  // can be neither the nearest nor inside the window. The bound holds for valid latitudes
  // only; others (hostile locations) always get the full formula. The nearest by latitude is
  // measured first, so that the window is tight from the start.
  const double pLat = preferred->Latitude, pLong = preferred->Longitude;
  constexpr double kMetresPerDegree = 6371000 * M_PI / 180;
  constexpr double kRoundingSlackMetres = 1;
  double minDistance = std::numeric_limits<double>::max();
  auto measure = [&](located& l) {
    l.dist = longLatDistance(pLat, pLong, l.loc->Latitude, l.loc->Longitude);
    if (l.dist < minDistance) minDistance = l.dist;
  };
  if (validLatitude(pLat)) {
    located* nearest = nullptr;
    for (located& l : locs) {
      if (!validLatitude(l.loc->Latitude)) continue;
      l.bound = std::abs(l.loc->Latitude - pLat) * kMetresPerDegree;
      if (nearest == nullptr || l.bound < nearest->bound) nearest = &l;
    }
    if (nearest != nullptr) measure(*nearest);
  }
  for (located& l : locs) {
    if (!std::isnan(l.dist)) continue;
    // A NaN bound (none holds) compares false: measured.
    if (l.bound > minDistance + kMaxExtraDistanceMetres + kRoundingSlackMetres) continue;
    measure(l);
  }

  // NaN distances (hostile locations, or skipped) compare false and drop out here.
  std::vector<NodeView> near;
  for (const located& l : locs) {
    if (l.dist <= minDistance + kMaxExtraDistanceMetres) near.push_back(*l.n);
  }
  std::vector<NodeView> weighted = pickWeighted(near);
  NodeView pick = selectNode(weighted.empty() ? views(candidates) : weighted, prev);
  if (!pick.Valid()) {
    return std::unexpected(base::NewError("chosen candidate invalid: this is a bug"));
  }
  return responseFor(pick);
}

base::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(
    const RouteCheckReport* report, const suggestionNodeState& nb,
    const AllowedSuggestions& allowed, types::logger::Logf logf) {
  const types::netmap::NetworkMap* nm = nb.NetMap;
  if (nm == nullptr || !nm->SelfNode.Valid()) return std::unexpected(ErrNoNetMap);
  std::vector<NodeView> candidates = exitNodeCandidates(report, nb, allowed);
  net::traffic::Scores scores = net::traffic::ScoresFor(nm->SelfNode->ID, candidates);
  if (candidates.size() > 1) scores.SortNodes(candidates);

  std::string text;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (i > 0) text += ", ";
    if (i == kMaxLoggedScores) {
      text += base::Sprintf("... +%d", candidates.size() - i);
      break;
    }
    text += base::Sprintf("%d:%s", scores.GetScore(candidates[i]), firstLabel(candidates[i]->Name));
  }
  logf("netmap: traffic steering: exit node scores: %v", text);

  if (candidates.empty()) return ExitNodeSuggestionResponse{};
  return responseFor(candidates[0]);
}

base::Result<ExitNodeSuggestionResponse> suggestExitNode(
    VARURegionID preferredVARU, const net::netcheck::RegionLatency& latencies,
    const RouteCheckReport* report, const suggestionNodeState& nb,
    const larkcfg::StableNodeID& prev, const RegionChooser& selectRegion,
    const NodeChooser& selectNode, const AllowedSuggestions& allowed, types::logger::Logf logf) {
  bool steering = nb.NetMap != nullptr && nb.NetMap->SelfNode.Valid() &&
                  nb.NetMap->SelfNode->HasCap(larkcfg::nodecap::kTrafficSteering);
  auto res = steering ? suggestExitNodeUsingTrafficSteering(report, nb, allowed, logf)
                      : suggestExitNodeUsingVARU(preferredVARU, latencies, nb, prev, selectRegion,
                                                 selectNode, allowed);
  if (!res) {
    logf("netmap: suggested exit node: %v", res.error());
  } else if (res->ID != prev) {
    logf("netmap: suggested exit node: %s (%s)", firstLabel(res->Name), res->ID);
  }
  return res;
}

base::Result<AllowedSuggestions> fillAllowedSuggestions(
    util::syspolicy::policyclient::Client& polc) {
  const auto& key = util::syspolicy::pkey::AllowedSuggestedExitNodes;
  auto [nodes, err] = polc.GetStringArray(key, {});
  if (!err && nodes.empty()) {
    // An empty answer is either an unset policy or a configured empty list, which allows none.
    auto [configured, herr] = polc.HasAnyOf({key});
    err = herr;
    if (!err && !configured) return AllowedSuggestions{};
  }
  if (err) {
    return std::unexpected(
        base::Errorf("fillAllowedSuggestions: unable to look up %q policy: %w", key, err));
  }
  AllowedSuggestions s;
  s.Make();
  for (const std::string& id : nodes) s.Add(larkcfg::StableNodeID(id));
  return s;
}

bool isAllowedAutoExitNodeID(util::syspolicy::policyclient::Client& polc,
                             const larkcfg::StableNodeID& id) {
  if (id.IsZero()) return false;
  auto allowed = fillAllowedSuggestions(polc);
  if (!allowed || allowed->IsNull()) return true;
  return allowed->Contains(id);
}

void allowedSuggestedExitNodes::refreshAllowedSuggestions(
    util::syspolicy::policyclient::Client& polc, const types::logger::Logf& logf) {
  // The policy is read outside the lock; only the swap is guarded.
  auto s = fillAllowedSuggestions(polc);
  if (!s) logf("error refreshing allowed suggestions: %v", s.error());
  std::lock_guard lk(allowedSuggestedExitNodesMu_);
  allowed_ = s ? std::move(*s) : AllowedSuggestions{};
}

AllowedSuggestions allowedSuggestedExitNodes::getAllowedSuggestions() const {
  std::lock_guard lk(allowedSuggestedExitNodesMu_);
  return allowed_;
}

}  // namespace ipnlocal
