// The send path: TUN reads staged per peer, sealed in place on the encryption workers and sent
// in order by each peer's sequential sender; handshake-class messages this side originates.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/format.h"
#include "wireguard/device/device.h"
#include "wireguard/device/serial_queue.h"

namespace wireguard::device {
namespace {

// Returns how many zero bytes follow a plaintext before it is sealed. The mask needs
// PaddingMultiple to be a power of two. With a multiple of 16 and an MTU of 1420, a length of 100
// gets 12; 1415 would round up to 1424, is capped at 1420 and gets 5. A length above the MTU is
// padded by its remainder: 2850 leaves 10 and gets 6. An MTU of 0 means no cap.
size_t PaddingOf(size_t len, int32_t mtu) {
  if (mtu == 0) return (PaddingMultiple - len % PaddingMultiple) % PaddingMultiple;
  size_t m = size_t(mtu);
  size_t last = len > m ? len % m : len;
  size_t padded = (last + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  if (padded > m) padded = m;
  return padded - last;
}

}  // namespace

// Copies a whole small read into the small buffer so the large one can be reused at once.
bool copyPacketBufIfFits(packetBuf* small, packetBuf* large,
                         std::span<const tun::ReadPacket> pkts) {
  if (small == nullptr || pkts.empty()) return false;
  // Only the last packet's end is measured, so the packets must lie in ascending order in the
  // slab. The copy starts at byte 0, which keeps every offset in `pkts` valid for the small buffer
  // too.
  const tun::ReadPacket& last = pkts.back();
  if (last.Offset < 0 || last.Size <= 0) return false;
  size_t end;
  if (__builtin_add_overflow(size_t(last.Offset), size_t(last.Size), &end)) return false;
  if (large->slab.size() < end || large->slab.size() - end < MinReadTailroom) return false;
  // Sealing writes padding and a tag behind the plaintext, so the small buffer must hold that
  // tailroom as well as the bytes copied.
  if (small->slab.size() < end + MinReadTailroom) return false;
  std::memcpy(small->slab.data(), large->slab.data(), end);
  return true;
}

size_t PaddingForTesting(size_t len, int32_t mtu) { return PaddingOf(len, mtu); }

namespace {

// Asks for the cache lines of p[0, n) for writing ahead of time. A read buffer comes back from
// the workers with its lines modified in their caches; taken over now, while the reader is busy
// with the read before, the next read's copy into it meets them in this core's cache.
inline void PrefetchForWrite(const uint8_t* p, size_t n) {
  // One step per 64-byte line. These are hints only: a line missed at the end of an unaligned
  // range costs time and changes no result.
  for (size_t i = 0; i < n; i += 64) {
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(p[i]));
#else
    __builtin_prefetch(p + i, 1, 3);
#endif
  }
}

}  // namespace

// Reads batches of packets, sorts them into one container per peer and stages them. The reader
// owns one reference to each buffer it holds, and each element handed on holds another. Once
// elements point into a buffer the reader gives up its own reference and goes on with a different
// buffer, since the workers seal in place. A buffer from which nothing was taken is read into
// again.
void Device::RoutineReadFromTUN(int id, tun::Reader* r) {
  log.Verbosef("Routine: TUN reader %d - started", id);
  const int batch = BatchSize();
  std::vector<tun::ReadPacket> slots(static_cast<size_t>(batch));
  packetBuf* buf = pool.GetPacketBuf();
  packetBuf* small = pool.smallIsDistinct() ? pool.GetSmallPacketBuf() : nullptr;
  std::vector<QueueOutboundElement*> elems(static_cast<size_t>(batch));
  for (auto*& e : elems) e = pool.GetOutboundElement();
  // Per-peer containers of one read, in a reused list (batches are small).
  std::vector<std::pair<std::shared_ptr<Peer>, QueueOutboundElementsContainer*>> byPeer;
  byPeer.reserve(size_t(batch));
  // `usedLast` says that elements now point into the last read's buffer, `usedSmall` that this was
  // the small one. In that case the large buffer was only copied from and stays with the reader.
  bool usedLast = false, usedSmall = false;
  // The buffer for the read after this one, taken early while this read's packets are handed on.
  packetBuf* next = nullptr;
  base::Error readErr;
  for (;;) {
    if (usedLast) {
      if (usedSmall) {
        small->decRef();
        small = pool.GetSmallPacketBuf();
      } else {
        buf->decRef();
        buf = next != nullptr ? next : pool.GetPacketBuf();
        next = nullptr;
      }
    }
    usedLast = usedSmall = false;
    pool.WaitInFlightBelow(outboundLimit_);
    tun::IoResult res = r->Read(buf->slab, slots);
    // Clamped to the slots there are. A read may return packets along with an error: they are
    // still handed on, as the error is looked at only after the loop.
    int n = std::max(0, std::min(res.n, batch));
    packetBuf* inUse = buf;
    if (small != nullptr && n > 0 &&
        copyPacketBufIfFits(small, buf, std::span(slots).first(size_t(n)))) {
      inUse = small;
      usedSmall = true;
    }
    PacketLookupMemo memo;
    int32_t refs = 0;
    for (int i = 0; i < n; i++) {
      const tun::ReadPacket& s = slots[size_t(i)];
      // Sealing in place writes the header before the packet and the padding and tag after it, so
      // a packet without that room on both sides is skipped. The minimum size of 1 also makes
      // reading the version from pkt[0] valid.
      if (s.Size < 1 || size_t(s.Size) > MaxContentSize || s.Offset < ptrdiff_t(MinReadHeadroom) ||
          size_t(s.Offset + s.Size) + MinReadTailroom > inUse->slab.size()) {
        continue;
      }
      std::span<uint8_t> pkt(inUse->slab.data() + s.Offset, size_t(s.Size));
      base::netip::Addr src, dst;
      // Each length check covers the address reads that follow it: IPv4 addresses end at byte 20,
      // IPv6 addresses at byte 40.
      switch (pkt[0] >> 4) {
        case 4:
          if (pkt.size() < 20) continue;
          src = AddrFromIPv4Bytes(pkt.data() + 12);
          dst = AddrFromIPv4Bytes(pkt.data() + 16);
          break;
        case 6:
          if (pkt.size() < 40) continue;
          src = AddrFromIPv6Bytes(pkt.data() + 8);
          dst = AddrFromIPv6Bytes(pkt.data() + 24);
          break;
        default:
          log.Verbosef("Received packet with unknown IP version");
          continue;
      }
      Peer* peer = allowedips.LookupFromPacket(src, dst, pkt, memo);
      // A packet without a peer is dropped here. Its element was not touched and stays in its slot
      // for the next read.
      if (peer == nullptr) continue;
      if (inUse == buf) {
        // The next read most likely lays its packets out as this one did.
        if (next == nullptr) next = pool.GetPacketBuf();
        size_t from = size_t(s.Offset) - MinReadHeadroom;
        PrefetchForWrite(next->slab.data() + from, size_t(s.Size) + MinReadHeadroom);
      }
      QueueOutboundElement* e = elems[size_t(i)];
      refs++;
      e->buffer = inUse;
      e->packet = pkt;
      e->plaintextOffset = s.Offset;
      QueueOutboundElementsContainer* c = nullptr;
      for (auto& [p, pc] : byPeer) {
        if (p.get() == peer) c = pc;
      }
      if (c == nullptr) {
        c = pool.GetOutboundContainer();
        byPeer.emplace_back(memo.peer, c);
      }
      c->elems.push_back(e);
      // A null slot marks an element that now belongs to a container; the refill after the loop
      // looks for these.
      elems[size_t(i)] = nullptr;
      usedLast = true;
    }
    // One atomic step for the whole read instead of one per packet. It must come before
    // StagePackets: until then the containers are private to this thread, but afterwards a worker
    // may release elements, and the count could reach zero while others still use the buffer.
    if (refs != 0) inUse->addRefs(refs);
    memo = {};
    // Fresh elements for the slots used, from the pool in one step.
    size_t used = 0;
    // Moves the empty slots to the front so that one call can refill them. For example, [null, A,
    // null, B] becomes [null, null, A, B] with `used` at 2. The refill comes before the error
    // check, so no slot is null when the loop ends.
    for (int i = 0; i < n; i++) {
      if (elems[size_t(i)] == nullptr) std::swap(elems[used++], elems[size_t(i)]);
    }
    pool.GetOutboundElements(std::span(elems).first(used));
    for (auto& [peer, c] : byPeer) {
      peer->StagePackets(c);
      peer->SendStagedPackets(true);
    }
    byPeer.clear();
    if (res.err) {
      // This error costs only part of one read, so the reader goes on, through the buffer change
      // at the top of the loop. Any other error ends the reader.
      if (base::Is(res.err, tun::ErrTooManySegments)) {
        log.Verbosef("Dropped some packets from multi-segment read: %v", res.err);
        continue;
      }
      readErr = res.err;
      break;
    }
  }
  if (!isClosed()) {
    log.Errorf("Failed to read packet from TUN device: %v", readErr);
    std::lock_guard lock(threadsMu_);
    if (!closer_.joinable()) {
      // Close() gets a thread of its own because this reader still has to return its buffers and
      // report itself done below. The joinable() check under threadsMu_ keeps a second failing
      // reader from starting another.
      closer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "wg-close");
        Close();
      });
    }
  }
  for (auto* e : elems) pool.PutOutboundElement(e);
  // Set here when the last read handed packets on and the loop ended before swapping this buffer
  // in.
  if (next != nullptr) next->decRef();
  buf->decRef();
  if (small != nullptr) small->decRef();
  log.Verbosef("Routine: TUN reader %d - stopped", id);
  encryption.ReleaseWriter();
  stopping_.Done();
}

// Takes ownership of `c` whatever happens: it is queued, or released if the peer is not running.
// When the queue is full the oldest containers are released until `c` fits, so newer packets win
// over older ones.
void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  bool ran = doIfRunning([&] {
    while (!staged_.TrySend(c)) {
      if (auto old = staged_.TryRecv()) device->pool.ReleaseOutbound(*old);
    }
  });
  if (!ran) device->pool.ReleaseOutbound(c);
}

// Sends what is staged with the current keypair. Without a usable keypair the packets stay staged
// and a handshake is started; the receive path calls this again once the handshake completes. The
// outer loop picks the keypair, the inner one sends containers with it until the queue is empty or
// the keypair's counters run out.
void Peer::SendStagedPackets(bool sealSmallHere) {
  for (;;) {
    if (staged_.Len() == 0 || !device->isUp()) return;
    std::shared_ptr<Keypair> kp = keypairs.Current();
    if (!kp || kp->sendNonce.load() >= RejectAfterMessages ||
        device->clock().Since(kp->created) >= RejectAfterTime) {
      SendHandshakeInitiation(false);
      return;
    }
    bool recheck = false;
    // A `return` inside this lambda leaves only the lambda, and `recheck` tells the outer loop
    // what to do next. If the peer is not running the lambda does not run, `recheck` stays false
    // and the call ends.
    doIfRunning([&] {
      for (;;) {
        std::array<OutboundWork, kMaxParts> parts;
        size_t n = 0;
        QueueOutboundElementsContainer* c = nullptr;
        QueueOutboundElementsContainer* overflow = nullptr;
        {
          // Taking the container, its nonces and its place in the sequential sender is one
          // step, so callers on several threads send containers in the order of their counters.
          // Tried a while before sleeping on it: it is held for a container's hand-over only,
          // a far shorter time than a sleep and its wake-up take.
          base::LockSpinning(sendOrderMu_, 64);
          // LockSpinning returns with the mutex held, so the guard only adopts it and unlocks it
          // at the end of the block.
          std::lock_guard order(sendOrderMu_, std::adopt_lock);
          auto got = staged_.TryRecv();
          if (!got) return;
          c = *got;
          size_t kept = 0;
          // One block of consecutive nonces for the container.
          uint64_t nonce = kp->sendNonce.fetch_add(c->elems.size());
          for (auto* e : c->elems) {
            e->peer = this;
            e->nonce = nonce++;
            if (e->nonce < RejectAfterMessages) {
              e->keypair = kp.get();
              c->elems[kept++] = e;
            } else {
              // Brings the counter back to the limit after the block overshot it. The keypair
              // check then finds this keypair spent.
              kp->sendNonce.store(RejectAfterMessages);
              if (overflow == nullptr) overflow = device->pool.GetOutboundContainer();
              overflow->elems.push_back(e);
            }
          }
          c->elems.resize(kept);
          if (overflow != nullptr) StagePackets(overflow);
          // The elements hold only a raw pointer to the keypair; this shared pointer keeps it
          // alive until the container is done with.
          c->keypair = kp;
          if (kept == 0) {
            // The elements, if there were any, have moved to `overflow`, so only the bare
            // container goes back to the pool.
            device->pool.PutOutboundContainer(c);
            recheck = true;
            return;
          }
          n = pushOutboundLocked(c, parts);
        }
        // Sealing runs outside the order: the sequential sender sends in push order.
        if (n != 0) sealOrQueueOutbound(c, std::span(parts).first(n), sealSmallHere);
        if (overflow != nullptr) {
          recheck = true;
          return;
        }
      }
    });
    if (!recheck) return;  // back to the keypair check otherwise
  }
}

void Peer::FlushStagedPackets() {
  for (;;) {
    auto c = staged_.TryRecv();
    if (!c) return;
    device->pool.ReleaseOutbound(*c);
  }
}

// Each item received is a range of one container's elements, so several workers can seal parts of
// the same container at once. An empty result from Recv ends the worker.
void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker %d - started", id);
  decltype(encryption.c)::Worker self;
  for (;;) {
    auto got = encryption.c.Recv(self);
    if (!got) break;
    sealPart(*got);
  }
  log.Verbosef("Routine: encryption worker %d - stopped", id);
}

// Turns each plaintext in the range [begin, end) into a complete transport message inside its own
// buffer. It writes only to elements of that range, which is what lets other parts of the
// container be sealed at the same time.
void Device::sealPart(const OutboundWork& w) {
  std::array<uint8_t, 12> nonce{};
  QueueOutboundElementsContainer* c = w.c;
  // Every element of a container is sealed with its keypair: read it once, not per packet.
  const Keypair& kp = *c->keypair;
  const AEAD& aead = *kp.send;
  const uint32_t remoteIndex = kp.remoteIndex;
  const int32_t m = mtu.load(std::memory_order_relaxed);
  std::span<QueueOutboundElement* const> elems =
      std::span(c->elems).subspan(w.begin, w.end - w.begin);
  // The elements and packets were last written on the reader's core: each is asked for a
  // packet or two ahead, so its lines arrive while the one before is sealed.
  if (elems.size() > 1) __builtin_prefetch(elems[1], 1, 3);
  for (size_t i = 0; i < elems.size(); i++) {
    QueueOutboundElement* e = elems[i];
    if (i + 2 < elems.size()) __builtin_prefetch(elems[i + 2], 1, 3);
    if (i + 1 < elems.size()) {
      __builtin_prefetch(elems[i + 1]->packet.data() - MessageTransportHeaderSize, 1, 3);
    }
    // The plaintext starts at the packet's view; the header goes in the headroom before it.
    uint8_t* pt = e->packet.data();
    uint8_t* header = pt - MessageTransportHeaderSize;
    base::PutLe32(header, MessageTransportType);
    base::PutLe32(header + 4, remoteIndex);
    // The counter goes out in the clear in the header and also forms the last 8 bytes of the
    // 12-byte nonce, after four zero bytes. The receiver rebuilds the nonce from the header, so
    // both must carry the same value.
    base::PutLe64(header + 8, e->nonce);
    size_t len = e->packet.size();
    size_t pad = PaddingOf(len, m);
    // Buffers are reused, so without this the padding would carry bytes left from earlier packets.
    if (pad != 0) std::memset(pt + len, 0, pad);
    base::PutLe64(nonce.data() + 4, e->nonce);
    aead.SealInPlace(nonce, std::span(pt, len + pad + PolyTagSize), len + pad, {});
    // From here on the view covers the whole datagram with MessageHeadroom bytes in front, no
    // longer the plaintext. processOutboundContainers and SendBuffers expect that form.
    e->packet = std::span(header - MessageHeadroom,
                          MessageHeadroom + MessageTransportHeaderSize + len + pad + PolyTagSize);
  }
  // Must stay last: once the final part is reported, the container may be sent and returned to the
  // pool, so neither it nor its elements or keypair may be touched afterwards.
  c->serial->PartDone(c);
}

// The ordered step of the send path: sends a run of sealed containers and releases every one of
// them, whether the send works, fails or is skipped because the peer has stopped.
void Peer::processOutboundContainers(std::span<QueueOutboundElementsContainer* const> run,
                                     std::vector<std::span<uint8_t>>& scratch) {
  size_t elems = 0;
  for (auto* c : run) elems += c->elems.size();
  CheckScratch("processOutboundContainers", scratch, elems);
  if (!isRunning_.load()) {
    for (auto* c : run) device->pool.ReleaseOutbound(c);
    return;
  }
  // The run's packets go out in one send: the bind packs equal-sized datagrams of consecutive
  // containers into the same segmented sends, where one container at a time would end each
  // container's packets with a short send of its remainder.
  bool dataSent = false;
  for (auto* c : run) {
    for (auto* e : c->elems) {
      scratch.push_back(e->packet);
      // A message of exactly the keepalive size carries no content. Anything else counts as data
      // for timersDataSent.
      if (e->packet.size() - MessageHeadroom != MessageKeepaliveSize) dataSent = true;
    }
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  base::Error err = SendBuffers(scratch);
  if (dataSent) timersDataSent();
  // Only after SendBuffers, because the spans in `scratch` point into the buffers released here.
  for (auto* c : run) device->pool.ReleaseOutbound(c);
  scratch.clear();
  // This error reports that segmentation offload was turned off and carries the outcome of the
  // retry without it. Only that outcome decides whether the send failed.
  if (const auto* gso = base::As<conn::ErrUDPGSODisabled>(err)) {
    device->log.Verbosef("%s", err.String());
    err = gso->RetryErr;
  }
  if (err) {
    device->log.Errorf("%s - Failed to send data packets: %v", String(), err);
  } else {
    keepKeyFreshSending();
  }
}

// Starts a handshake while the current keypair still works, so that traffic need not stop for it.
// Age counts only for the side that initiated the keypair, which keeps both ends from rekeying at
// the same moment; the message count applies to either side.
void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp) return;
  uint64_t nonce = kp->sendNonce.load();
  if (handshakeOnUserSend.load() || nonce > RekeyAfterMessages ||
      (kp->isInitiator && device->clock().Since(kp->created) > RekeyAfterTime)) {
    SendHandshakeInitiation(false);
  }
}

// Queues an empty packet only when nothing is staged, as any staged packet does the same job. It
// then sends whatever is staged, so it also serves to start the flow after a handshake.
void Peer::SendKeepalive() {
  if (staged_.Len() == 0) {
    QueueOutboundElementsContainer* c = device->pool.GetOutboundContainer();
    QueueOutboundElement* e = device->pool.GetOutboundElement();
    e->buffer = device->pool.GetSmallPacketBuf();
    e->plaintextOffset = MinReadHeadroom;
    // Empty, yet it must point past the headroom: sealPart writes the header in front of this
    // address.
    e->packet = std::span(e->buffer->slab.data() + MinReadHeadroom, size_t(0));
    c->elems.push_back(e);
    bool queued = false;
    // Tried once and not through StagePackets, which would drop staged packets to make room. If
    // the queue has filled meanwhile, the keepalive is the one to go.
    doIfRunning([&] { queued = staged_.TrySend(c); });
    if (queued) {
      device->log.Verbosef("%s - Sending keepalive packet", String());
    } else {
      device->pool.ReleaseOutbound(c);
    }
  }
  SendStagedPackets();
}

// Sends the message that the callback supplies for this peer, bypassing the staged queue so that
// it goes ahead of packets still waiting there. Without a usable keypair it does nothing and
// starts no handshake.
void Peer::SendPriorityMessage() {
  const PeerPriorityMessageFunc* fn = device->priorityMsgFn.load();
  if (fn == nullptr) return;
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp || kp->sendNonce.load() >= RejectAfterMessages ||
      device->clock().Since(kp->created) >= RejectAfterTime) {
    return;
  }
  std::vector<uint8_t> msg = (*fn)(PublicKey());
  if (msg.empty()) return;
  if (msg.size() > MaxPriorityMessageSize) {
    device->log.Verbosef("%s - Failed to queue priority message due to size", String());
    return;
  }
  QueueOutboundElementsContainer* c = device->pool.GetOutboundContainer();
  QueueOutboundElement* e = device->pool.GetOutboundElement();
  e->buffer = device->pool.GetSmallPacketBuf();
  size_t n = std::min(msg.size(), e->buffer->slab.size() - MinReadHeadroom - MinReadTailroom);
  std::memcpy(e->buffer->slab.data() + MinReadHeadroom, msg.data(), n);
  e->packet = std::span(e->buffer->slab.data() + MinReadHeadroom, n);
  e->plaintextOffset = MinReadHeadroom;
  e->peer = this;
  e->keypair = kp.get();
  c->keypair = kp;
  c->elems.push_back(e);
  bool ran = doIfRunning([&] {
    std::array<OutboundWork, kMaxParts> parts;
    size_t n = 0;
    {
      // The same lock as in SendStagedPackets: taking the nonce and the place in the sending order
      // must be one step here too.
      std::lock_guard order(sendOrderMu_);
      e->nonce = kp->sendNonce.fetch_add(1);
      // Checked again because other senders may have used up the counter since the check above.
      // The container is released here and `ran` is still true, so it is not released a second
      // time below.
      if (e->nonce >= RejectAfterMessages) {
        kp->sendNonce.store(RejectAfterMessages);
        device->pool.ReleaseOutbound(c);
        return;
      }
      n = pushOutboundLocked(c, parts);
    }
    if (n != 0) sealOrQueueOutbound(c, std::span(parts).first(n), false);
  });
  if (!ran) device->pool.ReleaseOutbound(c);
}

// Sends at most one initiation per RekeyTimeout; a call that comes too early returns no error. A
// call that is not a retry also restarts the count of attempts.
base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) handshakeAttempts.store(0);
  {
    std::shared_lock lock(handshake.mutex);
    if (device->clock().Since(handshake.lastSentHandshake) < RekeyTimeout) return nullptr;
  }
  {
    std::unique_lock lock(handshake.mutex);
    // Another thread may have passed the shared check at the same time, so the time is tested
    // again under the exclusive lock. It is set before the message is built, which makes later
    // callers back out at once, even if building or sending then fails.
    if (device->clock().Since(handshake.lastSentHandshake) < RekeyTimeout) return nullptr;
    handshakeOnUserSend.store(false);
    handshake.lastSentHandshake = device->clock().Now();
  }
  device->log.Verbosef("%s - Sending handshake initiation", String());
  auto msg = device->CreateMessageInitiation(*this);
  if (!msg) {
    device->log.Errorf("%s - Failed to create initiation message: %v", String(), msg.error());
    return msg.error();
  }
  std::array<uint8_t, MessageHeadroom + MessageInitiationSize> buf{};
  std::span<uint8_t, MessageInitiationSize> body(buf.data() + MessageHeadroom,
                                                 MessageInitiationSize);
  msg->Marshal(body);
  // The MACs are computed over the marshalled bytes, so this has to follow Marshal.
  cookieGenerator.AddMacs(body);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  auto& m = device->cfg.metrics;
  (isRetry ? m.MessageInitiationTXAttemptRetry : m.MessageInitiationTXAttemptInitial)->Add(1);
  std::span<uint8_t> one[] = {buf};
  base::Error err = SendBuffers(one);
  if (err) device->log.Errorf("%s - Failed to send handshake initiation: %v", String(), err);
  timersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    std::unique_lock lock(handshake.mutex);
    // A response also counts as a handshake sent, so this side holds back its own initiation for
    // RekeyTimeout.
    handshake.lastSentHandshake = device->clock().Now();
  }
  device->log.Verbosef("%s - Sending handshake response", String());
  auto msg = device->CreateMessageResponse(*this);
  if (!msg) {
    device->log.Errorf("%s - Failed to create response message: %v", String(), msg.error());
    return msg.error();
  }
  std::array<uint8_t, MessageHeadroom + MessageResponseSize> buf{};
  std::span<uint8_t, MessageResponseSize> body(buf.data() + MessageHeadroom, MessageResponseSize);
  msg->Marshal(body);
  cookieGenerator.AddMacs(body);
  // The keypair is derived before the response leaves, so it is in place when the initiator's
  // first transport message arrives. If that fails, no response is sent.
  if (base::Error err = BeginSymmetricSession()) {
    device->log.Errorf("%s - Failed to derive keypair: %v", String(), err);
    return err;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  device->cfg.metrics.MessageResponseTXAttempt->Add(1);
  std::span<uint8_t> one[] = {buf};
  base::Error err = SendBuffers(one);
  if (err) device->log.Errorf("%s - Failed to send handshake response: %v", String(), err);
  return err;
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& e) {
  const conn::EndpointPtr& ep = e.packetMeta.Endpoint;
  std::span<const uint8_t> packet = e.packet();
  // Initiation and response both carry the sender's index at byte 4; the reply is addressed to it.
  // The packet must hold at least 8 bytes.
  uint32_t sender = base::Le32(packet.data() + 4);
  std::vector<uint8_t> src = ep ? ep->DstToBytes() : std::vector<uint8_t>();
  return sendCookieReply(cookieChecker.CreateReply(packet, sender, src), ep);
}

// Accepts a failed result as well, so callers can pass on what the cookie checker gave them and
// the error is logged here. The outcome of the send itself is discarded: a null return means that
// a reply was built, not that it went out.
base::Error Device::sendCookieReply(const base::Result<MessageCookieReply>& reply,
                                    const conn::EndpointPtr& ep) {
  log.Verbosef("Sending cookie response for denied handshake message for %s",
               ep ? ep->DstToString() : std::string());
  if (!reply) {
    log.Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, MessageHeadroom + MessageCookieReplySize> buf{};
  reply->Marshal(std::span<uint8_t, MessageCookieReplySize>(buf.data() + MessageHeadroom,
                                                            MessageCookieReplySize));
  cfg.metrics.MessageCookieReplyTXAttempt->Add(1);
  std::span<uint8_t> one[] = {buf};
  std::shared_lock lock(netMu);
  (void)bind_.Send(one, ep, MessageHeadroom);
  return nullptr;
}

}  // namespace wireguard::device
