// The magic socket's record of one peer: its candidate paths, what was measured on them, and the
// choice of path for every batch of outgoing WireGuard packets.
//
// An endpoint is also the WireGuard device's conn::Endpoint for that peer. It reaches the
// network only through its EndpointHost (the magic socket), which seals and sends disco
// messages, writes UDP batches and VARU frames, and lends its clock, logger and counters.
//
// Lock order: the host's mu() before an endpoint's mu, never after. While holding mu the
// endpoint never takes the host's mutex: sends, ICMP pings and ping callbacks run on tasks of
// their own (EndpointHost::goTask), and requests to the relay manager are handed to its run loop,
// which never waits for either lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "disco/disco.h"
#include "larkcfg/ids.h"
#include "larkcfg/record_views.h"
#include "lktime/mono/mono.h"
#include "syncs/syncs.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "util/ringlog/ringlog.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/magicsock/rebinding_conn.h"
#include "wireguard/conn/conn.h"

namespace wgengine::magicsock {

class endpoint;
class relayManager;
struct endpointClientMetrics;

using monoTime = lktime::mono::Time;

// ---------------------------------------------------------------------------------------------
// Constants shared by the endpoint's path, ping and probing code.

// The heartbeat period.
inline constexpr base::Duration heartbeatInterval = 3 * base::Second;
// A peer is active while its last external send is younger than this; also candidate expiry.
inline constexpr base::Duration sessionActiveTimeout = 45 * base::Second;
// Trust after a confirming pong or relay handshake, and silent-disco receive trust.
inline constexpr base::Duration trustUDPAddrDuration = 6500 * base::Millisecond;
// Trust after receiving from a WireGuard-only peer.
inline constexpr base::Duration wireguardOnlyRecvTrust = 5 * base::Second;
// Trust after choosing a WireGuard-only candidate.
inline constexpr base::Duration wireguardOnlyChoiceTrust = 1 * base::Second;
// A ping without pong is forgotten after this.
inline constexpr base::Duration pingTimeoutDuration = 5 * base::Second;
// Minimum gap between discovery pings to one candidate.
inline constexpr base::Duration discoPingInterval = 5 * base::Second;
// WireGuard-only candidates need pinging when their oldest ping is older than this.
inline constexpr base::Duration wireguardPingInterval = 5 * base::Second;
// Minimum gap between two batches of ICMP pings to WireGuard-only candidates.
inline constexpr base::Duration wireguardFullPingGap = 10 * base::Second;
// noteRecvActivity reports at most once per this.
inline constexpr base::Duration recvActivityGap = 10 * base::Second;
// A trusted path at or below this latency is not re-probed.
inline constexpr base::Duration goodEnoughLatency = 5 * base::Millisecond;
// Slower trusted paths get a full ping pass this often.
inline constexpr base::Duration upgradeUDPDirectInterval = 60 * base::Second;
// Minimum gap between peer-relay discoveries.
inline constexpr base::Duration discoverUDPRelayPathsInterval = 30 * base::Second;
// Re-discovery interval while a peer-relay path is in use.
inline constexpr base::Duration upgradeUDPRelayInterval = 60 * base::Second;
// The largest user ping, in bytes.
inline constexpr int maxDiscoPingSize = 1948;
// The sealed, unpadded Ping datagram's length.
inline constexpr int discoPingHeaderLen = 124;
// Wire size recorded for pings of size 0.
inline constexpr uint32_t safeWireMTU = 1360;
// Pong history entries per candidate.
inline constexpr size_t pongHistoryCount = 64;
// More candidates than this triggers pruning.
inline constexpr size_t candidatePruneThreshold = 100;
// The fake device address's port.
inline constexpr uint16_t fakeWGPort = 12345;

// ---------------------------------------------------------------------------------------------
// Small records.

// Whether p (rebinding_conn.h) is a direct path: a valid address other than the VARU magic
// address, without VNI.
bool isDirect(const epAddr& p);

// A path with what was measured on it.
struct addrQuality : epAddr {
  types::key::DiscoPublic relayServerDisco;  // the relay server's key on a peer-relay path
  base::Duration latency;                    // ping to confirming pong
  uint32_t wireMTU = 0;                      // size of the confirming probe, headers included

  // The path itself.
  const epAddr& path() const { return *this; }
  // "%v@%v+%v" of the path, the latency and the wire MTU.
  std::string String() const;
  friend bool operator==(const addrQuality&, const addrQuality&) = default;
};

// Change-log values as JSON: a text, or a list of addresses.
std::string changeJSON(const std::string& s);
std::string changeJSON(const std::vector<base::netip::AddrPort>& l);

// Whether candidate a is a better path than the current path b.
bool betterAddr(const addrQuality& a, const addrQuality& b);

// One pong received on a candidate.
struct pongReply {
  base::Duration latency;
  monoTime pongAt;                // when it arrived
  base::netip::AddrPort from;     // where it came from
  base::netip::AddrPort pongSrc;  // what the peer saw as this node's source
};

// One candidate direct address of the peer.
struct endpointState {
  monoTime lastPing;                   // last disco ping sent (zero: ping at the next chance)
  base::Time lastGotPing;              // last ping received when learnt from pings; zero else
  disco::TxID lastGotPingTxID{};       // that ping's ID, to spot duplicates
  base::Time callMeMaybeTime;          // when a call-me-maybe last listed it
  std::vector<pongReply> recentPongs;  // at most pongHistoryCount, a ring once full
  uint16_t recentPong = 0;             // index of the newest entry of recentPongs
  int16_t index = 0;                   // position in the map's endpoint list; -1 when unlisted

  // Adds r to the history, overwriting the oldest entry once it is full.
  void addPongReplyLocked(const pongReply& r);
  // The latency of the newest pong, if any.
  std::optional<base::Duration> latencyLocked() const;
  // Whether the candidate may go at a sweep at wall time now.
  bool shouldDeleteLocked(base::Time now) const;
  // Zeroes every field except index and lastGotPing.
  void clear();
};

// The purpose of a disco ping.
enum class discoPingPurpose : int {
  Discovery = 0,
  Heartbeat = 1,
  CLI = 2,
  HeartbeatForUDPLifetime = 3,
};
// The purpose's name in logs: "Discovery", "Heartbeat", "CLI", "HeartbeatForUDPLifetime", or
// "discoPingPurpose(N)" for any other value.
std::string String(discoPingPurpose p);

// How a disco send is logged by the host: level 0 always, level 1 only with disco debug on.
enum class discoLogLevel : int {
  discoLog = 0,
  discoVerboseLog = 1,
};

// A user ping's result and callback; only the first pong answers.
struct pingResultAndCallback {
  std::atomic<bool> taken{false};
  vav::ipnstate::PingResult res;
  std::function<void(const vav::ipnstate::PingResult&)> cb;
};

// A ping in flight.
struct sentPing {
  epAddr to;
  monoTime at;
  base::Timer timer;  // the 5 s timeout
  discoPingPurpose purpose = discoPingPurpose::Discovery;
  int size = 0;  // requested packet size; 0 for ordinary pings
  std::shared_ptr<pingResultAndCallback> resCB;
  // The relay server's key when `to` is the peer-relay best path the ping went out on, so a
  // pong confirming that path keeps it.
  types::key::DiscoPublic relayServerDisco;
};

// The peer's disco keys; immutable, replaced as a whole by compare-and-swap.
struct endpointDisco {
  types::key::DiscoPublic controlKey;  // from the coordination server
  types::key::DiscoPublic lkmpKey;     // from the peer's in-band advertisement
  std::string controlShort;
  std::string lkmpShort;
  bool lkmpActive = false;

  // The active key.
  const types::key::DiscoPublic& key() const { return lkmpActive ? lkmpKey : controlKey; }
  // The active key's short form.
  const std::string& short_() const { return lkmpActive ? lkmpShort : controlShort; }
};

// An entry of an endpoint's change log, served as JSON.
struct EndpointChange {
  base::Time When;
  std::string What;
  base::json::RawMessage From;  // empty: omitted
  base::json::RawMessage To;    // empty: omitted

  LK_RECORD(EndpointChange, LK_FIELD(When), LK_FIELD(What), LK_FIELD(From, ",omitempty"),
            LK_FIELD(To, ",omitempty"));
};

// UDP lifetime probing configuration.
struct ProbeUDPLifetimeConfig {
  std::vector<base::Duration> Cliffs;  // idle times to probe, ascending
  base::Duration CycleCanStartEvery;   // minimum time between the starts of two cycles

  // At least one cliff, each above 4 s and above the one before; CycleCanStartEvery above 0.
  bool Valid() const;
  // The same cliffs in the same order and the same CycleCanStartEvery.
  bool Equals(const ProbeUDPLifetimeConfig& o) const;
};

// Cliffs 10 s, 30 s, 60 s; a cycle can start every 24 h.
const ProbeUDPLifetimeConfig& defaultProbeUDPLifetimeConfig();

// The outcome of a ping, reported to the lifetime prober.
enum class discoPingResult {
  discarded,
  sendFailed,
  timedOut,
  pongReceived,
};

// The reason a lifetime probe is scheduled.
enum class heartbeatForLifetimeVia {
  sessionInactive,  // "session-inactive"
  self,             // "self"
  pongRx,           // "pong-rx"
};

// Per-endpoint UDP lifetime probing state.
struct probeUDPLifetime {
  ProbeUDPLifetimeConfig config;
  base::Timer timer;  // the pending probe
  bool timerArmed = false;
  epAddr bestAddr;  // the path the pending probe is for
  base::Time cycleStartedAt;
  bool cycleActive = false;
  int currentCliff = 0;
  disco::TxID lastTxID{};

  // Stops the timer, ends the cycle and forgets the path.
  void resetCycleEndpointLocked();
  // Counts a finished cycle whose longest answered cliff was index i (-1: none) in m.
  void cycleCompleteMaxCliffEndpointLocked(int i, const endpointClientMetrics& m) const;
};

// ---------------------------------------------------------------------------------------------
// What the endpoint needs of its host.

// The ICMP pinger of the host (WireGuard-only peers).
class ICMPPinger {
 public:
  virtual ~ICMPPinger() = default;
  // Sends one echo to dst (with its IPv6 zone) and waits, within ctx, for its reply: the round
  // trip time, or an error.
  virtual base::Result<base::Duration> Send(const base::Context& ctx, base::netip::Addr dst,
                                            std::span<const uint8_t> payload) = 0;
};

// The host's outbound counters that send adds to (atomic 64-bit adds).
struct endpointOutboundMetrics {
  std::atomic<int64_t> outboundPacketsIPv4Total{0};
  std::atomic<int64_t> outboundPacketsIPv6Total{0};
  std::atomic<int64_t> outboundPacketsPeerRelayIPv4Total{0};
  std::atomic<int64_t> outboundPacketsPeerRelayIPv6Total{0};
  std::atomic<int64_t> outboundBytesIPv4Total{0};
  std::atomic<int64_t> outboundBytesIPv6Total{0};
  std::atomic<int64_t> outboundBytesPeerRelayIPv4Total{0};
  std::atomic<int64_t> outboundBytesPeerRelayIPv6Total{0};
};

// The client metrics the endpoint updates.
struct endpointClientMetrics {
  util::clientmetric::Metric* discoSentPeerMTUProbes;      // "magicsock_disco_sent_peer_mtu_probes"
  util::clientmetric::Metric* discoSentPeerMTUProbeBytes;  // "..._probe_bytes"
  util::clientmetric::Metric* cachedPeerContactDirect;     // "magicsock_cached_peer_contact_direct"
  util::clientmetric::Metric* maxPeerMTUProbed;            // gauge "magicsock_max_peer_mtu_probed"
  util::clientmetric::Metric* udpLifetimeCliffsScheduled;  // the lifetime counters, with suffix
  util::clientmetric::Metric* udpLifetimeCliffsRescheduled;
  util::clientmetric::Metric* udpLifetimeCliffsMissed;
  util::clientmetric::Metric* udpLifetimeCliffsCompleted;
  util::clientmetric::Metric* udpLifetimeCyclesCompleted;
  util::clientmetric::Metric* udpLifetimeCycleCompleteNoCliffReached;
  util::clientmetric::Metric* udpLifetimeCycleCompleteAt10sCliff;
  util::clientmetric::Metric* udpLifetimeCycleCompleteAt30sCliff;
  util::clientmetric::Metric* udpLifetimeCycleCompleteAt60sCliff;
};

// The process's endpoint client metrics, created on first use.
const endpointClientMetrics& defaultEndpointClientMetrics();
// The counter "magicsock_recv_disco_peer_mtu_probes_by_mtu_<size>", created on first use.
util::clientmetric::Metric* defaultPeerMTUsProbedMetric(uint32_t wireSize);

// The magic socket as the peer endpoints and the relay manager see it. Conn implements it;
// tests use a fake.
class EndpointHost {
 public:
  virtual ~EndpointHost() = default;

  // --- State.
  // The socket's cancellable context.
  virtual base::Context connCtx() = 0;
  // IPv4 or IPv6 is not usable.
  virtual bool noV4() = 0;
  virtual bool noV6() = 0;
  // The verbose disco debug lines are on.
  virtual bool debugLogging() = 0;
  // The socket is closing down.
  virtual bool closing() = 0;
  // The socket runs on a network map from the disk cache.
  virtual bool usingCachedNetmap() = 0;
  // Monotonic time of the socket's creation.
  virtual monoTime initializedAt() = 0;
  // The socket's logger.
  virtual types::logger::Logf logf() = 0;
  // This node's node public key.
  virtual types::key::NodePublic publicKeyAtomic() = 0;
  // This node's disco public key and its short form.
  virtual types::key::DiscoPublic discoPublic() = 0;
  virtual std::string discoShort() = 0;
  // The shared key of this node's current disco private key and peer, with the public key of
  // the private key used (so callers can tell when it rotated).
  virtual base::Result<std::pair<types::key::DiscoShared, types::key::DiscoPublic>> discoSharedWith(
      const types::key::DiscoPublic& peer) = 0;
  // The region code of a VARU region of the current map; empty without a map or region.
  // Called with mu() held.
  virtual std::string varuRegionCodeLocked(int regionID) = 0;
  // The socket's relay manager.
  virtual relayManager& relayMgr() = 0;
  // The socket's mutex (taken before an endpoint's).
  virtual base::Mutex& mu() = 0;
  // The socket's outbound counters.
  virtual endpointOutboundMetrics& outboundMetrics() = 0;
  // The client metrics the endpoint updates.
  virtual const endpointClientMetrics& clientMetrics() { return defaultEndpointClientMetrics(); }
  // The counter of received peer MTU probes of one wire size.
  virtual util::clientmetric::Metric* getPeerMTUsProbedMetric(uint32_t wireSize) {
    return defaultPeerMTUsProbedMetric(wireSize);
  }
  // Whether a connection counter is installed, and reporting to it (outgoing when !recv).
  virtual bool hasConnCounter() { return false; }
  virtual void countConn(int proto, base::netip::AddrPort src, base::netip::AddrPort dst,
                         int64_t packets, int64_t bytes, bool recv) {
    (void)proto, (void)src, (void)dst, (void)packets, (void)bytes, (void)recv;
  }
  // The ICMP pinger, created on first use; null when it could not be.
  virtual ICMPPinger* wgPinger() = 0;
  // The knobs LK_DEBUG_NEVER_DIRECT_UDP and LK_DEBUG_DISCO.
  virtual bool debugNeverDirectUDP() = 0;
  virtual bool debugDisco() = 0;

  // --- Time and tasks.
  // The clock the endpoint's timers run on.
  virtual base::Clock& clock() = 0;
  // The current monotonic time (never zero).
  virtual monoTime monoNow() = 0;
  // Runs fn as a task of its own (never inline).
  virtual void goTask(std::function<void()> fn) = 0;

  // --- Sending.
  // Seals and sends one disco message: (sent, error). False when nothing went out.
  virtual base::Result<bool> sendDiscoMessage(const epAddr& dst,
                                              const types::key::NodePublic& dstKey,
                                              const types::key::DiscoPublic& dstDisco,
                                              const disco::Message& m, discoLogLevel level) = 0;
  // Sends one payload over VARU (VARU magic address) or UDP: (accepted, error).
  virtual base::Result<bool> sendAddr(base::netip::AddrPort dst,
                                      const types::key::NodePublic& pubKey,
                                      std::span<const uint8_t> b, bool isDisco, bool isGeneve) = 0;
  // Sends a batch of WireGuard packets (each buffer from offset on) over VARU: true when every
  // one was accepted. Hosts that queue a batch whole override the one-by-one default.
  virtual base::Result<bool> sendVARUBatch(base::netip::AddrPort dst,
                                           const types::key::NodePublic& pubKey,
                                           std::span<const std::span<uint8_t>> bufs, int offset) {
    bool all = true;
    for (const auto& b : bufs) {
      auto r = sendAddr(dst, pubKey, b.subspan(size_t(offset)), false, false);
      if (!r.has_value() || !*r) all = false;
    }
    return all;
  }
  // Writes the whole batch (each buffer from offset on) to dst, Geneve-wrapped with a VNI.
  virtual base::Error sendUDPBatch(const epAddr& dst, std::span<const std::span<uint8_t>> bufs,
                                   int offset) = 0;
  // Sends the peer a CallMeMaybe with this node's endpoints over that VARU region.
  virtual void enqueueCallMeMaybe(base::netip::AddrPort varuAddr, std::shared_ptr<endpoint> ep) = 0;
  // Sends an allocation request to a relay server (over the event bus when it is this node).
  virtual base::Result<bool> sendDiscoAllocateUDPRelayEndpointRequest(
      const epAddr& dst, const types::key::NodePublic& dstKey,
      const types::key::DiscoPublic& dstDisco, const disco::AllocateUDPRelayEndpointRequest& req,
      discoLogLevel level) = 0;

  // --- Peers.
  // With mu() held: binds path p to the peer with node key nk.
  virtual void setNodeKeyForEpAddrLocked(const epAddr& p, const types::key::NodePublic& nk) = 0;
  // The VARU region the peer was last heard through; 0 when none.
  virtual int fallbackVARURegionForPeer(const types::key::NodePublic& nk) = 0;
  // With mu() held: fills a user ping's result for a pong on path p.
  virtual void populateCLIPingResponseLocked(vav::ipnstate::PingResult& res, base::Duration latency,
                                             const epAddr& p) = 0;
};

// ---------------------------------------------------------------------------------------------
// The peer endpoint.

class endpoint final : public wireguard::conn::Endpoint,
                       public std::enable_shared_from_this<endpoint> {
 public:
  // A new endpoint of host c for one peer. debugUpdatesCap sizes the change log.
  endpoint(EndpointHost* c, larkcfg::NodeID nodeID, types::key::NodePublic publicKey,
           base::netip::Addr nodeAddr, bool heartbeatDisabled, bool isWireguardOnly,
           size_t debugUpdatesCap = 20);
  ~endpoint() override;
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  // --- Sending and receiving over the best path.
  // Sends a batch of WireGuard messages (each from offset on) over the best path.
  base::Error send(std::span<const std::span<uint8_t>> bufs, int offset);
  // Reports a received WireGuard packet from src at now; true at most once per 10 s.
  bool noteRecvActivity(const epAddr& src, monoTime now);
  // Destinations for a send at now: (UDP path, VARU address, whether WireGuard-only candidates
  // need pinging).
  struct sendAddrs {
    epAddr udpAddr;
    base::netip::AddrPort varuAddr;
    bool shouldPing = false;
  };
  sendAddrs addrForSendLocked(monoTime now);
  // Destinations for a user ping of size bytes at now.
  sendAddrs addrForPingSizeLocked(monoTime now, int size);
  // Makes v the best path.
  void setBestAddrLocked(const addrQuality& v);
  // Forgets the best path, its confirmation time and trust.
  void clearBestAddrLocked();
  // Fills the path fields of the peer's status.
  void populatePeerStatus(vav::ipnstate::PeerStatus& ps);
  // Gives the endpoint its unique fake device address.
  void initFakeUDPAddr();
  // "magicsock.endpoint{<node key short>, <disco short>}".
  std::string String() const;
  // The active disco key's short form; empty without disco.
  std::string discoShort() const;

  // --- Device endpoint.
  void ClearSrc() override {}
  base::netip::Addr DstIP() const override { return nodeAddr; }
  std::vector<uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return publicKeyHex; }
  base::netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }

  // --- Disco pings, pongs, call-me-maybe, heartbeat.
  // A user ping of size bytes; cb gets the result (from a task, or at once on an error).
  void discoPing(vav::ipnstate::PingResult res, int size,
                 std::function<void(const vav::ipnstate::PingResult&)> cb);
  // Starts one ping to dst.
  void startDiscoPingLocked(const epAddr& dst, monoTime now, discoPingPurpose purpose, int size,
                            std::shared_ptr<pingResultAndCallback> resCB);
  // Pings every due candidate; with callMeMaybe also asks the peer to ping back over VARU.
  void sendDiscoPingsLocked(monoTime now, bool sendCallMeMaybe);
  // Handles a pong (the host's mutex held): whether its transaction ID was ours.
  bool handlePongConnLocked(const disco::Pong& m, const std::shared_ptr<const endpointDisco>& di,
                            const epAddr& src);
  // Adds the peer's advertised endpoints as candidates and pings them all now.
  void handleCallMeMaybe(const disco::CallMeMaybe& m);
  // The heartbeat timer's callback.
  void heartbeat();
  // Whether to ping every candidate again.
  bool wantFullPingLocked(monoTime now);
  // Silent disco on or off.
  void setHeartbeatDisabled(bool v);
  // After host unreachable on path e.
  void noteBadEndpoint(const epAddr& e);
  // After a rebind or link change: forgets the best path and every candidate's state.
  void noteConnectivityChange();
  // On private-key change, close and peer removal: forgets every path and stops the heartbeat.
  void stopAndReset();
  // clearBestAddrLocked, then invalidateDiscoPathLocked.
  void resetLocked();
  // Forgets send, ping and relay-discovery times and pings in flight; stops relay work.
  void invalidateDiscoPathLocked();
  // Whether peer-relay path discovery is due at now.
  bool wantUDPRelayPathDiscoveryLocked(monoTime now);
  // Starts peer-relay path discovery.
  void discoverUDPRelayPathsLocked(monoTime now);
  // A working peer-relay path from the relay manager.
  void udpRelayEndpointReady(const addrQuality& maybeBest);

  // --- UDP lifetime probing.
  void setProbeUDPLifetimeOn(bool v);
  void setProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* desired);
  // (aim, whether to probe).
  std::pair<base::Duration, bool> maybeProbeUDPLifetimeLocked();
  void scheduleHeartbeatForLifetimeLocked(base::Duration after, heartbeatForLifetimeVia via);
  // The probe timer's callback.
  void heartbeatForLifetime();
  void probeUDPLifetimeCliffDoneLocked(discoPingResult result, const disco::TxID& txid);

  // --- Refresh from the network map and disco keys.
  // Applies the peer's node record.
  void updateFromNode(const larkcfg::NodeView& n, bool heartbeatDisabled, bool probeUDPLifetimeOn);
  // Replaces the network map's endpoint list.
  void setEndpointsLocked(std::span<const base::netip::AddrPort> eps);
  // A ping from ep with txid: whether it is a duplicate.
  bool addCandidateEndpoint(base::netip::AddrPort ep, const disco::TxID& txid);
  // Removes candidate ep.
  void deleteEndpointLocked(std::string_view why, base::netip::AddrPort ep);
  // A home-region delta.
  void setVARUHome(uint16_t regionID);
  // The key from the coordination server; whether the disco record changed.
  bool updateDiscoKey(const types::key::DiscoPublic& key);
  // The key from an LKMP advertisement; whether the disco record changed.
  bool updateLKMPDiscoKey(const types::key::DiscoPublic& key);
  // The key a received message was sealed with: (record in force, whether it is the peer's).
  std::pair<std::shared_ptr<const endpointDisco>, bool> checkAndUpdateDiscoKey(
      const types::key::DiscoPublic& key);

  // --- WireGuard-only peers.
  // (chosen candidate, whether the candidates need pinging).
  std::pair<epAddr, bool> addrForWireGuardSendLocked(monoTime now);
  void sendWireGuardOnlyPingsLocked(monoTime now);
  void sendWireGuardOnlyPing(base::netip::AddrPort ep, monoTime now);
  void setLastPing(base::netip::AddrPort ep, monoTime now);

  // The current disco record; null without one.
  std::shared_ptr<const endpointDisco> discoLoad() const { return disco.Load(); }
  // The change log.
  std::vector<EndpointChange> debugUpdatesAll() const { return debugUpdates.GetAll(); }

  // --- Fields. The first four and disco are atomic; mu guards everything after it; c to
  // nodeAddr never change after construction.
  std::atomic<int64_t> lastRecvWG{0};      // mono ns of the last reported receive activity
  std::atomic<int64_t> lastRecvUDPAny{0};  // mono ns of the last datagram from the peer
  std::atomic<int64_t> numStopAndResetAtomic{0};
  util::ringlog::RingLog<EndpointChange> debugUpdates;
  EndpointHost* const c;
  const larkcfg::NodeID nodeID;
  const types::key::NodePublic publicKey;
  const std::string publicKeyHex;
  base::netip::AddrPort fakeWGAddr;
  const base::netip::Addr nodeAddr;
  syncs::AtomicValue<std::shared_ptr<const endpointDisco>> disco;

  mutable base::Mutex mu;  // guards the fields below
  base::Timer heartBeatTimer;
  bool heartBeatArmed = false;  // heartBeatTimer is pending
  monoTime lastSendExt;
  monoTime lastSendAny;
  monoTime lastFullPing;
  monoTime lastUDPRelayPathDiscovery;
  base::netip::AddrPort varuAddr;
  addrQuality bestAddr;
  monoTime bestAddrAt;
  monoTime trustBestAddrUntil;
  std::map<disco::TxID, sentPing> sentPingMap;  // pings in flight by transaction ID
  std::unordered_map<base::netip::AddrPort, endpointState> endpointStateMap;  // `endpointState`
  std::unordered_map<base::netip::AddrPort, bool> isCallMeMaybeEP;
  bool heartbeatDisabled = false;
  std::optional<probeUDPLifetime> probeUDPLifetimeState;  // set while UDP lifetime probing is on
  bool expired = false;
  const bool isWireguardOnly;
  bool relayCapable = false;

 private:
  bool heartBeatTimerMade_ = false;                 // guarded by mu: heartBeatTimer exists
  std::atomic<bool> heartbeatDisabledHint_{false};  // heartbeatDisabled, for the receive path

  // Appends a change-log entry; from and to are JSON texts (empty: none).
  void logChange(std::string what, std::string from = {}, std::string to = {});
  void removeSentDiscoPingLocked(const disco::TxID& txid, discoPingResult why);
  void forgetDiscoPing(const disco::TxID& txid);
  void discoPingTimeout(const disco::TxID& txid);
  void sendDiscoPing(const epAddr& ep, const types::key::DiscoPublic& discoKey,
                     const disco::TxID& txid, int size, discoLogLevel level);
  void armHeartbeatLocked();
  void logKeyChange(const std::shared_ptr<const endpointDisco>& oldd,
                    const std::shared_ptr<const endpointDisco>& newd, std::string_view why);
  std::string discoShortLocked() const;
};

}  // namespace wgengine::magicsock
