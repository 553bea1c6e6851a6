// The node state's indexes followed node by node: a map install touches only the entries of
// the nodes that changed, and a delta those of the nodes it names.

#include <cstring>
#include <limits>

#include "base/errors.h"

#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;

namespace {

// Deletes k from m only while it still names id; whether it did.
template <class M, class K>
bool dropIfOwned(M& m, const K& k, NodeID id) {
  auto it = m.find(k);
  if (it == m.end() || it->second != id) return false;
  m.erase(it);
  return true;
}

}  // namespace

void indexKey::assign(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) base::Fatal("indexKey: key too long");
  if (size_ > kInline && s.size() <= size_ && s.size() > kInline) {
    // A heap key of at least that size: reuse its block.
    std::memmove(heap_, s.data(), s.size());
    size_ = uint32_t(s.size());
    return;
  }
  release();
  char* to = inline_;
  if (s.size() > kInline) {
    heap_ = new char[s.size()];
    to = heap_;
  }
  if (!s.empty()) std::memcpy(to, s.data(), s.size());
  size_ = uint32_t(s.size());
}

bool sameIndexInputs(const NodeView& a, const NodeView& b) {
  if (a.get() == b.get()) return true;
  const larkcfg::Node& x = *a;
  const larkcfg::Node& y = *b;
  return x.ID == y.ID && x.Key == y.Key && x.StableID == y.StableID && x.Name == y.Name &&
         x.Addresses == y.Addresses;
}

void nodeBackend::dropIndexesLocked(const NodeView& n, bool self) {
  mu_.AssertHeld();
  NodeID id = n->ID;
  bool dropped = false;
  if (n->Addresses) {
    for (const Prefix& p : *n->Addresses) {
      if (p.IsSingleIP()) dropped |= dropIfOwned(nodeByAddr_, p.Addr(), id);
    }
  }
  // Another peer may hold the same key: the index may now miss a key a peer has.
  if (dropIfOwned(nodeByKey_, n->Key, id)) {
    keysIndexed_ = false;
    dropped = true;
  }
  dropped |= dropIfOwned(nodeByWGString_, wireGuardStringBits(n->Key), id);
  if (!self) dropped |= dropIfOwned(nodeByStableID_, n->StableID, id);
  dropped |= removeNodeNameLocked(n->Name, id);
  if (dropped && indexesShared_) indexesStale_ = true;
}

void nodeBackend::addIndexesLocked(const NodeView& n, bool self) {
  mu_.AssertHeld();
  NodeID id = n->ID;
  bool shared = false;
  if (n->Addresses) {
    for (const Prefix& p : *n->Addresses) {
      if (p.IsSingleIP()) shared |= putIndex(nodeByAddr_, p.Addr(), id);
    }
  }
  shared |= putIndex(nodeByKey_, n->Key, id);
  shared |= putIndex(nodeByWGString_, wireGuardStringBits(n->Key), id);
  if (!self) shared |= putIndex(nodeByStableID_, n->StableID, id);
  if (shared) indexesShared_ = true;
  addNodeNameLocked(n->Name, id);
}

bool nodeBackend::indexesCanFollowLocked(const types::netmap::NetworkMap* old) {
  mu_.AssertHeld();
  const types::netmap::NetworkMap* nm = netMap_.get();
  if (!old || !nm) return false;
  // Short names are cut at the self node's suffix: a new suffix changes every one of them.
  return nameSuffixOf(nm->SelfNode) == suffix_;
}

void nodeBackend::updateSelfIndexesLocked(const NodeView& was) {
  mu_.AssertHeld();
  const NodeView& self = netMap_->SelfNode;
  if (was.Valid() && self.Valid() && sameIndexInputs(was, self)) return;
  if (was.Valid()) dropIndexesLocked(was, true);
  if (self.Valid()) addIndexesLocked(self, true);
}

}  // namespace ipnlocal
