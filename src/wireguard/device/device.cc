#include "wireguard/device/device.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/crypto/x25519.h"
#include "base/format.h"
#include "base/net/conn.h"

namespace wireguard::device {
namespace {

// Names the calling thread "prefix-i" (cut to the kernel's 15 characters), for profilers and
// debuggers.
void NameThread(const char* prefix, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%s-%d", prefix, i);
  pthread_setname_np(pthread_self(), name);
}

class noopCounter final : public Counter {
 public:
  void Add(int64_t) override {}
};

// How long the workers poll after work that came close to the work before it: well past a
// round trip through the tunnel, also on a loaded machine.
constexpr std::chrono::microseconds kWorkerTrafficPoll{1000};

int BatchOf(tun::Device& t, conn::Bind& b) { return std::max(t.BatchSize(), b.BatchSize()); }

// Takes the peer table's lock, shared or not, polling a few microseconds before sleeping on it:
// its holders keep it for one hash lookup, while a sleep costs a wake-up and then a wait for a
// turn on a busy CPU. Every new peer's handshake takes it three times.
template <bool kShared>
void lockPeers(base::RWMutex& mu) {
  base::LockSpinning<kShared>(mu, 256);
}

}  // namespace

bool IsClosedConnError(const base::Error& err) { return base::Is(err, base::net::ErrClosed); }

std::string ToString(deviceState s) {
  switch (s) {
    case deviceState::Down:
      return "Down";
    case deviceState::Up:
      return "Up";
    case deviceState::Closed:
      return "Closed";
  }
  return base::Sprintf("deviceState(%d)", uint32_t(s));
}

Option WithQueueInboundSize(int n) {
  return [n](config& c) { c.queueInboundSize = n; };
}
Option WithQueueOutboundSize(int n) {
  return [n](config& c) { c.queueOutboundSize = n; };
}
Option WithMetrics(Metrics m) {
  return [m](config& c) { c.metrics = m; };
}
Option WithClock(base::Clock* clock) {
  return [clock](config& c) { c.clock = clock; };
}
Option WithWorkers(int n) {
  return [n](config& c) { c.workers = n; };
}

std::unique_ptr<Device> NewDevice(tun::Device& tunDevice, conn::Bind& bind, Logger logger,
                                  std::vector<Option> opts) {
  config cfg;
  for (auto& o : opts) o(cfg);
  auto fill = [](std::shared_ptr<Counter>& c) {
    if (!c) c = std::make_shared<noopCounter>();
  };
  auto& m = cfg.metrics;
  for (auto* c :
       {&m.MessageInitiationTXAttemptInitial, &m.MessageInitiationTXAttemptRetry,
        &m.MessageResponseTXAttempt, &m.MessageCookieReplyTXAttempt, &m.HandshakeInitiatorCompleted,
        &m.HandshakeResponderCompleted, &m.MessageTransportRXDroppedReplay}) {
    fill(*c);
  }
  if (cfg.clock == nullptr) cfg.clock = &base::RealClock();
  if (cfg.workers <= 0) cfg.workers = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::make_unique<Device>(tunDevice, bind, std::move(logger), std::move(cfg));
}

Device::Device(tun::Device& tunDevice, conn::Bind& bind, Logger logger, config c)
    : cfg(std::move(c)),
      log(std::move(logger)),
      pool(BatchOf(tunDevice, bind), cfg.preallocatedBuffersPerPool),
      encryption(size_t(cfg.queueOutboundSize)),
      decryption(size_t(cfg.queueInboundSize)),
      handshakeQueue(size_t(cfg.queueHandshakeSize)),
      bind_(bind),
      tun_(tunDevice),
      closed_(size_t{0}) {
  auto m = tun_.MTU();
  if (!m) {
    log.Errorf("Trouble determining MTU, assuming default: %v", m.error());
    mtu.store(1420);
  } else {
    mtu.store(*m);
  }
  queues_ = tun::QueuesOf(tun_, &queueHolder_);
  tunWriteTo = tun::WriteToOf(tun_);
  peerWriter = dynamic_cast<tun::PeerWriter*>(&tun_);
  limiter.Init(cfg.clock);
  indexTable.Init();
  // Room for the peers of a large network from the start: growing the table rehashes it, and
  // allocates, under the lock every handshake takes.
  keyMap_.reserve(kPeerTableReserve);
  if (cfg.queueStagedSize < int(queues_.size())) {
    log.Errorf("Raising staged queue size to fit concurrent tun readers: %d -> %d",
               cfg.queueStagedSize, queues_.size());
    cfg.queueStagedSize = int(queues_.size());
  }
  // The encryption queue is sized for every TUN reader.
  encryption.c.SetCapacity(size_t(cfg.queueOutboundSize) * queues_.size());
  // Workers stay awake through the gaps of a run of exchanges (a round trip each), as the TUN
  // reader and the bind's receive functions do: a wake-up costs a lone small packet more than
  // its whole way through the device when the machine's cores sleep.
  encryption.c.SetTrafficPoll(kWorkerTrafficPoll);
  decryption.c.SetTrafficPoll(kWorkerTrafficPoll);
  int n = cfg.workers;
  // Sixteen containers per worker: a worker descheduled on a loaded machine while it seals the
  // oldest container holds back every container behind it, and a tighter bound then idles the
  // other workers too.
  outboundLimit_ = uint32_t(std::clamp(16 * n, 16, 256));
  if (cfg.preallocatedBuffersPerPool == 0 && BatchSize() > 1) {
    // What the readers can hold within the bound, plus each reader's own buffer and elements.
    pool.Reserve(outboundLimit_ + 3 * queues_.size(), size_t(BatchSize()));
  }
  encryption.AddWriters(n);
  std::lock_guard lock(threadsMu_);
  for (int i = 1; i <= n; i++) {
    threads_.emplace_back([this, i] {
      NameThread("wg-encrypt", i);
      RoutineEncryption(i);
    });
    threads_.emplace_back([this, i] {
      NameThread("wg-decrypt", i);
      RoutineDecryption(i);
    });
    threads_.emplace_back([this, i] {
      NameThread("wg-handshake", i);
      RoutineHandshake(i);
    });
  }
  stopping_.Add(int(queues_.size()));
  encryption.AddWriters(int(queues_.size()));
  for (size_t j = 0; j < queues_.size(); j++) {
    tun::Queue* q = queues_[j];
    threads_.emplace_back([this, j, q] {
      NameThread("wg-tun-read", int(j));
      RoutineReadFromTUN(int(j), q);
    });
  }
  threads_.emplace_back([this] { RoutineTUNEventReader(); });
}

Device::~Device() {
  Close();
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(threadsMu_);
    ts = std::move(threads_);
  }
  for (auto& t : ts) t.join();
  if (closer_.joinable()) closer_.join();
  tasks_.Wait();
}

void Device::RoutineTUNEventReader() {
  log.Verbosef("Routine: event worker - started");
  base::Chan<tun::Event> events = tun_.Events();
  while (!events.IsNil()) {
    auto ev = events.Recv();
    if (!ev) break;
    if ((*ev & tun::EventMTUUpdate) == 0) continue;
    auto m = tun_.MTU();
    if (!m) {
      log.Errorf("Failed to load updated MTU of device: %v", m.error());
      continue;
    }
    if (*m < 0) {
      log.Errorf("MTU not updated to negative value: %v", *m);
      continue;
    }
    int v = *m;
    std::string note;
    if (v > int(MaxContentSize)) {
      v = int(MaxContentSize);
      note = base::Sprintf(" (too large, capped at %v)", MaxContentSize);
    }
    int old = mtu.exchange(v);
    if (old != v) log.Verbosef("MTU updated: %v%s", v, note);
  }
  log.Verbosef("Routine: event worker - stopped");
}

int Device::BatchSize() { return BatchOf(tun_, bind_); }

base::Error Device::Up() { return changeState(deviceState::Up); }
base::Error Device::Down() { return changeState(deviceState::Down); }

base::Error Device::changeState(deviceState want) {
  std::lock_guard lock(stateMu_);
  deviceState old = State();
  if (old == deviceState::Closed) {
    log.Verbosef("Interface closed, ignored requested state %s", ToString(want));
    return nullptr;
  }
  if (want == old) return nullptr;
  base::Error err;
  if (want == deviceState::Up) {
    state_.store(uint32_t(deviceState::Up));
    err = upLocked();
    if (err) {
      state_.store(uint32_t(deviceState::Down));
      (void)downLocked();
    }
  } else if (want == deviceState::Down) {
    state_.store(uint32_t(deviceState::Down));
    err = downLocked();
  }
  log.Verbosef("Interface state was %s, requested %s, now %s", ToString(old), ToString(want),
               ToString(State()));
  return err;
}

base::Error Device::upLocked() {
  if (base::Error err = BindUpdate()) {
    log.Errorf("Unable to update bind: %v", err);
    return err;
  }
  std::unique_lock ipc(ipcMutex_);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    for (auto& [k, p] : keyMap_) peers.push_back(p);
  }
  for (auto& p : peers) p->Start();
  return nullptr;
}

base::Error Device::downLocked() {
  base::Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    for (auto& [k, p] : keyMap_) peers.push_back(p);
  }
  for (auto& p : peers) p->Stop();  // outside the lock, as in RemovePeer
  return err;
}

void Device::Close() {
  std::lock_guard lock(stateMu_);
  std::unique_lock ipc(ipcMutex_);
  if (isClosed()) return;
  state_.store(uint32_t(deviceState::Closed));
  log.Verbosef("Device closing");
  (void)tun_.Close();
  (void)downLocked();
  RemoveAllPeers();
  encryption.ReleaseWriter();
  decryption.ReleaseWriter();
  handshakeQueue.ReleaseWriter();
  stopping_.Wait();
  limiter.Close();
  log.Verbosef("Device closed");
  closed_.Close();
}

base::Error Device::SetPrivateKey(const NoisePrivateKey& k) {
  std::vector<std::shared_ptr<Peer>> remove, keep;
  {
    std::unique_lock id(staticIdentityMu);
    if (k == privateKey_) return nullptr;
    setPrivateKeyLocked(k, remove, keep);
  }
  for (auto& p : remove) p->Stop();
  for (auto& p : keep) p->ExpireCurrentKeypairs();
  return nullptr;
}

void Device::setPrivateKeyLocked(const NoisePrivateKey& k,
                                 std::vector<std::shared_ptr<Peer>>& remove,
                                 std::vector<std::shared_ptr<Peer>>& keep) {
  std::unique_lock peers(peersMu_);
  NoisePublicKey pub = PublicKeyOf(k);
  for (auto& [key, p] : keyMap_) {
    std::shared_lock hs(p->handshake.mutex);
    if (base::crypto::ConstantTimeEqual(p->handshake.remoteStatic, pub)) {
      remove.push_back(p);
    }
  }
  for (auto& p : remove) removePeerLocked(p, p->PublicKey());
  privateKey_ = k;
  publicKey_ = pub;
  cookieChecker.Init(pub, cfg.clock);
  for (auto& [key, p] : keyMap_) {
    std::unique_lock hs(p->handshake.mutex);
    auto ss = base::crypto::X25519(
        privateKey_, base::crypto::X25519PublicKey(std::span<const uint8_t, 32>(key)));
    if (ss) {
      std::memcpy(p->handshake.precomputedStaticStatic.data(), ss->data(), 32);
    } else {
      p->handshake.precomputedStaticStatic.fill(0);
    }
    keep.push_back(p);
  }
}

NoisePublicKey Device::PublicKey() {
  std::shared_lock id(staticIdentityMu);
  return publicKey_;
}

bool Device::IsUnderLoad() {
  int64_t now = clock().Now().UnixNano();
  if (handshakeQueue.c.Len() >= handshakeLoadLimit()) {
    // Every worker asks for every message: the shared deadline is written only when it moves
    // by a millisecond or more, so under a flood its cache line is read, not fought over.
    int64_t until = now + base::Second.Nanoseconds();
    if (underLoadUntil_.load(std::memory_order_relaxed) < until - base::Millisecond.Nanoseconds())
      underLoadUntil_.store(until, std::memory_order_relaxed);
    return true;
  }
  return underLoadUntil_.load(std::memory_order_relaxed) > now;
}

void Device::SetPeerLookupFunc(PeerLookupFunc fn) {
  std::unique_lock lock(peersMu_);
  lookupFunc_ = std::move(fn);
}

void Device::SetPeerByIPPacketFunc(PeerByIPPacketFunc fn, bool byDst) {
  allowedips.SetPeerByIPPacketFunc(this, std::move(fn), byDst);
}

void Device::SetSessionStateFunc(PeerSessionStateFunc fn) {
  std::lock_guard lock(threadsMu_);
  if (!fn) {
    peerStateFn.store(nullptr);
    return;
  }
  oldStateFns_.push_back(std::make_unique<PeerSessionStateFunc>(std::move(fn)));
  peerStateFn.store(oldStateFns_.back().get());
}

void Device::SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn) {
  std::lock_guard lock(threadsMu_);
  if (!fn) {
    priorityMsgFn.store(nullptr);
    return;
  }
  oldPrioFns_.push_back(std::make_unique<PeerPriorityMessageFunc>(std::move(fn)));
  priorityMsgFn.store(oldPrioFns_.back().get());
}

// ---- peer table
// -----------------------------------------------------------------------------------

const base::Error& errAddingExistingPeer = base::Sentinel("adding existing peer");

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed()) return base::Unexpected(base::NewError("device closed"));
  std::shared_lock id(staticIdentityMu);
  // The static-static secret is computed before the peers lock: it is the costly part.
  std::array<uint8_t, 32> ss{};
  if (!privateKey_.IsZero()) {
    auto r = base::crypto::X25519(privateKey_,
                                  base::crypto::X25519PublicKey(std::span<const uint8_t, 32>(pk)));
    if (r) std::memcpy(ss.data(), r->data(), 32);
  }
  {
    lockPeers<true>(peersMu_);
    std::shared_lock lock(peersMu_, std::adopt_lock);
    if (keyMap_.size() >= MaxPeers) return base::Unexpected(base::NewError("too many peers"));
    if (keyMap_.contains(pk)) return base::Unexpected(errAddingExistingPeer);
  }
  // So is making the peer and its timers: only the insertion holds the table lock.
  auto peer = std::make_shared<Peer>(this, pk);
  {
    std::unique_lock hs(peer->handshake.mutex);
    peer->handshake.precomputedStaticStatic = ss;
  }
  base::crypto::Wipe(ss.data(), ss.size());
  peer->timersInit();
  // The table's node is made before the lock, too: an allocation may wait in the kernel while
  // the heap grows, and every handshake worker looking up a peer would wait behind it.
  decltype(keyMap_) one;
  one.try_emplace(pk, peer);
  auto node = one.extract(one.begin());
  lockPeers<false>(peersMu_);
  std::unique_lock lock(peersMu_, std::adopt_lock);
  if (keyMap_.size() >= MaxPeers) return base::Unexpected(base::NewError("too many peers"));
  if (!keyMap_.insert(std::move(node)).inserted) return base::Unexpected(errAddingExistingPeer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  PeerLookupFunc fn;
  {
    lockPeers<true>(peersMu_);
    std::shared_lock lock(peersMu_, std::adopt_lock);
    auto it = keyMap_.find(pk);
    if (it != keyMap_.end()) return it->second;
    fn = lookupFunc_;
  }
  if (!fn) return nullptr;
  std::optional<NewPeerConfig> cfg = fn(pk);
  if (!cfg) return nullptr;
  auto peer = NewPeer(pk);
  if (!peer) {
    if (base::Is(peer.error(), errAddingExistingPeer)) {
      std::shared_lock lock(peersMu_);
      auto it = keyMap_.find(pk);
      return it != keyMap_.end() ? it->second : nullptr;
    }
    log.Errorf("Failed to create peer: %v", peer.error());
    return nullptr;
  }
  std::shared_ptr<Peer> p = *peer;
  p->SetPresharedKey(cfg->PresharedKey);
  p->SetAllowedIPs(cfg->AllowedIPs);
  p->deleteOnIdle = true;
  if (cfg->Endpoint) {
    std::lock_guard el(p->endpointMu_);
    p->endpoint_ = cfg->Endpoint;
  }
  p->Start();
  return p;
}

std::shared_ptr<Peer> Device::LookupActivePeer(const NoisePublicKey& pk) {
  std::shared_lock lock(peersMu_);
  auto it = keyMap_.find(pk);
  return it != keyMap_.end() ? it->second : nullptr;
}

// Takes the peer out of the table and the trie. The caller stops it after releasing the device
// locks: stopping waits for running timer functions, which may need the static identity.
void Device::removePeerLocked(const std::shared_ptr<Peer>& p, const NoisePublicKey& key) {
  allowedips.RemoveByPeer(p.get());
  keyMap_.erase(key);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> p;
  {
    std::unique_lock lock(peersMu_);
    auto it = keyMap_.find(pk);
    if (it == keyMap_.end()) return;
    p = it->second;
    removePeerLocked(p, pk);
  }
  p->Stop();
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::unique_lock lock(peersMu_);
    for (auto& [k, p] : keyMap_) all.push_back(p);
    for (auto& p : all) removePeerLocked(p, p->PublicKey());
    keyMap_.clear();
  }
  for (auto& p : all) p->Stop();
}

int Device::RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&)>& pred) {
  std::vector<std::shared_ptr<Peer>> hit;
  {
    std::unique_lock lock(peersMu_);
    for (auto& [k, p] : keyMap_) {
      if (pred(k)) hit.push_back(p);
    }
    for (auto& p : hit) removePeerLocked(p, p->PublicKey());
  }
  for (auto& p : hit) p->Stop();
  return int(hit.size());
}

void Device::ScheduleHandshakeOnUserSend(const NoisePublicKey& pk) {
  std::shared_lock lock(peersMu_);
  auto it = keyMap_.find(pk);
  if (it != keyMap_.end() && it->second->hasKeyMaterial())
    it->second->handshakeOnUserSend.store(true);
}

// ---- bind
// -----------------------------------------------------------------------------------------

conn::Bind& Device::Bind() { return bind_; }

base::Error Device::closeBindLocked() {
  base::Error err = bind_.Close();
  netStopping_.Wait();
  return err;
}

base::Error Device::BindUpdate() {
  std::unique_lock lock(netMu);
  if (base::Error err = closeBindLocked()) return err;
  if (!isUp()) return nullptr;
  auto opened = bind_.Open(port_);
  if (!opened) {
    port_ = 0;
    return opened.error();
  }
  port_ = opened->port;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, p] : keyMap_) p->markEndpointSrcForClearing();
  }
  int k = int(opened->fns.size());
  netStopping_.Add(k);
  decryption.AddWriters(k);
  handshakeQueue.AddWriters(k);
  int b = bind_.BatchSize();
  std::lock_guard tl(threadsMu_);
  for (auto& fn : opened->fns) {
    threads_.emplace_back([this, b, fn] {
      NameThread("wg-receive", 0);
      RoutineReceiveIncoming(b, fn);
    });
  }
  log.Verbosef("UDP bind has been updated");
  return nullptr;
}

base::Error Device::BindClose() {
  std::unique_lock lock(netMu);
  return closeBindLocked();
}

}  // namespace wireguard::device
