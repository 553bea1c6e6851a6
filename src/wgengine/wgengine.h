// The userspace engine: the data plane's owner. It wraps the tunnel device in the TUN wrapper,
// builds the DNS manager, the magic socket and the WireGuard device on top of it, and is the
// interface through which the backend drives them: keys and addresses, router and DNS settings,
// lazily made WireGuard peers, the packet filter, status, pings and link changes.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/map.h"
#include "larkcfg/record_views.h"
#include "net/connreject/connreject.h"
#include "net/dns/config.h"
#include "net/packet/packet.h"
#include "net/routemanager/table.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/engine_conn.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wgengine/wgint/wgint.h"
#include "wireguard/tun/tun.h"

namespace net::lkdial {
class Dialer;
}
namespace net::netmon {
class Monitor;
}

namespace wgengine {

// Reconfig found nothing to change. Tested by identity.
inline const base::Error& ErrNoEngineChanges = base::Sentinel("no changes made to Engine config");
// A status was asked for while the engine closes.
inline const base::Error& ErrClosingNoStatus = base::Sentinel("engine closing; no status");

// What the data plane is doing.
struct Status {
  base::Time AsOf;  // wall clock
  std::vector<vav::ipnstate::PeerStatusLite> Peers;
  std::vector<larkcfg::Endpoint> LocalAddrs;  // as last reported by the magic socket
  int VARUs = 0;                              // live relay connections
};

// Where statuses go: a status, or none with an error.
using StatusCallback = std::function<void(const Status*, base::Error)>;

// The mesh node that owns an IP.
struct PeerForIP {
  larkcfg::NodeView Node;
  bool IsSelf = false;        // the IP is one of this node's own
  base::netip::Prefix Route;  // the prefix through which the node owns the IP
};

// A peer's WireGuard session state.
enum class PeerWireGuardState : uint8_t {
  NoSession = 0,
  Handshaking = 1,
  Established = 2,
  Expired = 3,
};

// The backend's view for network-flow logging; stored, read by nothing in this system.
class NetLogSource {
 public:
  virtual ~NetLogSource() = default;
  // The node owning ip.
  virtual std::optional<larkcfg::NodeView> NodeByAddr(const base::netip::Addr& ip) = 0;
  // This node.
  virtual larkcfg::NodeView SelfNode() = 0;
};

// The filter shared by the TUN wrapper's slots.
using FilterPtr = std::shared_ptr<const filter::Filter>;

class Engine {
 public:
  virtual ~Engine() = default;

  // Shuts the engine down; a second call returns at once.
  virtual void Close() = 0;
  // Closed when shutdown has finished.
  virtual base::Chan<std::monostate> Done() = 0;
  // The TUN wrapper's packet filter.
  virtual FilterPtr GetFilter() = 0;
  // The filter for jailed peers.
  virtual FilterPtr GetJailedFilter() = 0;
  // Feeds packets to a capture sink; null removes it.
  virtual void InstallCaptureHook(net::packet::CaptureCallback cb) = 0;
  // Handshakes with the peer on its next send.
  virtual void MarkDevicePeerForHandshake(const types::key::NodePublic& key) = 0;
  // The WireGuard device's live peer; never makes one.
  virtual std::optional<wgint::Peer> PeerByKey(const types::key::NodePublic& key) = 0;
  // Pings a mesh IP by disco, LKMP or ICMP; cb gets the result at most once.
  virtual void Ping(const base::netip::Addr& ip, const larkcfg::PingType& type, int size,
                    std::function<void(const vav::ipnstate::PingResult&)> cb) = 0;
  // Takes and releases the status lock, then the reconfiguration lock.
  virtual void ProbeLocks() = 0;
  // Applies what changed; ErrNoEngineChanges when nothing did. Neither router nor dns may be
  // null.
  virtual base::Error Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                               net::dns::ConfigView dnsCfg) = 0;
  // Computes a status and hands it to the status callback; concurrent requests coalesce.
  virtual void RequestStatus() = 0;
  // Applies empty configurations and returns a final status.
  virtual base::Result<Status> ResetAndStop() = 0;
  // Installs the packet filter (atomic; safe while packets flow).
  virtual void SetFilter(FilterPtr f) = 0;
  // Installs the filter for jailed peers.
  virtual void SetJailedFilter(FilterPtr f) = 0;
  // Stores the flow-logging source.
  virtual void SetNetLogSource(std::shared_ptr<NetLogSource> s) = 0;
  // The device's destination-IP peer lookup; null removes it.
  virtual void SetPeerByIPPacketFunc(
      std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)> fn) = 0;
  // The lazy peer configuration; null stops the process.
  virtual void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) = 0;
  // The mesh node owning an IP; null removes it.
  virtual void SetPeerForIPFunc(
      std::function<std::optional<PeerForIP>(const base::netip::Addr&)> fn) = 0;
  // The first message on a new session; null removes it.
  virtual void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const types::key::NodePublic&)> fn) = 0;
  // Per-peer routes for the TUN wrapper.
  virtual void SetPeerRoutes(const base::netip::Addr& own4, const base::netip::Addr& own6,
                             std::shared_ptr<const net::routemanager::Table> table) = 0;
  // Session-state notifications; null removes them.
  virtual void SetPeerSessionStateFunc(
      std::function<void(const types::key::NodePublic&, PeerWireGuardState)> fn) = 0;
  // This node, for the source address of pings.
  virtual void SetSelfNode(larkcfg::NodeView self) = 0;
  // Where statuses go.
  virtual void SetStatusCallback(StatusCallback cb) = 0;
  // Peer names for WireGuard log lines.
  virtual void SetWGPeerLookup(
      std::function<std::optional<std::string>(const std::string&)> fn) = 0;
  // Re-applies one peer's configuration.
  virtual void SyncDevicePeer(const types::key::NodePublic& key) = 0;
  // Adds the engine's facts to a status.
  virtual void UpdateStatus(vav::ipnstate::StatusBuilder& sb) = 0;
};

// Construction options.
struct Config {
  // The OS tunnel device; null → a no-op device.
  std::unique_ptr<wireguard::tun::Device> Tun;
  bool IsTAP = false;
  // The OS router; null → the no-op router.
  std::shared_ptr<router::Router> Router;
  // The OS DNS applier; null → the no-op configurator.
  std::shared_ptr<net::dns::OSConfigurator> DNS;
  // Run after each successful DNS change.
  std::function<base::Error()> ReconfigureVPN;
  // Null → the engine makes and owns one.
  std::shared_ptr<net::netmon::Monitor> NetMon;
  std::shared_ptr<health::Tracker> HealthTracker;
  // Required.
  util::usermetric::Registry* Metrics = nullptr;
  // Null → a new one.
  std::shared_ptr<net::lkdial::Dialer> Dialer;
  std::shared_ptr<base::tls::CertPool> ExtraRootCAs;
  std::string VARUAppName;
  control::controlknobs::Knobs* ControlKnobs = nullptr;
  // Preferred UDP port of the magic socket; 0 = any.
  uint16_t ListenPort = 0;
  // Answer inbound IPv4 pings.
  bool RespondToPing = false;
  // Not supported: construction fails when set.
  std::string BIRDSocket;
  // Registers a built component in the daemon's registry.
  std::function<void(std::any)> SetSubsystem;
  // The local drive file system; registered when present.
  std::any DriveForLocal;
  std::shared_ptr<util::eventbus::Bus> EventBus;
  std::optional<types::key::DiscoPrivate> ForceDiscoKey;
  std::function<bool(larkcfg::VARURegionID, const types::key::NodePublic&,
                     std::span<const uint8_t>)>
      OnVARURecv;
  // Builds the magic socket. Required until the magic socket's own constructor is linked in.
  magicsock::EngineConnFactory NewMagicConn;
};

// Builds and starts an engine; on failure closes what it had built, in the order built.
base::Result<std::shared_ptr<Engine>> NewUserspaceEngine(types::logger::Logf logf, Config conf);

// The name of a conn-reject reason byte: "acl", "host-ip-forwarding", "shields",
// "app-connector-transit-ip-unknown", "host-firewall", else "unknown".
std::string RejectReasonName(uint8_t reason);

}  // namespace wgengine
