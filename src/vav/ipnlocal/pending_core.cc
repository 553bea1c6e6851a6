// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include "control/controlclient/auto.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

// Engine callbacks over the current node state.

std::optional<types::key::NodePublic> LocalBackend::lookupPeerByIP(const base::netip::Addr& ip) {
  auto nb = currentNode();
  auto id = nb->NodeByAddr(ip);
  if (!id) return std::nullopt;
  auto n = nb->NodeByID(*id);
  if (!n) return std::nullopt;
  return (*n)->Key;
}

std::optional<wgengine::wgcfg::PeerConfig> LocalBackend::peerConfig(
    const types::key::NodePublic& key) {
  auto allowed = currentNode()->PeerAllowedIPs(key);
  if (!allowed) return std::nullopt;
  return wgengine::wgcfg::PeerConfig{*allowed, {}};
}

std::optional<wgengine::PeerForIP> LocalBackend::PeerForIP(const base::netip::Addr&) {
  return std::nullopt;
}

std::pair<base::netip::Addr, bool> LocalBackend::resolveRurerUZO(const std::string&,
                                                                 const std::string&) {
  return {base::netip::Addr{}, false};
}

base::Result<base::http::Response> LocalBackend::DoNoiseRequest(base::http::Request&) {
  return std::unexpected(base::NewError("no coordination client"));
}

// Configuration file, policy, debug logging.

base::Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  return std::function<void()>([] {});
}

// Bus handlers.

void LocalBackend::setPortlistServices(const std::vector<larkcfg::Service>&) {}
void LocalBackend::setNetInfo(const larkcfg::NetInfo&) {}

// Shutdown of the other parts.

void LocalBackend::closeAppConnectorLocked() {}
void LocalBackend::closePeerAPIListenersLocked() {}

// Filter, login, profiles, reconfiguration.

std::optional<uint16_t> LocalBackend::GetPeerAPIPort(const base::netip::Addr& ip) const {
  auto ports = peerAPIPorts_.load();
  if (!ports) return std::nullopt;
  auto it = ports->find(ip);
  if (it == ports->end()) return std::nullopt;
  return it->second;
}

}  // namespace ipnlocal

namespace ipnlocal {

// State machine and coordination-client handling.

// Preferences.

void LocalBackend::updateNoSNATExitNodeWarning() {}

// Host description and control-to-node requests.

larkcfg::Hostinfo LocalBackend::hostInfoWithServicesLocked() {
  mu_.AssertHeld();
  larkcfg::Hostinfo hi = hostinfo_ ? *hostinfo_ : larkcfg::Hostinfo{};
  std::lock_guard lk(pushDeviceTokenMu_);
  hi.PushDeviceToken = pushDeviceToken_;
  return hi;
}

void LocalBackend::doSetHostinfoFilterServices() {
  std::shared_ptr<control::controlclient::Client> cc;
  larkcfg::Hostinfo hi;
  {
    std::lock_guard lk(mu_);
    if (!cc_ || !hostinfo_) return;
    cc = cc_;
    hi = hostInfoWithServicesLocked();
  }
  cc->SetHostinfo(&hi);
}

void LocalBackend::handleC2N(base::http::ResponseWriter& w, base::http::Request&) {
  w.WriteHeader(404);
}

// Network lock, disk cache, network map and engine.

void LocalBackend::lkaFilterNetmapLocked(types::netmap::NetworkMap&) {}
std::shared_ptr<const types::netmap::NetworkMap> LocalBackend::loadDiskCacheLocked() {
  return nullptr;
}

void LocalBackend::setNetMapLocked(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  mu_.AssertHeld();
  (void)currentNode()->SetNetMap(nm);
  std::shared_ptr<types::netmap::NetworkMap> noPeers;
  std::map<larkcfg::NodeID, larkcfg::NodeView> peers;
  if (nm) {
    noPeers = std::make_shared<types::netmap::NetworkMap>(*nm);
    noPeers->Peers.clear();
    for (const auto& p : nm->Peers) {
      if (p.Valid()) peers.emplace(p.ID(), p);
    }
  }
  netMapNoPeers_ = std::move(noPeers);
  peersByID_ = std::move(peers);
}

void LocalBackend::setWebClientAtomicBoolLocked(const types::netmap::NetworkMap*) {}
void LocalBackend::refreshExitNodeLocked() {}

}  // namespace ipnlocal
