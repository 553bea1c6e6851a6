// Test access to the network report client's internals, shared by its test files.
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/tls/tls.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/state.h"

namespace net::netcheck {

class ClientTestPeer {
 public:
  static void AddHistory(Client& c, const reportState& rs, Report& r, const larkcfg::VARUMap& dm,
                         base::Time now) {
    c.addReportHistoryAndSetPreferredVARU(rs, r, dm, now);
    std::lock_guard lk(c.mu_);
    c.addReportAndPruneExpiredLocked(now, std::make_shared<const Report>(r));
  }
  static void SetTimerClock(Client& c, base::Clock* clock) { c.timerClock_ = clock; }
  // The highest latency measured so far by the run in progress; 0 without one.
  static base::Duration RunningMaxLatency(Client& c) {
    std::shared_ptr<reportState> rs;
    {
      std::lock_guard lk(c.mu_);
      rs = c.curState_;
    }
    base::Duration m;
    if (!rs) return m;
    std::lock_guard lk(rs->mu);
    for (const auto& [id, d] : rs->report.RegionLatency) m = std::max(m, d);
    return m;
  }
  static void SetVARUTLS(Client& c, base::tls::Config cfg) { c.varuTLSConfig_ = std::move(cfg); }
  static std::optional<base::netip::AddrPort> NodeAddrPort(Client& c, const larkcfg::VARUNode& n,
                                                           int port, int proto) {
    return c.nodeAddrPort(base::Background(), n, port, proto);
  }
};

// A TLS configuration that trusts only the CA certificate in the PEM file caFile.
inline base::Result<base::tls::Config> TrustingCA(const std::string& caFile) {
  std::ifstream f(caFile);
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = base::tls::CertPool::FromPEM(pem.str());
  if (!roots) return base::Unexpected(roots.error());
  base::tls::Config cfg;
  cfg.RootCAs = *roots;
  return cfg;
}

}  // namespace net::netcheck
