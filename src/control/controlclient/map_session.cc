/*
 * Holds what one map session has learned from the control server and turns each response into a
 * delta or a rebuilt NetworkMap for the NetmapUpdater. HandleNonKeepAliveMapResponse drives the
 * work: it normalizes the nodes, shrinks changed peers to patches, merges the response into the
 * remembered state, tries the delta path and falls back to netmap(). Responses are sparse, so an
 * absent field leaves the remembered value alone. Stored nodes are replaced, not edited, so maps
 * already handed out keep their contents. Only peers_ is locked here, so two responses must not be
 * handled at once.
 */
#include "control/controlclient/map_session.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "lka/aum_hash.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/filter/rules.h"

namespace control::controlclient {
namespace {

using larkcfg::MapResponse;
using larkcfg::Node;
using larkcfg::NodeView;

envknob::Knob<bool> debugStripEndpoints = envknob::RegisterBool("LK_DEBUG_STRIP_ENDPOINTS");
envknob::Knob<bool> debugStripCaps = envknob::RegisterBool("LK_DEBUG_STRIP_CAPS");
envknob::Knob<bool> debugStripHomeVARU = envknob::RegisterBool("LK_DEBUG_STRIP_HOME_VARU");
envknob::Knob<bool> debugProxyDNS = envknob::RegisterBool("LK_DEBUG_PROXY_DNS");
envknob::Knob<bool> debugPatchifyPeer = envknob::RegisterBool("LK_DEBUG_PATCHIFY_PEER");

// Callers keep the result in a function-local static, so each name is registered once, on first
// use.
util::clientmetric::Metric* Counter(const char* name) {
  return util::clientmetric::NewCounter(name);
}

// Applies one patch to a copy of a stored peer, counting each field set.
void ApplyPeerChange(Node& n, const larkcfg::PeerChange& pc) {
  static auto* mVARU = Counter("controlclient_patch_varu");
  static auto* mCap = Counter("controlclient_patch_capver");
  static auto* mEndpoints = Counter("controlclient_patch_endpoints");
  static auto* mKey = Counter("controlclient_patch_key");
  static auto* mDisco = Counter("controlclient_patch_discokey");
  static auto* mOnline = Counter("controlclient_patch_online");
  static auto* mLastSeen = Counter("controlclient_patch_lastseen");
  static auto* mKeyExpiry = Counter("controlclient_patch_keyexpiry");
  static auto* mKeySig = Counter("controlclient_patch_keysig");
  static auto* mCapMap = Counter("controlclient_patch_capmap");
  // The region and Cap have no absent state, so zero means "not in this patch" and a patch cannot
  // set them back to zero. The other fields go by presence.
  if (pc.VARURegion != larkcfg::VARURegionID()) {
    n.HomeVARU = pc.VARURegion;
    mVARU->Add(1);
  }
  if (pc.Cap != 0) {
    n.Cap = pc.Cap;
    mCap->Add(1);
  }
  // The list is replaced, not merged: endpoints missing from the patch are dropped.
  if (pc.Endpoints) {
    n.Endpoints = pc.Endpoints;
    mEndpoints->Add(1);
  }
  if (pc.Key) {
    n.Key = *pc.Key;
    mKey->Add(1);
  }
  if (pc.DiscoKey) {
    n.DiscoKey = *pc.DiscoKey;
    mDisco->Add(1);
  }
  if (pc.Online) {
    n.Online = pc.Online;
    mOnline->Add(1);
  }
  if (pc.LastSeen) {
    n.LastSeen = pc.LastSeen;
    mLastSeen->Add(1);
  }
  if (pc.KeyExpiry) {
    n.KeyExpiry = *pc.KeyExpiry;
    mKeyExpiry->Add(1);
  }
  if (pc.KeySignature) {
    n.KeySignature = *pc.KeySignature;
    mKeySig->Add(1);
  }
  // The whole map is replaced too, so a capability that the patch does not list is gone
  // afterwards.
  if (pc.CapMap) {
    n.CapMap = *pc.CapMap;
    mCapMap->Add(1);
  }
}

// Wraps a node in an immutable shared view. This overload moves the node in; the one below copies
// it, for callers that still need the original.
NodeView Share(Node&& n) { return NodeView(std::make_shared<const Node>(std::move(n))); }
NodeView Share(const Node& n) { return NodeView(std::make_shared<const Node>(n)); }

// Visits the nodes in Peers and PeersChanged, skipping absent lists and null entries. f gets
// pointers into the response and can edit in place. The self node in resp.Node is not visited, so
// callers handle it separately.
template <class F>
void ForEachResponseNode(MapResponse& resp, F&& f) {
  for (auto* list : {&resp.Peers, &resp.PeersChanged}) {
    if (!*list) continue;
    for (auto& n : **list) {
      if (n) f(&*n);
    }
  }
}

}  // namespace

void upgradeNode(Node* n) {
  if (n == nullptr) return;
  if (!n->LegacyVARUString.empty()) {
    if (n->HomeVARU == larkcfg::VARURegionID()) {
      std::string_view s = n->LegacyVARUString;
      auto colon = s.rfind(':');
      if (colon != std::string_view::npos && s.substr(0, colon) == "127.3.3.40") {
        std::string_view port = s.substr(colon + 1);
        int v = 0;
        // At most nine digits, so the largest value, 999999999, fits a 32-bit int. The loop below
        // builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
        bool digits =
            !port.empty() && port.size() <= 9 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
          for (char c : port) v = v * 10 + (c - '0');
          n->HomeVARU = larkcfg::VARURegionID(v);
        }
      }
    }
    n->LegacyVARUString.clear();
  }
  if (debugStripHomeVARU()) n->HomeVARU = larkcfg::VARURegionID();
  // Absent means the same as Addresses; a list that is present but empty stays empty.
  if (!n->AllowedIPs) n->AllowedIPs = n->Addresses;
  if (n->UnsignedPeerAPIOnly) {
    auto addrs = n->Addresses.value_or(std::vector<base::netip::Prefix>{});
    if (n->AllowedIPs.value_or(std::vector<base::netip::Prefix>{}) != addrs)
      n->AllowedIPs = n->Addresses;
  }
}

// Every name is set relative to the suffix taken from the self node's name, or to an empty suffix
// when no self node is known yet. Responses that carry no nodes return early.
void initDisplayNames(const Node* self, MapResponse& resp) {
  if (!resp.Node && !resp.Peers && !resp.PeersChanged) return;
  std::string suffix = self ? types::netmap::RurerUZOSuffixOfNodeName(self->Name) : "";
  if (resp.Node) resp.Node->InitDisplayNames(suffix);
  ForEachResponseNode(resp, [&](Node* n) { n->InitDisplayNames(suffix); });
}

// Both pointers are borrowed and must outlive the session. controlKnobs may be null for the delta
// check, but netmapUpdater is dereferenced on every full rebuild.
mapSession::mapSession(const types::key::NodePrivate& privateNodeKey, NetmapUpdater* netmapUpdater,
                       controlknobs::Knobs* controlKnobs)
    : netmapUpdater_(netmapUpdater),
      controlKnobs_(controlKnobs),
      privateNodeKey_(privateNodeKey),
      publicNodeKey_(privateNodeKey.Public()) {
  std::tie(sessionAliveCtx_, sessionAliveCtxClose_) = base::WithCancel(base::Background());
}

mapSession::~mapSession() { Close(); }

// The destructor calls this again after an explicit Close, so the cancel function can run twice.
void mapSession::Close() {
  if (sessionAliveCtxClose_) sessionAliveCtxClose_();
}

// altClock, when set, replaces the system clock for the summary interval and the time given to
// mutations.
base::Time mapSession::now() const { return altClock ? altClock->Now() : base::Now(); }

// Edits resp in place and moves parts out of it, so the caller must not rely on its contents
// afterwards. The only error comes from onDebug, before the response is merged into the session.
base::Error mapSession::HandleNonKeepAliveMapResponse(const base::Context&, MapResponse& resp) {
  static auto* handledIncrementally = Counter("controlclient_map_response_handled_incrementally");
  static auto* handledFull = Counter("controlclient_map_response_handled_full_rebuild");

  if (resp.Debug) {
    if (base::Error err = onDebug(*resp.Debug)) return err;
  }
  if (debugStripEndpoints()) ForEachResponseNode(resp, [](Node* n) { n->Endpoints.reset(); });
  if (resp.Node) {
    upgradeNode(&*resp.Node);
    if (debugStripCaps()) {
      resp.Node->Capabilities.reset();
      resp.Node->CapMap.clear();
    }
    // Folds the older capability list into CapMap as keys without values; an entry already in
    // CapMap wins. This must come before the knobs are updated, because they read only CapMap.
    if (resp.Node->Capabilities) {
      for (const auto& c : *resp.Node->Capabilities) {
        if (!resp.Node->CapMap.contains(c)) resp.Node->CapMap[c] = std::nullopt;
      }
    }
    controlknobs::UpdateFromNodeAttributes(controlKnobs_, resp.Node->CapMap);
  }
  // Stored peers were upgraded when they arrived, so new ones must be upgraded before
  // patchifyPeersChanged compares them, or old wire forms would count as changes.
  ForEachResponseNode(resp, [](Node* n) { upgradeNode(n); });
  // A self node in this response is used ahead of the remembered one, which is not replaced until
  // updateStateFromResponse.
  initDisplayNames(resp.Node ? &*resp.Node : lastNode_.get(), resp);
  // Must run before the state update: it compares against the stored peers, and after the update
  // every changed peer would equal itself.
  patchifyPeersChanged(resp);
  updateStateFromResponse(resp);

  // The state is already merged, so if the delta path gives up halfway the full rebuild still
  // contains everything.
  if (tryHandleIncrementally(resp)) {
    handledIncrementally->Add(1);
    occasionallyPrintSummary(lastNetmapSummary_);
    return nullptr;
  }
  handledFull->Add(1);
  auto nm = netmap();
  // Refreshed only here, so the incremental path prints the summary of the last full map.
  lastNetmapSummary_ = nm->VeryConcise();
  occasionallyPrintSummary(lastNetmapSummary_);
  // Reads the map, so it must come before the move below gives it away.
  if (resp.Node) onSelfNodeChanged(*nm);
  netmapUpdater_->UpdateFullNetmap(std::move(nm));
  return nullptr;
}

void mapSession::occasionallyPrintSummary(const std::string& summary) {
  base::Time t = now();
  // The first call prints, then at most one in five minutes: after a print at 0:00, a call at 4:59
  // is skipped and one at 5:00 prints.
  if (!lastPrintMap_.IsZero() && t.Sub(lastPrintMap_) < 5 * base::Minute) return;
  lastPrintMap_ = t;
  logf("[v1] new network map (periodic):\n%s", summary);
}

// Three outcomes: not ok means that the full node must be kept, ok with a patch means that the
// patch says it all, and ok without a patch means that nothing changed. miss is told why a patch
// was not possible.
PatchResult mapSession::patchifyPeer(const Node& n, const PatchifyMissHook& miss) {
  std::shared_lock<base::RWMutex> l(peersMu_);
  auto it = peers_.find(n.ID);
  if (it == peers_.end()) {
    if (miss) miss("peer_not_found");
    return {std::nullopt, false};
  }
  return peerChangeDiff(*it->second, n, miss);
}

// Takes out of PeersChanged each node that a patch can express. Of three changed peers, one
// unknown, one with new endpoints and one identical, the first stays, the second becomes a patch
// after those the server sent, and the third vanishes.
void mapSession::patchifyPeersChanged(MapResponse& resp) {
  static auto* patchified = Counter("controlclient_patchified_peer");
  static auto* patchifiedEqual = Counter("controlclient_patchified_peer_equal");
  if (!resp.PeersChanged) return;
  PatchifyMissHook miss = PatchifyMissCounter();
  std::vector<std::optional<Node>> stay;
  for (auto& n : *resp.PeersChanged) {
    if (!n) {
      stay.push_back(std::move(n));
      continue;
    }
    PatchResult r = patchifyPeer(*n, miss);
    if (!r.ok) {
      stay.push_back(std::move(n));
      continue;
    }
    patchified->Add(1);
    if (debugPatchifyPeer()) {
      std::string js = r.patch ? base::json::Marshal(*r.patch).value_or("?") : "null";
      logf("debug: patchifyPeer[ID=%v]: %s", n->ID, js);
    }
    if (r.patch) {
      if (!resp.PeersChangedPatch) resp.PeersChangedPatch.emplace();
      resp.PeersChangedPatch->push_back(std::move(*r.patch));
    } else {
      patchifiedEqual->Add(1);
    }
  }
  if (stay.empty()) {
    // Reset rather than left empty, so that later presence checks see no changed peers at all.
    resp.PeersChanged.reset();
  } else {
    resp.PeersChanged = std::move(stay);
  }
}

// A non-empty Peers list replaces everything, and the other peer fields are then ignored.
// Otherwise the steps run in a fixed order: removals, whole nodes, seen, online, patches. A peer
// that is both removed and changed therefore ends up present, and a patch applies on top of a
// whole node from the same response. Changes to unknown IDs are skipped; they do not create peers.
void mapSession::updatePeersStateFromResponse(MapResponse& resp) {
  std::unique_lock<base::RWMutex> l(peersMu_);
  if (resp.Peers && !resp.Peers->empty()) {
    // The decoded list itself backs the views of a full map: each view shares ownership of the
    // list and points at its node, so no node is copied or allocated again. A full map is never
    // a delta, so nothing reads the response's peers after this.
    auto list = std::make_shared<std::vector<std::optional<Node>>>(std::move(*resp.Peers));
    resp.Peers->clear();
    // The server sends peers in ID order: each goes in at the end in constant time, the rest
    // by search.
    std::map<larkcfg::NodeID, NodeView> next;
    for (const auto& n : *list) {
      if (!n) continue;
      // The aliasing constructor points at one node but counts references on the list, so a single
      // surviving view keeps the whole list in memory.
      NodeView v(std::shared_ptr<const Node>(list, &*n));
      // IDs 1, 2, 5 are each appended at the end; a 3 after the 5 goes by search. An equal ID also
      // takes the search branch, so the later of two duplicates wins.
      if (next.empty() || std::prev(next.end())->first < n->ID) {
        next.emplace_hint(next.end(), n->ID, std::move(v));
      } else {
        next[n->ID] = std::move(v);
      }
    }
    peers_ = std::move(next);
    return;
  }
  if (resp.PeersRemoved) {
    for (auto id : *resp.PeersRemoved) peers_.erase(id);
  }
  if (resp.PeersChanged) {
    for (auto& n : *resp.PeersChanged) {
      // Copied, not moved, because the delta path still reads these nodes from the response.
      if (n) peers_[n->ID] = Share(*n);
    }
  }
  if (resp.PeerSeenChange) {
    for (auto [id, seen] : *resp.PeerSeenChange) {
      auto it = peers_.find(id);
      if (it == peers_.end()) continue;
      // Copy, change, then swap the view: maps handed out earlier share the old node and must not
      // see it change.
      Node c = *it->second;
      if (seen) {
        c.LastSeen = base::Now();
      } else {
        c.LastSeen.reset();
      }
      it->second = Share(std::move(c));
    }
  }
  if (resp.OnlineChange) {
    for (auto [id, online] : *resp.OnlineChange) {
      auto it = peers_.find(id);
      if (it == peers_.end()) continue;
      Node c = *it->second;
      c.Online = online;
      it->second = Share(std::move(c));
    }
  }
  if (resp.PeersChangedPatch) {
    for (const auto& pc : *resp.PeersChangedPatch) {
      if (!pc) continue;
      auto it = peers_.find(pc->NodeID);
      if (it == peers_.end()) continue;
      Node c = *it->second;
      ApplyPeerChange(c, *pc);
      it->second = Share(std::move(c));
    }
  }
}

void mapSession::updateStateFromResponse(MapResponse& resp) {
  updatePeersStateFromResponse(resp);

  if (resp.Node) {
    lastNode_ = Share(*resp.Node);
    // Built afresh from both capability forms, so a capability that the new self node lacks
    // disappears.
    util::set::Set<std::string> caps;
    caps.Make();
    if (resp.Node->Capabilities) {
      for (const auto& c : *resp.Node->Capabilities) caps.Add(std::string(c));
    }
    for (const auto& [k, v] : resp.Node->CapMap) caps.Add(std::string(k));
    lastCapSet_ = std::move(caps);
  }
  if (resp.UserProfiles) {
    // Profiles accumulate: a new one replaces the old one with the same ID, and none is removed
    // here.
    for (const auto& up : *resp.UserProfiles) {
      lastUserProfile_[up.ID] =
          larkcfg::UserProfileView(std::make_shared<const larkcfg::UserProfile>(up));
    }
  }
  if (resp.VARUMap) {
    vlogf("netmap: new map contains VARU map");
    larkcfg::VARUMap dm = *resp.VARUMap;
    if (dm.Regions) {
      // Null regions are removed first, because the loops below dereference every entry.
      for (auto it = dm.Regions->begin(); it != dm.Regions->end();) {
        it = it->second ? std::next(it) : dm.Regions->erase(it);
      }
      if (hostinfo::IsInVM86()) {
        // Leaves only the lowest-numbered eligible region as a possible home: of 3, 7 and 9,
        // regions 7 and 9 are marked. With one candidate or none, nothing changes.
        std::vector<larkcfg::VARURegionID> homeable;
        for (const auto& [id, r] : *dm.Regions) {
          if (!r->NoMeasureNoHome) homeable.push_back(id);
        }
        if (homeable.size() > 1) {
          auto keep = *std::min_element(homeable.begin(), homeable.end());
          for (auto& [id, r] : *dm.Regions) {
            if (id != keep) r->NoMeasureNoHome = true;
          }
        }
      }
    }
    // Fills the gaps from the previous map, so an update with only HomeParams keeps the known
    // regions. OmitDefaultRegions travels with Regions, because it belongs to the list that was
    // kept. HomeParams without scores inherits the earlier scores.
    if (lastVARUMap_) {
      if (!dm.Regions) {
        dm.Regions = lastVARUMap_->Regions;
        dm.OmitDefaultRegions = lastVARUMap_->OmitDefaultRegions;
      }
      if (!dm.HomeParams) {
        dm.HomeParams = lastVARUMap_->HomeParams;
      } else if (!dm.HomeParams->RegionScore && lastVARUMap_->HomeParams &&
                 lastVARUMap_->HomeParams->RegionScore) {
        dm.HomeParams->RegionScore = lastVARUMap_->HomeParams->RegionScore;
      }
    }
    lastVARUMap_ = std::make_shared<const larkcfg::VARUMap>(std::move(dm));
  }

  bool filterChanged = false;
  if (resp.PacketFilter) {
    // The single unnamed filter is stored under the name "base", so it merges with the named ones.
    if (!namedPacketFilters_) namedPacketFilters_.emplace();
    (*namedPacketFilters_)["base"] = *resp.PacketFilter;
    filterChanged = true;
  }
  if (resp.PacketFilters) {
    auto star = resp.PacketFilters->find("*");
    // A null "*" clears every stored filter before the loop adds this response's: {"*": null, "a":
    // rules} leaves just "a". That includes a "base" set a few lines above. A null under any other
    // name removes that filter alone.
    if (star != resp.PacketFilters->end() && !star->second) namedPacketFilters_.reset();
    for (const auto& [name, rules] : *resp.PacketFilters) {
      if (name == "*") continue;
      if (rules) {
        if (!namedPacketFilters_) namedPacketFilters_.emplace();
        (*namedPacketFilters_)[name] = *rules;
      } else if (namedPacketFilters_) {
        namedPacketFilters_->erase(name);
      }
    }
    filterChanged = true;
  }
  if (filterChanged) {
    // std::map orders names by bytes, which is the concatenation order.
    auto all = std::make_shared<std::vector<larkcfg::FilterRule>>();
    if (namedPacketFilters_) {
      for (const auto& [name, rules] : *namedPacketFilters_) {
        all->insert(all->end(), rules.begin(), rules.end());
      }
    }
    // Parsing works on the joined list of all names, not just the changed ones. If no matches come
    // back, the parsed filter becomes empty instead of keeping the old one, while the raw rules
    // are still stored.
    auto [matches, err] = wgengine::filter::MatchesFromFilterRules(*all);
    if (err) logf("parsePacketFilter: %v", err);
    lastParsedPacketFilter_ = matches.value_or(std::vector<wgengine::filter::filtertype::Match>{});
    lastPacketFilterRules_ = types::views::Slice<larkcfg::FilterRule>(std::move(all));
  }
  if (resp.DNSConfig) lastDNSConfig_ = *resp.DNSConfig;
  if (resp.SSHPolicy) lastSSHPolicy_ = std::make_shared<const larkcfg::SSHPolicy>(*resp.SSHPolicy);
  // Three states: true and false are both stored, and unset keeps the earlier choice.
  if (resp.CollectServices.EqualBool(true)) {
    collectServices_ = true;
  } else if (resp.CollectServices.EqualBool(false)) {
    collectServices_ = false;
  }
  if (!resp.Domain.empty()) lastDomain_ = resp.Domain;
  if (!resp.DomainDataPlaneAuditLogID.empty())
    lastDomainAuditLogID_ = resp.DomainDataPlaneAuditLogID;
  // The list is replaced as a whole, so one that is present but empty clears all earlier problems.
  if (resp.Health) lastHealth_ = *resp.Health;
  if (resp.DisplayMessages) {
    // Same scheme as the packet filters: a null "*" clears all messages before new ones are added,
    // and a null under an ID deletes that message.
    auto star = resp.DisplayMessages->find(larkcfg::DisplayMessageID("*"));
    if (star != resp.DisplayMessages->end() && !star->second) lastDisplayMessages_.reset();
    for (const auto& [id, msg] : *resp.DisplayMessages) {
      if (id == larkcfg::DisplayMessageID("*")) continue;
      if (msg) {
        if (!lastDisplayMessages_) lastDisplayMessages_.emplace();
        (*lastDisplayMessages_)[id] = *msg;
      } else if (lastDisplayMessages_) {
        lastDisplayMessages_->erase(id);
      }
    }
  }
  if (resp.LKAInfo) lastLKAInfo_ = *resp.LKAInfo;
}

// Returns true once the updater has accepted the whole response; false asks the caller for a full
// rebuild. Filters and profiles may already have been delivered by then, and the full map simply
// carries them again.
bool mapSession::tryHandleIncrementally(const MapResponse& resp) {
  if (controlKnobs_ && controlKnobs_->DisableDeltaUpdates.load()) return false;
  // Delta support is an optional interface found at run time; an updater without it gets full maps
  // only.
  auto* delta = dynamic_cast<NetmapDeltaUpdater*>(netmapUpdater_);
  if (delta == nullptr) return false;
  if (resp.PacketFilter || resp.PacketFilters) {
    auto* pf = dynamic_cast<PacketFilterUpdater*>(netmapUpdater_);
    // Passes the merged filter state, since the response may hold only some of the named filters.
    if (pf == nullptr || !pf->UpdatePacketFilter(lastPacketFilterRules_, lastParsedPacketFilter_)) {
      return false;
    }
  }
  // An absent result means that the response cannot be expressed as mutations; an empty one means
  // that no node changed. The two are told apart at the end, after filters and profiles.
  auto muts = types::netmap::MutationsFromMapResponse(resp, now());

  std::map<larkcfg::UserID, larkcfg::UserProfileView> profiles;
  // Collects the remembered profile for an ID, skipping zero and unknown IDs. Users and sharers of
  // upserted nodes are included because their profiles may have come in an earlier response.
  auto want = [&](larkcfg::UserID id) {
    if (id == larkcfg::UserID()) return;
    auto it = lastUserProfile_.find(id);
    if (it != lastUserProfile_.end()) profiles[id] = it->second;
  };
  if (resp.UserProfiles) {
    for (const auto& up : *resp.UserProfiles) want(up.ID);
  }
  if (muts) {
    for (const auto& m : *muts) {
      if (const auto* up = std::get_if<types::netmap::NodeMutationUpsert>(&m)) {
        want(up->Node->User);
        want(up->Node->Sharer);
      }
    }
  }
  if (!profiles.empty()) {
    auto* upu = dynamic_cast<UserProfileUpdater*>(netmapUpdater_);
    if (upu == nullptr || !upu->UpdateUserProfiles(profiles)) return false;
  }
  if (!muts) return false;
  if (muts->empty()) return true;
  return delta->UpdateNetmapDelta(*muts);
}

// Builds a new map from the remembered state on each call. peers_ is ordered by ID, so Peers comes
// out sorted, and only views are copied, not nodes.
std::shared_ptr<types::netmap::NetworkMap> mapSession::netmap() {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  {
    // The scope ends the lock right after the peer list is copied; the rest does not touch peers_.
    std::shared_lock<base::RWMutex> l(peersMu_);
    nm->Peers.reserve(peers_.size());
    for (const auto& [id, v] : peers_) nm->Peers.push_back(v);
  }
  nm->NodeKey = publicNodeKey_;
  nm->MachineKey = machinePubKey;
  nm->Domain = lastDomain_;
  nm->DomainAuditLogID = lastDomainAuditLogID_;
  nm->DNS = lastDNSConfig_;
  nm->PacketFilter = lastParsedPacketFilter_;
  nm->PacketFilterRules = lastPacketFilterRules_;
  nm->SSHPolicy = lastSSHPolicy_;
  nm->CollectServices = collectServices_;
  nm->VARUMap = lastVARUMap_;

  // Structured messages take precedence; the older health strings are converted only when there
  // are none.
  if (lastDisplayMessages_ && !lastDisplayMessages_->empty()) {
    nm->DisplayMessages = *lastDisplayMessages_;
  } else {
    for (const auto& h : lastHealth_) {
      // The ID is a hash of the text, so a problem keeps its ID from map to map and repeated
      // strings collapse into one entry.
      auto sum = base::crypto::Sha256Sum(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
      larkcfg::DisplayMessage m;
      m.Title = "Coordination server reports an issue";
      m.Severity = larkcfg::DisplayMessageSeverity("medium");
      m.Text = "The coordination server is reporting a health issue: " + h;
      nm->DisplayMessages[larkcfg::DisplayMessageID("health-" + base::HexEncode(sum))] = m;
    }
  }

  // Enabled when info is known and not marked disabled. A Head that does not parse turns it off
  // again; an empty Head leaves it on with LKAHead unset.
  nm->LKAEnabled = lastLKAInfo_ && !lastLKAInfo_->Disabled;
  if (lastLKAInfo_ && !lastLKAInfo_->Head.empty()) {
    lka::AUMHash head;
    if (base::Error err = head.UnmarshalText(lastLKAInfo_->Head)) {
      logf("error unmarshalling LKAHead: %v", err);
      nm->LKAEnabled = false;
    } else {
      nm->LKAHead = head.Bytes();
    }
  }
  if (lastNode_.Valid()) {
    nm->SelfNode = lastNode_;
    nm->AllCaps = lastCapSet_;
  }
  // Adds only the profiles that the self node or a peer refers to, each once. Other remembered
  // profiles stay in the session.
  auto add = [&](larkcfg::UserID id) {
    if (id == larkcfg::UserID() || nm->UserProfiles.contains(id)) return;
    auto it = lastUserProfile_.find(id);
    if (it != lastUserProfile_.end()) nm->UserProfiles[id] = it->second;
  };
  if (lastNode_.Valid()) add(lastNode_->User);
  for (const auto& p : nm->Peers) {
    add(p->Sharer);
    add(p->User);
  }
  // Changes this map's copy; lastDNSConfig_ keeps the server's value.
  if (debugProxyDNS()) nm->DNS.Proxied = true;
  return nm;
}

}  // namespace control::controlclient
