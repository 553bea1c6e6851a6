/*
 * Finds a peer's endpoint by node key, node ID or network address, and lists the node keys behind
 * a disco key. One shared peerInfo per endpoint sits behind the first three indexes and also
 * records the addresses that point to it, so deletion can undo them. Upserting registers the key,
 * ID and disco key; addresses are attached separately as packets prove them, or at once for
 * WireGuard-only peers. The disco index has its own mutex, while the other maps rely on the
 * caller's locking, which for lazyEndpoint is the Conn's mu_.
 */
#include "wgengine/magicsock/peermap.h"

#include <mutex>
#include <shared_mutex>

#include "base/errors.h"
#include "base/format.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/endpoint.h"

namespace wgengine::magicsock {

namespace {

// The address's standard bytes (4 or 16, nothing when invalid), then port little-endian.
std::vector<uint8_t> addrPortBytes(const base::netip::Addr& ip, uint16_t port) {
  std::vector<uint8_t> b;
  if (ip.Is4()) {
    auto a = ip.As4();
    b.assign(a.begin(), a.end());
  } else if (ip.Is6()) {
    auto a = ip.As16();
    b.assign(a.begin(), a.end());
  }
  // The low byte goes first: port 41641, which is 0xA2A9, becomes A9 A2.
  b.push_back(uint8_t(port));
  b.push_back(uint8_t(port >> 8));
  return b;
}

}  // namespace

std::vector<uint8_t> packIPPort(const base::netip::AddrPort& ap) {
  base::netip::Addr ip = ap.Addr().Unmap();
  if (!ip.IsValid()) {
    // An invalid address is packed as sixteen zero bytes plus the port, the same length as IPv6.
    std::vector<uint8_t> b(16, 0);
    b.push_back(uint8_t(ap.Port()));
    b.push_back(uint8_t(ap.Port() >> 8));
    return b;
  }
  return addrPortBytes(ip, ap.Port());
}

// ---- peerMap ------------------------------------------------------------------------------------

std::shared_ptr<endpoint> peerMap::endpointForNodeKey(const types::key::NodePublic& nk) const {
  // A zero key stands for no key and finds nothing.
  if (nk.IsZero()) return nullptr;
  auto it = byNodeKey_.find(nk);
  return it == byNodeKey_.end() ? nullptr : it->second->ep;
}

std::shared_ptr<endpoint> peerMap::endpointForNodeID(larkcfg::NodeID id) const {
  auto it = byNodeID_.find(id);
  return it == byNodeID_.end() ? nullptr : it->second->ep;
}

std::shared_ptr<endpoint> peerMap::endpointForEpAddr(const epAddr& addr) const {
  auto it = byEpAddr_.find(addr);
  return it == byEpAddr_.end() ? nullptr : it->second->ep;
}

void peerMap::forEachEpAddr(
    const std::function<void(const epAddr&, const std::shared_ptr<endpoint>&)>& f) const {
  for (const auto& [a, pi] : byEpAddr_) f(a, pi->ep);
}

void peerMap::forEachEndpoint(
    const std::function<void(const std::shared_ptr<endpoint>&)>& f) const {
  // The callback must not add or delete endpoints, since that would change the map during the
  // walk.
  for (const auto& [_, pi] : byNodeKey_) f(pi->ep);
}

void peerMap::forEachEndpointWithDiscoKey(
    const types::key::DiscoPublic& dk,
    const std::function<bool(const std::shared_ptr<endpoint>&)>& f) const {
  // The shared lock is held while f runs, so f must not call upsertEndpoint or deleteEndpoint,
  // which may lock nodesMu_ exclusively. Returning false from f ends the walk.
  std::shared_lock lk(nodesMu_);
  auto it = nodesOfDisco_.find(dk);
  if (it == nodesOfDisco_.end()) return;
  for (const auto& nk : it->second) {
    auto pi = byNodeKey_.find(nk);
    if (pi == byNodeKey_.end()) continue;
    if (!f(pi->second->ep)) return;
  }
}

bool peerMap::knownPeerDiscoKey(const types::key::DiscoPublic& dk) const {
  std::shared_lock lk(nodesMu_);
  return nodesOfDisco_.contains(dk);
}

std::vector<types::key::NodePublic> peerMap::nodesOfDiscoKey(
    const types::key::DiscoPublic& dk) const {
  std::shared_lock lk(nodesMu_);
  auto it = nodesOfDisco_.find(dk);
  if (it == nodesOfDisco_.end()) return {};
  // Returns a copy, so the caller can use the keys without holding the lock.
  return {it->second.begin(), it->second.end()};
}

void peerMap::upsertEndpoint(const std::shared_ptr<endpoint>& ep, bool lkmp,
                             const types::key::DiscoPublic& oldDiscoKey) {
  if (ep->nodeID.value() == 0)
    base::Fatal("internal error: upsertEndpoint called with zero NodeID");
  // Creates the slot if it is missing. An existing peerInfo keeps its endpoint and its addresses,
  // so repeated upserts do not lose learned paths.
  auto& pi = byNodeKey_[ep->publicKey];
  if (!pi) {
    pi = std::make_shared<peerInfo>();
    pi->ep = ep;
  }
  byNodeID_[ep->nodeID] = pi;
  auto d = ep->discoLoad();
  types::key::DiscoPublic cur;
  // lkmp selects which of the two disco keys is indexed by this call.
  if (d) cur = lkmp ? d->lkmpKey : d->controlKey;
  // The node leaves the old key's set when its key changed or is gone. For a new endpoint the old
  // key is zero and there is normally nothing to remove.
  if (!d || oldDiscoKey != cur) cleanFromNodesOfDisco(oldDiscoKey, ep->publicKey);
  if (ep->isWireguardOnly) {
    // WireGuard-only peers have their known addresses mapped right away. The list is copied first
    // so that ep->mu is not held while the maps are changed.
    std::vector<base::netip::AddrPort> known;
    {
      std::lock_guard lk(ep->mu);
      for (const auto& [ap, _] : ep->endpointStateMap) known.push_back(ap);
    }
    for (const auto& ap : known) setNodeKeyForEpAddr(epAddr{.ap = ap, .vni = {}}, ep->publicKey);
    return;
  }
  if (cur.IsZero()) return;
  std::lock_guard lk(nodesMu_);
  nodesOfDisco_[cur].insert(ep->publicKey);
}

// Makes addr point to node nk, taking it from its previous owner if it had one. An address belongs
// to one node at a time, and byEpAddr_ and the owner's epAddrs must agree.
void peerMap::setNodeKeyForEpAddr(const epAddr& addr, const types::key::NodePublic& nk) {
  if (auto it = byEpAddr_.find(addr); it != byEpAddr_.end()) {
    std::shared_ptr<peerInfo> old = it->second;
    old->epAddrs.erase(addr);
    byEpAddr_.erase(it);
    if (addr.vni.IsSet()) relayEpAddrByNodeKey_.erase(old->ep->publicKey);
  }
  // If the node is unknown, the old mapping is already gone and the address is left without an
  // owner.
  auto pit = byNodeKey_.find(nk);
  if (pit == byNodeKey_.end()) return;
  std::shared_ptr<peerInfo> pi = pit->second;
  if (addr.vni.IsSet()) {
    // A node has at most one relay address, meaning one with a VNI. A new one replaces the old in
    // both indexes, otherwise stale relay paths would pile up.
    if (auto r = relayEpAddrByNodeKey_.find(nk); r != relayEpAddrByNodeKey_.end()) {
      pi->epAddrs.erase(r->second);
      byEpAddr_.erase(r->second);
    }
    relayEpAddrByNodeKey_[nk] = addr;
  }
  pi->epAddrs.insert(addr);
  byEpAddr_[addr] = pi;
}

void peerMap::deleteEndpoint(const std::shared_ptr<endpoint>& ep) {
  if (!ep) return;
  // The endpoint is stopped before it is taken out of the indexes.
  ep->stopAndReset();
  // Both disco keys are cleaned, since either may have been indexed by an earlier upsert.
  if (auto d = ep->discoLoad()) {
    if (!d->controlKey.IsZero()) cleanFromNodesOfDisco(d->controlKey, ep->publicKey);
    if (!d->lkmpKey.IsZero()) cleanFromNodesOfDisco(d->lkmpKey, ep->publicKey);
  }
  std::shared_ptr<peerInfo> pi;
  if (auto it = byNodeKey_.find(ep->publicKey); it != byNodeKey_.end()) {
    pi = it->second;
    byNodeKey_.erase(it);
  }
  // The ID may already belong to a different endpoint, so the entry is erased only if it still
  // refers to this one.
  if (auto it = byNodeID_.find(ep->nodeID); it != byNodeID_.end() && it->second->ep == ep)
    byNodeID_.erase(it);
  if (!pi) return;
  // The local pi keeps the address set alive here, although the map entries that owned it are
  // being erased.
  for (const auto& a : pi->epAddrs) byEpAddr_.erase(a);
  relayEpAddrByNodeKey_.erase(ep->publicKey);
}

void peerMap::cleanFromNodesOfDisco(const types::key::DiscoPublic& dk,
                                    const types::key::NodePublic& nk) {
  std::lock_guard lk(nodesMu_);
  auto it = nodesOfDisco_.find(dk);
  if (it == nodesOfDisco_.end()) return;
  it->second.erase(nk);
  // Empty sets must go, because knownPeerDiscoKey tests only whether the key is present.
  if (it->second.empty()) nodesOfDisco_.erase(it);
}

std::vector<epAddr> peerMap::epAddrsOf(const types::key::NodePublic& nk) const {
  auto it = byNodeKey_.find(nk);
  if (it == byNodeKey_.end()) return {};
  return {it->second->epAddrs.begin(), it->second->epAddrs.end()};
}

// ---- lazyEndpoint -------------------------------------------------------------------------------

std::vector<uint8_t> lazyEndpoint::DstToBytes() const {
  const base::netip::Addr ip = src_.ap.Addr();
  std::vector<uint8_t> b = addrPortBytes(ip, src_.ap.Port());
  std::string_view zone = ip.Zone();
  // The zone goes between the address and the two port bytes, so fe80::1%eth0 gives 16 + 4 + 2 =
  // 22 bytes. Unlike packIPPort, this does not unmap IPv4-mapped addresses.
  b.insert(b.end() - 2, zone.begin(), zone.end());
  return b;
}

void lazyEndpoint::InitiationMessagePublicKey(const std::array<uint8_t, 32>& peerPublicKey) {
  auto k = types::key::NodePublicFromRaw32(peerPublicKey);
  // If the packet already came in on this peer's endpoint, there is nothing further to note here.
  if (maybeEP_ && maybeEP_->publicKey == k) return;
  std::shared_ptr<endpoint> ep;
  {
    // mu_ covers just the lookup. The shared_ptr keeps the endpoint alive for the calls that
    // follow without the lock.
    std::lock_guard lk(c_->mu_);
    ep = c_->peerMap_.endpointForNodeKey(k);
  }
  if (!ep) return;
  monoTime now = lktime::mono::Now();
  // Records that the peer was heard from but does not tie the source address to it; that is left
  // to FromPeer.
  ep->lastRecvUDPAny.store(now.Nanos(), std::memory_order_relaxed);
  ep->noteRecvActivity(src_, now);
}

void lazyEndpoint::FromPeer(const std::array<uint8_t, 32>& peerPublicKey) {
  auto k = types::key::NodePublicFromRaw32(peerPublicKey);
  if (maybeEP_ && maybeEP_->publicKey == k) return;
  // The lock is held from the lookup to the mapping, so the peer cannot be removed in between.
  std::lock_guard lk(c_->mu_);
  auto ep = c_->peerMap_.endpointForNodeKey(k);
  if (!ep) return;
  c_->peerMap_.setNodeKeyForEpAddr(src_, k);
  c_->logf_("magicsock: lazyEndpoint.FromPeer(%v) setting epAddr(%v) in peerMap for node(%v)",
            k.ShortString(), src_.String(), ep->nodeAddr.String());
}

void Conn::setNodeKeyForEpAddrLocked(const epAddr& p, const types::key::NodePublic& nk) {
  mu_.AssertHeld();
  peerMap_.setNodeKeyForEpAddr(p, nk);
}

}  // namespace wgengine::magicsock
