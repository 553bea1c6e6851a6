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


base::Error LocalBackend::Logout(const base::Context&, std::shared_ptr<vav::ipnauth::Actor>) {
  return nullptr;
}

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

void LocalBackend::stateMachineLocked() { mu_.AssertHeld(); }

void LocalBackend::enterStateLocked(vav::State newState) {
  mu_.AssertHeld();
  if (state_ == newState) return;
  state_ = newState;
  vav::Notify n;
  n.State = newState;
  sendToLocked(broadcastTarget, n);
}

std::shared_ptr<control::controlclient::Client> LocalBackend::resetControlClientLocked() {
  mu_.AssertHeld();
  if (!cc_) return nullptr;
  authURL_.clear();
  authURLTime_ = {};
  authActor_.reset();
  if (nmExpiryTimer_) {
    if (nmExpiryTimer_->Stop()) numClientStatusCalls_.fetch_add(1);
    nmExpiryTimer_.reset();
  }
  auto old = cc_;
  setControlClientLocked(nullptr);
  return old;
}

void LocalBackend::setControlClientLocked(std::shared_ptr<control::controlclient::Client> cc) {
  mu_.AssertHeld();
  cc_ = std::move(cc);
  ccAuto_ = dynamic_cast<control::controlclient::Auto*>(cc_.get());
  ignoreControlClientUpdates_.store(cc_ == nullptr);
  if (magicConn_) magicConn_->ResetNetInfoLast();
}

void LocalBackend::stopEngineAndWaitLocked() {
  mu_.AssertHeld();
  if (!e_) return;
  auto st = e_->ResetAndStop();
  if (!st) {
    logf_("stopEngineAndWait: ResetAndStop error: %v", st.error());
    return;
  }
  setWgengineStatusLocked(&*st);
}

// Preferences.


bool LocalBackend::hasNodeKeyLocked() const {
  mu_.AssertHeld();
  auto p = pm_->CurrentPrefs();
  return p->Persist && !p->Persist->PrivateNodeKey.IsZero();
}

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

base::Error LocalBackend::initLKALocked() { return nullptr; }
void LocalBackend::lkaFilterNetmapLocked(types::netmap::NetworkMap&) {}
std::shared_ptr<const types::netmap::NetworkMap> LocalBackend::loadDiskCacheLocked() {
  return nullptr;
}

void LocalBackend::setWebClientAtomicBoolLocked(const types::netmap::NetworkMap*) {}
void LocalBackend::refreshExitNodeLocked() {}

}  // namespace ipnlocal
