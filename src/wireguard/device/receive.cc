// The receive path: datagrams sorted by type, handshakes answered on the handshake workers,
// transport data opened in place on the decryption workers and written to the TUN device in
// each peer's receive order.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "wireguard/device/device.h"
#include "wireguard/device/serial_queue.h"
#include "wireguard/tun/coalesce.h"

namespace wireguard::device {
namespace {

// A message's source for a log line, formatted only when the logger formats the line: under a
// flood most lines are discarded, and each address formatted would cost a worker time.
struct SrcText {
  const conn::EndpointPtr& ep;
  std::string String() const { return ep ? ep->DstToString() : std::string(); }
};

}  // namespace

bool IsClosedConnError(const base::Error& err);

namespace {
// How far ahead the in-order receiver asks for the elements it reads.
constexpr size_t kPrefetchElems = 8;

// The length a plaintext's IP header states (for IPv6 with the fixed header), which the
// tunnel's padding follows; 0 when the packet is shorter than its header or than it states, or
// of no IP version.
size_t StatedIPLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t len;
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return 0;
      len = size_t(p[2]) << 8 | p[3];
      if (len < 20) return 0;
      break;
    case 6:
      if (p.size() < 40) return 0;
      len = (size_t(p[4]) << 8 | p[5]) + 40;
      break;
    default:
      return 0;
  }
  return len <= p.size() ? len : 0;
}

// Whether a plaintext, cut to its stated length as the in-order writer cuts it, is a TCP
// segment whose checksums verify.
bool ChecksumsVerified(std::span<const uint8_t> p) {
  const size_t len = StatedIPLength(p);
  return len != 0 && tun::TCPChecksumsVerified(p.first(len));
}
}  // namespace

void Device::RoutineReceiveIncoming(int batch, conn::ReceiveFunc fn) {
  std::string name = conn::PrettyName(fn);
  log.Verbosef("Routine: receive incoming %s - started", name);
  std::vector<conn::ReceivedPacket> slots(size_t(std::max(1, batch)));
  packetBuf* buf = pool.GetPacketBuf();
  std::vector<std::pair<std::shared_ptr<Peer>, QueueInboundElementsContainer*>> byPeer;
  byPeer.reserve(slots.size());
  // A read's handshake messages, queued together; made once, as each is written over whole.
  std::vector<QueueHandshakeElement> handshakes(slots.size());
  size_t nHandshakes = 0;
  // Elements for a read's transport messages, taken from the pool in one step per read.
  std::vector<QueueInboundElement*> spare(slots.size());
  pool.GetInboundElements(spare);
  int failures = 0;
  for (;;) {
    tun::IoResult res = fn(buf->slab, slots);
    if (res.err) {
      if (IsClosedConnError(res.err)) break;
      log.Verbosef("Failed to receive %s packet: %v", name, res.err);
      if (failures >= 10) break;
      std::this_thread::sleep_for(std::chrono::nanoseconds(333333333));
      failures++;
      continue;
    }
    bool handedOn = false;
    int n = std::max(0, std::min(res.n, int(slots.size())));
    const base::Time now = n != 0 ? clock().Now() : base::Time();
    size_t used = 0;
    // Consecutive messages to one receiver index share its lookup.
    uint32_t lastIndex = 0;
    IndexTableEntry last;
    for (int i = 0; i < n; i++) {
      conn::ReceivedPacket& s = slots[size_t(i)];
      if (s.Offset < 0 || s.Size < 0 || size_t(s.Offset + s.Size) > buf->slab.size()) continue;
      if (s.Size < ptrdiff_t(MessageTransportSize)) continue;
      std::span<uint8_t> msg(buf->slab.data() + s.Offset, size_t(s.Size));
      uint32_t type = base::Le32(msg.data());
      switch (type) {
        case MessageInitiationType:
        case MessageResponseType:
        case MessageCookieReplyType: {
          size_t want = type == MessageInitiationType ? MessageInitiationSize
                        : type == MessageResponseType ? MessageResponseSize
                                                      : MessageCookieReplySize;
          if (msg.size() != want) continue;
          // Copied out, so the buffer is reused by the next read unless transport data keeps it.
          QueueHandshakeElement& h = handshakes[nHandshakes++];
          h.msgType = type;
          h.size = uint32_t(msg.size());
          std::memcpy(h.bytes.data(), msg.data(), msg.size());
          h.packetMeta = std::move(s);
          break;
        }
        case MessageTransportType: {
          uint32_t index = base::Le32(msg.data() + 4);
          if (!last.keypair || index != lastIndex) {
            last = indexTable.Lookup(index);
            lastIndex = index;
          }
          const IndexTableEntry& entry = last;
          if (!entry.keypair || now.Sub(entry.keypair->created) > RejectAfterTime) continue;
          QueueInboundElementsContainer* c = nullptr;
          for (auto& [p, pc] : byPeer) {
            if (p == entry.peer) c = pc;
          }
          if (c == nullptr) {
            c = pool.GetInboundContainer();
            c->endpoint = s.Endpoint;
            byPeer.emplace_back(entry.peer, c);
          }
          if (!c->HoldKeypair(entry.keypair)) continue;  // a fourth keypair in one read: stale
          QueueInboundElement* e = spare[used++];
          buf->incRef();
          e->buffer = buf;
          e->packet = msg;
          e->packetMeta.Offset = s.Offset;
          e->packetMeta.Size = s.Size;
          if (s.Endpoint != c->endpoint) e->packetMeta.Endpoint = s.Endpoint;
          e->keypair = entry.keypair.get();
          e->counter = 0;
          c->elems.push_back(e);
          handedOn = true;
          break;
        }
        default:
          log.Verbosef("Received message with unknown type");
      }
    }
    for (auto& [peer, c] : byPeer) peer->queueInboundIfRunning(c, true);
    byPeer.clear();
    last = {};
    pool.GetInboundElements(std::span(spare).first(used));
    if (nHandshakes != 0) {
      // What does not fit is dropped. Under load the workers take whole batches, so a read's
      // messages wake a worker only when no worker will come back for them soon.
      std::span<QueueHandshakeElement> hs = std::span(handshakes).first(nHandshakes);
      if (IsUnderLoad()) {
        (void)handshakeQueue.c.TrySendBatch(hs, CookieReplies::kMax);
      } else {
        (void)handshakeQueue.c.TrySendMany(hs);
      }
      for (auto& h : hs) h.packetMeta.Endpoint.reset();  // those dropped
      nHandshakes = 0;
    }
    failures = 0;
    if (handedOn) {
      buf->decRef();
      buf = pool.GetPacketBuf();
    }
  }
  for (auto* e : spare) pool.PutInboundElement(e);
  buf->decRef();
  log.Verbosef("Routine: receive incoming %s - stopped", name);
  decryption.ReleaseWriter();
  handshakeQueue.ReleaseWriter();
  netStopping_.Done();
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker %d - started", id);
  decltype(decryption.c)::Worker self;
  for (;;) {
    auto got = decryption.c.Recv(self);
    if (!got) break;
    openElems(*got);
    // Reporting the part done may run the peer's ordered steps, which one slow peer can hold
    // for long: meanwhile this worker no longer counts as coming back soon, so parts queued for
    // other peers wake another worker.
    decryption.c.Leave(self);
    got->c->serial->PartDone(got->c);
  }
  log.Verbosef("Routine: decryption worker %d - stopped", id);
}

void Device::openElems(const InboundWork& w) {
  std::array<uint8_t, 12> nonce{};
  QueueInboundElementsContainer* c = w.c;
  for (auto* e : std::span(c->elems).subspan(w.begin, w.end - w.begin)) {
    e->counter = base::Le64(e->packet.data() + MessageTransportOffsetCounter);
    base::PutLe64(nonce.data() + 4, e->counter);
    std::span<uint8_t> sealed = e->packet.subspan(MessageTransportOffsetContent);
    if (e->keypair->receive->OpenInPlace(nonce, sealed, {})) {
      e->packet = sealed.first(sealed.size() - PolyTagSize);
      e->decrypted = true;
      e->verified = ChecksumsVerified(e->packet);
    } else {
      e->packet = {};
      e->decrypted = false;
      e->verified = false;
    }
  }
}

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker %d - started", id);
  // A full handshake costs hundreds of microseconds, so a worker takes one at a time and no
  // message waits behind another while a worker is free. Under load most messages cost a few
  // microseconds (a cookie reply or a drop): then a worker takes a whole batch, wakes another
  // only for a further batch, and spins a little before sleeping, so it stays awake through
  // the gaps between the receive task's reads: a wake-up costs more than a batch's work.
  std::array<QueueHandshakeElement, CookieReplies::kMax> got;
  // A worker's own, so replies are marshalled into memory no other thread writes.
  auto replies = std::make_unique<CookieReplies>();
  decltype(handshakeQueue.c)::Worker self;
  for (;;) {
    // The device's own view, which lasts a while after the queue last filled: a worker that
    // went back to single messages whenever the queue ran short would sleep after each, and
    // under a flood every message would cost a wake-up again.
    bool underLoad = IsUnderLoad();
    if (!underLoad) handshakeQueue.c.Leave(self);
    size_t n = underLoad ? handshakeQueue.c.RecvBatch(self, got, kHandshakePoll)
                         : handshakeQueue.c.RecvMany(std::span(got).first(1),
                                                     std::chrono::microseconds(0));
    if (n == 0) break;
    // Looked at once for what was taken: each look reads lines the receive task writes.
    const bool loaded = IsUnderLoad();
    for (size_t i = 0; i < n; i++) handleHandshake(got[i], loaded, replies.get());
    sendCookieReplies(*replies);
    replies->src = nullptr;  // its endpoint may go now
    for (size_t i = 0; i < n; i++) got[i].packetMeta.Endpoint.reset();
  }
  handshakeQueue.c.Leave(self);
  log.Verbosef("Routine: handshake worker %d - stopped", id);
  encryption.ReleaseWriter();
}

void Device::handleHandshake(QueueHandshakeElement& e, bool underLoad, CookieReplies* out) {
  const conn::EndpointPtr& src = e.packetMeta.Endpoint;
  const std::span<uint8_t> packet = e.packet();
  switch (e.msgType) {
    case MessageCookieReplyType: {
      if (packet.size() != MessageCookieReplySize) {
        log.Verbosef("Failed to decode cookie reply");
        return;
      }
      auto reply = MessageCookieReply::Unmarshal(
          std::span<const uint8_t, MessageCookieReplySize>(packet.data(), MessageCookieReplySize));
      IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
      if (!entry.peer || !entry.peer->isRunning()) return;
      log.Verbosef("Receiving cookie response from %s", SrcText{src});
      if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
        log.Verbosef("Could not decrypt invalid cookie response");
      }
      return;
    }
    case MessageInitiationType:
    case MessageResponseType:
      break;
    default:
      log.Errorf("Invalid packet ended up in the handshake queue");
      return;
  }
  if (!cookieChecker.CheckMAC1(packet)) {
    log.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (underLoad) {
    std::vector<uint8_t> own;
    std::vector<uint8_t>* srcBytes = out != nullptr ? &out->srcBytes : &own;
    if (out == nullptr || out->src != src.get() || src == nullptr) {
      *srcBytes = src ? src->DstToBytes() : std::vector<uint8_t>();
      if (out != nullptr) out->src = src.get();
    }
    base::Result<MessageCookieReply> reply = MessageCookieReply{};
    if (!cookieChecker.CheckMAC2OrReply(packet, *srcBytes, base::Le32(packet.data() + 4), &reply)) {
      if (!reply || out == nullptr || out->n == out->bufs.size()) {
        sendCookieReply(reply, src);
        return;
      }
      log.Verbosef("Sending cookie response for denied handshake message for %s", SrcText{src});
      auto& buf = out->bufs[out->n];
      reply->Marshal(std::span<uint8_t, MessageCookieReplySize>(buf.data() + MessageHeadroom,
                                                                MessageCookieReplySize));
      out->eps[out->n++] = &src;
      return;
    }
    if (!limiter.Allow(src ? src->DstIP() : base::netip::Addr())) return;
  }
  if (e.msgType == MessageInitiationType) {
    if (packet.size() != MessageInitiationSize) {
      log.Errorf("Failed to decode initiation message");
      return;
    }
    auto msg = MessageInitiation::Unmarshal(
        std::span<const uint8_t, MessageInitiationSize>(packet.data(), MessageInitiationSize));
    std::shared_ptr<Peer> peer = ConsumeMessageInitiation(msg, src);
    if (!peer) {
      log.Verbosef("Received invalid initiation message from %s", SrcText{src});
      return;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    log.Verbosef("%s - Received handshake initiation", peer->String());
    peer->rxBytes.fetch_add(packet.size());
    peer->SendHandshakeResponse();
    return;
  }
  if (packet.size() != MessageResponseSize) {
    log.Errorf("Failed to decode response message");
    return;
  }
  auto msg = MessageResponse::Unmarshal(
      std::span<const uint8_t, MessageResponseSize>(packet.data(), MessageResponseSize));
  auto [peer, stale] = ConsumeMessageResponse(msg);
  if (!peer) {
    if (!stale) log.Verbosef("Received invalid response message from %s", SrcText{src});
    return;
  }
  log.Verbosef("%s - Received handshake response", peer->String());
  peer->rxBytes.fetch_add(packet.size());
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  if (base::Error err = peer->BeginSymmetricSession()) {
    log.Errorf("%s - Failed to derive keypair: %v", peer->String(), err);
    return;
  }
  cfg.metrics.HandshakeInitiatorCompleted->Add(1);
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->SendPriorityMessage();
  peer->SendKeepalive();
}

void Device::sendCookieReplies(CookieReplies& out) {
  if (out.n == 0) return;
  cfg.metrics.MessageCookieReplyTXAttempt->Add(int64_t(out.n));
  std::array<std::span<uint8_t>, CookieReplies::kMax> spans;
  {
    std::shared_lock lock(netMu);
    for (size_t i = 0; i < out.n;) {
      size_t j = i;
      for (; j < out.n && *out.eps[j] == *out.eps[i]; j++) spans[j] = out.bufs[j];
      (void)bind_.Send(std::span(spans).subspan(i, j - i), *out.eps[i], MessageHeadroom);
      i = j;
    }
  }
  out.n = 0;
}

void Peer::checkInboundContainers(std::span<QueueInboundElementsContainer* const> run,
                                  InboundWriteList& out) {
  size_t elems = 0;
  for (auto* c : run) elems += c->elems.size();
  CheckScratch("checkInboundContainers", out.bufs, elems);
  std::vector<std::span<uint8_t>>& scratch = out.bufs;
  std::vector<uint8_t>& verified = out.verified;
  uint64_t rx = 0;
  bool validAny = false, dataReceived = false;
  const conn::Endpoint* toldFrom = nullptr;  // the endpoint last told of this peer
  // A run's packets mostly share one source address: it is looked up once per change.
  base::netip::Addr lastSrc;
  bool lastAllowed = false;
  const auto allowed = [&](const base::netip::Addr& src) {
    if (!lastSrc.IsValid() || src != lastSrc) {
      lastAllowed = AllowedPeerSourceIP(src);
      lastSrc = src;
    }
    return lastAllowed;
  };
  // The run's packets go to the TUN device in one write: a flow's segments from several reads
  // coalesce into one super-packet.
  for (auto* c : run) {
    const std::span<QueueInboundElement* const> es = c->elems;
    for (size_t k = 0; k < es.size(); k++) {
      // The elements and their plaintexts were last written by the workers that opened them,
      // on other CPUs: asking for them ahead overlaps those transfers.
      if (k + kPrefetchElems < es.size()) __builtin_prefetch(es[k + kPrefetchElems]);
      if (k + kPrefetchElems / 2 < es.size()) {
        __builtin_prefetch(es[k + kPrefetchElems / 2]->packet.data());
      }
      QueueInboundElement* e = es[k];
      if (!e->decrypted) continue;
      if (!e->keypair->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) {
        device->cfg.metrics.MessageTransportRXDroppedReplay->Add(1);
        continue;
      }
      if (ReceivedWithKeypair(e->keypair)) {
        device->cfg.metrics.HandshakeResponderCompleted->Add(1);
        timersHandshakeComplete();
        SendPriorityMessage();
        SendStagedPackets();
      }
      // Once per run of packets from one endpoint: telling it again changes nothing.
      if (const conn::Endpoint* from = e->endpoint(c->endpoint).get(); from != toldFrom) {
        toldFrom = from;
        if (auto* aware =
                dynamic_cast<conn::PeerAwareEndpoint*>(const_cast<conn::Endpoint*>(from))) {
          aware->FromPeer(PublicKey());
        }
      }
      rx += e->packet.size() + MessageTransportSize;
      validAny = true;
      std::span<uint8_t> p = e->packet;
      if (p.empty()) {
        device->log.Verbosef("%s - Receiving keepalive packet", String());
        continue;
      }
      dataReceived = true;
      const size_t len = StatedIPLength(p);
      base::netip::Addr srcAddr;
      switch (p[0] >> 4) {
        case 4: {
          if (len == 0) continue;
          srcAddr = AddrFromIPv4Bytes(p.data() + 12);
          if (!allowed(srcAddr)) {
            device->log.Verbosef("IPv4 packet with disallowed source address from %s", String());
            continue;
          }
          break;
        }
        case 6: {
          if (len == 0) continue;
          srcAddr = AddrFromIPv6Bytes(p.data() + 8);
          if (!allowed(srcAddr)) {
            device->log.Verbosef("IPv6 packet with disallowed source address from %s", String());
            continue;
          }
          break;
        }
        default:
          device->log.Verbosef("Packet with invalid IP version from %s", String());
          continue;
      }
      e->packetMeta.Size = ptrdiff_t(MessageTransportOffsetContent + len);
      scratch.push_back(std::span(e->packet.data() - MessageTransportOffsetContent,
                                  MessageTransportOffsetContent + len));
      verified.push_back(e->verified ? 1 : 0);
    }
  }
  rxBytes.fetch_add(rx);
  if (validAny) {
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived) timersDataReceived();
  if (device->peerWriter != nullptr && !scratch.empty()) {
    const int kept = device->peerWriter->FilterFromPeer(
        PublicKey(), scratch, int(MessageTransportOffsetContent), verified);
    if (kept >= 0) {
      scratch.resize(std::min(size_t(kept), scratch.size()));
      verified.resize(scratch.size());
      out.filtered = true;
    }
  }
}

void Peer::writeInboundContainers(std::span<QueueInboundElementsContainer* const> run,
                                  InboundWriteList& list) {
  if (!list.bufs.empty()) {
    const int off = int(MessageTransportOffsetContent);
    tun::IoResult res =
        device->peerWriter == nullptr
            ? device->tunWriteTo(int(flowID), list.bufs, off, list.verified)
        : list.filtered
            ? device->peerWriter->WriteFiltered(list.bufs, off, list.verified)
            : device->peerWriter->WriteFromPeer(PublicKey(), list.bufs, off, list.verified);
    if (res.err && !device->isClosed()) {
      device->log.Errorf("Failed to write packets to TUN device: %v", res.err);
    }
  }
  list.bufs.clear();
  list.verified.clear();
  list.filtered = false;
  for (auto* c : run) device->pool.ReleaseInbound(c);
}

void Peer::keepKeyFreshReceiving() {
  if (sentLastMinuteHandshake_.load()) return;
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (!kp || !kp->isInitiator) return;
  if (device->clock().Since(kp->created) > RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
    sentLastMinuteHandshake_.store(true);
    SendHandshakeInitiation(false);
  }
}

}  // namespace wireguard::device
