// Test support: an engine whose every operation does nothing, for tests to override the few
// they watch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wgengine/wgengine.h"

namespace ipnlocal::testutil {

// Getters answer null or empty, operations that can fail report success, and callbacks passed in
// are dropped without being called. Code that waits for a ping result or a status callback
// therefore gets none unless a derived engine overrides the method.
struct NopEngine : wgengine::Engine {
  void Close() override {}
  // The channel has no link to Close, whose body is empty, so closing the engine signals nothing
  // here.
  base::Chan<std::monostate> Done() override { return base::Chan<std::monostate>::Nil(); }
  wgengine::FilterPtr GetFilter() override { return nullptr; }
  wgengine::FilterPtr GetJailedFilter() override { return nullptr; }
  void InstallCaptureHook(net::packet::CaptureCallback) override {}
  void MarkDevicePeerForHandshake(const types::key::NodePublic&) override {}
  std::optional<wgengine::wgint::Peer> PeerByKey(const types::key::NodePublic&) override {
    return {};
  }
  void Ping(const base::netip::Addr&, const larkcfg::PingType&, int,
            std::function<void(const vav::ipnstate::PingResult&)>) override {}
  void ProbeLocks() override {}
  // The null error means success: the caller goes on as if the configuration had been applied.
  base::Error Reconfig(const wgengine::wgcfg::Config&, const wgengine::router::Config*,
                       net::dns::ConfigView) override {
    return nullptr;
  }
  void RequestStatus() override {}
  // Succeeds with a default-constructed status, so a stop never appears to fail.
  base::Result<wgengine::Status> ResetAndStop() override { return wgengine::Status{}; }
  void SetFilter(wgengine::FilterPtr) override {}
  void SetJailedFilter(wgengine::FilterPtr) override {}
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource>) override {}
  void SetPeerByIPPacketFunc(
      std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)>) override {}
  void SetPeerConfigFunc(wgengine::wgcfg::PeerConfigFunc) override {}
  void SetPeerForIPFunc(
      std::function<std::optional<wgengine::PeerForIP>(const base::netip::Addr&)>) override {}
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const types::key::NodePublic&)>) override {}
  void SetPeerRoutes(const base::netip::Addr&, const base::netip::Addr&,
                     std::shared_ptr<const net::routemanager::Table>) override {}
  void SetPeerSessionStateFunc(
      std::function<void(const types::key::NodePublic&, wgengine::PeerWireGuardState)>) override {}
  void SetSelfNode(larkcfg::NodeView) override {}
  void SetStatusCallback(wgengine::StatusCallback) override {}
  void SetWGPeerLookup(std::function<std::optional<std::string>(const std::string&)>) override {}
  void SyncDevicePeer(const types::key::NodePublic&) override {}
  void UpdateStatus(vav::ipnstate::StatusBuilder&) override {}
};

// Records the device calls that map installs and deltas make: handshake marks and peer syncs.
struct DeviceRecordingEngine : NopEngine {
  // Appends in call order and keeps repeats, so a test can count the marks for one key.
  void MarkDevicePeerForHandshake(const types::key::NodePublic& k) override {
    std::lock_guard lk(mu);
    handshakes.push_back(k);
  }
  void SyncDevicePeer(const types::key::NodePublic& k) override {
    std::lock_guard lk(mu);
    synced.push_back(k);
  }

  // A derived engine must not call the two methods above while holding this mutex, as std::mutex
  // cannot be locked twice by one thread.
  std::mutex mu;  // guards the fields below and those of derived engines
  // Two separate lists: the order between a handshake mark and a sync is not kept. Hold the mutex
  // to read them while other threads may still call the engine.
  std::vector<types::key::NodePublic> handshakes, synced;
};

}  // namespace ipnlocal::testutil
