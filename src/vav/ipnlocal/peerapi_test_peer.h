// Reaches the peer-API, app-connector and interception parts of the backend for the tests.
#pragma once

#include <mutex>
#include <string>

#include "appc/appc.h"
#include "base/format.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"

namespace ipnlocal {

// Registers, once per process, "/t/who": it answers with the caller as the connection saw it,
// "<remote ip:port> <peer node ID> self=<IsSelfUntagged> <protocol>".
inline void RegisterWhoHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPeerAPIHandler(
        "/t/who", [](PeerAPIHandler& h, base::http::ResponseWriter& w, base::http::Request& r) {
          w.WriteString(base::Sprintf("%v %d self=%v %s\n", h.RemoteAddr(), h.Peer()->ID.value(),
                                      h.IsSelfUntagged(), r.Proto));
        });
  });
}

struct PeerAPITestPeer {
  static void InitListeners(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.initPeerAPIListenerLocked();
  }
  // Bounds for the listeners made from now on.
  static void SetBounds(LocalBackend& b, peerAPIBounds bounds) {
    std::lock_guard lk(b.mu_);
    b.peerAPIBounds_ = std::make_shared<const peerAPIBounds>(bounds);
  }
  static size_t NumListeners(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.peerAPIListeners_.size();
  }
  static bool HasSocket(LocalBackend& b, size_t i) {
    std::lock_guard lk(b.mu_);
    return b.peerAPIListeners_.at(i)->ln != nullptr;
  }
  static larkcfg::Hostinfo HostinfoWithServices(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.hostInfoWithServicesLocked();
  }
  static void SetHostinfo(LocalBackend& b, larkcfg::Hostinfo hi) {
    std::lock_guard lk(b.mu_);
    b.hostinfo_ = std::make_shared<larkcfg::Hostinfo>(std::move(hi));
  }
  static std::shared_ptr<const larkcfg::Hostinfo> BaseHostinfo(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.hostinfo_;
  }
  static void SetVarRoot(LocalBackend& b, std::string dir) {
    std::lock_guard lk(b.mu_);
    b.varRoot_ = std::move(dir);
  }
  static std::string DataPath(LocalBackend& b, const vav::ProfileID& id,
                              std::initializer_list<std::string_view> elems) {
    std::lock_guard lk(b.mu_);
    return b.profileDataPathLocked(id, elems);
  }
  static base::Result<std::string> Mkdir(LocalBackend& b, const vav::ProfileID& id,
                                         std::initializer_list<std::string_view> elems) {
    std::lock_guard lk(b.mu_);
    return b.profileMkdirAllLocked(id, elems);
  }
  static void ReconfigAppC(LocalBackend& b, const larkcfg::NodeView& self,
                           const vav::PrefsView& prefs) {
    std::lock_guard lk(b.mu_);
    b.reconfigAppConnectorLocked(self, prefs);
  }
  static base::Error StoreRouteInfo(LocalBackend& b, const appc::RouteInfo& ri) {
    return b.storeRouteInfo(ri);
  }
  static void SetWebClient(LocalBackend& b, const types::netmap::NetworkMap* nm) {
    std::lock_guard lk(b.mu_);
    b.setWebClientAtomicBoolLocked(nm);
  }
  static bool WebClient(LocalBackend& b) { return b.webClientAtomicBool_.load(); }
  static void SetSSH(LocalBackend& b, bool on) { b.sshAtomicBool_.store(on); }
  // Moves the backend from Running to st as the state machine does.
  static void LeaveRunning(LocalBackend& b, vav::State st) {
    std::lock_guard lk(b.mu_);
    b.state_ = vav::State::Running;
    b.enterStateLocked(st);
  }
  static void SetIntercept(LocalBackend& b, const std::vector<uint16_t>& ports) {
    b.setTCPPortsIntercepted(ports);
  }
};

}  // namespace ipnlocal
