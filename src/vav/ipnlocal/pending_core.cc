// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include "control/controlclient/auto.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

// Engine callbacks over the current node state.

base::Result<base::http::Response> LocalBackend::DoNoiseRequest(base::http::Request&) {
  return std::unexpected(base::NewError("no coordination client"));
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

void LocalBackend::setWebClientAtomicBoolLocked(const types::netmap::NetworkMap*) {}

}  // namespace ipnlocal
