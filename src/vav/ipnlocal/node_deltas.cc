// Network-map deltas and the node state's other writers: route preferences, extra routes, the
// packet-filter lists and the user profiles.

#include <algorithm>
#include <mutex>

#include "larkcfg/clone.h"
#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using types::key::NodePublic;

netMapDeltaResult nodeBackend::UpdateNetmapDelta(
    std::span<const types::netmap::NodeMutation> muts) {
  std::lock_guard lk(mu_);
  netMapDeltaResult res;
  if (!netMap_) return res;

  indexesFromMap_ = false;
  peerNamesGen_++;
  peersGen_++;
  net::routemanager::Mutation rm = routeMgr_.Begin();
  // Private copies of the peers changed in place, each made once however many mutations it
  // gets. A peer the table holds as an earlier delta's copy that no one else holds (a view is
  // copied from the table under mu_ only) is changed in place instead: its mutations are kept
  // and applied once the walk has ended, so that a walk that stops leaves it as it was.
  struct changed {
    std::shared_ptr<larkcfg::Node> node;
    bool own = false;  // node is the table's own view, changed after the walk
    std::vector<const types::netmap::NodeMutation*> later;
  };
  std::map<NodeID, changed> copies;
  bool stopped = false;
  for (const types::netmap::NodeMutation& m : muts) {
    if (const auto* rem = std::get_if<types::netmap::NodeMutationRemove>(&m)) {
      auto it = peers_.find(rem->NodeID);
      if (it == peers_.end()) continue;
      NodeView old = it->second;
      dropIndexesLocked(old, false);
      peers_.erase(it);
      peerIDsKnown_ = false;
      copies.erase(rem->NodeID);
      deltaCopies_.erase(rem->NodeID);
      rm.RemovePeer(rem->NodeID);
      res.removed.push_back(old->StableID);
      continue;
    }
    if (const auto* up = std::get_if<types::netmap::NodeMutationUpsert>(&m)) {
      const NodeView& n = up->Node;
      if (!n.Valid()) continue;
      if (auto it = peers_.find(n->ID); it != peers_.end()) {
        const NodeView& old = it->second;
        if (old->Key == n->Key && discoChanged(n->Key, old->DiscoKey, n->DiscoKey)) {
          res.discoChanged.insert(n->Key);
        }
        dropIndexesLocked(old, false);
      }
      copies.erase(n->ID);
      deltaCopies_.erase(n->ID);
      if (peers_.insert_or_assign(n->ID, n).second) peerIDsKnown_ = false;
      addIndexesLocked(n, false);
      rm.UpsertPeer(n);
      continue;
    }
    NodeID id = types::netmap::NodeIDBeingMutated(m);
    auto& copy = copies[id];
    if (!copy.node) {
      auto it = peers_.find(id);
      if (it == peers_.end()) {
        copies.erase(id);
        stopped = true;
        break;
      }
      auto dc = deltaCopies_.find(id);
      if (dc != deltaCopies_.end() && dc->second.get() == it->second.get() &&
          dc->second.use_count() == 2) {
        copy.node = dc->second;
        copy.own = true;
      } else {
        copy.node = larkcfg::Clone(it->second.get());
      }
    }
    if (copy.own) {
      copy.later.push_back(&m);
    } else {
      types::netmap::Apply(m, *copy.node);
    }
  }
  if (!stopped) {
    for (auto& [id, c] : copies) {
      if (c.own) {
        for (const types::netmap::NodeMutation* m : c.later) types::netmap::Apply(*m, *c.node);
        continue;
      }
      if (peers_.insert_or_assign(id, NodeView(c.node)).second) peerIDsKnown_ = false;
      deltaCopies_.insert_or_assign(id, std::move(c.node));
    }
    res.applied = true;
  }
  if (indexesStale_) {
    // A dropped entry may have been another peer's value too: the indexes are made anew from
    // the peers the deltas left.
    beginIndexGatherLocked();
    for (const auto& [_, v] : peers_) gatherIndexEntriesLocked(*v, false);
    fillIndexesLocked();
  }
  res.routeChanges = commitLocked(rm);
  lookupsChangedLocked();
  return res;
}

net::routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerPrefs(
    const larkcfg::StableNodeID& exitNode, bool exitNodeSelected, bool routeAll, bool oneCGNAT) {
  std::lock_guard lk(mu_);
  NodeID exitID;
  if (!exitNode.IsZero()) {
    if (auto it = nodeByStableID_.find(exitNode); it != nodeByStableID_.end()) exitID = it->second;
  }
  // Every status reconfigures with the same preferences; committing them again changes nothing.
  const std::pair<net::routemanager::Prefs, net::routemanager::LarknetConfig> want{
      {exitID, exitNodeSelected, routeAll}, {false, oneCGNAT}};
  if (routePrefs_ == want) return {};
  net::routemanager::Mutation m = routeMgr_.Begin();
  m.SetPrefs(want.first);
  m.SetLarknetConfig(want.second);
  routePrefs_ = want;
  return commitLocked(m);
}

net::routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerExtras(
    const extraAllowedIPsFunc& fn) {
  std::lock_guard lk(mu_);
  std::vector<std::pair<NodeID, NodePublic>> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, v] : peers_) ids.emplace_back(id, v->Key);
  auto extras = fn ? fn(ids) : std::map<NodeID, std::vector<Prefix>>{};
  net::routemanager::Mutation m = routeMgr_.Begin();
  m.SetExtraAllowedIPs(std::move(extras));
  return commitLocked(m);
}

std::vector<Prefix> nodeBackend::osRoutes() const {
  auto set = routeMgr_.OSRoutes();
  if (!set) return {};
  // The route manager publishes a new set for every change, so an unchanged set is listed once
  // (walking a tree of every peer's routes costs far more than copying the list).
  std::lock_guard lk(osRoutesMu_);
  if (set != osRoutesFrom_) {
    // The set is in prefix order, which puts every IPv4 prefix before the IPv6 ones, each
    // family sorted: the list is the set as it stands.
    osRoutesList_.assign(set->begin(), set->end());
    osRoutesFrom_ = std::move(set);
  }
  return osRoutesList_;
}

void nodeBackend::setPacketFilter(types::views::Slice<larkcfg::FilterRule> rules,
                                  std::vector<Match> matches) {
  std::lock_guard lk(mu_);
  packetFilterRules_ = std::move(rules);
  packetFilter_ = std::move(matches);
  // The backend builds the engine's filter from the map it holds: a filter that came as a
  // delta must be in that map too, or it is never enforced.
  if (netMap_) {
    auto nm = std::make_shared<types::netmap::NetworkMap>(*netMap_);
    nm->PacketFilterRules = packetFilterRules_;
    nm->PacketFilter = packetFilter_;
    netMap_ = std::move(nm);
  }
  lookupsChangedLocked();
}

void nodeBackend::mergeUserProfiles(
    const std::map<larkcfg::UserID, larkcfg::UserProfileView>& users) {
  std::lock_guard lk(mu_);
  if (!userProfiles_) userProfiles_.emplace();
  profilesMerged_ = true;
  for (const auto& [id, u] : users) userProfiles_->insert_or_assign(id, u);
  lookupsChangedLocked();
}

bool nodeBackend::unlockedNodesPermitted(std::span<const Match> matches) {
  std::lock_guard lk(mu_);
  // The answer reads only the peers and the matches: while neither changed, it stands.
  if (noUnsignedOnlyGen_ == peersGen_) return false;  // no peer is limited so
  unlockedCache& c = unlockedCache_;
  if (c.valid && c.peersGen == peersGen_ &&
      std::equal(matches.begin(), matches.end(), c.matches.begin(), c.matches.end())) {
    return c.permitted;
  }
  c.permitted = packetFilterPermitsUnlockedNodes(peers_, matches);
  c.matches.assign(matches.begin(), matches.end());
  c.peersGen = peersGen_;
  c.valid = true;
  return c.permitted;
}

}  // namespace ipnlocal
