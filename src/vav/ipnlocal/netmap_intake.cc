// Installing a full network map: the node state's peer table, indexes and routes.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "larkcfg/nodecap/nodecap.h"
#include "lkd/lkd.h"
#include "net/dnscache/dnscache.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netns/netns.h"
#include "types/views/clone.h"
#include "util/dnsname/dnsname.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/dns_config.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using types::key::DiscoPublic;
using types::key::NodePublic;
using types::netmap::NetworkMap;

namespace {

// What an install reads of two views of one peer (the same ID), compared field by field in
// the order the fields lie in memory so that each cache line of either node is read once.
struct sameInputs {
  bool index = false;     // the node indexes: key, stable ID, name and addresses
  bool names = false;     // the DNS configuration: name and addresses
  bool route = false;     // the route manager: key, data-plane attributes, reachability,
                          // expiry, addresses and allowed IPs
  bool unlocked = false;  // the unlocked-peer answer: allowed IPs and the peer-API flag
};

sameInputs compareInputs(const larkcfg::Node& x, const larkcfg::Node& y) {
  const bool stableID = x.StableID == y.StableID;
  const bool name = x.Name == y.Name;
  const bool key = x.Key == y.Key;
  // A node with a disco key is reachable: its home relay (a line of its own) is read only
  // when it has none.
  const bool noDiscoX = x.DiscoKey.IsZero(), noDiscoY = y.DiscoKey.IsZero();
  auto unreachable = [](const larkcfg::Node& n) { return n.HomeVARU == 0 && !n.IsWireGuardOnly; };
  const bool addrs = x.Addresses == y.Addresses;
  const bool allowed = x.AllowedIPs == y.AllowedIPs;
  const bool unsignedOnly = x.UnsignedPeerAPIOnly == y.UnsignedPeerAPIOnly;
  const bool attrs =
      x.Expired == y.Expired &&
      x.SelfNodeV4MasqAddrForThisPeer == y.SelfNodeV4MasqAddrForThisPeer &&
      x.SelfNodeV6MasqAddrForThisPeer == y.SelfNodeV6MasqAddrForThisPeer &&
      x.IsJailed == y.IsJailed &&
      ((!noDiscoX && !noDiscoY) || (noDiscoX && unreachable(x)) == (noDiscoY && unreachable(y)));
  return {.index = key && stableID && name && addrs,
          .names = name && addrs,
          .route = key && addrs && allowed && attrs,
          .unlocked = allowed && unsignedOnly};
}

// Asks for the cache lines compareInputs reads in n itself, or with heapToo those its lists
// and long texts point at (read from lines asked for earlier).
void prefetchInputs(const larkcfg::Node* n, bool heapToo) {
  if (!n) return;
  if (!heapToo) {
    __builtin_prefetch(&n->StableID);
    __builtin_prefetch(&n->Key);
    __builtin_prefetch(&n->DiscoKey);
    __builtin_prefetch(&n->AllowedIPs);
    __builtin_prefetch(&n->UnsignedPeerAPIOnly);
    __builtin_prefetch(&n->Expired);
    __builtin_prefetch(&n->IsJailed);
    return;
  }
  __builtin_prefetch(n->Name.data());
  if (n->Addresses && !n->Addresses->empty()) __builtin_prefetch(n->Addresses->data());
  if (n->AllowedIPs && !n->AllowedIPs->empty()) __builtin_prefetch(n->AllowedIPs->data());
}

// Staged peers from which an install fills the indexes beside the route commit; below it
// the hand-over to a worker costs more than it saves.
constexpr size_t kAlongsideFrom = 2048;

}  // namespace

std::string_view nodeBackend::nameKey(std::string_view name, std::string& scratch) const {
  scratch.clear();
  return appendNameKey(name, scratch);
}

namespace {

// A name's index key appended to out: one trailing dot removed, lower case; the view is of the
// appended bytes.
std::string_view appendNameKeyTo(std::string_view name, std::string& out) {
  if (name.ends_with('.')) name.remove_suffix(1);
  const size_t at = out.size();
  out.append(name);
  // ASCII only, as the C locale lowers, without a library call per byte.
  for (size_t i = at; i < out.size(); i++) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return std::string_view(out).substr(at);
}

// A name key's short form, cut at suffix; nullopt when it does not end in "." and suffix.
std::optional<std::string_view> shortNameKeyOf(std::string_view key, std::string_view suffix) {
  // The usual case, a suffix without outer dots and a key without a trailing one, is compared
  // in place; anything else goes by the general rules.
  const size_t n = suffix.size();
  if (n != 0 && suffix.front() != '.' && suffix.back() != '.' && !key.ends_with('.')) {
    if (key.size() <= n || !key.ends_with(suffix) || key[key.size() - n - 1] != '.') {
      return std::nullopt;
    }
    return key.substr(0, key.size() - n - 1);
  }
  if (!util::dnsname::HasSuffix(key, suffix)) return std::nullopt;
  return util::dnsname::TrimSuffix(key, suffix);
}

// Appends n's index entries to g (a node state's gathered entries), its short name cut at
// suffix; the self node has none in the stable-ID index.
template <class Entries>
void gatherEntries(Entries& g, const larkcfg::Node& n, bool self, std::string_view suffix) {
  if (n.Addresses) {
    for (const Prefix& p : *n.Addresses) {
      if (p.IsSingleIP()) g.addrs.emplace_back(p.Addr(), n.ID);
    }
  }
  g.keys.emplace_back(n.Key, n.ID);
  if (!self) g.stableIDs.emplace_back(&n.StableID, n.ID);
  if (n.Name.empty()) return;
  // The full name's key, then the short name's, which is a prefix of it.
  const uint32_t at = uint32_t(g.names.size());
  std::string_view key = appendNameKeyTo(n.Name, g.names);
  g.nameAt.push_back({at, uint32_t(key.size()), n.ID});
  if (auto short_ = shortNameKeyOf(key, suffix)) {
    g.nameAt.push_back({at, uint32_t(short_->size()), n.ID});
  }
}

// Gathers into g (emptied first) the entries of nm's self node, then of each peer (of one ID
// only the last, in map order), the short names cut at suffix; peersAscend: nm's peers are
// known to be valid and in strictly ascending ID order.
template <class Entries>
void gatherMapEntries(Entries& g, const NetworkMap& nm, std::string_view suffix, bool peersAscend) {
  g.clear();
  // The self node goes first, so that a peer's entry with the same key takes over from it.
  if (nm.SelfNode.Valid()) gatherEntries(g, *nm.SelfNode, true, suffix);
  // Of two entries with one ID the later holds: unless the IDs ascend, each ID's last entry is
  // found first and the earlier ones are left out.
  bool ascending = true;
  const larkcfg::Node* prev = nullptr;
  for (size_t i = 0; !peersAscend && i < nm.Peers.size(); i++) {
    const NodeView& p = nm.Peers[i];
    if (!p.Valid()) continue;
    if (prev && !(prev->ID < p->ID)) {
      ascending = false;
      break;
    }
    prev = p.get();
  }
  base::FlatHashMap<NodeID, uint32_t> lastOf;
  if (!ascending) {
    for (uint32_t i = 0; i < nm.Peers.size(); i++) {
      if (nm.Peers[i].Valid()) lastOf.insert_or_assign(nm.Peers[i]->ID, i);
    }
  }
  // One pass over the nodes gathers every index entry into compact lists, asking for the
  // nodes' lines a few nodes ahead.
  auto prefetchNode = [](const larkcfg::Node* n, bool heapToo) {
    if (!heapToo) {
      __builtin_prefetch(n);
      __builtin_prefetch(&n->Key);
      __builtin_prefetch(&n->Addresses);
      return;
    }
    __builtin_prefetch(n->Name.data());
    if (n->Addresses && !n->Addresses->empty()) __builtin_prefetch(n->Addresses->data());
  };
  constexpr uint32_t kAhead = 8;
  const uint32_t total = uint32_t(nm.Peers.size());
  for (uint32_t i = 0; i < total; i++) {
    if (i + kAhead < total && nm.Peers[i + kAhead].Valid()) {
      prefetchNode(nm.Peers[i + kAhead].get(), false);
    }
    if (i + kAhead / 2 < total && nm.Peers[i + kAhead / 2].Valid()) {
      prefetchNode(nm.Peers[i + kAhead / 2].get(), true);
    }
    const NodeView& p = nm.Peers[i];
    if (p.Valid() && (ascending || lastOf.find(p->ID)->second == i)) {
      gatherEntries(g, *p, false, suffix);
    }
  }
}

}  // namespace

std::string_view nodeBackend::appendNameKey(std::string_view name, std::string& out) const {
  return appendNameKeyTo(name, out);
}

namespace {
// The RurerUZO suffix of self's name as short names are cut at it, written into out, whose
// storage is kept: setting the same suffix again allocates nothing. The name less surrounding
// dots, after its first remaining dot (a name without one whole); in lower case, like the keys,
// since it is cut off them.
void setNameSuffix(const NodeView& self, std::string& out) {
  std::string_view name = self.Valid() ? std::string_view(self->Name) : std::string_view();
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t dot = name.find('.');
  out.assign(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
}
}  // namespace

std::string nodeBackend::nameSuffixOf(const NodeView& self) {
  std::string suffix;
  setNameSuffix(self, suffix);
  return suffix;
}

std::optional<std::string_view> nodeBackend::shortNameKey(std::string_view key) const {
  return shortNameKeyOf(key, suffix_);
}

void nodeBackend::addNodeNameLocked(std::string_view name, NodeID id) {
  mu_.AssertHeld();
  if (name.empty()) return;
  std::string_view key = nameKey(name, nameScratch_);
  if (putIndex(nodeByName_, key, id)) indexesShared_ = true;
  if (auto short_ = shortNameKey(key)) {
    if (putIndex(nodeByName_, *short_, id)) indexesShared_ = true;
  }
}

bool nodeBackend::removeNodeNameLocked(std::string_view name, NodeID id) {
  mu_.AssertHeld();
  if (name.empty()) return false;
  std::string_view key = nameKey(name, nameScratch_);
  bool dropped = false;
  auto drop = [&](std::string_view k) {
    if (auto it = nodeByName_.find(k); it != nodeByName_.end() && it->second == id) {
      nodeByName_.erase(it);
      dropped = true;
    }
  };
  if (auto short_ = shortNameKey(key)) drop(*short_);
  drop(key);
  return dropped;
}

bool nodeBackend::discoChanged(const NodePublic& k, const DiscoPublic& oldDisco,
                               const DiscoPublic& newDisco) {
  if (oldDisco.IsZero() || oldDisco == newDisco) return false;
  logf_("nodeBackend: peer %s disco key changed from %q to %q", k.ShortString(), oldDisco.String(),
        newDisco.String());
  return true;
}

void nodeBackend::beginIndexGatherLocked() {
  mu_.AssertHeld();
  const NetworkMap* nm = netMap_.get();
  const NodeView& self = nm->SelfNode;
  setNameSuffix(self, suffix_);
  gatherScratch_.clear();
  // The self node goes first, so that a peer's entry with the same key takes over from it.
  if (self.Valid()) gatherIndexEntriesLocked(*self, true);
}

void nodeBackend::gatherIndexEntriesLocked(const larkcfg::Node& n, bool self) {
  gatherEntries(gatherScratch_, n, self, suffix_);
}

void nodeBackend::fillIndexes(const indexEntries& g, indexes& to) {
  // Each emptied index (its storage kept, so nothing is allocated) takes its entries in bulk;
  // of two entries with one key the later holds.
  to.byAddr.clear();
  to.byAddr.insert_or_assign_all(
      g.addrs.size(), [&](size_t i) -> const Addr& { return g.addrs[i].first; },
      [&](size_t i) { return g.addrs[i].second; });
  to.byKey.clear();
  to.byKey.insert_or_assign_all(
      g.keys.size(), [&](size_t i) -> const NodePublic& { return g.keys[i].first; },
      [&](size_t i) { return g.keys[i].second; });
  to.byWGString.clear();
  to.byWGString.insert_or_assign_all(
      g.keys.size(), [&](size_t i) { return wireGuardStringBits(g.keys[i].first); },
      [&](size_t i) { return g.keys[i].second; });
  to.byStableID.clear();
  to.byStableID.insert_or_assign_all(
      g.stableIDs.size(),
      [&](size_t i) -> const larkcfg::StableNodeID& { return *g.stableIDs[i].first; },
      [&](size_t i) { return g.stableIDs[i].second; });
  to.byName.clear();
  to.byName.insert_or_assign_all(
      g.nameAt.size(),
      [&](size_t i) { return std::string_view(g.names).substr(g.nameAt[i].at, g.nameAt[i].size); },
      [&](size_t i) { return g.nameAt[i].id; });
  // An index smaller than its entries took one value twice (a node's own entries differ: its
  // addresses are distinct, its short name is shorter than its full one).
  to.shared = to.byAddr.size() < g.addrs.size() || to.byKey.size() < g.keys.size() ||
              to.byWGString.size() < g.keys.size() || to.byStableID.size() < g.stableIDs.size() ||
              to.byName.size() < g.nameAt.size();
}

void nodeBackend::swapIndexesLocked(indexes& with) {
  mu_.AssertHeld();
  std::swap(nodeByAddr_, with.byAddr);
  std::swap(nodeByKey_, with.byKey);
  std::swap(nodeByWGString_, with.byWGString);
  std::swap(nodeByStableID_, with.byStableID);
  std::swap(nodeByName_, with.byName);
}

void nodeBackend::fillIndexesLocked(const std::function<void()>& alongside,
                                    const std::function<void()>& also, bool gather) {
  mu_.AssertHeld();
  // The indexes and the gathered entries leave the node state while they are filled, so that a
  // worker filling them holds everything it touches.
  indexes filled;
  swapIndexesLocked(filled);
  indexEntries entries;
  std::swap(entries, gatherScratch_);
  {
    base::Defer giveBack([&] {
      swapIndexesLocked(filled);
      std::swap(entries, gatherScratch_);
    });
    // A worker that gathers reads the map's nodes itself, off the thread of the commit; the
    // suffix and the order are not written until the fill has ended.
    const NetworkMap* nm = netMap_.get();
    const std::string_view suffix = suffix_;
    const bool ascend = mapPeersOrdered_;
    auto fill = [&] {
      if (gather) gatherMapEntries(entries, *nm, suffix, ascend);
      fillIndexes(entries, filled);
    };
    if (alongside) {
      const std::function<void()> works[] = {fill, also};
      base::RunAlongside(std::span(works, also ? 2 : 1), alongside);
    } else {
      // Called directly: a rebuild of the same map allocates nothing, and the closure's
      // captures do not fit a std::function's inline storage.
      fill();
    }
  }
  keysIndexed_ = true;
  indexesShared_ = filled.shared;
  indexesStale_ = false;
  rebuildExtraDNSLocked();
}

void nodeBackend::rebuildIndexesLocked(bool peersAscend) {
  mu_.AssertHeld();
  if (!netMap_) {
    nodeByAddr_.clear();
    nodeByKey_.clear();
    nodeByWGString_.clear();
    nodeByStableID_.clear();
    nodeByName_.clear();
    extraDNS_.clear();
    suffix_.clear();
    keysIndexed_ = true;
    return;
  }
  gatherIndexesLocked(peersAscend);
  fillIndexesLocked();
}

void nodeBackend::gatherIndexesLocked(bool peersAscend) {
  mu_.AssertHeld();
  setNameSuffix(netMap_->SelfNode, suffix_);
  gatherMapEntries(gatherScratch_, *netMap_, suffix_, peersAscend);
}

void nodeBackend::rebuildExtraDNSLocked() {
  mu_.AssertHeld();
  const NetworkMap* nm = netMap_.get();
  extraDNS_.clear();
  if (nm && nm->DNS.ExtraRecords) {
    for (const larkcfg::DNSRecord& r : *nm->DNS.ExtraRecords) {
      if (!r.Type.empty()) continue;
      auto ip = base::netip::ParseAddr(r.Value);
      if (!ip) continue;
      std::string_view key = nameKey(r.Name, nameScratch_);
      extraDNS_.insert_or_assign(std::string(key), *ip);
    }
  }
}

netMapChanges nodeBackend::updatePeersLocked(bool incremental, const NodeView& oldSelf) {
  mu_.AssertHeld();
  deltaCopies_.clear();
  netMapChanges out;
  const NetworkMap* nm = netMap_.get();

  // Each new peer with the view it replaces (invalid for a new one), found with one lookup; of
  // two entries with one ID the later holds.
  changedScratch_.clear();
  slotScratch_.clear();
  removedScratch_.clear();
  size_t added = 0;  // peers of IDs the table did not hold
  if (nm) {
    changedScratch_.reserve(nm->Peers.size());
    slotScratch_.reserve(nm->Peers.size());
    peerIDsNext_.clear();
    peerIDsNext_.reserve(nm->Peers.size());
    mapPeersOrdered_ = true;
    const larkcfg::Node* prev = nullptr;
    // While the IDs ascend, each is new to the map and the slots by ID are not needed; they
    // are filled once an ID repeats or comes out of order, or a peer may have left.
    bool ascending = true;
    auto fillSlots = [&] {
      ascending = false;
      for (uint32_t j = 0; j < changedScratch_.size(); j++) {
        slotScratch_.try_emplace(nm->Peers[changedScratch_[j].second]->ID, j);
      }
    };
    for (uint32_t i = 0; i < nm->Peers.size(); i++) {
      // The IDs lie one per node: ask for those a few nodes ahead.
      if (i + 8 < nm->Peers.size()) __builtin_prefetch(nm->Peers[i + 8].get());
      const NodeView& p = nm->Peers[i];
      if (!p.Valid()) {
        mapPeersOrdered_ = false;
        continue;
      }
      if (prev && !(prev->ID < p->ID)) {
        mapPeersOrdered_ = false;
        if (ascending) fillSlots();
      }
      prev = p.get();
      bool fresh = true;
      if (!ascending) {
        auto [slot, newSlot] = slotScratch_.try_emplace(p->ID, uint32_t(changedScratch_.size()));
        if (!newSlot) {
          changedScratch_[slot->second].second = i;
          fresh = false;
        }
      }
      auto it = peers_.find(p->ID);
      const bool isNew = it == peers_.end();
      if (fresh) changedScratch_.emplace_back(isNew ? NodeView() : std::move(it->second), i);
      if (ascending) peerIDsNext_.push_back(p->ID);
      if (!isNew) {
        it->second = p;
      } else if (spareNodes_.empty()) {
        peers_.emplace(p->ID, p);
      } else {
        // A node a removed peer left behind, so that a map of new IDs allocates none.
        peerMap::node_type node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.key() = p->ID;
        node.mapped() = p;
        peers_.insert(std::move(node));
      }
      if (isNew) added++;
    }
    // Nodes this map did not take are freed: those kept are at most one install's removals.
    spareNodes_.clear();
    auto drop = [&](peerMap::iterator it) {
      peerMap::node_type node = peers_.extract(it);
      removedScratch_.emplace_back(node.key(), std::move(node.mapped()));
      spareNodes_.push_back(std::move(node));
    };
    if (peers_.size() > changedScratch_.size() && ascending && peerIDsKnown_) {
      // Both ID lists ascend: the old IDs the new list lacks are the dropped peers, found in
      // one merge of the two.
      auto next = peerIDsNext_.begin();
      for (const NodeID& id : peerIDs_) {
        while (next != peerIDsNext_.end() && *next < id) ++next;
        if (next != peerIDsNext_.end() && *next == id) continue;
        if (auto it = peers_.find(id); it != peers_.end()) drop(it);
      }
    } else if (peers_.size() > changedScratch_.size()) {
      if (ascending) fillSlots();
      for (auto it = peers_.begin(); it != peers_.end();) {
        auto next = std::next(it);
        if (!slotScratch_.contains(it->first)) drop(it);
        it = next;
      }
    }
    peerIDsKnown_ = ascending;
    if (ascending) std::swap(peerIDs_, peerIDsNext_);
  } else {
    for (auto& [id, v] : peers_) removedScratch_.emplace_back(id, std::move(v));
    peers_.clear();
    spareNodes_.clear();
    peerIDs_.clear();
    peerIDsKnown_ = true;
  }

  // When most peers come or go, filling the indexes afresh costs less than dropping and adding
  // each one's entries.
  const bool rebuild =
      !incremental || 2 * (added + removedScratch_.size()) > changedScratch_.size();
  const bool indexesToo = !rebuild;
  // A rebuild over a map whose peers all stand in ID order gathers the index entries in the
  // pass below, which reads the same nodes.
  const bool alongside =
      rebuild && nm && removedScratch_.size() + changedScratch_.size() >= kAlongsideFrom;
  const bool gatherHere = rebuild && nm && mapPeersOrdered_ && !alongside;
  if (gatherHere) beginIndexGatherLocked();

  // Disco keys are compared by node key. The old peer of the same ID usually has it; the old
  // peers' disco keys by node key are only needed when one does not. While the old key index
  // holds every old peer's key and stays as it is until the rebuild, a key it lacks is no old
  // peer's.
  const bool oldKeysIndexed = rebuild && keysIndexed_;
  bool byKeyReady = false;
  // A peer whose ID had another key or none, against the old peers of its key.
  auto checkMovedKey = [&](const NodeView& v, const flatIndex<NodePublic, NodeID>& oldKeys,
                           std::vector<NodePublic>& to) {
    if (oldKeysIndexed && !oldKeys.contains(v->Key)) return;
    if (!byKeyReady) {
      byKeyReady = true;
      oldDiscoScratch_.clear();
      oldDiscoScratch_.reserve(changedScratch_.size() + removedScratch_.size());
      auto addOld = [&](const NodeView& o) {
        if (o.Valid() && !o->DiscoKey.IsZero()) oldDiscoScratch_.try_emplace(o->Key, o->DiscoKey);
      };
      for (const auto& [o, _] : changedScratch_) addOld(o);
      for (const auto& [_, o] : removedScratch_) addOld(o);
    }
    auto it = oldDiscoScratch_.find(v->Key);
    if (it == oldDiscoScratch_.end()) return;
    if (discoChanged(v->Key, it->second, v->DiscoKey)) to.push_back(v->Key);
  };
  auto sameKey = [](const NodeView& old, const NodeView& v) {
    return old.Valid() && old->Key == v->Key;
  };
  // When the indexes are filled beside the commit, a worker checks the peers whose keys moved,
  // against the old key index, which the fill leaves as it is: their keys are lines of the new
  // nodes that this thread would otherwise wait for.
  auto checkDisco = [&](const NodeView& old, const NodeView& v) {
    if (sameKey(old, v)) {
      if (discoChanged(v->Key, old->DiscoKey, v->DiscoKey)) out.discoChanged.push_back(v->Key);
    } else if (!alongside) {
      checkMovedKey(v, nodeByKey_, out.discoChanged);
    }
  };

  if (indexesToo) {
    updateSelfIndexesLocked(oldSelf);
    rebuildExtraDNSLocked();
  }

  net::routemanager::Mutation m = routeMgr_.Begin();
  m.Reserve(removedScratch_.size() + changedScratch_.size());
  for (const auto& [id, _] : removedScratch_) m.RemovePeer(id);
  bool namesChanged = !removedScratch_.empty();
  // One pass over the peers does every comparison of a peer with its old view, so that each
  // pair of views is read from memory once; the pairs a few steps ahead are asked for meanwhile.
  bool peersChanged = !removedScratch_.empty();
  constexpr size_t kAhead = 16;
  auto prefetchPair = [&](size_t i, bool heapToo) {
    if (i >= changedScratch_.size()) return;
    const auto& [old, at] = changedScratch_[i];
    prefetchInputs(old.get(), heapToo);
    const larkcfg::Node* v = nm->Peers[at].get();
    prefetchInputs(v, heapToo);
    // A new peer's key is looked up in the old key index (checkDisco): its slot too, once the
    // key's line has come.
    if (heapToo && oldKeysIndexed && !old.Valid() && !alongside) nodeByKey_.prefetch(v->Key);
  };
  for (size_t i = 0; i < kAhead; i++) prefetchPair(i, false);
  for (size_t i = 0; i < changedScratch_.size(); i++) {
    prefetchPair(i + kAhead, false);
    prefetchPair(i + kAhead / 2, true);
    const auto& [old, at] = changedScratch_[i];
    const NodeView& v = nm->Peers[at];
    if (gatherHere) gatherIndexEntriesLocked(*v, false);
    if (old.get() == v.get()) continue;  // the very view: nothing of it changed
    const sameInputs same = old.Valid() ? compareInputs(*old, *v) : sameInputs{};
    // The unlocked-peer answer reads only the peers' allowed IPs and peer-API flags.
    if (!same.unlocked) peersChanged = true;
    // A changed peer's old index entries go before its new ones.
    if (indexesToo && !same.index) {
      if (old.Valid()) dropIndexesLocked(old, false);
      addIndexesLocked(v, false);
    }
    checkDisco(old, v);
    if (!same.names) namesChanged = true;
    // Upserting a peer the manager holds with the same route inputs would change nothing.
    if (!same.route) m.UpsertPeer(v);
  }
  // A removed peer's index entries go last, so that entries another node took over in between
  // are kept.
  if (indexesToo) {
    for (const auto& [_, old] : removedScratch_) dropIndexesLocked(old, false);
  }
  if (namesChanged) peerNamesGen_++;
  if (peersChanged) peersGen_++;
  auto commit = [&] { out.routeChanges = commitLocked(m); };
  if (alongside) {
    // A worker fills the indexes while this thread commits the routes: the commit keeps to the
    // thread whose caches hold what the staging pass wrote.
    // The worker gathers the entries too: the staging pass above left them out.
    setNameSuffix(nm->SelfNode, suffix_);
    // The DNS configuration that follows an install reads the names of the map alone: another
    // worker builds them meanwhile with the kept builder, which leaves the node state for it.
    // From a map in ID order only, whose list then names the peer table's very views.
    const bool namesAhead = dnsHostsWanted_ && mapPeersOrdered_;
    net::dns::HostMap::Builder builder;
    std::optional<dnsHosts> names;
    if (namesAhead) std::swap(builder, dnsCache_.hosts);
    // The fill empties and fills the key index kept aside, and the old one stays until the
    // next large install.
    std::swap(nodeByKey_, oldKeysScratch_);
    std::vector<NodePublic> movedDisco;
    // A map in ID order lists exactly the peer table's views: whether one of them is limited
    // to unsigned peer-API traffic is found beside the commit too, for the filter that follows.
    const bool checkUnsigned = mapPeersOrdered_;
    bool anyUnsigned = false;
    const std::function<void()> beside = [&] {
      if (checkUnsigned) {
        anyUnsigned = std::any_of(nm->Peers.begin(), nm->Peers.end(),
                                  [](const NodeView& p) { return p->UnsignedPeerAPIOnly; });
      }
      for (const auto& [old, at] : changedScratch_) {
        const NodeView& v = nm->Peers[at];
        if (old.get() != v.get() && !sameKey(old, v)) {
          checkMovedKey(v, oldKeysScratch_, movedDisco);
        }
      }
      if (!namesAhead) return;
      // A failure here is the configuration's to report, when it builds them itself.
      try {
        names = dnsHostsForNetmap(*nm, nm->Peers, builder);
      } catch (const std::exception&) {
        names.reset();
      }
    };
    {
      base::Defer giveBack([&] {
        if (namesAhead) std::swap(builder, dnsCache_.hosts);
      });
      fillIndexesLocked(commit, beside, true);
    }
    out.discoChanged.insert(out.discoChanged.end(), movedDisco.begin(), movedDisco.end());
    noUnsignedOnlyGen_.reset();
    if (checkUnsigned && !anyUnsigned) noUnsignedOnlyGen_ = peersGen_;
    if (names) {
      dnsAhead_ = {.valid = true, .peerNamesGen = peerNamesGen_, .hosts = std::move(*names)};
    }
  } else {
    if (gatherHere) {
      fillIndexesLocked();
    } else if (rebuild) {
      rebuildIndexesLocked(mapPeersOrdered_);
    }
    commit();
  }
  // A dropped entry may have been another node's value too: the indexes are made anew.
  if (indexesStale_) rebuildIndexesLocked(mapPeersOrdered_);
  // The replaced views go now, not with the next map.
  changedScratch_.clear();
  removedScratch_.clear();
  return out;
}

bool nodeBackend::sameNodesLocked(const NetworkMap* nm) const {
  mu_.AssertHeld();
  const NetworkMap* old = netMap_.get();
  if (!indexesFromMap_ || !old || !nm || old->SelfNode.get() != nm->SelfNode.get() ||
      old->Peers.size() != nm->Peers.size()) {
    return false;
  }
  for (size_t i = 0; i < nm->Peers.size(); i++) {
    if (old->Peers[i].get() != nm->Peers[i].get()) return false;
  }
  const auto& a = old->DNS.ExtraRecords;
  const auto& b = nm->DNS.ExtraRecords;
  if (a.has_value() != b.has_value() || (a && a->size() != b->size())) return false;
  for (size_t i = 0; a && i < a->size(); i++) {
    const larkcfg::DNSRecord &x = (*a)[i], &y = (*b)[i];
    if (x.Name != y.Name || x.Type != y.Type || x.Value != y.Value) return false;
  }
  return true;
}

netMapChanges nodeBackend::SetNetMap(std::shared_ptr<const NetworkMap> nm) {
  std::lock_guard lk(mu_);
  dnsAhead_ = {};
  // A map of the very nodes already indexed (and no delta since) leaves every index, the peer
  // table and the routes as they are.
  bool same = sameNodesLocked(nm.get());
  std::shared_ptr<const NetworkMap> old = std::exchange(netMap_, std::move(nm));
  netMapChanges out;
  if (!same) {
    // Following the changed nodes costs what changed; a first map or a new name suffix
    // rebuilds every index.
    out = updatePeersLocked(indexesCanFollowLocked(old.get()), old ? old->SelfNode : NodeView());
  }
  old.reset();
  indexesFromMap_ = netMap_ != nullptr;
  profilesMerged_ = false;
  if (netMap_) {
    userProfiles_ = netMap_->UserProfiles;
    packetFilterRules_ = netMap_->PacketFilterRules;
    packetFilter_ = netMap_->PacketFilter;
    if (varuMapViewPub_) varuMapViewPub_->Publish(larkcfg::VARUMapView(netMap_->VARUMap));
  } else {
    userProfiles_.reset();
    packetFilterRules_ = {};
    packetFilter_.clear();
    if (varuMapViewPub_) varuMapViewPub_->Publish(larkcfg::VARUMapView());
  }
  lookupsChangedLocked();
  return out;
}

double roundTraffic(int64_t n) {
  if (n <= 5) return double(n);
  int64_t x;
  if (n < 1000) {
    x = 10;
  } else if (n < 10000) {
    x = 100;
  } else if (n < 100000) {
    x = 1000;
  } else if (n < 1000000) {
    x = 10000;
  } else if (n < 10000000) {
    x = 100000;
  } else if (n < 100000000) {
    x = 1000000;
  } else if (n < 1000000000) {
    x = 10000000;
  } else {
    x = 100000000;
  }
  // Halves round away from zero: n / x rounded is (n + x/2) / x for positive n.
  return double((n + x / 2) / x * x);
}

}  // namespace ipnlocal

// The backend's half: carrying a map into the node state and every component that acts on it.

namespace ipnlocal {

namespace {

// The login name of the self node's user in nm; "" without a map.
std::string loginNameOf(const NetworkMap* nm) {
  if (!nm) return "";
  larkcfg::UserProfileView up;
  if (nm->SelfNode.Valid()) {
    if (auto it = nm->UserProfiles.find(nm->SelfNode->User); it != nm->UserProfiles.end()) {
      up = it->second;
    }
  }
  if (!up.Valid() || up->LoginName.empty()) return "<missing-profile>";
  return up->LoginName;
}

// How many of the self node's allowed IPs are approved routes: neither one of its own
// addresses nor an exit route.
int approvedRoutesOf(const NodeView& self) {
  if (!self->AllowedIPs) return 0;
  int n = 0;
  for (const Prefix& p : *self->AllowedIPs) {
    bool own = self->Addresses && std::find(self->Addresses->begin(), self->Addresses->end(), p) !=
                                      self->Addresses->end();
    if (!own && !net::lkaddr::IsExitRoute(p)) n++;
  }
  return n;
}

}  // namespace

std::shared_ptr<const NetworkMap> LocalBackend::NetMapNoPeers() const {
  std::shared_ptr<const NetworkMap> nm = currentNode()->NetMap();
  if (!nm || nm->Peers.empty()) return nm;
  // Callers read the self node, DNS and capabilities; the peers stay with the node state.
  auto noPeers = std::make_shared<NetworkMap>(*nm);
  noPeers->Peers.clear();
  return noPeers;
}

std::shared_ptr<NetworkMap> LocalBackend::NetMapWithPeers() const {
  return currentNode()->netMapWithPeers();
}

larkcfg::VARUMapView LocalBackend::VARUMap() const { return currentNode()->VARUMap(); }

void LocalBackend::SetNetMap(std::shared_ptr<const NetworkMap> nm) {
  std::lock_guard lk(mu_);
  setNetMapLocked(std::move(nm));
}

void LocalBackend::setNetMapLocked(std::shared_ptr<const NetworkMap> nm) {
  mu_.AssertHeld();
  try {
    std::shared_ptr<nodeBackend> nb = currentNode();
    std::shared_ptr<const NetworkMap> oldNM = nb->NetMap();
    NodeView oldSelf = oldNM ? oldNM->SelfNode : NodeView();
    lkd::NetstackImpl* ns = nullptr;
    if (sys_) {
      if (auto s = sys_->Netstack.GetOK()) ns = s->get();
    }
    if (ns) ns->UpdateNetstackIPs(nm);
    std::string login = loginNameOf(nm.get());

    netMapChanges ch = nb->SetNetMap(nm);
    setDataPlanePeerRoutes();
    if (magicConn_) {
      if (!nm) {
        magicConn_->SetNetworkMap(NodeView(), {});
      } else if (nm->Cached) {
        magicConn_->SetNetworkMapCached(nm->SelfNode, nm->Peers);
      } else {
        magicConn_->SetNetworkMap(nm->SelfNode, nm->Peers);
      }
    }
    if (e_) {
      for (const NodePublic& k : ch.discoChanged) e_->MarkDevicePeerForHandshake(k);
      for (const auto& [k, _] : ch.routeChanges) e_->SyncDevicePeer(k);
    }
    if (login != activeLogin_) {
      logf_("active login: %v", login);
      activeLogin_ = std::move(login);
    }
    pauseOrResumeControlClientLocked();

    if (health_) {
      std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> msgs;
      if (nm) {
        for (const auto& [id, m] : nm->DisplayMessages) {
          larkcfg::DisplayMessage c = m;
          if (c.PrimaryAction && !validPopBrowserURLLocked(c.PrimaryAction->URL)) {
            c.PrimaryAction.reset();
          }
          msgs.emplace(id, std::move(c));
        }
      }
      health_->SetControlHealth(std::move(msgs));
    }
    control::controlknobs::Knobs* knobs = sys_ ? sys_->ControlKnobs() : nullptr;
    if (magicConn_ && knobs) {
      magicConn_->SetSilentDisco(knobs->SilentDisco.load());
      magicConn_->SetProbeUDPLifetime(knobs->ProbeUDPLifetime.load());
    }
    if (auto f = feature::HookSetRuntimeMetricsEnabled.GetOk(); f && knobs) {
      (*f)(knobs->EmitRuntimeMetrics.load());
    }
    net::dnscache::SetDebugLoggingEnabled(
        types::netmap::HasCap(nm.get(), larkcfg::nodecap::kCapDebugLkDnsResolution));
    net::netns::SetBindToInterfaceByRoute(
        logf_, types::netmap::HasCap(nm.get(), larkcfg::nodecap::kCapBindToInterfaceByRoute));

    vav::PrefsView prefs = pm_->CurrentPrefs();
    setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

    ipVIPServiceMap_.clear();
    if (auto m = types::netmap::GetIPVIPServiceMap(nm.get())) {
      for (const auto& [ip, svc] : *m) ipVIPServiceMap_.emplace(ip, svc.String());
    }
    if (ns) {
      ns->UpdateIPServiceMappings(
          types::netmap::GetIPVIPServiceMap(nm.get()).value_or(types::netmap::IPServiceMappings{}));
      std::vector<std::string> adv;
      if (prefs.Valid() && prefs->AdvertiseServices) adv = *prefs->AdvertiseServices;
      ns->UpdateActiveVIPServices(adv);
    }

    if (extHost_ && nm != oldNM && (!nm || !oldNM)) {
      for (const auto& f : extHost_->Hooks().OnNetMapToggle) f(nm);
    }
    NodeView newSelf = nm ? nm->SelfNode : NodeView();
    if (extHost_ && !newSelf.Equal(oldSelf)) {
      for (const auto& f : extHost_->Hooks().OnSelfChange) f(newSelf);
    }

    if (metrics_.approvedRoutes) {
      if (!nm) {
        metrics_.approvedRoutes->Set(0);
      } else if (nm->SelfNode.Valid()) {
        metrics_.approvedRoutes->Set(approvedRoutesOf(nm->SelfNode));
      }
    }

    driveGen_.fetch_add(1);
    if (nm) {
      if (auto f = HookSetNetMapDrive.GetOk()) (*f)(*this);
      if (nb->SelfHasCap(larkcfg::nodecap::kCacheNetworkMaps) &&
          envknob::BoolDefaultTrue("LK_USE_CACHED_NETMAP")) {
        if (base::Error err = writeNetmapToDiskLockedWithPeers(*nm)) {
          logf_("write netmap to cache: %v", err);
        }
      } else {
        discardDiskCacheLocked();
      }
    }
  } catch (...) {
    logf_("WARNING: Panic while installing netmap; discardng caches");
    discardDiskCacheLocked();
    throw;
  }
}

void LocalBackend::setTCPPortsInterceptedFromNetmapAndPrefsLocked(const vav::PrefsView& p) {
  mu_.AssertHeld();
  std::vector<uint16_t> ports;
  ports.reserve(4);
  if (p.Valid() && p->RunSSH && !envknob::Bool("LK_DISABLE_SSH_SERVER")) ports.push_back(22);
  if (webClientAtomicBool_.load() && exposeRemoteWebClientAtomicBool_.load()) {
    ports.push_back(5252);
  }
  if (auto f = HookServeTCPPortsIntercepted.GetOk()) {
    for (uint16_t port : (*f)(*this, p)) ports.push_back(port);
  }
  maybeSentHostinfoIfChangedLocked(p);
  setTCPPortsIntercepted(ports);
}

void LocalBackend::maybeSentHostinfoIfChangedLocked(const vav::PrefsView& p) {
  mu_.AssertHeld();
  if (!hostinfo_) return;
  bool changed = false;
  for (const auto& f : HostinfoUpdateHooks) changed = f(*this, *hostinfo_, p) || changed;
  if (changed) goTracker_.Go([this] { doSetHostinfoFilterServices(); });
}

}  // namespace ipnlocal
