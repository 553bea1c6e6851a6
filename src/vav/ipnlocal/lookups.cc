// Peer and RurerUZO lookups: the callbacks through which the WireGuard device, the engine, the
// dialer and the quad-100 resolver turn addresses, keys and names into nodes, each answered from
// one node state without the backend lock.

#include <cctype>
#include <mutex>

#include "base/format.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/lkaddr/lkaddr.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeView;
using types::key::NodePublic;

std::optional<NodePublic> nodeBackend::nodeKeyByAddr(const Addr& ip) {
  std::lock_guard lk(mu_);
  auto it = nodeByAddr_.find(ip);
  if (it == nodeByAddr_.end()) return std::nullopt;
  // The key is read in place: a copy of the view would count a reference on the node.
  if (isSelfLocked(it->second)) return netMap_->SelfNode->Key;
  auto p = peers_.find(it->second);
  if (p == peers_.end()) return NodePublic();  // indexed but gone: not found, and no route lookup
  return p->second->Key;
}

std::optional<NodePublic> lookupPeerByIPIn(nodeBackend& nb, const Addr& ip) {
  if (auto k = nb.nodeKeyByAddr(ip)) {
    if (k->IsZero()) return std::nullopt;
    return k;
  }
  auto table = nb.routeMgr().Outbound();
  if (!table) return std::nullopt;
  const net::routemanager::PeerRoute* r = table->Lookup(ip);
  if (!r) return std::nullopt;
  return r->Key;
}

std::optional<wgengine::wgcfg::PeerConfig> peerConfigIn(nodeBackend& nb, const NodePublic& k) {
  auto allowed = nb.PeerAllowedIPs(k);
  if (!allowed) return std::nullopt;
  return wgengine::wgcfg::PeerConfig{std::move(*allowed), {}};
}

std::optional<wgengine::PeerForIP> peerForIPIn(nodeBackend& nb, const Addr& ip,
                                               const types::logger::Logf& logf) {
  if (net::lkaddr::IsLarkspireIP(ip)) {
    if (auto id = nb.NodeByAddr(ip)) {
      auto n = nb.NodeByID(*id);
      if (!n) {
        logf("[unexpected] peerForIP: NodeByAddr(%v) returned node %v but NodeByID failed",
             ip.String(), id->value());
        return std::nullopt;
      }
      bool isSelf = nb.Self().Valid() && nb.Self()->ID == *id;
      return wgengine::PeerForIP{*n, isSelf, base::netip::PrefixFrom(ip, ip.BitLen())};
    }
  }
  auto table = nb.routeMgr().Outbound();
  if (!table) return std::nullopt;
  // The longest routed prefix holding ip: probe from the single address outwards.
  for (int bits = ip.BitLen(); bits >= 0; bits--) {
    Prefix p = base::netip::PrefixFrom(ip, bits).Masked();
    const net::routemanager::PeerRoute* r = table->Get(p);
    if (!r) continue;
    auto id = nb.NodeByKey(r->Key);
    if (!id) return std::nullopt;
    auto n = nb.NodeByID(*id);
    if (!n) return std::nullopt;
    return wgengine::PeerForIP{*n, false, p};
  }
  return std::nullopt;
}

std::optional<Addr> nodeAddrForNetwork(const NodeView& n, std::string_view network) {
  if (!n.Valid() || !n->Addresses || n->Addresses->empty()) return std::nullopt;
  const auto& addrs = *n->Addresses;
  auto first = [&](bool want4) -> std::optional<Addr> {
    for (const Prefix& p : addrs) {
      if (p.Addr().Is4() == want4) return p.Addr();
    }
    return std::nullopt;
  };
  if (network.ends_with('4')) return first(true);
  if (network.ends_with('6')) return first(false);
  if (auto a = first(true)) return a;
  return addrs.front().Addr();
}

std::optional<Addr> resolveRurerUZOIn(nodeBackend& nb, std::string_view host,
                                      std::string_view network, const types::logger::Logf& logf) {
  if (auto id = nb.NodeByName(host)) {
    auto n = nb.NodeByID(*id);
    if (!n) {
      logf("[unexpected] resolveRurerUZO: NodeByName(%q) returned node %v but NodeByID failed",
           host, id->value());
      return std::nullopt;
    }
    return nodeAddrForNetwork(*n, network);
  }
  auto ip = nb.ExtraDNSByName(host);
  if (!ip) return std::nullopt;
  if (network.ends_with('4') && !ip->Is4()) return std::nullopt;
  if (network.ends_with('6') && !ip->Is6()) return std::nullopt;
  return ip;
}

void appendRurerUZOAddrs(std::vector<Addr>& out, std::span<const Prefix> prefixes, bool selfV6Only,
                         bool wantAAAA) {
  bool any4 = false;
  for (const Prefix& p : prefixes) any4 = any4 || p.Addr().Is4();
  for (const Prefix& p : prefixes) {
    bool is4 = p.Addr().Is4();
    if (selfV6Only ? !is4 : (is4 || !any4 || wantAAAA)) out.push_back(p.Addr());
  }
}

std::vector<Addr> rurerUZOAddrs(std::span<const Prefix> prefixes, bool selfV6Only, bool wantAAAA) {
  std::vector<Addr> out;
  appendRurerUZOAddrs(out, prefixes, selfV6Only, wantAAAA);
  return out;
}

std::optional<NodeView> nodeBackend::nodeByFQDNLocked(std::string_view name) {
  mu_.AssertHeld();
  if (!netMap_) return std::nullopt;
  std::string_view key = nameKey(name, nameScratch_);
  if (key.find('.') == std::string_view::npos && !netMap_->DNS.Proxied) return std::nullopt;
  auto it = nodeByName_.find(key);
  if (it == nodeByName_.end()) return std::nullopt;
  return nodeByIDLocked(it->second);
}

std::optional<std::vector<Addr>> nodeBackend::rurerUZOHostAddrs(std::string_view name) {
  std::lock_guard lk(mu_);
  auto n = nodeByFQDNLocked(name);
  if (!n || !(*n)->Addresses || (*n)->Addresses->empty()) return std::nullopt;
  bool self4 = false, self6 = false;
  if (netMap_->SelfNode.Valid() && netMap_->SelfNode->Addresses) {
    for (const Prefix& p : *netMap_->SelfNode->Addresses) (p.Addr().Is4() ? self4 : self6) = true;
  }
  bool wantAAAA = netMap_->AllCaps.Contains(std::string(larkcfg::nodecap::kRureruzoAaaa));
  return rurerUZOAddrs(*(*n)->Addresses, self6 && !self4, wantAAAA);
}

std::optional<std::string> nodeBackend::rurerUZOPTR(const Addr& ip) {
  std::lock_guard lk(mu_);
  auto it = nodeByAddr_.find(ip);
  if (it == nodeByAddr_.end()) return std::nullopt;
  auto n = nodeByIDLocked(it->second);
  if (!n || (*n)->Name.empty()) return std::nullopt;
  auto fqdn = util::dnsname::ToFQDN((*n)->Name);
  if (!fqdn) return std::nullopt;
  return fqdn->String();
}

bool nodeBackend::rurerUZOSubdomainHost(std::string_view name) {
  std::lock_guard lk(mu_);
  auto n = nodeByFQDNLocked(name);
  if (!n) return false;
  if (isSelfLocked((*n)->ID)) {
    return netMap_->AllCaps.Contains(std::string(larkcfg::nodecap::kDnsSubdomainResolve));
  }
  return (*n)->HasCap(larkcfg::nodecap::kDnsSubdomainResolve);
}

}  // namespace ipnlocal

// The backend's callbacks: each reads the current node state anew, so that a change of login
// profile takes effect at once, and none takes the backend lock.

namespace ipnlocal {

std::optional<NodePublic> LocalBackend::lookupPeerByIP(const Addr& ip) {
  return lookupPeerByIPIn(*currentNode(), ip);
}

std::optional<wgengine::wgcfg::PeerConfig> LocalBackend::peerConfig(const NodePublic& k) {
  return peerConfigIn(*currentNode(), k);
}

std::optional<wgengine::PeerForIP> LocalBackend::PeerForIP(const Addr& ip) {
  return peerForIPIn(*currentNode(), ip, logf_);
}

std::pair<Addr, bool> LocalBackend::resolveRurerUZO(const std::string& name,
                                                    const std::string& network) {
  auto ip = resolveRurerUZOIn(*currentNode(), name, network, logf_);
  return {ip.value_or(Addr()), ip.has_value()};
}

std::optional<std::vector<Addr>> rurerUZOHosts::LookupHost(std::string_view name) const {
  return b->currentNode()->rurerUZOHostAddrs(name);
}

std::optional<std::string> rurerUZOHosts::LookupPTR(const Addr& ip) const {
  return b->currentNode()->rurerUZOPTR(ip);
}

bool rurerUZOHosts::SubdomainHost(std::string_view name) const {
  return b->currentNode()->rurerUZOSubdomainHost(name);
}

}  // namespace ipnlocal
