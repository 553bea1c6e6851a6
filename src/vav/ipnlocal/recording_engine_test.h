// An engine for the backend's configuration tests: it records the filters, configurations and
// peer routes it is handed, and answers Reconfig with "no changes" when the configuration
// equals the last one, as the real engine does.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "wgengine/wgengine.h"

namespace ipnlocal::testing {

struct RecordingEngine final : wgengine::Engine {
  // One Reconfig call's configurations.
  struct ReconfigCall {
    wgengine::wgcfg::Config WG;
    wgengine::router::Config Router;
    net::dns::ConfigView DNS;
  };

  void Close() override {}
  base::Chan<std::monostate> Done() override { return base::Chan<std::monostate>::Nil(); }
  wgengine::FilterPtr GetFilter() override {
    std::lock_guard lk(mu);
    return filter;
  }
  wgengine::FilterPtr GetJailedFilter() override {
    std::lock_guard lk(mu);
    return jailed;
  }
  void InstallCaptureHook(net::packet::CaptureCallback) override {}
  void MarkDevicePeerForHandshake(const types::key::NodePublic&) override {}
  std::optional<wgengine::wgint::Peer> PeerByKey(const types::key::NodePublic&) override {
    return {};
  }
  void Ping(const base::netip::Addr&, const larkcfg::PingType&, int,
            std::function<void(const vav::ipnstate::PingResult&)>) override {}
  void ProbeLocks() override {}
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
  void RequestStatus() override {}
  base::Result<wgengine::Status> ResetAndStop() override { return wgengine::Status{}; }
  void SetFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    filter = std::move(f);
    setFilterCalls++;
  }
  void SetJailedFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    jailed = std::move(f);
  }
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource>) override {}
  void SetPeerByIPPacketFunc(
      std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)>) override {}
  void SetPeerConfigFunc(wgengine::wgcfg::PeerConfigFunc) override {}
  void SetPeerForIPFunc(
      std::function<std::optional<wgengine::PeerForIP>(const base::netip::Addr&)>) override {}
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const types::key::NodePublic&)>) override {}
  void SetPeerRoutes(const base::netip::Addr& own4, const base::netip::Addr& own6,
                     std::shared_ptr<const net::routemanager::Table> t) override {
    std::lock_guard lk(mu);
    peerRoutes = {own4, own6, t != nullptr};
  }
  void SetPeerSessionStateFunc(
      std::function<void(const types::key::NodePublic&, wgengine::PeerWireGuardState)>) override {}
  void SetSelfNode(larkcfg::NodeView) override {}
  void SetStatusCallback(wgengine::StatusCallback) override {}
  void SetWGPeerLookup(std::function<std::optional<std::string>(const std::string&)>) override {}
  void SyncDevicePeer(const types::key::NodePublic& k) override {
    std::lock_guard lk(mu);
    synced.push_back(k);
  }
  void UpdateStatus(vav::ipnstate::StatusBuilder&) override {}

  // The last SetPeerRoutes call.
  struct PeerRoutes {
    base::netip::Addr Own4, Own6;
    bool HaveTable = false;
  };

  std::mutex mu;  // guards the fields below
  wgengine::FilterPtr filter, jailed;
  int setFilterCalls = 0;
  std::vector<ReconfigCall> reconfigs;
  std::optional<PeerRoutes> peerRoutes;
  std::vector<types::key::NodePublic> synced;
};

}  // namespace ipnlocal::testing
