// An engine for the backend's configuration tests: it records the filters, configurations and
// peer routes it is handed, and answers Reconfig with "no changes" when the configuration
// equals the last one, as the real engine does.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "vav/ipnlocal/fake_engine_test_util.h"

namespace ipnlocal::testing {

struct RecordingEngine final : testutil::NopEngine {
  // One Reconfig call's configurations.
  struct ReconfigCall {
    wgengine::wgcfg::Config WG;
    wgengine::router::Config Router;
    net::dns::ConfigView DNS;
  };
  // The last SetPeerRoutes call.
  struct PeerRoutes {
    base::netip::Addr Own4, Own6;
    bool HaveTable = false;
  };

  wgengine::FilterPtr GetFilter() override {
    std::lock_guard lk(mu);
    return filter;
  }
  wgengine::FilterPtr GetJailedFilter() override {
    std::lock_guard lk(mu);
    return jailed;
  }
  base::Error Reconfig(const wgengine::wgcfg::Config& cfg, const wgengine::router::Config* rc,
                       net::dns::ConfigView dns) override {
    std::lock_guard lk(mu);
    if (!reconfigs.empty() && wgengine::wgcfg::Equal(&reconfigs.back().WG, &cfg) &&
        wgengine::router::Equal(&reconfigs.back().Router, rc) &&
        net::dns::Equal(reconfigs.back().DNS, dns)) {
      return wgengine::ErrNoEngineChanges;
    }
    reconfigs.push_back({*wgengine::wgcfg::Clone(&cfg), *wgengine::router::Clone(rc), dns});
    return nullptr;
  }
  void SetFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    filter = std::move(f);
    setFilterCalls++;
  }
  void SetJailedFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    jailed = std::move(f);
  }
  void SetPeerRoutes(const base::netip::Addr& own4, const base::netip::Addr& own6,
                     std::shared_ptr<const net::routemanager::Table> t) override {
    std::lock_guard lk(mu);
    peerRoutes = {own4, own6, t != nullptr};
  }
  void SyncDevicePeer(const types::key::NodePublic& k) override {
    std::lock_guard lk(mu);
    synced.push_back(k);
  }

  std::mutex mu;  // guards the fields below
  wgengine::FilterPtr filter, jailed;
  int setFilterCalls = 0;
  std::vector<ReconfigCall> reconfigs;
  std::optional<PeerRoutes> peerRoutes;
  std::vector<types::key::NodePublic> synced;
};

}  // namespace ipnlocal::testing
