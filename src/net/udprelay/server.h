// The peer-relay server: allocates endpoints (a pair of client slots named by a 24-bit VNI) for
// two nodes that cannot reach each other directly, proves each client's address with a bind
// handshake, and copies every Geneve datagram of one bound client to the other.
//
// A Server runs from NewServer until Close: one reader task per UDP socket, an expiry pass every
// bindLifetime, and (unless only static addresses are offered) an address-discovery task that
// runs at start and then every 20 to 26 s.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "disco/disco.h"
#include "larkcfg/record_views.h"
#include "larkcfg/varu.h"
#include "net/udprelay/batching_conn.h"
#include "net/udprelay/metrics.h"
#include "net/udprelay/status/status.h"
#include "syncs/syncs.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"

namespace util::eventbus {
class Bus;
}
namespace util::usermetric {
class Registry;
}
namespace net::netmon {
class Monitor;
struct LocalAddrs;
}  // namespace net::netmon
namespace util::cloudinfo {
class CloudInfo;
}

namespace net::udprelay {

using base::netip::AddrPort;
using types::key::DiscoPublic;

// How long an endpoint may stay without both clients bound; also the expiry pass period.
inline constexpr base::Duration kBindLifetime = 30 * base::Second;
// How long a bound endpoint survives without a packet from either client.
inline constexpr base::Duration kSteadyStateLifetime = 5 * base::Minute;
// How often the bind-handshake secret is replaced (lazily, at the next control packet).
inline constexpr base::Duration kMACSecretRotationInterval = 2 * base::Minute;
// The largest VNI; VNI 0 is never handed out.
inline constexpr uint32_t kMaxVNI = 0xFFFFFF;

// An allocation made before any address of the server is known.
class ErrServerNotReady : public base::ErrorBase {
 public:
  explicit ErrServerNotReady(base::Duration retryAfter) : RetryAfter(retryAfter) {}
  // "server not ready, retry after 3s".
  std::string Message() const override;
  base::Duration RetryAfter;
};

// The result of an allocation, handed back by value.
struct ServerEndpoint {
  DiscoPublic ServerDisco;
  std::array<DiscoPublic, 2> ClientDisco;  // in the server's sorted order
  uint64_t LamportID = 0;
  std::vector<AddrPort> AddrPorts;  // every static candidate, then every discovered one
  uint32_t VNI = 0;
  base::Duration BindLifetime;
  base::Duration SteadyStateLifetime;
};

// The allocation answer that hands ep to a client, for the request of that generation.
disco::AllocateUDPRelayEndpointResponse AllocResponseFor(ServerEndpoint ep, uint32_t generation);

// What a STUN-only network check reports, as address discovery uses it.
struct STUNReport {
  std::vector<AddrPort> GlobalV4;  // the report's global ip:port first, then others seen twice
  std::vector<AddrPort> GlobalV6;
  std::optional<bool> MappingVariesByDestIP;  // unset: not measured
};

// The network-conditions client as address discovery uses it: STUN probes leave through the
// server's own sockets (the SendPacket function it was made with) and their answers come back
// through ReceiveSTUNPacket.
class NetChecker {
 public:
  virtual ~NetChecker() = default;
  // One STUN-only check against the map's STUN servers, bounded by the checker's own limit.
  virtual base::Result<STUNReport> GetReport(const base::Context& ctx,
                                             std::shared_ptr<const larkcfg::VARUMap> varuMap) = 0;
  // Hands over a STUN datagram that arrived on one of the server's sockets.
  virtual void ReceiveSTUNPacket(std::span<const uint8_t> pkt, AddrPort src) = 0;
};

// Sends one STUN probe through the server's sockets: (datagram, destination) → bytes written.
using SendPacketFunc = std::function<base::Result<size_t>(std::span<const uint8_t>, AddrPort)>;

// What NewServer builds its collaborators from; the defaults are the real ones.
struct ServerOptions {
  // The clock of timers and time stamps; null means the real clock. Must outlive the server.
  base::Clock* Clock = nullptr;
  // Makes the network-conditions client (log function with "netcheck: ", private monitor, send
  // function). Unset: the network report (NewNetcheckChecker).
  std::function<std::unique_ptr<NetChecker>(types::logger::Logf,
                                            std::shared_ptr<net::netmon::Monitor>, SendPacketFunc)>
      NewNetChecker;
  // The machine's regular unicast addresses; unset: the network monitor's LocalAddresses.
  std::function<base::Result<std::vector<base::netip::Addr>>()> LocalAddresses;
  // Public addresses from cloud metadata; unset: the cloud-metadata client.
  std::function<base::Result<std::vector<base::netip::Addr>>(const base::Context&)> PublicIPs;
  // Bind "udp6" too (tests on machines without IPv6 may switch it off).
  bool BindIPv6 = true;
  // The IPv4 and IPv6 addresses to listen on; unset: every address of the family.
  std::string ListenHost4;
  std::string ListenHost6;
};

// The network report as a NetChecker: STUN-only runs through send, on the private monitor.
std::unique_ptr<NetChecker> NewNetcheckChecker(types::logger::Logf logf,
                                               std::shared_ptr<net::netmon::Monitor> netMon,
                                               SendPacketFunc send);

class serverEndpoint;

class Server {
 public:
  // A running server on port (0: any, per family) or an error: the network monitor's or the
  // IPv4 bind's. registry may be null (no user metrics).
  static base::Result<std::shared_ptr<Server>> NewServer(types::logger::Logf logf, uint16_t port,
                                                         bool onlyStaticAddrPorts,
                                                         util::usermetric::Registry* registry,
                                                         ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Allocates (or returns the live) endpoint of the two clients.
  base::Result<ServerEndpoint> AllocateEndpoint(const DiscoPublic& a, const DiscoPublic& b);
  // One session per endpoint, in no fixed order; none once closed.
  std::vector<status::ServerSession> GetSessions();
  // Keeps a private deep copy of the map (none for the empty view) for address discovery.
  void SetVARUMapView(const larkcfg::VARUMapView& view);
  // Replaces the configured candidates.
  void SetStaticAddrPorts(std::vector<AddrPort> addrPorts);
  // Stops the server once: closes the sockets, waits for the tasks, drops every endpoint.
  base::Error Close();

  // Whether Close has begun (called by the owner, or by a reader whose socket failed).
  bool Closed() const { return closing_.load(); }
  // The server's disco public key; clients know the server by it.
  const DiscoPublic& DiscoPublicKey() const { return discoPublic_; }
  // The bound local ports (0 when the family has no socket).
  uint16_t Port4() const { return uc4Port_; }
  uint16_t Port6() const { return uc6Port_; }

  // Classifies one received datagram: the bytes to send (a view into b for data, into reply
  // otherwise), the destination (invalid when nothing is sent) and whether it was data.
  struct PacketResult {
    std::span<const uint8_t> out;
    AddrPort dst;
    bool isData = false;
  };
  PacketResult handlePacket(AddrPort src, std::span<const uint8_t> b, std::vector<uint8_t>& reply);

  // Test seams.
  // Runs one expiry pass now.
  void endpointGCForTesting() { endpointGC(); }
  // Runs one address discovery now and installs its result.
  void discoverForTesting() { runDiscovery(); }
  // Sets the next VNI to try.
  void setNextVNIForTesting(uint32_t v);
  // The current secret list, newest first (rotating as a control packet would).
  std::vector<std::array<uint8_t, 32>> macSecretsForTesting(base::Time now);
  base::Clock& clock() { return *clock_; }
  // The metrics of this server.
  serverMetrics& metricsForTesting() { return *metrics_; }

 private:
  using vniTable = std::unordered_map<uint32_t, std::shared_ptr<serverEndpoint>>;
  using secretList = std::vector<std::array<uint8_t, 32>>;

  Server(types::logger::Logf logf, bool onlyStaticAddrPorts, ServerOptions opts);
  base::Error bindSockets(uint16_t port);
  // Close; wait: whether to wait for a Close already running elsewhere.
  void closeImpl(bool wait);
  void startPacketReaders();
  void packetReadLoop(std::shared_ptr<Conn> readFrom, std::shared_ptr<Conn> otherConn,
                      bool readFromIsV4);
  PacketResult handlePacketIn(const vniTable& t, AddrPort src, std::span<const uint8_t> b,
                              std::vector<uint8_t>& reply);
  void endpointGCLoop();
  void endpointGC();
  void addrDiscoveryLoop();
  void runDiscovery();
  base::Result<std::vector<AddrPort>> discoverSafeAddrPorts();
  std::shared_ptr<const secretList> getMACSecrets(base::Time now);
  void maybeRotateMACSecretLocked(base::Time now);
  base::Result<uint32_t> getNextVNILocked();
  std::vector<AddrPort> getAllAddrPortsCopyLocked() const;
  std::shared_ptr<const larkcfg::VARUMap> getVARUMap();
  void publishVNITableLocked(vniTable t);
  base::Result<size_t> sendSTUN(std::span<const uint8_t> pkt, AddrPort dst);

  types::logger::Logf logf_;
  base::Clock* clock_;
  ServerOptions opts_;
  types::key::DiscoPrivate disco_;
  DiscoPublic discoPublic_;
  const base::Duration bindLifetime_ = kBindLifetime;
  const base::Duration steadyStateLifetime_ = kSteadyStateLifetime;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::vector<std::shared_ptr<Conn>> uc4_;
  uint16_t uc4Port_ = 0;
  std::vector<std::shared_ptr<Conn>> uc6_;
  uint16_t uc6Port_ = 0;
  std::atomic<bool> closing_{false};      // set by the first Close: read errors then are expected
  base::Chan<std::monostate> closeDone_;  // closed when the first Close has finished
  base::WaitGroup wg_;                    // the expiry and discovery tasks
  std::mutex readersMu_;                  // guards readers_
  std::vector<std::thread> readers_;      // one per socket; a failing one calls Close itself
  base::Chan<std::monostate> closeCh_;    // closed once, by Close
  base::Context closeCtx_;                // cancelled by Close; bounds a discovery in progress
  base::CancelFunc closeCancel_;
  std::unique_ptr<NetChecker> netChecker_;
  std::unique_ptr<serverMetrics> metrics_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::unique_ptr<util::cloudinfo::CloudInfo> cloudInfo_;

  base::Mutex mu_;  // guards everything below; the VNI table is read without it
  std::shared_ptr<const secretList> macSecrets_;
  base::Time macSecretRotatedAt_;  // zero: never rotated
  std::shared_ptr<const larkcfg::VARUMap> varuMap_;
  const bool onlyStaticAddrPorts_;
  std::vector<AddrPort> staticAddrPorts_;
  std::vector<AddrPort> dynamicAddrPorts_;
  bool closed_ = false;
  uint64_t lamportID_ = 0;
  uint32_t nextVNI_ = 1;
  // VNI to endpoint: an immutable table replaced whole under mu_, so the packet path reads a
  // snapshot per batch without a lock; the snapshot keeps its endpoints alive.
  syncs::AtomicValue<std::shared_ptr<const vniTable>> serverEndpointByVNI_;
  std::unordered_map<types::key::SortedPairOfDiscoPublic, std::shared_ptr<serverEndpoint>>
      serverEndpointByDisco_;
};

// The 32-byte bind MAC: keyed BLAKE2s-256 over the VNI, generation, remote key and the client's
// address as received (IPv4 4 bytes; IPv6 16 bytes and its zone name; port little-endian).
base::Result<disco::Challenge> blakeMACFromBindMsg(std::span<const uint8_t, 32> secret,
                                                   AddrPort src, uint32_t vni, uint32_t generation,
                                                   const DiscoPublic& remoteKey);

}  // namespace net::udprelay
