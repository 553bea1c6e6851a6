// Installing a full network map: the node state's peer table, indexes and routes.

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;
using types::key::DiscoPublic;
using types::key::NodePublic;
using types::netmap::NetworkMap;

namespace {

// Reuses an index across maps: every entry is marked with ID 0 (no node has it), the new map
// overwrites what it still holds, and what stays marked is swept. Existing keys keep their
// nodes, so a steady network allocates nothing.
template <class M>
void markIndex(M& m) {
  for (auto& [_, id] : m) id = NodeID();
}
template <class M>
void sweepIndex(M& m) {
  std::erase_if(m, [](const auto& e) { return e.second.IsZero(); });
}

// Puts k → id into m, building a key only when it is new.
template <class M, class K>
void putIndex(M& m, const K& k, NodeID id) {
  if (auto it = m.find(k); it != m.end()) {
    it->second = id;
  } else {
    m.emplace(typename M::key_type(k), id);
  }
}

}  // namespace

std::string_view nodeBackend::nameKey(std::string_view name, std::string& scratch) const {
  if (name.ends_with('.')) name.remove_suffix(1);
  scratch.assign(name);
  for (char& c : scratch) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scratch;
}

void nodeBackend::addNodeNameLocked(std::string_view name, NodeID id) {
  mu_.AssertHeld();
  if (name.empty()) return;
  std::string_view key = nameKey(name, nameScratch_);
  putIndex(nodeByName_, key, id);
  if (util::dnsname::HasSuffix(key, suffix_)) {
    putIndex(nodeByName_, util::dnsname::TrimSuffix(key, suffix_), id);
  }
}

void nodeBackend::removeNodeNameLocked(std::string_view name, NodeID id) {
  mu_.AssertHeld();
  if (name.empty()) return;
  std::string_view key = nameKey(name, nameScratch_);
  auto drop = [&](std::string_view k) {
    if (auto it = nodeByName_.find(k); it != nodeByName_.end() && it->second == id) {
      nodeByName_.erase(it);
    }
  };
  if (util::dnsname::HasSuffix(key, suffix_)) drop(util::dnsname::TrimSuffix(key, suffix_));
  drop(key);
}

bool nodeBackend::discoChanged(const NodePublic& k, const DiscoPublic& oldDisco,
                               const DiscoPublic& newDisco) {
  if (oldDisco.IsZero() || oldDisco == newDisco) return false;
  logf_("nodeBackend: peer %s disco key changed from %q to %q", k.ShortString(),
        oldDisco.String(), newDisco.String());
  return true;
}

void nodeBackend::rebuildIndexesLocked() {
  mu_.AssertHeld();
  const NetworkMap* nm = netMap_.get();
  if (!nm) {
    nodeByAddr_.clear();
    nodeByKey_.clear();
    nodeByWGString_.clear();
    nodeByStableID_.clear();
    nodeByName_.clear();
    extraDNS_.clear();
    suffix_.clear();
    return;
  }
  suffix_ = types::netmap::RurerUZOSuffix(nm);
  const NodeView& self = nm->SelfNode;
  auto forEachNode = [&](auto&& fn) {
    if (self.Valid()) fn(self);
    for (const NodeView& p : nm->Peers) {
      if (p.Valid()) fn(p);
    }
  };

  markIndex(nodeByAddr_);
  forEachNode([&](const NodeView& n) {
    if (!n->Addresses) return;
    for (const Prefix& p : *n->Addresses) {
      if (p.IsSingleIP()) putIndex(nodeByAddr_, p.Addr(), n->ID);
    }
  });
  sweepIndex(nodeByAddr_);

  markIndex(nodeByKey_);
  markIndex(nodeByWGString_);
  std::array<char, 24> wg;
  forEachNode([&](const NodeView& n) {
    putIndex(nodeByKey_, n->Key, n->ID);
    putIndex(nodeByWGString_, wireGuardGoString(n->Key, wg), n->ID);
  });
  sweepIndex(nodeByKey_);
  sweepIndex(nodeByWGString_);

  markIndex(nodeByStableID_);
  for (const NodeView& p : nm->Peers) {
    if (p.Valid()) putIndex(nodeByStableID_, p->StableID, p->ID);
  }
  sweepIndex(nodeByStableID_);

  markIndex(nodeByName_);
  forEachNode([&](const NodeView& n) { addNodeNameLocked(n->Name, n->ID); });
  sweepIndex(nodeByName_);

  extraDNS_.clear();
  if (nm->DNS.ExtraRecords) {
    for (const larkcfg::DNSRecord& r : *nm->DNS.ExtraRecords) {
      if (!r.Type.empty()) continue;
      auto ip = base::netip::ParseAddr(r.Value);
      if (!ip) continue;
      std::string_view key = nameKey(r.Name, nameScratch_);
      extraDNS_.insert_or_assign(std::string(key), *ip);
    }
  }
}

netMapChanges nodeBackend::updatePeersLocked() {
  mu_.AssertHeld();
  netMapChanges out;
  const NetworkMap* nm = netMap_.get();

  oldDiscoScratch_.clear();
  for (const auto& [_, v] : peers_) {
    if (!v->DiscoKey.IsZero()) oldDiscoScratch_.emplace_back(v->Key, v->DiscoKey);
  }
  std::sort(oldDiscoScratch_.begin(), oldDiscoScratch_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  removedScratch_.clear();
  if (nm) {
    for (auto& [_, v] : peers_) v = NodeView();
    for (const NodeView& p : nm->Peers) {
      if (p.Valid()) peers_.insert_or_assign(p->ID, p);
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.Valid()) {
        ++it;
        continue;
      }
      removedScratch_.push_back(it->first);
      it = peers_.erase(it);
    }
  } else {
    for (const auto& [id, _] : peers_) removedScratch_.push_back(id);
    peers_.clear();
  }

  for (const auto& [_, v] : peers_) {
    auto it = std::lower_bound(
        oldDiscoScratch_.begin(), oldDiscoScratch_.end(), v->Key,
        [](const std::pair<NodePublic, DiscoPublic>& e, const NodePublic& k) { return e.first < k; });
    if (it == oldDiscoScratch_.end() || it->first != v->Key) continue;
    if (discoChanged(v->Key, it->second, v->DiscoKey)) out.discoChanged.push_back(v->Key);
  }

  net::routemanager::Mutation m = routeMgr_.Begin();
  for (NodeID id : removedScratch_) m.RemovePeer(id);
  for (const auto& [_, v] : peers_) m.UpsertPeer(v);
  if (auto changes = m.Commit()) out.routeChanges = std::move(*changes);
  return out;
}

netMapChanges nodeBackend::SetNetMap(std::shared_ptr<const NetworkMap> nm) {
  std::lock_guard lk(mu_);
  netMap_ = std::move(nm);
  rebuildIndexesLocked();
  netMapChanges out = updatePeersLocked();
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
