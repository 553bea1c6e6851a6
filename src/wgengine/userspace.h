// The engine's implementation record, shared by its source files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/sync.h"
#include "net/dns/manager.h"
#include "net/flowtrack/flowtrack.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "syncs/syncs.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "wgengine/wgengine.h"
#include "wgengine/wglog/wglog.h"
#include "wireguard/device/device.h"

namespace wgengine {

class userspaceEngine final : public Engine,
                              public net::connreject::ConnRejectCallbacker,
                              public std::enable_shared_from_this<userspaceEngine> {
 public:
  userspaceEngine() = default;
  ~userspaceEngine() override;

  // Engine.
  void Close() override;
  base::Chan<std::monostate> Done() override { return waitCh_; }
  FilterPtr GetFilter() override { return tundev_->GetFilter(); }
  FilterPtr GetJailedFilter() override { return tundev_->GetJailedFilter(); }
  void InstallCaptureHook(net::packet::CaptureCallback cb) override;
  void MarkDevicePeerForHandshake(const types::key::NodePublic& key) override;
  std::optional<wgint::Peer> PeerByKey(const types::key::NodePublic& key) override;
  void Ping(const base::netip::Addr& ip, const larkcfg::PingType& type, int size,
            std::function<void(const vav::ipnstate::PingResult&)> cb) override;
  void ProbeLocks() override;
  base::Error Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                       net::dns::ConfigView dnsCfg) override;
  void RequestStatus() override;
  base::Result<Status> ResetAndStop() override;
  void SetFilter(FilterPtr f) override { tundev_->SetFilter(std::move(f)); }
  void SetJailedFilter(FilterPtr f) override { tundev_->SetJailedFilter(std::move(f)); }
  void SetNetLogSource(std::shared_ptr<NetLogSource> s) override { netLogSource_.Store(s); }
  void SetPeerByIPPacketFunc(
      std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)> fn) override;
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) override;
  void SetPeerForIPFunc(
      std::function<std::optional<PeerForIP>(const base::netip::Addr&)> fn) override;
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const types::key::NodePublic&)> fn) override;
  void SetPeerRoutes(const base::netip::Addr& own4, const base::netip::Addr& own6,
                     std::shared_ptr<const net::routemanager::Table> table) override {
    tundev_->SetPeerRoutes(own4, own6, std::move(table));
  }
  void SetPeerSessionStateFunc(
      std::function<void(const types::key::NodePublic&, PeerWireGuardState)> fn) override;
  void SetSelfNode(larkcfg::NodeView self) override;
  void SetStatusCallback(StatusCallback cb) override;
  void SetWGPeerLookup(std::function<std::optional<std::string>(const std::string&)> fn) override;
  void SyncDevicePeer(const types::key::NodePublic& key) override;
  void UpdateStatus(vav::ipnstate::StatusBuilder& sb) override;

  // Conn-reject events of the engine and of the TUN wrapper; null removes the callback.
  void SetConnRejectCallback(net::connreject::Callback cb) override;

  // The engine's own lookup of the node owning ip.
  std::optional<PeerForIP> peerForIP(const base::netip::Addr& ip);
  // The selector's answer: the TUN name when ip is a DNS server reached over the mesh.
  std::string pickLink(const base::netip::Addr& ip);

  // Construction (userspace.cc) and its parts.
  friend base::Result<std::shared_ptr<Engine>> NewUserspaceEngine(types::logger::Logf logf,
                                                                  Config conf);

 private:
  struct pendingOpenFlow {
    base::Timer timer;
    uint8_t problem = 0;
  };
  using IPPredicate = std::function<bool(const base::netip::Addr&)>;
  using PeerForIPFunc = std::function<std::optional<PeerForIP>(const base::netip::Addr&)>;
  using PeerByIPFunc =
      std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)>;
  using WGPeerLookup = std::function<std::optional<std::string>(const std::string&)>;

  // status.cc
  base::Result<std::optional<Status>> getStatus();
  std::optional<vav::ipnstate::PeerStatusLite> getPeerStatusLite(const types::key::NodePublic& key);
  void setEndpoints(const std::vector<larkcfg::Endpoint>& eps);
  void linkChange(const net::netmon::ChangeDelta& delta);
  void sendLKMPPing(const base::netip::Addr& src, const base::netip::Addr& ip,
                    const larkcfg::NodeView& peer, std::shared_ptr<vav::ipnstate::PingResult> res,
                    std::function<void(const vav::ipnstate::PingResult&)> cb);
  void sendICMPEchoRequest(const base::netip::Addr& src, const base::netip::Addr& ip,
                           const larkcfg::NodeView& peer,
                           std::shared_ptr<vav::ipnstate::PingResult> res,
                           std::function<void(const vav::ipnstate::PingResult&)> cb);
  base::Result<base::netip::Addr> mySelfIPMatchingFamily(const base::netip::Addr& ip);
  void onLKMPPong(const net::packet::LKMPPongReply& pong);
  bool onICMPEchoResponse(const net::packet::Parsed& p);
  net::lktun::Response echoRespondToAll(net::packet::Parsed& p, net::lktun::Wrapper& t);

  // pendopen.cc
  net::lktun::Response trackOpenPreFilterIn(net::packet::Parsed& p, net::lktun::Wrapper& t);
  net::lktun::Response trackOpenPostFilterOut(net::packet::Parsed& p, net::lktun::Wrapper& t);
  void onOpenTimeout(const net::flowtrack::Tuple& flow);
  void notifyConnReject(const net::flowtrack::Tuple& flow, std::string reason, std::string source,
                        bool maybeBroken);

  // userspace.cc
  void handleDiscoKeyAdvertisement(const net::lktun::DiscoKeyAdvertisement& ad);
  void pollTUNUpDown();
  void watchDeviceClosed();
  bool peerOwnsIP(const types::key::NodePublic& key, const base::netip::Addr& ip);
  std::optional<types::key::NodePublic> routedPeerForIP(const base::netip::Addr& ip);

  std::shared_ptr<util::eventbus::Bus> eventBus_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  syncs::AtomicValue<std::shared_ptr<const net::connreject::Callback>> connReject_;
  util::execqueue::ExecQueue linkChangeQueue_;
  types::logger::Logf logf_;
  std::unique_ptr<wglog::Logger> wgLogger_;
  base::Chan<bool> reqCh_{1};
  base::Chan<std::monostate> waitCh_;
  std::unique_ptr<net::lktun::Wrapper> tundev_;
  std::unique_ptr<wireguard::device::Device> wgdev_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  uint16_t confListenPort_ = 0;
  std::shared_ptr<net::dns::Manager> dns_;
  std::shared_ptr<magicsock::EngineConn> magicConn_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::shared_ptr<health::Tracker> health_;
  bool netMonOwned_ = false;
  control::controlknobs::Knobs* controlKnobs_ = nullptr;
  util::usermetric::Registry* metrics_ = nullptr;
  std::string tunName_;

  syncs::AtomicValue<std::shared_ptr<const IPPredicate>> isDNSIPOverLarkspire_;

  base::Mutex wgLock_;  // serialises reconfiguration and device-peer changes; guards lastCfg_,
                        // lastRouter_, lastDNSConfig_; taken before mu_
  syncs::AtomicValue<std::shared_ptr<const PeerForIPFunc>> peerForIPFn_;
  syncs::AtomicValue<std::shared_ptr<const wgcfg::PeerConfigFunc>> peerConfigFn_;
  syncs::AtomicValue<std::shared_ptr<const PeerByIPFunc>> peerByIPFn_;
  wgcfg::Config lastCfg_;
  std::optional<router::Config> lastRouter_;
  net::dns::ConfigView lastDNSConfig_;
  std::function<base::Error()> reconfigureVPN_;

  base::Mutex mu_;  // guards the seven fields below
  larkcfg::NodeView selfNode_;
  bool closing_ = false;
  StatusCallback statusCallback_;
  std::vector<larkcfg::Endpoint> endpoints_;
  std::unordered_map<net::flowtrack::Tuple, pendingOpenFlow> pendOpen_;
  std::map<std::array<uint8_t, 8>, std::function<void(const net::packet::LKMPPongReply&)>>
      pongCallback_;
  std::unordered_map<uint32_t, std::function<void()>> icmpEchoResponseCallback_;

  syncs::AtomicValue<std::shared_ptr<NetLogSource>> netLogSource_;
  syncs::AtomicValue<std::shared_ptr<const WGPeerLookup>> wgPeerLookup_;

  bool built_ = false;  // construction completed; set before the engine is shared
  std::thread tunWatcher_, devWatcher_;
};

}  // namespace wgengine
