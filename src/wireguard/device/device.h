// The WireGuard device: the protocol engine between a TUN device and a bind. It owns the static
// identity, peers made on demand, the index table, cookies and rate limiting, the allowed-IPs
// trie, the buffer pools and work queues, and the tasks that move packets.
//
// Tasks: per processor one encryption, one decryption and one handshake worker; one TUN reader
// per TUN queue; one TUN event reader; one receive task per receive function while up. Each
// running peer's sequential sender and receiver are serial tasks on the shared worker pool, and
// its timers live in the clock's shared timer service: a peer costs no thread.
//
// Lock order, outermost first: state mutex, ipcMutex, bind lock, static identity, peers, a
// peer's own locks (state, handshake, keypairs), the index table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "types/logger/logger.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/device/pools.h"
#include "wireguard/ratelimiter/ratelimiter.h"
#include "wireguard/replay/replay.h"
#include "wireguard/tai64n/tai64n.h"
#include "wireguard/tun/tun.h"

namespace wireguard::device {

class Device;
class Peer;

// Log functions of the device.
struct Logger {
  types::logger::Logf Verbosef;
  types::logger::Logf Errorf;
};

// A process-wide counter the engine hands in.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t n) = 0;
};

// Handshake and replay counters; empty ones count nothing.
struct Metrics {
  std::shared_ptr<Counter> MessageInitiationTXAttemptInitial;
  std::shared_ptr<Counter> MessageInitiationTXAttemptRetry;
  std::shared_ptr<Counter> MessageResponseTXAttempt;
  std::shared_ptr<Counter> MessageCookieReplyTXAttempt;
  std::shared_ptr<Counter> HandshakeInitiatorCompleted;
  std::shared_ptr<Counter> HandshakeResponderCompleted;
  std::shared_ptr<Counter> MessageTransportRXDroppedReplay;
};

enum class deviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
std::string ToString(deviceState s);

// Session states told to the engine.
enum class PeerSessionState : uint8_t { None = 0, Handshaking = 1, Established = 2, Expired = 3 };

// What the engine's lookup function gives for a peer made on demand.
struct NewPeerConfig {
  std::vector<base::netip::Prefix> AllowedIPs;
  NoisePresharedKey PresharedKey;
  conn::EndpointPtr Endpoint;
};

using PeerLookupFunc = std::function<std::optional<NewPeerConfig>(const NoisePublicKey&)>;
using PeerSessionStateFunc = std::function<void(const NoisePublicKey&, PeerSessionState)>;
using PeerPriorityMessageFunc = std::function<std::vector<uint8_t>(const NoisePublicKey&)>;

struct config {
  int queueStagedSize = 128;
  int queueOutboundSize = 1024;
  int queueInboundSize = 1024;
  int queueHandshakeSize = 1024;
  uint32_t preallocatedBuffersPerPool = 0;
  Metrics metrics;
  base::Clock* clock = nullptr;  // the real clock unless a test sets one
  int workers = 0;               // logical processors unless a test sets a number
};

using Option = std::function<void(config&)>;
Option WithQueueInboundSize(int n);
Option WithQueueOutboundSize(int n);
Option WithMetrics(Metrics m);
// Test seams: the clock behind every time and timer of the device, and the worker count.
Option WithClock(base::Clock* clock);
Option WithWorkers(int n);

// ---- handshake and sessions --------------------------------------------------------------------

enum class handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};
std::string ToString(handshakeState s);

struct Handshake {
  handshakeState state = handshakeState::handshakeZeroed;
  base::RWMutex mutex;  // guards every other field
  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 32> chainKey{};
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic{};
  NoisePublicKey remoteEphemeral{};
  std::array<uint8_t, 32> precomputedStaticStatic{};
  tai64n::Timestamp lastTimestamp;
  base::Time lastInitiationConsumption;
  base::Time lastSentHandshake;

  // Wipes the ephemeral key, chaining key and hash; zeroes the index and the state.
  void Clear();
};

struct Keypair {
  std::atomic<uint64_t> sendNonce{0};
  std::unique_ptr<AEAD> send;
  std::unique_ptr<AEAD> receive;
  replay::Filter replayFilter;  // used only by the peer's sequential receiver
  bool isInitiator = false;
  base::Time created;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

struct Keypairs {
  base::RWMutex mu;  // guards current, previous and the owner of next
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> nextOwner;
  std::atomic<Keypair*> next{nullptr};  // nextOwner.get(); written under mu, read without it

  std::shared_ptr<Keypair> Current();
};

struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  void Init();
  // A fresh random index for a handshake in flight; never 0, which stands for no index.
  base::Result<uint32_t> NewIndexForHandshake(const std::shared_ptr<Peer>& peer, Handshake* hs);
  // Moves index over from its handshake to keypair.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  // Removes index's entry; 0 names none.
  void Delete(uint32_t index);
  IndexTableEntry Lookup(uint32_t index);

 private:
  // Indices are random, so their low bits spread the entries evenly over the shards: concurrent
  // handshakes and receive lookups rarely meet on one lock.
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    base::RWMutex mu;  // guards table
    std::unordered_map<uint32_t, IndexTableEntry> table;
  };
  Shard& shardOf(uint32_t index) { return shards_[index % kShards]; }
  std::array<Shard, kShards> shards_;
};

// A cancellable one-shot timer of a peer on the clock's shared timer service, held in the peer
// itself: the platform timer's function holds the peer only weakly, so a late firing after the
// peer is gone does nothing, and a peer's timers cost no allocation until one is first armed.
class Timer {
 public:
  using Expiry = void (Peer::*)();
  Timer() = default;
  Timer(const Timer&) = delete;
  // Names the peer and the member that this timer is and the expiry function it runs; once,
  // before the timer is first armed.
  void Init(base::Clock* clock, std::weak_ptr<Peer> peer, Timer Peer::*self, Expiry expired);
  // Arms the timer to fire after d.
  void Mod(base::Duration d);
  // Disarms the timer.
  void Del();
  // Disarms the timer and waits for an expiry function in progress.
  void DelSync();
  bool IsPending();

 private:
  // Runs the expiry function on p unless the timer was disarmed meanwhile.
  void fire(Peer& p);

  base::RWMutex modifyingLock_;  // guards isPending_ and arming
  base::Mutex runningLock_;      // held while the expiry function runs
  bool isPending_ = false;
  base::Clock* clock_ = nullptr;
  std::weak_ptr<Peer> peer_;
  Timer Peer::*self_ = nullptr;
  Expiry expired_ = nullptr;
  bool made_ = false;  // whether timer_ exists; guarded by modifyingLock_
  base::Timer timer_;  // guarded by modifyingLock_
};

// A peer's bounded queue of containers, processed in order by the worker that completes the
// oldest.
template <class C>
class SerialQueue;

// ---- peer
// ----------------------------------------------------------------------------------------

class Peer : public TrieOwner, public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device* d, const NoisePublicKey& pk);
  ~Peer();

  // Starts the peer's sequential tasks and timers; nothing on a closed device.
  void Start();
  // Stops the tasks, timers and queues and wipes the key material.
  void Stop();
  void SetAllowedIPs(std::vector<base::netip::Prefix> prefixes);
  void SetPresharedKey(const NoisePresharedKey& k);
  // Hands finished messages (each with 8 bytes of headroom) to the bind.
  base::Error SendBuffers(std::span<const std::span<uint8_t>> bufs);
  // "peer(ABCD…WXYZ)".
  std::string String() const;
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  bool hasKeyMaterial();
  void markEndpointSrcForClearing();
  NoisePublicKey PublicKey() const { return handshake.remoteStatic; }
  // ---- flaky: test observation ----
  // Whether the timer that starts a new handshake after unanswered data is armed.
  bool NewHandshakeTimerPending() { return newHandshake_.IsPending(); }
  // Whether addr lies in the peer's allowed prefixes (the trie when none were set).
  bool AllowedPeerSourceIP(const base::netip::Addr& addr);

  // Send path.
  void StagePackets(QueueOutboundElementsContainer* c);
  // Queues the staged containers for sealing; with sealSmallHere, a container of one part is
  // sealed by the caller while no encryption work waits (the TUN reader's path).
  void SendStagedPackets(bool sealSmallHere = false);
  void FlushStagedPackets();
  void SendKeepalive();
  void SendPriorityMessage();
  base::Error SendHandshakeInitiation(bool isRetry);
  base::Error SendHandshakeResponse();
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();

  // Handshake helpers.
  base::Error BeginSymmetricSession();
  bool ReceivedWithKeypair(Keypair* kp);

  // Timer events.
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();

  void noteSessionState(PeerSessionState s);
  void noteSessionHandshakeStarted();
  void noteSessionHandshakeStopped();

  // Queue c for the workers and the peer's sequential task; with *Here, a container of at most
  // kOpenHereElems packets is opened by the caller itself while the workers' queue is empty,
  // and a worker only reports it done and runs the peer's ordered steps, which may be slow
  // for one peer. Never waits: while the peer's queue is full, c's packets are dropped and
  // counted in inboundDropped.
  bool queueInboundIfRunning(QueueInboundElementsContainer* c, bool openSmallHere = false);
  // Runs fn while the peer runs, counted as a queue writer so Stop waits for it; whether it ran.
  // A template, so the packet path builds no std::function.
  template <class F>
  bool doIfRunning(F&& fn) {
    if (!isRunning_.load()) return false;
    queueWriters_.fetch_add(1);
    struct Leave {
      std::atomic<int32_t>& w;
      ~Leave() { w.fetch_sub(1); }
    } leave{queueWriters_};
    if (!isRunning_.load()) return false;
    fn();
    return true;
  }
  bool isRunning() const { return isRunning_.load(); }

  // Fields the engine reads, each one atomic load.
  std::atomic<int64_t> lastHandshakeNano{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<uint64_t> txBytes{0};
  // Received packets dropped because the peer's inbound queue was full.
  std::atomic<uint64_t> inboundDropped{0};
  std::atomic<uint32_t> handshakeAttempts{0};

  Keypairs keypairs;
  Handshake handshake;
  Device* const device;
  std::atomic<bool> handshakeOnUserSend{false};
  bool deleteOnIdle = false;  // set before Start, read by timers
  CookieGenerator cookieGenerator;
  std::atomic<uint32_t> persistentKeepaliveInterval{0};
  uint32_t flowID = 0;

 private:
  friend class Device;
  void noteSessionStateLocked(PeerSessionState s);
  bool timersActive();
  void timersInit();
  void timersStop();
  // The most reads' worth of sealed containers sent in one call.
  static constexpr size_t kOutboundRunBatches = 4;
  // Sends a run of sealed containers' packets in order in one call; scratch holds room for all
  // of their elements.
  void processOutboundContainers(std::span<QueueOutboundElementsContainer* const> run,
                                 std::vector<std::span<uint8_t>>& scratch);
  // The largest received container the receive task opens itself (acknowledgements, a short
  // burst): a larger one goes to the workers, as opening it and writing what it completes would
  // keep the one receive task from the socket.
  static constexpr size_t kOpenHereElems = 8;
  // The most reads' worth of received containers written to the TUN device in one call.
  static constexpr size_t kInboundRunBatches = 4;
  // Received runs are written while the next is checked: one run's write list is being
  // written, one is being built, one waits between them.
  static constexpr size_t kInboundWriteSlots = 3;
  // A checked run's packets for the TUN device, and each one's checksum mark; filtered once the
  // device's own per-packet filter kept these (see tun::PeerWriter::FilterFromPeer).
  struct InboundWriteList {
    std::vector<std::span<uint8_t>> bufs;
    std::vector<uint8_t> verified;
    bool filtered = false;
  };
  // Checks a run of containers' packets in receive order (replay, timers, source addresses, the
  // TUN device's filter where it has one apart from its write) and lists those to write in out,
  // which is empty with room for all of their elements.
  void checkInboundContainers(std::span<QueueInboundElementsContainer* const> run,
                              InboundWriteList& out);
  // Writes a checked run's list to the TUN device in one call, then releases its containers.
  void writeInboundContainers(std::span<QueueInboundElementsContainer* const> run,
                              InboundWriteList& list);
  void waitQueueActors();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();
  void expiredSession();
  base::Duration Jitter();

  std::atomic<bool> isRunning_{false};
  std::atomic<int32_t> queueWriters_{0};
  base::WaitGroup queueReaders_;

  base::Mutex sessionMu_;  // guards sessionCurrent_, sessionExpires_
  PeerSessionState sessionCurrent_ = PeerSessionState::None;
  base::Time sessionExpires_;

  base::Mutex endpointMu_;  // guards endpoint_, clearSrcOnTx_
  conn::EndpointPtr endpoint_;
  bool clearSrcOnTx_ = false;

  // Timers, in this order; then their counters.
  Timer retransmitHandshake_;
  Timer sendKeepalive_;
  Timer newHandshake_;
  Timer sessionExpired_;
  Timer zeroKeyMaterial_;
  Timer persistentKeepalive_;
  std::atomic<bool> needAnotherKeepalive_{false};
  std::atomic<bool> sentLastMinuteHandshake_{false};

  base::Mutex stateMu_;  // serialises Start, Stop and SetAllowedIPs; guards allowedIPs_
  std::optional<std::vector<base::netip::Prefix>> allowedIPs_;
  using IPTest = std::function<bool(const base::netip::Addr&)>;
  std::atomic<const IPTest*> testAllowedIP_{nullptr};
  std::vector<std::unique_ptr<IPTest>> oldTests_;  // kept alive for lock-free readers

  // Queues: staged lives with the peer; outbound and inbound are made anew on every Start.
  base::Chan<QueueOutboundElementsContainer*> staged_;
  // Held while a container takes its nonces and its place in the sequential sender (and only
  // then), so the order of pushes is the order of counters.
  base::Mutex sendOrderMu_;
  // Splits c into parts and appends it to the sequential sender: the part count, or 0 when the
  // sender is closed (c released). With sendOrderMu_ held, after c took its nonces.
  size_t pushOutboundLocked(QueueOutboundElementsContainer* c,
                            std::array<OutboundWork, kMaxParts>& parts);
  // Hands c's pushed parts to the encryption workers; with sealSmallHere, a container of one
  // part is sealed by the caller while no encryption work waits, saving a hand-off.
  void sealOrQueueOutbound(QueueOutboundElementsContainer* c, std::span<OutboundWork> parts,
                           bool sealSmallHere);
  std::shared_ptr<SerialQueue<QueueOutboundElementsContainer>> outbound_;
  std::shared_ptr<SerialQueue<QueueInboundElementsContainer>> inbound_;
};

// ---- device
// --------------------------------------------------------------------------------------

class Device {
 public:
  Device(tun::Device& tunDevice, conn::Bind& bind, Logger logger, config cfg);
  // Joins every task; call Close first.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Raises the device: opens the bind and starts every peer.
  base::Error Up();
  // Lowers it: closes the bind and stops every peer.
  base::Error Down();
  // Closes the device for good; idempotent.
  void Close();
  // Closed when Close has finished.
  base::Chan<bool> Wait() { return closed_; }
  base::Error SetPrivateKey(const NoisePrivateKey& k);
  // The device's public key (all zero before SetPrivateKey).
  NoisePublicKey PublicKey();
  bool IsUnderLoad();
  // The larger of the bind's and the TUN device's batch sizes.
  int BatchSize();
  deviceState State() const { return deviceState(state_.load()); }

  // Engine callbacks.
  void SetPeerLookupFunc(PeerLookupFunc fn);
  // byDst: fn's answer depends on the destination alone (AllowedIPs::SetPeerByIPPacketFunc).
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc fn, bool byDst = false);
  void SetSessionStateFunc(PeerSessionStateFunc fn);
  void SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn);

  // Peer table.
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  // Finds a peer, making it on demand through the lookup function.
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupActivePeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Removes the peers pred accepts (asked once per peer); also the device's only peer walk.
  int RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&)>& pred);
  void ScheduleHandshakeOnUserSend(const NoisePublicKey& pk);

  // Bind.
  conn::Bind& Bind();
  base::Error BindUpdate();
  base::Error BindClose();

  // Handshake.
  base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg,
                                                 const conn::EndpointPtr& src);
  base::Result<MessageResponse> CreateMessageResponse(Peer& peer);
  // (peer or none, stale).
  std::pair<std::shared_ptr<Peer>, bool> ConsumeMessageResponse(const MessageResponse& msg);
  base::Error SendHandshakeCookie(const QueueHandshakeElement& e);

  // Test hook: called with the keys of every handshake this side completes, for a packet
  // dissector's key log. Not reachable from any setting or log.
  struct SessionKeys {
    NoisePublicKey localStaticPublic, remoteStatic;
    NoisePrivateKey localStaticPrivate, localEphemeral;
    NoisePresharedKey presharedKey;
  };
  std::function<void(const SessionKeys&)> keyLogForTesting;

  // ---- queue: test observation of the work waiting in each stage ----
  struct StageDepths {
    uint32_t outboundInFlight = 0;  // containers read from the TUN device and not yet sent
    size_t encryptionParts = 0, decryptionParts = 0;     // parts waiting for a worker
    size_t staged = 0;                                   // containers staged for a session
    size_t outboundContainers = 0, outboundPackets = 0;  // in the peers' sequential senders
    size_t inboundContainers = 0, inboundPackets = 0;    // in the peers' sequential receivers
  };
  // A sampler's snapshot of every stage, summed over the peers; takes each peer's state lock.
  StageDepths StageDepthsForTesting();

  // Shared state the peers use.
  config cfg;
  Logger log;
  base::Clock& clock() { return *cfg.clock; }
  AllowedIPs allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;
  ratelimiter::Ratelimiter limiter;
  Pools pool;
  DeviceQueue<OutboundWork> encryption;
  DeviceQueue<InboundWork> decryption;
  DeviceQueue<QueueHandshakeElement> handshakeQueue;
  std::atomic<int32_t> mtu{0};
  tun::WriteToFunc tunWriteTo;
  // The TUN device, when it implements tun::PeerWriter: decrypted packets then arrive with the
  // public key of the peer whose session opened them, in place of Write/WriteTo.
  tun::PeerWriter* peerWriter = nullptr;
  base::RWMutex netMu;  // the bind lock: Send under read, open and close under write
  std::atomic<const PeerSessionStateFunc*> peerStateFn{nullptr};
  std::atomic<const PeerPriorityMessageFunc*> priorityMsgFn{nullptr};
  base::RWMutex staticIdentityMu;  // guards privateKey_, publicKey_
  bool isClosed() const { return State() == deviceState::Closed; }
  bool isUp() const { return State() == deviceState::Up; }

 private:
  friend class Peer;
  base::Error changeState(deviceState want);
  base::Error upLocked();
  base::Error downLocked();
  base::Error closeBindLocked();
  void removePeerLocked(const std::shared_ptr<Peer>& p, const NoisePublicKey& key);
  void setPrivateKeyLocked(const NoisePrivateKey& k, std::vector<std::shared_ptr<Peer>>& remove,
                           std::vector<std::shared_ptr<Peer>>& keep);
  void RoutineReadFromTUN(int id, tun::Reader* r);
  void RoutineTUNEventReader();
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  // Seals or opens one part of a container and reports it to the peer's queue.
  void sealPart(const OutboundWork& w);
  // Opens w's packets; the caller then reports the part done.
  void openElems(const InboundWork& w);
  void RoutineHandshake(int id);
  void RoutineReceiveIncoming(int batch, conn::ReceiveFunc fn);
  // ---- hs: cookie replies of a batch of handshake messages, sent together ----
  // Replies marshalled while a worker handles one batch, sent at its end with one hold of the
  // bind lock (under a flood every message draws one, and each hold writes the lock's line).
  struct CookieReplies {
    static constexpr size_t kMax = 32;
    std::array<std::array<uint8_t, MessageHeadroom + MessageCookieReplySize>, kMax> bufs;
    std::array<const conn::EndpointPtr*, kMax> eps;  // live until the batch is sent
    size_t n = 0;
    // The address bytes of the batch's last source, kept while the batch holds its endpoint:
    // a flood's messages mostly share one, and each look-up would allocate.
    const conn::Endpoint* src = nullptr;
    std::vector<uint8_t> srcBytes;
  };
  // Handles one message, taken while the device was under load or not; a cookie reply goes
  // into out when there is one and has room.
  void handleHandshake(QueueHandshakeElement& e, bool underLoad, CookieReplies* out = nullptr);
  // Sends and forgets out's replies, a run to one endpoint in one bind send.
  void sendCookieReplies(CookieReplies& out);
  // ---- end hs ----
  // The handshake queue length from which the device is under load.
  size_t handshakeLoadLimit() const { return size_t(std::max(1, cfg.queueHandshakeSize / 8)); }
  // How long a worker under load polls an empty handshake queue before it sleeps.
  static constexpr std::chrono::microseconds kHandshakePoll{20};
  // Logs and sends a cookie reply made for a message from ep (or logs why none was made).
  base::Error sendCookieReply(const base::Result<MessageCookieReply>& reply,
                              const conn::EndpointPtr& ep);

  std::atomic<uint32_t> state_{0};
  base::Mutex stateMu_;          // serialises state changes
  base::WaitGroup stopping_;     // TUN reader tasks
  base::WaitGroup netStopping_;  // receive tasks
  conn::Bind& bind_;
  uint16_t port_ = 0;  // guarded by netMu
  NoisePrivateKey privateKey_;
  NoisePublicKey publicKey_{};
  base::RWMutex peersMu_;  // guards keyMap_, lookupFunc_
  std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> keyMap_;
  // ---- hs: the peer table's room from the start ----
  static constexpr size_t kPeerTableReserve = 16384;
  // ---- end hs ----
  PeerLookupFunc lookupFunc_;
  std::atomic<int64_t> underLoadUntil_{0};
  // The most outbound containers being sealed and sent before a TUN reader waits (Pools).
  uint32_t outboundLimit_ = 64;
  tun::Device& tun_;
  std::unique_ptr<tun::DeviceQueue> queueHolder_;
  std::vector<tun::Queue*> queues_;
  base::RWMutex ipcMutex_;
  base::Chan<bool> closed_;
  base::Mutex threadsMu_;  // guards threads_, retained callbacks
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<PeerSessionStateFunc>> oldStateFns_;
  std::vector<std::unique_ptr<PeerPriorityMessageFunc>> oldPrioFns_;
  std::thread closer_;
  base::WaitGroup tasks_;  // pool tasks that use the device, waited for on destruction
};

// Creates a device over a TUN device and a bind; it starts Down with its workers running.
std::unique_ptr<Device> NewDevice(tun::Device& tunDevice, conn::Bind& bind, Logger logger,
                                  std::vector<Option> opts = {});

}  // namespace wireguard::device
