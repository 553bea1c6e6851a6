// The magic socket: the network under the WireGuard device.
//
// A Conn owns an IPv4 and an IPv6 UDP socket that survive rebinding, sorts every received
// datagram into WireGuard, disco, STUN and peer-relay traffic, seals and dispatches disco
// messages, and keeps one path record (endpoint) per peer of the network map, through which the
// device's packets leave. Its connBind is the device's bind.
//
// Lock order: Conn::mu_, then an endpoint's lock, then the peer map's disco-index lock; mu_
// before a RebindingUDPConn's lock. No disco or VARU send happens while mu_ is held: handlers
// that must send start a task.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "disco/disco.h"
#include "larkcfg/larkcfg.h"
#include "lktime/mono/mono.h"
#include "metrics/vars.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "syncs/syncs.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "util/usermetric/usermetric.h"
#include "varu/varuhttp/varuhttp.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/endpoint_tracker.h"
#include "wgengine/magicsock/engine_conn.h"
#include "wgengine/magicsock/peermap.h"
#include "wgengine/magicsock/rebinding_conn.h"
#include "wgengine/magicsock/relaymanager.h"
#include "wgengine/magicsock/udprelay_events.h"
#include "wireguard/conn/conn.h"

namespace health {
class Tracker;
}

namespace wgengine::filter {
class Filter;
}

namespace util::cloudinfo {
class CloudInfo;
}
namespace control::controlknobs {
struct Knobs;
}
namespace net::ping {
class Pinger;
}
namespace base::http {
class ResponseWriter;
class Request;
}  // namespace base::http

namespace wgengine::magicsock {

class Conn;
class endpoint;

// ---- events on the bus client "magicsock.Conn" ---------------------------------------------

// The UDP port bound after each successful bind.
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;  // "udp4" or "udp6"
};

// The home VARU region changed.
struct HomeVARUChanged {
  larkcfg::VARURegionID Old;
  larkcfg::VARURegionID New;
};

// ---- records ---------------------------------------------------------------------------------

// Per-connection traffic counters, by path. The direct and peer-relay outbound counters are the
// endpoint's (endpointOutboundMetrics), which its send adds to.
struct connMetrics : endpointOutboundMetrics {
  std::atomic<int64_t> inboundPacketsIPv4Total{0}, inboundPacketsIPv6Total{0},
      inboundPacketsVARUTotal{0}, inboundPacketsPeerRelayIPv4Total{0},
      inboundPacketsPeerRelayIPv6Total{0};
  std::atomic<int64_t> inboundBytesIPv4Total{0}, inboundBytesIPv6Total{0}, inboundBytesVARUTotal{0},
      inboundBytesPeerRelayIPv4Total{0}, inboundBytesPeerRelayIPv6Total{0};
  std::atomic<int64_t> outboundPacketsVARUTotal{0}, outboundBytesVARUTotal{0};
  // The registry's outbound dropped-packets value for reason "error".
  std::shared_ptr<metrics::Int> outboundPacketsDroppedErrors = std::make_shared<metrics::Int>();
};

// The node's disco key pair; immutable once built.
struct discoKeyPair {
  types::key::DiscoPrivate priv;
  types::key::DiscoPublic pub;
  std::string shortText;  // "d:" and 16 hex digits
};

// The current own disco key pair, replaced atomically.
class discoAtomic {
 public:
  // Builds and installs the pair of k.
  void Set(const types::key::DiscoPrivate& k);
  std::shared_ptr<const discoKeyPair> Pair() const { return pair_.Load(); }
  types::key::DiscoPublic Public() const { return Pair()->pub; }
  std::string Short() const { return Pair()->shortText; }

 private:
  syncs::AtomicValue<std::shared_ptr<const discoKeyPair>> pair_;
};

// Per peer disco key: the precomputed box key and the last ping under it.
struct discoInfo {
  types::key::DiscoPublic discoKey;
  std::string discoShort;
  types::key::DiscoShared sharedKey;
  epAddr lastPingFrom;
  base::Time lastPingTime;  // wall time
};

// Where a received disco frame came from.
inline constexpr std::string_view kDiscoRXPathVARU = "VARU";
inline constexpr std::string_view kDiscoRXPathUDP = "UDP socket";

// The peer-wide flags applied to every endpoint.
struct debugFlags {
  bool heartbeatDisabled = false;
  bool probeUDPLifetimeOn = false;
  friend bool operator==(const debugFlags&, const debugFlags&) = default;
};

// Datagram kinds of packetLooksLike.
enum class packetLooksLikeType { WireGuard = 0, STUNBinding = 1, Disco = 2 };

// A run of packets one VARU reader hands to the VARU receive function at once. The packets point
// into the reader's client buffer: they stay valid while valid is true, which the reader clears
// when it ends; it reads on once the receive function has taken them all and signalled copied.
struct varuReadBatch {
  struct packet {
    types::key::NodePublic src;
    std::span<const uint8_t> data;
  };
  base::Mutex mu;  // guards pkts, next and valid
  std::vector<packet> pkts;
  size_t next = 0;  // the first packet not yet taken
  bool valid = true;
  base::Chan<std::monostate> copied{1};
  std::shared_ptr<varu::varuhttp::Client> dc;  // keeps the buffer's owner alive
};

// One hand-off from a VARU reader to the VARU receive function; no batch means no packet (the
// bind's close wakes the receive function with one).
struct varuReadResult {
  larkcfg::VARURegionID regionID;
  std::shared_ptr<varuReadBatch> batch;
};

// Packets for one peer queued together for a VARU region's writer: one disco message, or a batch
// of WireGuard packets from one device send.
struct varuWriteRequest {
  base::netip::AddrPort addr;
  types::key::NodePublic pubKey;
  std::vector<uint8_t> b;      // the packets back to back
  std::vector<uint32_t> lens;  // the length of each packet in b, in order
  bool isDisco = false;
};

// One live VARU region connection. Copies of the record share lastWrite.
struct activeVaru {
  std::shared_ptr<varu::varuhttp::Client> c;  // owned: closed when the record is removed
  base::CancelFunc cancel;                    // ends the reader, the writer and the notifier
  base::Chan<varuWriteRequest> writeCh;       // 32 requests
  std::shared_ptr<base::Time> lastWrite;      // last handed out for sending; under Conn::mu_
  base::Time createTime;
};

// Where a peer was last heard over VARU: the region and the client of its connection then.
struct varuRoute {
  larkcfg::VARURegionID regionID;
  std::shared_ptr<varu::varuhttp::Client> dc;
};

// The last source resolved to an endpoint by one receive function.
struct epAddrEndpointCache {
  epAddr addr;
  int64_t gen = 0;
  std::shared_ptr<endpoint> de;
};

// The device-facing bind of a Conn.
class connBind final : public wireguard::conn::Bind {
 public:
  explicit connBind(Conn* c);
  // The IPv4, IPv6 and VARU receive functions and pconn4's port; fails when already open.
  base::Result<wireguard::conn::OpenResult> Open(uint16_t port) override;
  // Closes the sockets and wakes the VARU receive function; the Conn stays open.
  base::Error Close() override;
  // The sockets' batch size.
  int BatchSize() override { return kMaxBatchSize; }
  base::Error SetMark(uint32_t) override { return nullptr; }
  base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view s) override;
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const wireguard::conn::EndpointPtr& ep,
                   int offset) override;
  // Whether the bind is closed.
  bool isClosed();
  // The VARU receive function.
  wireguard::tun::IoResult receiveVARU(std::span<uint8_t> buf,
                                       std::span<wireguard::conn::ReceivedPacket> pkts);

 private:
  Conn* c_;
  base::Mutex mu_;  // guards closed_
  bool closed_ = true;
  // The VARU hand-off being taken, across calls when its packets did not all fit; the packets'
  // sources, by slot. Both used by the VARU receive function only (one caller at a time).
  std::optional<varuReadResult> varuPending_;
  std::vector<types::key::NodePublic> varuSrcs_;
  base::TrafficPoll varuPoll_;  // the VARU hand-off's polling after traffic
};

// ---- options ----------------------------------------------------------------------------------

struct Options {
  std::shared_ptr<util::eventbus::Bus> EventBus;  // required
  types::logger::Logf Logf;                       // required
  uint16_t Port = 0;                              // preferred UDP port; 0: any
  // Told the own endpoints whenever they change.
  std::function<void(const std::vector<larkcfg::Endpoint>&)> EndpointsFunc;
  // Told of VARU activity.
  std::function<void()> VARUActiveFunc;
  // How long the tunnel has carried nothing; absent: never idle.
  std::function<base::Duration()> IdleFunc;
  // Opens the sockets in place of the system (tests).
  PacketListener TestOnlyPacketListener;
  std::shared_ptr<net::netmon::Monitor> NetMon;   // required
  health::Tracker* HealthTracker = nullptr;       // may be absent
  util::usermetric::Registry* Metrics = nullptr;  // required
  // The device's peer for a node key; kept for the engine, read by nothing here.
  std::function<std::optional<wgengine::wgint::Peer>(const types::key::NodePublic&)> PeerByKeyFunc;
  // No port mapper, even when the port-mapper feature is built in.
  bool DisablePortMapper = false;
  types::key::DiscoPrivate ForceDiscoKey;  // all zero: a fresh random key
  // Switches from the coordination server (ForceBackgroundSTUN); may be absent.
  control::controlknobs::Knobs* ControlKnobs = nullptr;
  // Offered each packet received over VARU first; true consumes it.
  std::function<bool(larkcfg::VARURegionID, const types::key::NodePublic&,
                     std::span<const uint8_t>)>
      OnVARURecv;
  // The application name the VARU client announces.
  std::string VARUAppName;
  // Roots trusted for VARU TLS besides the system's; may be absent.
  std::shared_ptr<base::tls::CertPool> ExtraRootCAs;
};

// ---- debug page helpers ----------------------------------------------------------------------

// Address first (IPv4 before IPv6, then value and zone), then port.
bool addrPortLess(const base::netip::AddrPort& a, const base::netip::AddrPort& b);
// Address first; for equal addresses the port, or the VNI when the ports are equal too.
bool epAddrLess(const epAddr& a, const epAddr& b);
// A peer's name on the debug page: its map name up to the first dot, else its host name.
std::string peerDebugName(const larkcfg::NodeView& n);

// ---- the magic socket ---------------------------------------------------------------------------

class Conn final : public EndpointHost, public EngineConn {
 public:
  // Builds and binds a magic socket. Fails without NetMon or EventBus, or when IPv4 cannot bind.
  static base::Result<std::unique_ptr<Conn>> NewConn(Options opts);
  // NewConn from the engine's options.
  static base::Result<std::shared_ptr<EngineConn>> NewEngineConn(EngineConnOptions opts);
  // Closes it first when still open.
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The bind to hand to the WireGuard device.
  connBind& Bind() override { return bind_; }
  // Closes sockets, timers and peers; always succeeds, a second call returns at once.
  base::Error Close() override;
  // Tells whether any link is up.
  void SetNetworkUp(bool up) override;
  // Whether the link is down (never with LK_ASSUME_NETWORK_UP_FOR_TEST).
  bool networkDown() const;
  // Changes the preferred UDP port; rebinds both families without retrying the old port.
  void SetPreferredPort(uint16_t port) override;
  // Switches the verbose lines of dlogf.
  void SetDebugLoggingEnabled(bool on) { debugLogging_.store(on); }
  // Installs the packet-capture callback that sees received disco packets.
  void InstallCaptureHook(net::packet::CaptureCallback cb) override;
  // Takes and releases mu_: a deadlock probe.
  void ProbeLocks();
  // Rebinds the sockets (after a link change) and resets every peer's path state.
  void Rebind() override;
  // The local UDP port of the IPv4 socket (0 without one).
  uint16_t LocalPort() override { return pconn4_.Port(); }
  // The number of live VARU connections.
  int VARUs() override;
  // The node's own disco public key.
  types::key::DiscoPublic DiscoPublicKey() override { return discoAtomic_.Public(); }

  // Network map intake: a full map (from the server, or from the disk cache), one peer's
  // upsert or removal, endpoint and home-region deltas. Peers gain, keep or lose endpoints.
  void SetNetworkMap(const larkcfg::NodeView& self, const std::vector<larkcfg::NodeView>& peers);
  void SetNetworkMapCached(const larkcfg::NodeView& self,
                           const std::vector<larkcfg::NodeView>& peers);
  void UpsertPeer(const larkcfg::NodeView& n);
  void RemovePeer(larkcfg::NodeID id);
  void UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& muts);
  // Installs the packet filter consulted for peer-relay capabilities.
  void SetFilter(std::shared_ptr<const wgengine::filter::Filter> f);
  // Whether filt grants src capability cap toward dst.
  static bool nodeHasCap(const wgengine::filter::Filter* filt, const larkcfg::NodeView& src,
                         const larkcfg::NodeView& dst, std::string_view cap);

  // Private key and peer-wide switches. A zeroed key stops and resets every endpoint; silent
  // disco and UDP-lifetime probing go to every endpoint once per change; homeless drops the
  // home region.
  base::Error SetPrivateKey(const types::key::NodePrivate& k) override;
  void SetSilentDisco(bool on);
  void SetProbeUDPLifetime(bool on);
  void SetHomeless(bool on);
  // Every endpoint forgets its best path and its candidates' state.
  void resetEndpointStates();

  // Replaces the own disco key with a fresh one and asks for an endpoint update.
  void RotateDiscoKey();
  // Applies a peer's in-band disco key advertisement. fromPeer is the key of the peer whose
  // session decrypted it; when that is not node's key the advertisement is ignored.
  void HandleDiscoKeyAdvertisement(const types::key::NodePublic& fromPeer,
                                   const larkcfg::NodeView& node,
                                   const types::key::DiscoPublic& key) override;
  // The LKMP advertisement of the own disco key for a fresh session with peer; empty for none.
  std::vector<uint8_t> PriorityMessageForPeer(const types::key::NodePublic& peer) override;

  // Status and pings.
  void UpdateStatus(vav::ipnstate::StatusBuilder& sb) override;
  // When the peer last sent WireGuard data ("45s", "never").
  std::string LastRecvActivityOfNodeKey(const types::key::NodePublic& nk) override;
  // A CLI disco ping; cb is called at most once.
  void Ping(const larkcfg::NodeView& peer, std::shared_ptr<vav::ipnstate::PingResult> res, int size,
            std::function<void(const vav::ipnstate::PingResult&)> cb) override;
  // The mesh addresses of the peer-relay candidates.
  std::vector<base::netip::Addr> PeerRelays();

  // Send paths (below Send; the endpoint uses them too).
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const wireguard::conn::EndpointPtr& ep,
                   int offset);
  // Sends one datagram over UDP, counting it unless it is disco: (sent, error).
  std::pair<bool, base::Error> sendUDP(const base::netip::AddrPort& ipp, std::span<const uint8_t> b,
                                       bool isDisco, bool isGeneve);
  // Writes one datagram on the family's socket: (sent, error).
  std::pair<bool, base::Error> sendUDPStd(const base::netip::AddrPort& ipp,
                                          std::span<const uint8_t> b);
  base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view keyText);

  // Opens and dispatches one received disco packet (msg starts at the magic).
  void handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src, bool shouldBeRelayMsg,
                          const types::key::NodePublic& varuNodeSrc, std::string_view via);

  // Receive classification: (kind, Geneve-encapsulated).
  static std::pair<packetLooksLikeType, bool> packetLooksLike(std::span<const uint8_t> b);
  // Sorts one datagram from src: (Geneve flag, for the device). A datagram for the device gets
  // slot's Offset/Size adjusted (by the Geneve header) and its Endpoint set.
  std::pair<bool, bool> receiveIP(std::span<const uint8_t> b, const base::netip::AddrPort& src,
                                  epAddrEndpointCache& cache,
                                  wireguard::conn::ReceivedPacket& slot);

  // Asks for an endpoint update (one at a time; requests meanwhile fold into one rerun).
  void ReSTUN(const std::string& why) override;
  // Replaces the static endpoints; a changed list asks for an update.
  void SetStaticEndpoints(std::vector<base::netip::AddrPort> eps);
  // Installs the NetInfo callback and calls it at once with the last NetInfo, if any.
  void SetNetInfoCallback(std::function<void(const larkcfg::NetInfo&)> fn);
  // Forgets the last delivered NetInfo, so the next one is delivered even when equal.
  void ResetNetInfoLast();
  // The change log of node's endpoint.
  base::Result<std::vector<EndpointChange>> GetEndpointChanges(const larkcfg::NodeView& node);
  // Installs a VARU map (null: no VARU): closes the connections of regions that changed or
  // left, and with reSTUN asks for an endpoint update. An equal map changes nothing.
  void SetVARUMap(std::shared_ptr<const larkcfg::VARUMap> m, bool reSTUN = true);
  // The last network-check report; null before the first check.
  std::shared_ptr<const net::netcheck::Report> lastNetCheckReport() const {
    return lastNetCheckReport_.Load();
  }
  // For each VARU region, its lowest latency over the network checker's kept reports.
  std::map<larkcfg::VARURegionID, base::Duration> RecentRegionLatency() const {
    return netChecker_ ? netChecker_->RecentRegionLatency()
                       : std::map<larkcfg::VARURegionID, base::Duration>{};
  }
  // The STUN sender of the network checker: writes b on the socket of dst's family.
  base::Result<size_t> sendUDPNetcheck(std::span<const uint8_t> b, base::netip::AddrPort dst);
  // The own endpoints last published.
  std::vector<larkcfg::Endpoint> lastEndpointsForTesting();
  // Delivers ni as an endpoint update does.
  void deliverNetInfoForTesting(const larkcfg::NetInfo& ni);

  // ---- VARU region connections and the home region.

  // Chooses the home region from a network report (its preferred region, else a fallback) and
  // switches to it; returns the home region now in force, or 0. Unless forced, a node that is
  // not connected to the coordination server keeps its home region.
  larkcfg::VARURegionID maybeSetNearestVARU(const net::netcheck::Report& r, bool forced = false);
  // Makes region the home region: the gauge, health, NotePreferred to every connection, and a
  // connection to it. False with no VARU map or in homeless mode (the home region is then 0).
  bool setNearestVARU(larkcfg::VARURegionID region);
  // The current home region, or one picked from the map by a seed fixed for this socket.
  larkcfg::VARURegionID pickVARUFallback();
  // Records and forgets the region and client through which peer was last heard.
  void addVaruPeerRoute(const types::key::NodePublic& peer, larkcfg::VARURegionID region,
                        const std::shared_ptr<varu::varuhttp::Client>& dc);
  void removeVaruPeerRoute(const types::key::NodePublic& peer, larkcfg::VARURegionID region,
                           const std::shared_ptr<varu::varuhttp::Client>& dc);
  // Closes connections whose local address left the default-route interface's prefixes and
  // pings the others, closing those that do not answer within 3 s.
  void maybeCloseVARUsOnRebind(const std::vector<base::netip::Prefix>& prefixes);
  // Debug actions: close every connection and reconnect home; switch home to a random other
  // region ("no varumap", "no netinfo", "too few regions"); force the checker's preferred region.
  base::Error DebugBreakVARUConns();
  base::Error DebugPickNewVARU();
  void DebugForcePreferVARU(int region);
  // The HTML page of the socket's VARU connections, path addresses and peer endpoints. It is
  // rendered into a buffer under the locks and written after releasing them.
  void ServeHTTPDebug(base::http::ResponseWriter& w, base::http::Request& r);
  // The page's text, rendered under the locks.
  std::string renderDebugPage();
  // The home region (0 for none).
  larkcfg::VARURegionID homeVARU();

  // Test seams: moves region's last use and creation back by d; runs the idle check now.
  void ageVaruForTesting(larkcfg::VARURegionID region, base::Duration d);
  void cleanStaleVaruForTesting() { cleanStaleVaru(); }
  // The region and client of peer's route (0 and null for none).
  varuRoute varuRouteForTesting(const types::key::NodePublic& peer);
  // The client of region's connection, null for none.
  std::shared_ptr<varu::varuhttp::Client> varuClientForTesting(larkcfg::VARURegionID region);
  // Whether the idle check is pending.
  bool varuCleanupArmedForTesting();
  // The VARU map in force.
  std::shared_ptr<const larkcfg::VARUMap> varuMapForTesting();
  // Replaces the own endpoints as an endpoint update records them; later updates then keep them.
  void setLastEndpointsForTesting(std::vector<larkcfg::Endpoint> eps);

  // Inspection for tests.
  connMetrics& metricsForTesting() { return *metrics_; }
  size_t peerCountForTesting();
  std::shared_ptr<endpoint> endpointForNodeKeyForTesting(const types::key::NodePublic& nk);
  bool hasDiscoInfoForTesting(const types::key::DiscoPublic& dk);
  std::vector<epAddr> epAddrsForTesting(const types::key::NodePublic& nk);

  // Debug-history capacity of each peer endpoint for this many peers.
  static int debugRingBufferSize(int numPeers);
  // "magicsock: " lines shown only while debug logging is on.
  template <class... A>
  void dlogf(std::string_view format, const A&... args) {
    if (debugLogging_.load(std::memory_order_relaxed)) logf_(format, args...);
  }

  // ---- EndpointHost (each operation is described on the interface).
  base::Context connCtx() override { return connCtx_; }
  bool noV4() override { return noV4_.load(); }
  bool noV6() override { return noV6_.load(); }
  bool debugLogging() override { return debugLogging_.load(std::memory_order_relaxed); }
  bool closing() override { return closing_.load(); }
  bool usingCachedNetmap() override { return usingCachedNetmap_.load(); }
  monoTime initializedAt() override { return monoTime(initializedAt_.load()); }
  types::logger::Logf logf() override { return logf_; }
  types::key::NodePublic publicKeyAtomic() override;
  types::key::DiscoPublic discoPublic() override { return discoAtomic_.Public(); }
  std::string discoShort() override { return discoAtomic_.Short(); }
  base::Result<std::pair<types::key::DiscoShared, types::key::DiscoPublic>> discoSharedWith(
      const types::key::DiscoPublic& peer) override;
  std::string varuRegionCodeLocked(int regionID) override;
  relayManager& relayMgr() override { return *relayManager_; }
  base::Mutex& mu() override { return mu_; }
  endpointOutboundMetrics& outboundMetrics() override { return *metrics_; }
  ICMPPinger* wgPinger() override;
  bool debugNeverDirectUDP() override;
  bool debugDisco() override;
  base::Clock& clock() override;
  monoTime monoNow() override { return lktime::mono::Now(); }
  void goTask(std::function<void()> fn) override;
  base::Result<bool> sendDiscoMessage(const epAddr& dst, const types::key::NodePublic& dstKey,
                                      const types::key::DiscoPublic& dstDisco,
                                      const disco::Message& m, discoLogLevel level) override;
  base::Result<bool> sendAddr(base::netip::AddrPort dst, const types::key::NodePublic& pubKey,
                              std::span<const uint8_t> b, bool isDisco, bool isGeneve) override;
  base::Result<bool> sendVARUBatch(base::netip::AddrPort dst, const types::key::NodePublic& pubKey,
                                   std::span<const std::span<uint8_t>> bufs, int offset) override;
  base::Error sendUDPBatch(const epAddr& dst, std::span<const std::span<uint8_t>> bufs,
                           int offset) override;
  // Queues req on the write queue of the VARU region dst names: (accepted, error).
  base::Result<bool> queueVARUWrite(base::netip::AddrPort dst, varuWriteRequest req);
  void enqueueCallMeMaybe(base::netip::AddrPort varuAddr, std::shared_ptr<endpoint> ep) override;
  base::Result<bool> sendDiscoAllocateUDPRelayEndpointRequest(
      const epAddr& dst, const types::key::NodePublic& dstKey,
      const types::key::DiscoPublic& dstDisco, const disco::AllocateUDPRelayEndpointRequest& req,
      discoLogLevel level) override;
  void setNodeKeyForEpAddrLocked(const epAddr& p, const types::key::NodePublic& nk) override;
  int fallbackVARURegionForPeer(const types::key::NodePublic& nk) override;
  void populateCLIPingResponseLocked(vav::ipnstate::PingResult& res, base::Duration latency,
                                     const epAddr& p) override;

 private:
  friend class connBind;
  friend class lazyEndpoint;
  Conn();

  base::Error rebind(currentPortFate fate);
  // After the sockets were rebound: the VARU checks, then every peer's path state is reset.
  void afterRebind();
  BindOptions bindOptions(currentPortFate fate);
  void registerMetrics(util::usermetric::Registry* reg);
  void deregisterMetrics();
  // VARU region connections (varu.cc).
  void closeAllVaruLocked(std::string_view why);
  void closeVaruLocked(larkcfg::VARURegionID region, std::string_view why);
  // Closes region's connection and, for the home region with a key set, reconnects at once.
  void closeOrReconnectVARULocked(larkcfg::VARURegionID region, std::string_view why);
  // Connects region (0: nothing) in a task.
  void goVaruConnect(larkcfg::VARURegionID region);
  void runVaruWriter(base::Context ctx, std::shared_ptr<varu::varuhttp::Client> dc,
                     base::Chan<varuWriteRequest> ch, std::shared_ptr<syncs::WaitGroupChan> wg,
                     base::Chan<std::monostate> startGate);
  void runVaruReader(base::Context ctx, larkcfg::VARURegionID region,
                     std::shared_ptr<varu::varuhttp::Client> dc,
                     std::shared_ptr<syncs::WaitGroupChan> wg,
                     base::Chan<std::monostate> startGate);
  void logActiveVaruLocked();
  void foreachActiveVaruSortedLocked(
      const std::function<void(larkcfg::VARURegionID, const activeVaru&)>& fn);
  void setPeerLastVaruLocked(const types::key::NodePublic& peer, larkcfg::VARURegionID used,
                             larkcfg::VARURegionID asked);
  void scheduleCleanStaleVaruLocked();
  void cleanStaleVaru();
  void setNumVaruConnsLocked();

  // Own endpoints.
  void updateEndpoints(std::string why);
  base::Result<std::vector<larkcfg::Endpoint>> determineEndpoints(const base::Context& ctx);
  bool setEndpoints(const std::vector<larkcfg::Endpoint>& eps);
  base::Result<std::shared_ptr<const net::netcheck::Report>> updateNetInfo(
      const base::Context& ctx);
  void callNetInfoCallback(const larkcfg::NetInfo& ni);
  void callNetInfoCallbackLocked(const larkcfg::NetInfo& ni);
  void setNetInfoHavePortMap();
  bool shouldDoPeriodicReSTUNLocked();
  void stopPeriodicReSTUNTimerLocked();
  debugFlags debugFlagsLocked() const;
  void devPanicf(std::string msg);
  void onUDPRelayAllocResp(const UDPRelayAllocResp& resp);

  wireguard::tun::IoResult receiveIPFamily(bool v6, std::span<uint8_t> buf,
                                           std::span<wireguard::conn::ReceivedPacket> pkts,
                                           std::vector<ReceivedPacket>& scratch,
                                           epAddrEndpointCache& cache);
  base::Chan<varuWriteRequest> varuWriteChanForRegion(larkcfg::VARURegionID region,
                                                      const types::key::NodePublic& peer);
  // Classifies one packet a VARU reader delivered (copied into pkt): the endpoint when it is for
  // the device, else null (disco, a hook's, an unknown sender).
  std::shared_ptr<endpoint> processVARUPacket(larkcfg::VARURegionID region,
                                              const types::key::NodePublic& src,
                                              std::span<const uint8_t> pkt);
  void maybeRebindOnError(const base::Error& err);

  // Disco internals, mu_ held.
  std::shared_ptr<discoInfo> discoInfoForKnownPeerLocked(const types::key::DiscoPublic& k);
  void handlePingLocked(const disco::Ping& dm, const epAddr& src, discoInfo& di,
                        const types::key::NodePublic& varuNodeSrc);
  std::pair<types::key::NodePublic, bool> unambiguousNodeKeyOfPingLocked(
      const disco::Ping& dm, const types::key::DiscoPublic& dk);
  void handleCallMeMaybeLocked(const disco::Message& m, bool via, const epAddr& src,
                               const discoInfo& di, const types::key::NodePublic& varuNodeSrc);
  // The sending peer of an allocation message over VARU, with its disco state; both null (and
  // the reason logged) when the message must be dropped.
  std::pair<std::shared_ptr<endpoint>, std::shared_ptr<const endpointDisco>> allocSenderLocked(
      std::string_view kind, const epAddr& src, const discoInfo& di,
      const types::key::NodePublic& varuNodeSrc, util::clientmetric::Metric* badDisco);
  void handleAllocResponseLocked(const disco::AllocateUDPRelayEndpointResponse& m,
                                 const epAddr& src, const discoInfo& di,
                                 const types::key::NodePublic& varuNodeSrc);
  void handleAllocRequestLocked(const disco::AllocateUDPRelayEndpointRequest& m, const epAddr& src,
                                const discoInfo& di, const types::key::NodePublic& varuNodeSrc);

  // Network-map intake.
  void setNetworkMapInternal(const larkcfg::NodeView& self,
                             const std::vector<larkcfg::NodeView>& peers, bool cached);
  std::pair<bool, bool> updateNodes(const larkcfg::NodeView& self,
                                    const std::vector<larkcfg::NodeView>& peers);
  void upsertPeerLocked(const larkcfg::NodeView& n, const debugFlags& flags, int historySize);
  void logEndpointCreated(const larkcfg::NodeView& n);
  void deleteVaruRoutesLocked(const types::key::NodePublic& k);
  std::optional<candidatePeerRelay> relayCandidateLocked(const larkcfg::NodeView& n);
  void updateRelayServersSet(const wgengine::filter::Filter* filt, const larkcfg::NodeView& self,
                             const std::vector<larkcfg::NodeView>& peers);
  void startNonZeroPeersRefreshLocked();

  // Wiring, set once by NewConn.
  std::shared_ptr<util::eventbus::Bus> eventBus_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  types::logger::Logf logf_;
  std::function<void(const std::vector<larkcfg::Endpoint>&)> epFunc_;
  std::function<void()> varuActiveFunc_;
  std::function<base::Duration()> idleFunc_;
  PacketListener testOnlyPacketListener_;
  std::function<bool(larkcfg::VARURegionID, const types::key::NodePublic&,
                     std::span<const uint8_t>)>
      onVARURecv_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  health::Tracker* health_ = nullptr;
  std::string varuAppName_;
  std::function<std::optional<wgengine::wgint::Peer>(const types::key::NodePublic&)> getPeerByKey_;

  // Lifetime.
  base::Context connCtx_;
  base::CancelFunc connCtxCancel_;
  base::Chan<std::monostate> donec_;

  // Publishers and subscriptions on eventClient_.
  std::shared_ptr<util::eventbus::Publisher<UDPRelayAllocReq>> allocRelayEndpointPub_;
  std::shared_ptr<util::eventbus::Publisher<PortUpdate>> portUpdatePub_;
  std::shared_ptr<util::eventbus::Publisher<HomeVARUChanged>> homeVARUChangedPub_;
  std::shared_ptr<void> allocRespSub_;

  // Sockets.
  RebindingUDPConn pconn4_;
  RebindingUDPConn pconn6_;
  base::Chan<varuReadResult> varuRecvCh_{1};
  // Closed once the first VARU connection ever made finished its first connect attempt.
  base::Chan<std::monostate> varuStarted_;
  // The current VARU map for the clients' region lookups, outside mu_.
  syncs::AtomicValue<std::shared_ptr<const larkcfg::VARUMap>> varuMapAtomic_;
  std::shared_ptr<base::tls::CertPool> extraRootCAs_;
  const uint64_t fallbackSeed_;  // fixed for the socket's life
  connBind bind_{this};

  // Atomic state.
  std::atomic<bool> noV4_{false}, noV6_{false}, noV4Send_{false};
  syncs::AtomicValue<std::shared_ptr<const net::netcheck::Report>> lastNetCheckReport_;
  std::atomic<bool> silentDiscoOn_{false};
  std::atomic<bool> probeUDPLifetimeOn_{false};
  std::atomic<bool> networkUp_{true};
  std::atomic<bool> debugLogging_{false};
  std::atomic<bool> havePrivateKey_{false};
  syncs::AtomicValue<std::shared_ptr<const types::key::NodePublic>> publicKeyAtomic_;
  std::atomic<uint32_t> port_{0};
  syncs::AtomicValue<std::shared_ptr<const net::packet::CaptureCallback>> captureHook_;
  discoAtomic discoAtomic_;
  std::atomic<bool> usingCachedNetmap_{false};
  std::atomic<bool> onlyTCP443_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> initializedAt_{0};  // monotonic nanoseconds
  rebindThrottle rebindThrottle_;

  // mu_ guards every field below it.
  base::Mutex mu_;
  std::condition_variable_any muCond_;
  bool closed_ = false;
  bool endpointsUpdateActive_ = false;
  std::string wantEndpointsUpdate_;  // reason of a rerun asked for while one runs
  std::optional<base::Timer> periodicReSTUNTimer_;
  std::vector<base::netip::AddrPort> staticEndpoints_;
  endpointTracker endpointTracker_;
  std::function<void(const larkcfg::NetInfo&)> netInfoFunc_;
  std::optional<larkcfg::NetInfo> netInfoLast_;
  std::vector<larkcfg::Endpoint> lastEndpoints_;
  base::Time lastEndpointsTime_;
  bool lastEndpointsForTesting_ = false;  // the list was set by a test; refreshes keep it
  std::unordered_map<const endpoint*, std::function<void()>> onEndpointRefreshed_;
  peerMap peerMap_;
  std::unique_ptr<relayManager> relayManager_;
  std::unordered_map<types::key::DiscoPublic, std::shared_ptr<discoInfo>> discoInfo_;
  larkcfg::NodeView self_;
  std::unordered_map<larkcfg::NodeID, larkcfg::NodeView> peersByID_;
  std::shared_ptr<const wgengine::filter::Filter> filt_;
  bool relayClientEnabled_ = false;
  debugFlags lastFlags_;
  types::key::NodePrivate privateKey_;
  bool everHadKey_ = false;
  larkcfg::VARURegionID myVaru_;
  bool homeless_ = false;
  std::shared_ptr<const larkcfg::VARUMap> varuMap_;
  bool varuEverConnected_ = false;  // activeVaru_ "exists": a connection was ever made
  std::unordered_map<larkcfg::VARURegionID, activeVaru> activeVaru_;
  // ---- coord: why no relay connection was handed out ----
  // Why varuWriteChanForRegion refused a region's write queue.
  enum class varuRefusal : uint8_t { none, networkDown, noMap, unknownRegion, noPrivateKey };
  // Logs why a connection to region was refused, unless that cause is the last one logged:
  // one line per cause, not one per packet.
  void logVaruRefusal(varuRefusal why, larkcfg::VARURegionID region);
  // Forgets the last cause logged once a write queue is handed out again.
  void clearVaruRefusal() {
    if (lastVaruRefusal_.load(std::memory_order_relaxed) != varuRefusal::none)
      lastVaruRefusal_.store(varuRefusal::none, std::memory_order_relaxed);
  }
  std::atomic<varuRefusal> lastVaruRefusal_{varuRefusal::none};  // the last cause logged
  // The completion signal of each region's newest reader/writer pair.
  std::unordered_map<larkcfg::VARURegionID, std::shared_ptr<syncs::WaitGroupChan>> prevVaru_;
  std::unordered_map<types::key::NodePublic, varuRoute> varuRoute_;
  std::unordered_map<types::key::NodePublic, larkcfg::VARURegionID> peerLastVaru_;
  std::optional<base::Timer> varuCleanupTimer_;
  bool varuCleanupTimerArmed_ = false;

  // Remaining fields.
  std::unique_ptr<connMetrics> metrics_;
  util::usermetric::Registry* metricsRegistry_ = nullptr;
  util::usermetric::Gauge* homeVARUGauge_ = nullptr;
  std::unique_ptr<net::netcheck::Client> netChecker_;
  // Made once at construction through the port-mapper hook; null without it.
  std::shared_ptr<net::portmapper::portmappertype::Client> portMapper_;
  std::shared_ptr<void> portMapSub_;
  std::unique_ptr<util::cloudinfo::CloudInfo> cloudInfo_;
  control::controlknobs::Knobs* controlKnobs_ = nullptr;
  // NetInfo deliveries run one after another in order: a stale record never lands last.
  util::execqueue::ExecQueue netInfoQueue_;
  base::WaitGroup tasks_;  // tasks started by goTask; Close waits for them
  // Lets timer callbacks reach the Conn only while it exists: the destructor clears alive under
  // mu, waiting for a callback that is running.
  struct lifeGuard {
    std::mutex mu;  // guards alive
    bool alive = true;
  };
  std::shared_ptr<lifeGuard> life_ = std::make_shared<lifeGuard>();
  base::Once wgPingerOnce_;
  std::shared_ptr<net::ping::Pinger> icmp_;  // made on first use; closed by Close
  std::unique_ptr<ICMPPinger> wgPinger_;     // icmp_ as the endpoints see it
};

}  // namespace wgengine::magicsock
