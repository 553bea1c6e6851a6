// The backend's incremental map updates between full maps: node mutations, a new packet
// filter and new user profiles, applied in place to the node state, the magic socket, the
// engine, the disk cache and the watchers; and the two exit-node resolvers that preference
// reconciliation runs.

#include <mutex>

#include "base/defer.h"
#include "envknob/envknob.h"
#include "larkcfg/nodecap/nodecap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/ipnlocal/exit_suggest.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

using larkcfg::NodeID;
using larkcfg::NodeView;
using types::netmap::NodeMutation;

namespace {

// These counters count accepted work only: a refused delta, or an update that arrives without a
// map, returns before it reaches an Add.
util::clientmetric::Metric* const metricDeltaPeerUpserted =
    util::clientmetric::NewCounter("localbackend_netmap_delta_peer_upserted");
util::clientmetric::Metric* const metricDeltaPeerRemoved =
    util::clientmetric::NewCounter("localbackend_netmap_delta_peer_removed");
util::clientmetric::Metric* const metricDeltaPeerPatched =
    util::clientmetric::NewCounter("localbackend_netmap_delta_peer_patched");
util::clientmetric::Metric* const metricUpdatePacketFilter =
    util::clientmetric::NewCounter("localbackend_update_packet_filter");
util::clientmetric::Metric* const metricUpdateUserProfiles =
    util::clientmetric::NewCounter("localbackend_update_user_profiles");

// One patch per node, in the order of the node's first field mutation; removals and upserts
// are skipped. Always succeeds for the six mutation kinds there are.
std::vector<std::shared_ptr<larkcfg::PeerChange>> peerChangedPatchFromNodeMutations(
    const std::vector<NodeMutation>& muts) {
  // Each patch is its own heap object, so the raw pointers in byID stay good while out grows. For
  // Online of 2, LastSeen of 2, Online of 3, the result is two patches: 2 with both fields set,
  // then 3.
  std::vector<std::shared_ptr<larkcfg::PeerChange>> out;
  std::map<NodeID, larkcfg::PeerChange*> byID;
  auto patch = [&](NodeID id) -> larkcfg::PeerChange& {
    auto [it, fresh] = byID.try_emplace(id, nullptr);
    if (fresh) {
      out.push_back(std::make_shared<larkcfg::PeerChange>());
      out.back()->NodeID = id;
      it->second = out.back().get();
    }
    return *it->second;
  };
  // A later mutation of the same field overwrites the earlier one, so Online false and then true
  // for one node leaves true in its patch.
  for (const NodeMutation& m : muts) {
    if (const auto* ep = std::get_if<types::netmap::NodeMutationEndpoints>(&m)) {
      patch(ep->NodeID).Endpoints =
          ep->Endpoints ? *ep->Endpoints : std::vector<base::netip::AddrPort>{};
    } else if (const auto* home = std::get_if<types::netmap::NodeMutationVARUHome>(&m)) {
      patch(home->NodeID).VARURegion = home->VARURegion;
    } else if (const auto* on = std::get_if<types::netmap::NodeMutationOnline>(&m)) {
      patch(on->NodeID).Online = on->Online;
    } else if (const auto* seen = std::get_if<types::netmap::NodeMutationLastSeen>(&m)) {
      patch(seen->NodeID).LastSeen = seen->LastSeen;
    }
  }
  return out;
}

bool hasDefaultRoute(const NodeView& n) {
  if (!n->AllowedIPs) return false;
  for (const auto& p : *n->AllowedIPs) {
    if (p.Bits() == 0) return true;
  }
  return false;
}

// Whether the mutations can change the exit node suggested last: they touch that node, or
// an exit node went online or offline.
bool mutationsAreWorthyOfRecalculatingSuggestedExitNode(nodeBackend& nb,
                                                        const std::vector<NodeMutation>& muts,
                                                        const larkcfg::StableNodeID& last) {
  for (const NodeMutation& m : muts) {
    // UpdateNetmapDelta calls this after the node state took the delta, so the lookup sees nodes
    // as they are now; IDs it does not hold are skipped.
    auto n = nb.NodeByID(types::netmap::NodeIDBeingMutated(m));
    if (!n) continue;
    if (!last.IsZero() && (*n)->StableID == last) return true;
    if (std::holds_alternative<types::netmap::NodeMutationOnline>(m) && hasDefaultRoute(*n)) {
      return true;
    }
  }
  return false;
}

void logSuggestError(const types::logger::Logf& logf, const base::Error& err) {
  if (err && !base::Is(err, ErrNoPreferredVARU)) logf("failed to select auto exit node: %v", err);
}

}  // namespace

// Returns false when the delta was refused and a full map is needed, true once it is applied. The
// node state goes first because the later steps look nodes up in it and work from the route and
// disco changes it reports.
bool LocalBackend::UpdateNetmapDelta(const std::vector<NodeMutation>& in) {
  base::Defer disarm(CheckDeadlocks());
  // Declared outside the locked block so that the message filled in under mu_ can be sent after
  // mu_ is released.
  std::shared_ptr<vav::Notify> notify;
  {
    std::lock_guard lk(mu_);
    // The network lock turns upserts of peers it does not accept into removals first.
    std::vector<NodeMutation> filteredMuts;
    // The input is const, so it is copied only when the filter has to rewrite it. Everything below
    // must use muts, never in, or peers the filter turned away would reach the magic socket, the
    // disk and the watchers.
    const bool lkaFiltering = lkaFilteringLocked();
    if (lkaFiltering) filteredMuts = in;
    const std::vector<NodeMutation>& muts =
        lkaFiltering ? lkaFilterDeltaMutsLocked(filteredMuts) : in;
    std::shared_ptr<nodeBackend> nb = currentNode();
    // Without a map, or with a mutation the node state could not apply, nothing else may
    // follow the node state: the session is told to send a full map, which resets them all.
    if (!nb->NetMap()) {
      logf_("[unexpected] got node mutations but netmap is nil; mutations not applied");
      return false;
    }
    netMapDeltaResult res = nb->UpdateNetmapDelta(muts);
    if (!res.applied) {
      logf_("[v1] netmap delta names an unknown peer; waiting for a full map");
      return false;
    }
    driveGen_.fetch_add(1);

    // Endpoint and home-region patches set neither flag, so a delta of only those sends no
    // message. If the same delta also holds an Online mutation, a message goes out and its patches
    // carry the endpoints too.
    bool addedOrRemoved = false, worthTelling = false;
    std::vector<NodeID> changed;
    std::vector<larkcfg::NodeID> removedIDs;
    std::vector<std::shared_ptr<larkcfg::Node>> upserted;
    for (const NodeMutation& m : muts) {
      if (const auto* rem = std::get_if<types::netmap::NodeMutationRemove>(&m)) {
        if (magicConn_) magicConn_->RemovePeer(rem->NodeID);
        metricDeltaPeerRemoved->Add(1);
        removedIDs.push_back(rem->NodeID);
        addedOrRemoved = true;
      } else if (const auto* up = std::get_if<types::netmap::NodeMutationUpsert>(&m)) {
        if (!up->Node.Valid()) continue;
        if (magicConn_) magicConn_->UpsertPeer(up->Node);
        metricDeltaPeerUpserted->Add(1);
        changed.push_back(up->Node->ID);
        // The message gets its own copy of the node, apart from the view that the magic socket was
        // handed.
        upserted.push_back(larkcfg::Clone(up->Node.get()));
        addedOrRemoved = true;
      } else {
        // Counts mutations, not patches: Online and LastSeen for one peer add 2 here but end up in
        // a single PeerChange.
        metricDeltaPeerPatched->Add(1);
        changed.push_back(types::netmap::NodeIDBeingMutated(m));
        worthTelling |= std::holds_alternative<types::netmap::NodeMutationOnline>(m) ||
                        std::holds_alternative<types::netmap::NodeMutationLastSeen>(m);
      }
    }
    if (magicConn_) magicConn_->UpdateNetmapDelta(muts);

    if (e_) {
      // Only keys whose routes changed are synced. An upsert that changes just the disco key syncs
      // nothing and is marked for a new handshake below instead.
      for (const auto& [k, _] : res.routeChanges) e_->SyncDevicePeer(k);
    }
    setDataPlanePeerRoutes();
    if (e_) {
      for (const auto& k : res.discoChanged) e_->MarkDevicePeerForHandshake(k);
    }
    // Field patches alone do not reconfigure the engine; any removal or valid upsert does, even if
    // it changed no route.
    if (addedOrRemoved) {
      if (NodeView self = nb->Self(); self.Valid() && e_) e_->SetSelfNode(self);
      authReconfigLocked();
    }

    const vav::PrefsView prefs = pm_->CurrentPrefs();
    // With an automatic exit node, the node in use going offline calls for a new choice at once.
    // One refresh covers the whole delta, hence the break.
    if (prefs.Valid() && prefs->AutoExitNode.IsSet()) {
      for (const NodeMutation& m : muts) {
        const auto* on = std::get_if<types::netmap::NodeMutationOnline>(&m);
        if (!on || on->Online) continue;
        auto n = nb->NodeByID(on->NodeID);
        if (n && (*n)->StableID == prefs->ExitNodeID) {
          refreshExitNodeLocked();
          break;
        }
      }
    }
    if (mutationsAreWorthyOfRecalculatingSuggestedExitNode(*nb, muts, lastSuggestedExitNode_)) {
      // The returned suggestion is not needed here, and a failure is only logged: the delta itself
      // is already applied.
      if (auto r = suggestExitNodeLocked(); !r) logSuggestError(logf_, r.error());
    }

    if (diskCacheWantedLocked()) {
      std::vector<NodeView> views;
      views.reserve(changed.size());
      for (NodeID id : changed) {
        // IDs are looked up after the whole delta was applied, so the disk gets each peer's final
        // state. A peer upserted and then removed in the same delta is not found and is not
        // written as changed.
        if (auto n = nb->PeerByID(id)) views.push_back(*n);
      }
      // A failed disk write does not refuse the delta, since memory, socket and engine have
      // already taken it.
      if (base::Error err = writePeerDeltaToDiskLocked(views, res.removed)) {
        logf_("update netmap cache for peer deltas: %v", err);
      }
    }

    if (addedOrRemoved || worthTelling) {
      notify = std::make_shared<vav::Notify>();
      // Each list is set only when it has entries, so watchers can tell which kinds of change a
      // message carries by which fields are present.
      if (!removedIDs.empty()) notify->PeersRemoved = std::move(removedIDs);
      if (!upserted.empty()) notify->PeersChanged = std::move(upserted);
      auto patches = peerChangedPatchFromNodeMutations(muts);
      if (!patches.empty()) notify->PeerChangedPatch = std::move(patches);
    }
  }
  if (notify) sendTo(broadcastTarget, *notify);
  return true;
}

bool LocalBackend::UpdatePacketFilter(
    const types::views::Slice<larkcfg::FilterRule>& rules,
    const std::vector<wgengine::filter::filtertype::Match>& matches) {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (!nb->NetMap()) return false;
  metricUpdatePacketFilter->Add(1);
  // The rules must be in the node state before updateFilterLocked runs, as that call is handed
  // only the prefs.
  nb->setPacketFilter(rules, matches);
  updateFilterLocked(pm_->CurrentPrefs());
  driveGen_.fetch_add(1);
  return true;
}

bool LocalBackend::UpdateUserProfiles(
    const std::map<larkcfg::UserID, larkcfg::UserProfileView>& profiles) {
  base::Defer disarm(CheckDeadlocks());
  // Nothing to merge counts as handled even without a map, so an empty update never makes the
  // caller ask for a full one.
  if (profiles.empty()) return true;
  vav::Notify n;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<nodeBackend> nb = currentNode();
    if (!nb->NetMap()) return false;
    metricUpdateUserProfiles->Add(1);
    nb->mergeUserProfiles(profiles);
    // Watchers get the profiles of this update only, not the merged set. They are copied under the
    // lock and sent after it is released.
    n.UserProfiles.emplace();
    for (const auto& [id, up] : profiles) {
      if (up.Valid()) n.UserProfiles->emplace(id, *up.get());
    }
  }
  SendNotify(n);
  return true;
}

// Picks the exit node ID in order: the last suggestion, the ID already set if policy allows it,
// then "auto:any". A failed suggestion is only logged, so an earlier one still wins. With no
// suggestion and an allowed ID already set, the ID stays and the result is false unless an IP had
// to be cleared.
bool LocalBackend::resolveAutoExitNodeLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  if (!p.AutoExitNode.IsSet()) return false;
  if (auto r = suggestExitNodeLocked(); !r) logSuggestError(logf_, r.error());
  larkcfg::StableNodeID id;
  if (!lastSuggestedExitNode_.IsZero()) {
    id = lastSuggestedExitNode_;
  } else if (isAllowedAutoExitNodeID(PolicyClient(), p.ExitNodeID)) {
    id = p.ExitNodeID;
  } else {
    id = larkcfg::StableNodeID("auto:any");
  }
  bool changed = id != p.ExitNodeID;
  p.ExitNodeID = id;
  // The ID now decides alone; an IP left here would make resolveExitNodeIPLocked discard it.
  if (p.ExitNodeIP.IsValid()) {
    p.ExitNodeIP = {};
    changed = true;
  }
  return changed;
}

// A set IP overrides the ID. If a node has that address, its stable ID replaces the IP; otherwise
// the IP stays, so a later call can resolve it once the node is known.
bool LocalBackend::resolveExitNodeIPLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  if (!p.ExitNodeIP.IsValid()) return false;
  // Dropping an ID is a change even if the IP finds no node. With no ID and an unknown address, p
  // stays as it was and the result is false.
  bool changed = !p.ExitNodeID.IsZero();
  p.ExitNodeID = {};
  std::shared_ptr<nodeBackend> nb = currentNode();
  if (auto id = nb->NodeByAddr(p.ExitNodeIP)) {
    if (auto n = nb->NodeByID(*id)) {
      p.ExitNodeID = (*n)->StableID;
      p.ExitNodeIP = {};
      changed = true;
    }
  }
  return changed;
}

}  // namespace ipnlocal
