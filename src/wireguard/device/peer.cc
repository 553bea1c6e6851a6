/*
 * Runs a peer's life cycle and keeps the table that maps random nonzero 32-bit indices to
 * handshakes or keypairs. Start builds the two ordered queues. Each container is split into parts
 * and placed in its peer's queue before device-wide workers get the parts, so packets leave in
 * order although several workers process them. Stop clears the running flag, drains the queues,
 * gives up the encryption writer and wipes the keys. Separate locks guard the life cycle,
 * handshake, keypairs, endpoint and session state.
 */
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/crypto/random.h"
#include "base/format.h"
#include "base/wgstring.h"
#include "wireguard/device/device.h"
#include "wireguard/device/serial_queue.h"

namespace wireguard::device {

// ---- keypairs and index table
// ---------------------------------------------------------------------

std::shared_ptr<Keypair> Keypairs::Current() {
  // The returned copy keeps the keypair alive for the caller even if ZeroAndFlushAll empties the
  // slot right after the lock is dropped.
  std::shared_lock lock(mu);
  return current;
}

void IndexTable::Init() {
  for (Shard& sh : shards_) {
    std::unique_lock lock(sh.mu);
    sh.table.clear();
  }
}

base::Result<uint32_t> IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer,
                                                        Handshake* hs) {
  // The entry's node is made before any lock: an allocation may wait in the kernel while the
  // heap grows, and the receive path's lookups in that shard would wait behind it.
  decltype(Shard::table) one;
  // Key 0 is only a placeholder to get a node built; a drawn index overwrites it before the node
  // enters a shard.
  one.try_emplace(0, IndexTableEntry{peer, hs, nullptr});
  auto node = one.extract(one.begin());
  for (;;) {
    uint8_t b[4];
    base::crypto::BufferedRandomBytes(b);
    uint32_t index = base::Le32(b);
    if (index == 0) continue;  // 0 stands for a handshake or keypair without an index
    Shard& sh = shardOf(index);
    {
      // A first look under the shared lock spares readers an exclusive one on a collision. It
      // settles nothing, since the index can be taken between the two locks; the insert below
      // decides.
      std::shared_lock lock(sh.mu);
      if (sh.table.contains(index)) continue;
    }
    node.key() = index;
    std::unique_lock lock(sh.mu);
    auto r = sh.table.insert(std::move(node));
    if (r.inserted) return index;
    node = std::move(r.node);  // taken meanwhile: draw again
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  Shard& sh = shardOf(index);
  std::unique_lock lock(sh.mu);
  auto it = sh.table.find(index);
  // An index deleted in the meantime stays deleted: the swap changes an existing entry and never
  // creates one.
  if (it == sh.table.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(uint32_t index) {
  // Every new peer's first handshake and every handshake after a session began deletes its
  // index 0: not one shard's lock taken by all of them.
  if (index == 0) return;
  Shard& sh = shardOf(index);
  std::unique_lock lock(sh.mu);
  sh.table.erase(index);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) {
  Shard& sh = shardOf(index);
  std::shared_lock lock(sh.mu);
  auto it = sh.table.find(index);
  // A miss yields an empty entry, and a hit yields a copy, so the caller holds no shard lock while
  // using either.
  if (it == sh.table.end()) return {};
  return it->second;
}

// Wipes the per-handshake secrets but leaves remoteStatic and presharedKey for the next attempt.
// Callers delete localIndex from the index table first, because it is zeroed here.
void Handshake::Clear() {
  base::crypto::Wipe(localEphemeral.data(), 32);
  base::crypto::Wipe(remoteEphemeral.data(), 32);
  base::crypto::Wipe(chainKey.data(), 32);
  base::crypto::Wipe(hash.data(), 32);
  localIndex = 0;
  state = handshakeState::handshakeZeroed;
}

// ---- peer
// -----------------------------------------------------------------------------------------

Peer::Peer(Device* d, const NoisePublicKey& pk)
    : device(d), staged_(size_t(d->cfg.queueStagedSize)) {
  handshake.remoteStatic = pk;
  flowID = base::Le32(pk.data());
  cookieGenerator.Init(pk, &d->clock());
}

// Staged containers hold pooled elements and buffers, which go back to the device's pools here, so
// the device must outlive its peers.
Peer::~Peer() {
  for (;;) {
    auto c = staged_.TryRecv();
    if (!c) break;
    device->pool.ReleaseOutbound(*c);
  }
}

std::string Peer::String() const {
  std::array<char, 24> buf;
  return std::string(base::WireGuardString(handshake.remoteStatic, buf));
}

void Peer::Start() {
  if (device->isClosed()) return;
  std::lock_guard lock(stateMu_);
  if (isRunning_.load()) return;
  device->log.Verbosef("%s - Starting", String());
  int batch = device->BatchSize();
  auto self = shared_from_this();
  std::weak_ptr<Peer> weak = self;
  // Readers of an earlier run must be gone before the queues are replaced. The count of two
  // matches the Done callback given to each queue below.
  queueReaders_.Wait();
  queueReaders_.Add(2);
  // The scratch lists get their room on first use, like the queues' rings: most lazily made
  // peers only ever handshake.
  // Sealed containers are sent in runs of up to kOutboundRunBatches reads' worth.
  const size_t outRun = size_t(batch) * kOutboundRunBatches;
  auto outScratch = std::make_shared<std::vector<std::span<uint8_t>>>();
  outbound_ = std::make_shared<SerialQueue<QueueOutboundElementsContainer>>(
      size_t(device->cfg.queueOutboundSize), outRun,
      [this, outScratch, outRun](std::span<QueueOutboundElementsContainer* const> run) {
        // Clearing keeps the capacity, so the reserve is needed only on the first run.
        outScratch->clear();
        if (outScratch->capacity() == 0) outScratch->reserve(outRun);
        processOutboundContainers(run, *outScratch);
      },
      [this] { queueReaders_.Done(); });
  // Completed receive containers are checked in runs of up to kInboundRunBatches reads' worth;
  // each checked run's list is written while the next run is checked.
  const size_t inRun = size_t(batch) * kInboundRunBatches;
  // One list per slot lets one run's list be written while the next run fills another.
  auto lists = std::make_shared<std::array<InboundWriteList, kInboundWriteSlots>>();
  inbound_ = std::make_shared<SerialQueue<QueueInboundElementsContainer>>(
      size_t(device->cfg.queueInboundSize), inRun, kInboundWriteSlots,
      [this, lists, inRun](std::span<QueueInboundElementsContainer* const> run, size_t slot) {
        InboundWriteList& l = (*lists)[slot];
        if (l.bufs.capacity() == 0) {
          l.bufs.reserve(inRun);
          l.verified.reserve(inRun);
        }
        checkInboundContainers(run, l);
      },
      [this, lists](std::span<QueueInboundElementsContainer* const> run, size_t slot) {
        writeInboundContainers(run, (*lists)[slot]);
      },
      [this] { queueReaders_.Done(); });
  {
    std::unique_lock hs(handshake.mutex);
    // Backdated past RekeyTimeout, so a check that the last handshake is at least that old passes
    // at once.
    handshake.lastSentHandshake = device->clock().Now().Add(-(RekeyTimeout + base::Second));
  }
  // Keeps the encryption queue open while this peer runs; Stop releases it exactly once.
  device->encryption.AddWriters(1);
  handshakeAttempts.store(0);
  sentLastMinuteHandshake_.store(false);
  needAnotherKeepalive_.store(false);
  // Set after the queues and counters are ready, so code that sees the flag finds them built.
  isRunning_.store(true);
  if (deleteOnIdle) zeroKeyMaterial_.Mod(RejectAfterTime * 3);
}

void Peer::Stop() {
  std::lock_guard lock(stateMu_);
  // The exchange makes a repeated Stop do nothing, so the writer reference is not released twice.
  if (!isRunning_.exchange(false)) return;
  // Must come before ReleaseWriter: a producer still sending parts after the last writer left
  // would hit a closed queue, which is fatal.
  waitQueueActors();
  device->log.Verbosef("%s - Stopping", String());
  timersStop();
  device->encryption.ReleaseWriter();
  ZeroAndFlushAll();
}

void Peer::waitQueueActors() {
  // Writers blocked on a full queue finish once the drain below frees a slot.
  while (queueWriters_.load() != 0) {
    bool any = false;
    if (auto* c = inbound_->TryPop()) {
      // Workers may still be on this container's parts; releasing it earlier would recycle buffers
      // they are using.
      c->filling.Wait();
      device->pool.ReleaseInbound(c);
      any = true;
    }
    if (auto* c = outbound_->TryPop()) {
      c->filling.Wait();
      device->pool.ReleaseOutbound(c);
      any = true;
    }
    if (!any) std::this_thread::yield();
  }
  inbound_->Close();
  outbound_->Close();
  queueReaders_.Wait();
}

// Returns the number of parts to hand to the workers, or 0 when the push failed. In that case c is
// already back in its pool and the caller must not touch it.
size_t Peer::pushOutboundLocked(QueueOutboundElementsContainer* c,
                                std::array<OutboundWork, kMaxParts>& parts) {
  sendOrderMu_.AssertHeld();
  // Splitting sets c->filling, which must be nonzero before the queue sees c, or it would look
  // finished unsealed. 100 elements give parts of 32, 32, 32 and 4; 1000 give 16 parts of up to
  // 63.
  size_t n = SplitWork(c, parts);
  // Counted before the push, since the queue may release c soon after it; the release on failure
  // takes the count back.
  device->pool.CountInFlight(c);
  if (!outbound_->Push(c, int(n))) {
    device->pool.ReleaseOutbound(c);
    return 0;
  }
  return n;
}

void Peer::sealOrQueueOutbound(QueueOutboundElementsContainer* c, std::span<OutboundWork> parts,
                               bool sealSmallHere) {
  // Fewer than kMinPartElems elements always make a single part, so parts[0] is the whole
  // container. With a backlog the work goes to the queue instead.
  if (sealSmallHere && c->elems.size() < kMinPartElems && device->encryption.c.Len() == 0) {
    device->sealPart(parts[0]);
    return;
  }
  device->encryption.c.SendMany(parts);
}

// Takes over c whatever the outcome. The result says only whether the peer was running: it is true
// even when a full queue dropped the packets.
bool Peer::queueInboundIfRunning(QueueInboundElementsContainer* c, bool openSmallHere) {
  bool ran = doIfRunning([&] {
    std::array<InboundWork, kMaxParts> parts;
    size_t n = SplitWork(c, parts);
    // The receive task serves every peer: a peer whose queue is full loses this read's
    // packets rather than holding up the others'.
    if (!inbound_->TryPush(c, int(n))) {
      inboundDropped.fetch_add(c->elems.size(), std::memory_order_relaxed);
      device->pool.ReleaseInbound(c);
      return;
    }
    if (openSmallHere && n == 1 && c->elems.size() <= kOpenHereElems &&
        device->decryption.c.Len() == 0) {
      // The receive task serves every peer, so it never runs one peer's checks and writes:
      // the worker given the emptied part reports it done and runs them.
      device->openElems(parts[0]);
      // An empty range tells the worker that nothing is left to open: a one-element part 0 to 1
      // becomes 1 to 1. It must still be sent, or c->filling would never reach zero.
      parts[0].begin = parts[0].end;
    }
    device->decryption.c.SendMany(std::span(parts).first(n));
  });
  if (!ran) device->pool.ReleaseInbound(c);
  return ran;
}

Device::StageDepths Device::StageDepthsForTesting() {
  StageDepths d;
  d.outboundInFlight = pool.OutboundInFlight();
  d.encryptionParts = encryption.c.Len();
  d.decryptionParts = decryption.c.Len();
  std::shared_lock lock(peersMu_);
  for (auto& [key, p] : keyMap_) {
    // Keeps Start from replacing the queue pointers during the reads. The lock order here is
    // peersMu_, then stateMu_.
    std::lock_guard state(p->stateMu_);
    d.staged += p->staged_.Len();
    if (p->outbound_) {
      auto [c, e] = p->outbound_->Depth();
      d.outboundContainers += c;
      d.outboundPackets += e;
    }
    if (p->inbound_) {
      auto [c, e] = p->inbound_->Depth();
      d.inboundContainers += c;
      d.inboundPackets += e;
    }
  }
  return d;
}

void Peer::SetAllowedIPs(std::vector<base::netip::Prefix> prefixes) {
  std::lock_guard lock(stateMu_);
  // The comparison includes order, so the same prefixes in another order are installed again.
  if (allowedIPs_ && *allowedIPs_ == prefixes) return;
  // An empty list on a peer that never had one installs no test, so source checks keep using the
  // device's table. Later, an empty list does replace an earlier one.
  if (!allowedIPs_ && prefixes.empty()) return;
  device->allowedips.setPeerPrefixes(this, prefixes);
  allowedIPs_ = prefixes;
  auto test = std::make_unique<IPTest>(mkIPInCIDRsTestFunc(std::move(prefixes)));
  testAllowedIP_.store(test.get());
  // Readers call the test through a raw pointer without a lock, so replaced tests are kept rather
  // than freed under a running call.
  oldTests_.push_back(std::move(test));
}

bool Peer::AllowedPeerSourceIP(const base::netip::Addr& addr) {
  // A peer's own test decides alone; the shared table is asked only when none was ever set.
  if (const IPTest* t = testAllowedIP_.load()) return (*t)(addr);
  if (!addr.IsValid()) return false;
  return device->allowedips.Lookup(addr) == this;
}

void Peer::SetPresharedKey(const NoisePresharedKey& k) {
  std::unique_lock lock(handshake.mutex);
  handshake.presharedKey = k;
}

base::Error Peer::SendBuffers(std::span<const std::span<uint8_t>> bufs) {
  std::shared_lock lock(device->netMu);
  // Sending on a closed device drops the buffers and reports success.
  if (device->isClosed()) return nullptr;
  conn::EndpointPtr ep;
  {
    std::lock_guard el(endpointMu_);
    if (!endpoint_) return base::NewError("no known endpoint for peer");
    if (clearSrcOnTx_) {
      endpoint_->ClearSrc();
      clearSrcOnTx_ = false;
    }
    // Copied so that endpointMu_ is not held during the send.
    ep = endpoint_;
  }
  base::Error err = device->Bind().Send(bufs, ep, MessageHeadroom);
  if (!err) {
    uint64_t n = 0;
    for (const auto& b : bufs) n += b.size();
    txBytes.fetch_add(n);
  }
  return err;
}

// Only sets a flag; the next SendBuffers clears the source, once. Without an endpoint there is
// nothing to mark.
void Peer::markEndpointSrcForClearing() {
  std::lock_guard el(endpointMu_);
  if (endpoint_) clearSrcOnTx_ = true;
}

bool Peer::hasKeyMaterial() {
  std::shared_lock lock(keypairs.mu);
  return keypairs.current || keypairs.previous || keypairs.nextOwner;
}

void Peer::ZeroAndFlushAll() {
  sessionExpired_.Del();
  {
    std::unique_lock lock(keypairs.mu);
    for (auto* kp : {&keypairs.previous, &keypairs.current, &keypairs.nextOwner}) {
      // The index goes first, while the keypair that holds it still exists, so new lookups stop
      // finding it.
      if (*kp) device->indexTable.Delete((*kp)->localIndex);
      kp->reset();
    }
    keypairs.next.store(nullptr);
  }
  {
    std::unique_lock lock(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
  }
  FlushStagedPackets();
  std::lock_guard sl(sessionMu_);
  sessionExpires_ = base::Time();
  noteSessionStateLocked(PeerSessionState::None);
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lock(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = device->clock().Now().Add(-(RekeyTimeout + base::Second));
  }
  {
    std::unique_lock lock(keypairs.mu);
    // Moving the nonce to its limit ends sending with this keypair, while the keys and their index
    // entries stay in place. The previous keypair is left alone.
    if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessages);
    if (keypairs.nextOwner) keypairs.nextOwner->sendNonce.store(RejectAfterMessages);
  }
  std::lock_guard sl(sessionMu_);
  sessionExpires_ = base::Time();
  noteSessionStateLocked(PeerSessionState::Expired);
}

void Peer::noteSessionStateLocked(PeerSessionState s) {
  sessionMu_.AssertHeld();
  if (s == sessionCurrent_) return;
  sessionCurrent_ = s;
  // Runs with sessionMu_ held, so changes are reported in order and repeats are dropped above. The
  // callback must not call back into code that takes this lock.
  if (const PeerSessionStateFunc* fn = device->peerStateFn.load()) (*fn)(PublicKey(), s);
}

void Peer::noteSessionState(PeerSessionState s) {
  std::lock_guard sl(sessionMu_);
  noteSessionStateLocked(s);
}

void Peer::noteSessionHandshakeStarted() {
  std::lock_guard sl(sessionMu_);
  // A rekey during a live session keeps reporting Established.
  if (sessionCurrent_ != PeerSessionState::Established) {
    noteSessionStateLocked(PeerSessionState::Handshaking);
  }
}

void Peer::noteSessionHandshakeStopped() {
  std::lock_guard sl(sessionMu_);
  // Takes keypairs.mu while holding sessionMu_, so code holding keypairs.mu must release it before
  // taking sessionMu_, as ZeroAndFlushAll does.
  noteSessionStateLocked(hasKeyMaterial() ? PeerSessionState::Expired : PeerSessionState::None);
}

}  // namespace wireguard::device
