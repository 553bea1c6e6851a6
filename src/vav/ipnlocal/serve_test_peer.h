// Reaches the serve parts of the backend for the tests and benchmarks, and logs a backend in on
// the serve tests' network.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "net/netmon/state.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

struct ServeTestPeer {
  static base::Error SavePrefs(LocalBackend& b, const vav::PrefsView& p,
                               const vav::NetworkProfile& np) {
    std::lock_guard lk(b.mu_);
    return b.pm_->SetPrefs(p, np);
  }
  static vav::ProfileID ProfileID(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.pm_->CurrentProfile().ID();
  }
  static LocalBackend::TCPConnHandler Handler(LocalBackend& b, uint16_t port,
                                              const base::netip::AddrPort& src,
                                              std::shared_ptr<const funnelFlow> f = nullptr) {
    return b.tcpHandlerForServe(port, src, std::move(f));
  }
  static LocalBackend::TCPConnHandler VIPHandler(LocalBackend& b, const base::netip::AddrPort& dst,
                                                 const base::netip::AddrPort& src) {
    return b.tcpHandlerForVIPService(dst, src);
  }
  static void MapVIPService(LocalBackend& b, const base::netip::Addr& ip, const std::string& svc) {
    std::lock_guard lk(b.mu_);
    b.ipVIPServiceMap_[ip] = svc;
  }
  static bool FunnelHostinfo(LocalBackend& b, larkcfg::Hostinfo& hi) {
    std::lock_guard lk(b.mu_);
    return b.maybeUpdateHostinfoFunnelLocked(hi);
  }
  static bool HashHostinfo(LocalBackend& b, larkcfg::Hostinfo& hi) {
    std::lock_guard lk(b.mu_);
    return b.maybeUpdateHostinfoServicesHashLocked(hi, b.pm_->CurrentPrefs());
  }
  static std::vector<uint16_t> Reintercept(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(b.pm_->CurrentPrefs());
  }
  static base::Error RefuseIfDaemon(LocalBackend& b, base::net::Conn& c) {
    return b.refuseIfConnectedToLarkspiredSocket(c);
  }
  static LocalBackend::TLSCertFunc CertFor(LocalBackend& b, uint16_t port, const std::string& svc) {
    return b.getTLSServeCertForPort(port, svc);
  }
  static size_t Proxies(LocalBackend& b) {
    std::lock_guard lk(b.serveProxyHandlersMu_);
    return b.serveProxyHandlers_.size();
  }
  // Puts the serve listeners' backoff on clock and gives the backend an interface snapshot
  // whose one interface holds ips.
  static void SetListenerEnv(LocalBackend& b, base::Clock* clock, const std::vector<std::string>& ips) {
    auto st = std::make_shared<net::netmon::State>();
    for (const auto& ip : ips) st->InterfaceIPs["lo"].push_back(*base::netip::ParsePrefix(ip));
    std::lock_guard lk(b.mu_);
    b.serveListenerClock_ = clock;
    b.interfaceState_ = std::move(st);
  }
  // Serve's connection bounds; change them before the first serve connection.
  static auto& Bounds(LocalBackend& b) { return b.serveBounds_; }
  static size_t ServeConns(LocalBackend& b) {
    std::lock_guard lk(b.serveConnsMu_);
    return b.serveConns_.size();
  }
  static std::shared_ptr<reverseProxy> Proxy(LocalBackend& b, const std::string& s) {
    std::lock_guard lk(b.serveProxyHandlersMu_);
    auto it = b.serveProxyHandlers_.find(s);
    return it == b.serveProxyHandlers_.end() ? nullptr : it->second;
  }
};

namespace servetest {

// The network profile of the test network.
inline vav::NetworkProfile TestNetwork() {
  vav::NetworkProfile np;
  np.RurerUZOName = "net.example";
  return np;
}

// Logs b in as user 7 on the test network, so that its profile has an ID.
inline base::Error LogIn(LocalBackend& b) {
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->NodeID = larkcfg::StableNodeID("stable1");
  persist->UserProfile.LoginName = "user@example";
  persist->UserProfile.ID = larkcfg::UserID(7);
  auto p = vav::NewPrefs();
  p->Persist = persist;
  if (base::Error err = ServeTestPeer::SavePrefs(b, p->View(), TestNetwork())) return err;
  if (ServeTestPeer::ProfileID(b).IsZero()) return base::NewError("login: no profile ID");
  return nullptr;
}

}  // namespace servetest
}  // namespace ipnlocal
