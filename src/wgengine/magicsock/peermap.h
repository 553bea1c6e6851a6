// The magic socket's index of peer endpoints, and the lazy endpoint the receive path hands the
// WireGuard device for a source not (or not yet trustworthily) bound to a peer.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/ids.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/rebinding_conn.h"
#include "wireguard/conn/conn.h"

namespace wgengine::magicsock {

class Conn;
class endpoint;

// The address and port's byte form fed into the device's cookie MAC: 4 bytes for IPv4 (an
// IPv4-mapped address is unmapped), else 16 (zero for an invalid address), then the port
// little-endian.
std::vector<uint8_t> packIPPort(const base::netip::AddrPort& ap);

// One peer endpoint and every source address currently bound to it.
struct peerInfo {
  std::shared_ptr<endpoint> ep;
  std::unordered_set<epAddr, epAddrHash> epAddrs;
};

// Peer endpoints by node key, node ID, bound source address and disco key. Every method expects
// the owning Conn's mu held; nodesOfDisco is further guarded by nodesMu.
class peerMap {
 public:
  // Number of endpoints.
  size_t nodeCount() const { return byNodeKey_.size(); }
  // Number of entries of the node-ID index (equal to nodeCount when consistent).
  size_t nodeIDCount() const { return byNodeID_.size(); }
  // The endpoint of a node key; the zero key finds nothing.
  std::shared_ptr<endpoint> endpointForNodeKey(const types::key::NodePublic& nk) const;
  // The endpoint of a node ID.
  std::shared_ptr<endpoint> endpointForNodeID(larkcfg::NodeID id) const;
  // The endpoint a source address is bound to.
  std::shared_ptr<endpoint> endpointForEpAddr(const epAddr& addr) const;
  // Calls f for every bound source address and its endpoint.
  void forEachEpAddr(
      const std::function<void(const epAddr&, const std::shared_ptr<endpoint>&)>& f) const;
  // Calls f for every endpoint.
  void forEachEndpoint(const std::function<void(const std::shared_ptr<endpoint>&)>& f) const;
  // Calls f for the endpoint of each node carrying dk until f returns false. f runs under the
  // disco index's read lock and must not change it.
  void forEachEndpointWithDiscoKey(
      const types::key::DiscoPublic& dk,
      const std::function<bool(const std::shared_ptr<endpoint>&)>& f) const;
  // Whether some node carries dk.
  bool knownPeerDiscoKey(const types::key::DiscoPublic& dk) const;
  // The node keys carrying dk (under the read lock).
  std::vector<types::key::NodePublic> nodesOfDiscoKey(const types::key::DiscoPublic& dk) const;
  // Inserts or refreshes ep, indexing its LKMP-learned (lkmp) or coordination-server disco key;
  // oldDiscoKey is the previous value of that key.
  void upsertEndpoint(const std::shared_ptr<endpoint>& ep, bool lkmp,
                      const types::key::DiscoPublic& oldDiscoKey);
  // Binds addr to the peer of nk, moving it from any other peer; a peer keeps one VNI address.
  void setNodeKeyForEpAddr(const epAddr& addr, const types::key::NodePublic& nk);
  // Removes ep (stopped and reset) from every index; null does nothing.
  void deleteEndpoint(const std::shared_ptr<endpoint>& ep);
  // Removes nk from dk's set, and the set when it is then empty.
  void cleanFromNodesOfDisco(const types::key::DiscoPublic& dk, const types::key::NodePublic& nk);
  // The bound addresses of nk (tests and status).
  std::vector<epAddr> epAddrsOf(const types::key::NodePublic& nk) const;

 private:
  std::unordered_map<types::key::NodePublic, std::shared_ptr<peerInfo>> byNodeKey_;
  std::unordered_map<epAddr, std::shared_ptr<peerInfo>, epAddrHash> byEpAddr_;
  std::unordered_map<larkcfg::NodeID, std::shared_ptr<peerInfo>> byNodeID_;
  std::unordered_map<types::key::NodePublic, epAddr> relayEpAddrByNodeKey_;
  mutable base::RWMutex nodesMu_;  // guards nodesOfDisco_
  std::unordered_map<types::key::DiscoPublic, std::unordered_set<types::key::NodePublic>>
      nodesOfDisco_;
};

// The device's endpoint for a datagram whose peer the device must confirm: the initiator's key
// of an authenticated handshake, or the peer of an authenticated transport message, binds src.
class lazyEndpoint final : public wireguard::conn::Endpoint,
                           public wireguard::conn::InitiationAwareEndpoint,
                           public wireguard::conn::PeerAwareEndpoint {
 public:
  // maybeEP: the endpoint already bound to src, or null when src is unbound.
  lazyEndpoint(Conn* c, std::shared_ptr<endpoint> maybeEP, epAddr src)
      : c_(c), maybeEP_(std::move(maybeEP)), src_(src) {}

  void ClearSrc() override {}
  base::netip::Addr DstIP() const override { return src_.ap.Addr(); }
  std::vector<uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return src_.String(); }
  base::netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  // Notes receive activity from src on the initiator's endpoint (an authenticated handshake).
  void InitiationMessagePublicKey(const std::array<uint8_t, 32>& peerPublicKey) override;
  // Binds src to the peer an authenticated transport message came from.
  void FromPeer(const std::array<uint8_t, 32>& peerPublicKey) override;

  const epAddr& src() const { return src_; }
  const std::shared_ptr<endpoint>& maybeEP() const { return maybeEP_; }

 private:
  Conn* c_;
  std::shared_ptr<endpoint> maybeEP_;
  epAddr src_;
};

}  // namespace wgengine::magicsock
