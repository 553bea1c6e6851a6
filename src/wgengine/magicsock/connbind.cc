// The device bind, the UDP and VARU receive paths with their classification, and the send paths.
#include <cstring>

#include "base/endian.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "disco/disco.h"
#include "health/tracker.h"
#include "larkcfg/varu.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

namespace {

// Connects the WireGuard device to the network. Opening the bind hands the device three receive
// functions, one per UDP family and one for VARU; they classify incoming packets, consume STUN and
// disco themselves, and pass on the rest with an endpoint attached. Outgoing batches go through
// Conn::Send to an endpoint, and then either to a UDP socket or to a per-region VARU write queue.
// A VARU destination travels as an ordinary address and port whose IP is a magic value and whose
// port is the region ID. The receive functions run on state of their own and take the Conn mutex
// just for peer lookups.
const base::Error& errNetworkDown = base::Sentinel("magicsock: network down");
const base::Error& errBindOpen = base::Sentinel("magicsock: connBind already open");

constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
constexpr size_t kSTUNHeaderLen = 20;
// A WireGuard handshake initiation: type 1, 148 bytes.
constexpr size_t kMessageInitiationSize = 148;

// Only the IP is compared, because the port holds the region ID: region 7 is the magic IP with
// port 7.
bool isVARUAddr(const base::netip::AddrPort& ap) { return ap.Addr() == larkcfg::VARUMagicIPAddr(); }

}  // namespace

// ---- connBind -----------------------------------------------------------------------------------

base::Result<wireguard::conn::OpenResult> connBind::Open(uint16_t) {
  // closed_ doubles as the open flag, so a second Open without a Close between them fails, while
  // Open after Close works again.
  std::lock_guard lk(mu_);
  if (!closed_) return base::Unexpected(errBindOpen);
  closed_ = false;
  Conn* c = c_;
  wireguard::conn::OpenResult r;
  // Each UDP receive function keeps its scratch slots and endpoint cache between calls.
  auto mk = [c](bool v6) {
    // The state is held by shared_ptr so that copies of the returned function keep using the same
    // slots and cache. IPv4 and IPv6 get separate sets, which lets the two run at once without a
    // lock.
    auto scratch = std::make_shared<std::vector<ReceivedPacket>>();
    auto cache = std::make_shared<epAddrEndpointCache>();
    return [c, v6, scratch, cache](std::span<uint8_t> buf,
                                   std::span<wireguard::conn::ReceivedPacket> pkts) {
      return c->receiveIPFamily(v6, buf, pkts, *scratch, *cache);
    };
  };
  r.fns.push_back({mk(false), "magicsock.(*Conn).receiveIPv4"});
  r.fns.push_back({mk(true), "magicsock.(*Conn).receiveIPv6"});
  r.fns.push_back({[this](std::span<uint8_t> buf, std::span<wireguard::conn::ReceivedPacket> pkts) {
                     return receiveVARU(buf, pkts);
                   },
                   "magicsock.(*connBind).receiveVARU"});
  r.port = c->pconn4_.Port();
  return r;
}

// Closing twice is harmless: the second call returns before touching the sockets. closed_ is set
// before the wake-up message goes out, so a receiver that wakes finds isClosed() true and stops
// instead of looking at the empty message, which has no batch.
base::Error connBind::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  c_->pconn4_.Close();
  c_->pconn6_.Close();
  // Wake a VARU receive function waiting on the hand-off queue.
  c_->varuRecvCh_.Send(varuReadResult{});
  return nullptr;
}

bool connBind::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Result<wireguard::conn::EndpointPtr> connBind::ParseEndpoint(std::string_view s) {
  return c_->ParseEndpoint(s);
}

base::Error connBind::Send(std::span<const std::span<uint8_t>> bufs,
                           const wireguard::conn::EndpointPtr& ep, int offset) {
  return c_->Send(bufs, ep, offset);
}

namespace {

// Marks a receive function inside a call for the health tracker while it lives.
class receiveFuncCall {
 public:
  // A null tracker leaves s_ null, and both Enter and Exit are then skipped.
  receiveFuncCall(health::Tracker* t, health::ReceiveFunc f)
      : s_(t ? t->ReceiveFuncStats(f) : nullptr) {
    if (s_) s_->Enter();
  }
  ~receiveFuncCall() {
    if (s_) s_->Exit();
  }
  // A copy would run Exit a second time for a single Enter, so copying is disabled.
  receiveFuncCall(const receiveFuncCall&) = delete;
  receiveFuncCall& operator=(const receiveFuncCall&) = delete;

 private:
  health::ReceiveFuncStats* s_;
};

}  // namespace

connBind::connBind(Conn* c) : c_(c), varuPoll_(kVaruHandoffPoll.Nanoseconds()) {}

// Takes one batch from the hand-off queue, copies its packets into buf, releases the batch, then
// classifies the copies. A batch that doesn't fit stays in varuPending_ and is continued by the
// next pass or call. That member, varuSrcs_ and varuPoll_ are used here without a lock, so only
// one call may run at a time. It returns at least one packet or ErrClosed.
wireguard::tun::IoResult connBind::receiveVARU(std::span<uint8_t> buf,
                                               std::span<wireguard::conn::ReceivedPacket> pkts) {
  receiveFuncCall call(c_->health_, health::ReceiveFunc::ReceiveVARU);
  if (varuSrcs_.size() < pkts.size()) varuSrcs_.resize(pkts.size());
  for (;;) {
    if (!varuPending_) {
      bool closed = false;
      std::optional<varuReadResult> dm =
          pollRecv(c_->varuRecvCh_, varuPoll_, &closed, [&] { return isClosed(); });
      // Polling that ends empty-handed, with neither the queue nor the bind closed, falls back to
      // a blocking receive. Close ends that wait by sending an empty result.
      if (!dm && !closed && !isClosed()) dm = c_->varuRecvCh_.Recv();
      if (!dm || isClosed()) break;
      varuPoll_.Note(base::MonoNanos());
      // A result without a batch carries no packets, so the wait starts over.
      if (!dm->batch) continue;
      varuPending_ = std::move(dm);
    }
    varuReadBatch& b = *varuPending_->batch;
    // Copy as many packets as there are slots and room, each at a 64-byte aligned offset.
    size_t n = 0, at = 0;
    bool done;
    {
      // The lock covers the batch's valid flag, its read position and the packet bytes while they
      // are copied. An invalid batch yields no packets and counts as done, so it is released
      // below.
      std::lock_guard l(b.mu);
      if (b.valid) {
        while (b.next < b.pkts.size() && n < pkts.size()) {
          const varuReadBatch::packet& p = b.pkts[b.next];
          // With at == 0 the packet has the whole buffer and still doesn't fit, so no later call
          // could take it either; it is logged and skipped. Otherwise it waits for the next pass.
          if (p.data.size() > buf.size() - at) {
            if (at != 0) break;  // the next call has the whole buffer
            c_->logf_("magicsock: %v",
                      base::Errorf("received VARU packet of length %d that's too big for "
                                   "WireGuard buf size %d",
                                   p.data.size(), buf.size()));
            b.next++;
            continue;
          }
          std::memcpy(buf.data() + at, p.data.data(), p.data.size());
          pkts[n].Offset = ptrdiff_t(at);
          pkts[n].Size = ptrdiff_t(p.data.size());
          varuSrcs_[n] = p.src;
          n++;
          b.next++;
          // Rounds up to the next multiple of 64: a 100-byte packet at offset 0 puts the next one
          // at 128. The clamp to buf.size() keeps the subtraction in the size check from wrapping:
          // in a 150-byte buffer, a 140-byte packet would give 192, which becomes 150 and leaves
          // no room.
          at = std::min(buf.size(), (at + p.data.size() + 63) & ~size_t(63));
        }
      }
      done = !b.valid || b.next == b.pkts.size();
    }
    // Read before the reset below destroys the pending result; the classification loop still needs
    // the region.
    const larkcfg::VARURegionID region = varuPending_->regionID;
    if (done) {
      (void)b.copied.TrySend(std::monostate{});
      varuPending_.reset();
    }
    // The reader may refill its batch now: only the copies are used below.
    int kept = 0;
    for (size_t i = 0; i < n; i++) {
      // Null means the packet was consumed or has no known peer. Survivors are moved down to close
      // the gap: if slot 0 was disco and slot 1 data, slot 0 takes over slot 1's offset and size.
      // Since kept is at most i, no slot is overwritten before it is read.
      auto ep = c_->processVARUPacket(region, varuSrcs_[i], pkts[i].Bytes(buf));
      if (!ep) continue;
      pkts[size_t(kept)].Offset = pkts[i].Offset;
      pkts[size_t(kept)].Size = pkts[i].Size;
      pkts[size_t(kept)].Endpoint = std::move(ep);
      kept++;
    }
    // A pass whose packets were all consumed goes round again, so the device isn't handed an empty
    // result.
    if (kept > 0) return {kept, nullptr};
  }
  return {0, base::net::ErrClosed};
}

// ---- classification -----------------------------------------------------------------------------

std::pair<packetLooksLikeType, bool> Conn::packetLooksLike(std::span<const uint8_t> b) {
  auto isDisco = [](std::span<const uint8_t> p) {
    return p.size() >= disco::kHeaderLen &&
           std::memcmp(p.data(), disco::kMagic.data(), disco::kMagic.size()) == 0;
  };
  // STUN keeps the top two bits of its first byte zero and its magic cookie at byte 4. The length
  // test comes first so that these reads stay inside the packet.
  if (b.size() >= kSTUNHeaderLen && (b[0] & 0xC0) == 0 && b[1] == 0x01 &&
      base::Be32(b.data() + 4) == kSTUNMagicCookie)
    return {packetLooksLikeType::STUNBinding, false};
  // Version bits and reserved bits must be zero. The mask 0x3F leaves the top two bits of byte 1
  // free, as those are the Geneve control and critical flags.
  if (b.size() >= size_t(net::packet::GeneveFixedHeaderLength) && (b[0] & 0xC0) == 0 &&
      (b[1] & 0x3F) == 0 && b[7] == 0) {
    uint16_t proto = base::Be16(b.data() + 2);
    if (proto == net::packet::GeneveProtocolDisco) {
      if (isDisco(b.subspan(net::packet::GeneveFixedHeaderLength)))
        return {packetLooksLikeType::Disco, true};
      // The header claims disco but the payload lacks the magic, so the packet is reported as bare
      // WireGuard and keeps its first bytes instead of having a header stripped.
      return {packetLooksLikeType::WireGuard, false};
    }
    if (proto == net::packet::GeneveProtocolWireGuard)
      return {packetLooksLikeType::WireGuard, true};
  }
  if (isDisco(b)) return {packetLooksLikeType::Disco, false};
  return {packetLooksLikeType::WireGuard, false};
}

// ---- UDP receive --------------------------------------------------------------------------------

wireguard::tun::IoResult Conn::receiveIPFamily(bool v6, std::span<uint8_t> buf,
                                               std::span<wireguard::conn::ReceivedPacket> pkts,
                                               std::vector<ReceivedPacket>& scratch,
                                               epAddrEndpointCache& cache) {
  receiveFuncCall call(health_,
                       v6 ? health::ReceiveFunc::ReceiveIPv6 : health::ReceiveFunc::ReceiveIPv4);
  RebindingUDPConn& pc = v6 ? pconn6_ : pconn4_;
  connMetrics& m = *metrics_;
  std::atomic<int64_t>& directPackets = v6 ? m.inboundPacketsIPv6Total : m.inboundPacketsIPv4Total;
  std::atomic<int64_t>& directBytes = v6 ? m.inboundBytesIPv6Total : m.inboundBytesIPv4Total;
  std::atomic<int64_t>& relayPackets =
      v6 ? m.inboundPacketsPeerRelayIPv6Total : m.inboundPacketsPeerRelayIPv4Total;
  std::atomic<int64_t>& relayBytes =
      v6 ? m.inboundBytesPeerRelayIPv6Total : m.inboundBytesPeerRelayIPv4Total;
  // ReadBatch fills scratch, and scratch[i] is later matched with pkts[i], so the two must have
  // equal length.
  if (scratch.size() != pkts.size()) scratch.resize(pkts.size());
  for (;;) {
    if (connCtx_.Err()) return {0, base::net::ErrClosed};
    auto n = pc.ReadBatch(buf, scratch);
    if (!n) {
      // Errors of this kind concern a destination, not the socket, so they are counted and the
      // read is retried. Returning them would end the receive function.
      if (isReachabilityError(n.error())) {
        C().recvUDPErrorReachability->Add(1);
        continue;
      }
      if (!closing_.load()) {
        logf_("Receive func %s exiting with error: %T, %v", v6 ? "ReceiveIPv6" : "ReceiveIPv4",
              n.error(), n.error());
      }
      return {0, n.error()};
    }
    bool any = false;
    for (size_t i = 0; i < *n; i++) {
      const ReceivedPacket& s = scratch[i];
      wireguard::conn::ReceivedPacket& slot = pkts[i];
      if (s.Size == 0) {
        slot.Size = 0;
        continue;
      }
      slot.Offset = ptrdiff_t(s.Offset);
      slot.Size = ptrdiff_t(s.Size);
      auto [geneve, forDevice] = receiveIP(buf.subspan(s.Offset, s.Size), s.Source, cache, slot);
      // Slots are not compacted here, unlike in receiveVARU. A consumed packet leaves Size 0 and
      // the full count is returned: with three packets of which the second is disco, the result is
      // 3 and slot 1 has size 0, which the caller must skip.
      if (!forDevice) {
        slot.Size = 0;
        continue;
      }
      if (geneve) {
        relayPackets.fetch_add(1, std::memory_order_relaxed);
        // s.Size is the whole datagram, Geneve header included, although receiveIP has already
        // shortened the slot.
        relayBytes.fetch_add(int64_t(s.Size), std::memory_order_relaxed);
      } else {
        directPackets.fetch_add(1, std::memory_order_relaxed);
        directBytes.fetch_add(int64_t(s.Size), std::memory_order_relaxed);
      }
      any = true;
    }
    if (any) return {int(*n), nullptr};
  }
}

// Returns whether the packet was Geneve-encapsulated and whether the device should get it. The
// caller must have filled the slot's offset and size, since relayed packets have them adjusted
// here; the endpoint is set whenever the second value is true.
std::pair<bool, bool> Conn::receiveIP(std::span<const uint8_t> b, const base::netip::AddrPort& src,
                                      epAddrEndpointCache& cache,
                                      wireguard::conn::ReceivedPacket& slot) {
  auto [kind, geneve] = packetLooksLike(b);
  epAddr srcAddr{.ap = src, .vni = {}};
  bool control = false;
  if (geneve) {
    net::packet::GeneveHeader h;
    if (h.Decode(b)) return {false, false};
    srcAddr.vni = h.VNI;
    control = h.Control;
  }
  switch (kind) {
    case packetLooksLikeType::STUNBinding:
      if (netChecker_) netChecker_->ReceiveSTUNPacket(b, src);
      return {false, false};
    case packetLooksLikeType::Disco:
      if (geneve) b = b.subspan(net::packet::GeneveFixedHeaderLength);
      handleDiscoMessage(b, srcAddr, control, {}, kDiscoRXPathUDP);
      return {false, false};
    case packetLooksLikeType::WireGuard:
      break;
  }
  if (!havePrivateKey_.load(std::memory_order_relaxed)) return {false, false};
  if (srcAddr.vni.IsSet()) {
    // The device must see the bare WireGuard packet. Slot and b are both moved past the header,
    // because the handshake check below measures b.
    slot.Offset += net::packet::GeneveFixedHeaderLength;
    slot.Size -= net::packet::GeneveFixedHeaderLength;
    b = b.subspan(net::packet::GeneveFixedHeaderLength);
  }
  std::shared_ptr<endpoint> de;
  // A hit saves taking mu_ for a run of packets from one source. It needs the same address and VNI
  // and an unchanged reset counter: an entry stored at count 4 is looked up afresh once the
  // endpoint's counter reads 5.
  if (cache.de && cache.addr == srcAddr &&
      cache.de->numStopAndResetAtomic.load(std::memory_order_relaxed) == cache.gen) {
    de = cache.de;
  } else {
    {
      std::lock_guard lk(mu_);
      de = peerMap_.endpointForEpAddr(srcAddr);
    }
    if (!de) {
      // No peer is known for this address, yet the packet still goes to the device, with a lazy
      // endpoint that remembers the source so that Send can answer to it.
      slot.Endpoint = std::make_shared<lazyEndpoint>(this, nullptr, srcAddr);
      return {geneve, true};
    }
    cache.addr = srcAddr;
    cache.de = de;
    cache.gen = de->numStopAndResetAtomic.load(std::memory_order_relaxed);
  }
  monoTime now = lktime::mono::Now();
  de->lastRecvUDPAny.store(now.Nanos(), std::memory_order_relaxed);
  bool activity = de->noteRecvActivity(srcAddr, now);
  // The size test also guarantees the four bytes that the type is read from.
  bool initiation = b.size() == kMessageInitiationSize && base::Le32(b.data()) == 1;
  // A relayed packet gets a lazy endpoint carrying its exact source address when it is a handshake
  // initiation or noteRecvActivity returned true. Other packets use the peer's endpoint directly
  // and avoid the allocation.
  if (srcAddr.vni.IsSet() && (activity || initiation)) {
    slot.Endpoint = std::make_shared<lazyEndpoint>(this, de, srcAddr);
  } else {
    slot.Endpoint = de;
  }
  return {geneve, true};
}

// ---- VARU receive (what reaches the device from region readers)
// ----------------------------------

std::shared_ptr<endpoint> Conn::processVARUPacket(larkcfg::VARURegionID region,
                                                  const types::key::NodePublic& srcKey,
                                                  std::span<const uint8_t> pkt) {
  epAddr src{.ap = base::netip::AddrPortFrom(larkcfg::VARUMagicIPAddr(), uint16_t(region.value())),
             .vni = {}};
  auto [kind, geneve] = packetLooksLike(pkt);
  if (kind == packetLooksLikeType::Disco && !geneve) {
    handleDiscoMessage(pkt, src, false, srcKey, kDiscoRXPathVARU);
    return nullptr;
  }
  // The hook sees packets before the peer lookup and can consume them by returning true; those are
  // not counted as inbound VARU traffic.
  if (onVARURecv_ && onVARURecv_(region, srcKey, pkt)) return nullptr;
  std::shared_ptr<endpoint> ep;
  {
    std::lock_guard lk(mu_);
    ep = peerMap_.endpointForNodeKey(srcKey);
  }
  if (!ep) return nullptr;
  ep->noteRecvActivity(src, lktime::mono::Now());
  metrics_->inboundPacketsVARUTotal.fetch_add(1, std::memory_order_relaxed);
  metrics_->inboundBytesVARUTotal.fetch_add(int64_t(pkt.size()), std::memory_order_relaxed);
  return ep;
}

// ---- send ---------------------------------------------------------------------------------------

base::Error Conn::Send(std::span<const std::span<uint8_t>> bufs,
                       const wireguard::conn::EndpointPtr& ep, int offset) {
  int64_t n = int64_t(bufs.size());
  C().sendData->Add(n);
  base::Error err;
  if (networkDown()) {
    C().sendDataNetworkDown->Add(n);
    err = errNetworkDown;
  } else if (auto* de = dynamic_cast<endpoint*>(ep.get())) {
    err = de->send(bufs, offset);
  } else if (auto* lz = dynamic_cast<lazyEndpoint*>(ep.get())) {
    RebindingUDPConn& pc = lz->src().ap.Addr().Is6() ? pconn6_ : pconn4_;
    err = pc.WriteWireGuardBatchTo(bufs, lz->src(), offset);
  }
  if (err) metrics_->outboundPacketsDroppedErrors->Add(n);
  return err;
}

base::Error Conn::sendUDPBatch(const epAddr& dst, std::span<const std::span<uint8_t>> bufs,
                               int offset) {
  base::netip::Addr ip = dst.ap.Addr();
  RebindingUDPConn* pc = nullptr;
  // The IPv4-mapped test must come before Is6, so that mapped addresses leave through the IPv4
  // socket.
  if (ip.Is4() || ip.Is4In6()) {
    pc = &pconn4_;
  } else if (ip.Is6()) {
    pc = &pconn6_;
  } else {
    base::Fatal("bogus sendUDPBatch addr type");
  }
  base::Error err = pc->WriteWireGuardBatchTo(bufs, dst, offset);
  if (!err) return nullptr;
  if (auto* gso = base::As<wireguard::conn::ErrUDPGSODisabled>(err)) {
    logf_("magicsock: disabled UDP GSO on %s, NIC(s) may not support checksum offload",
          pc->LocalAddr().String());
    // The retry's outcome replaces the original error, and no rebind is considered for it.
    return gso->RetryErr;
  }
  maybeRebindOnError(err);
  return err;
}

// The result false with a null error means that nothing was sent but nothing failed either. Errors
// are counted for disco too, while the outbound packet and byte counters leave disco out.
std::pair<bool, base::Error> Conn::sendUDP(const base::netip::AddrPort& ipp,
                                           std::span<const uint8_t> b, bool isDisco,
                                           bool isGeneve) {
  auto [sent, err] = sendUDPStd(ipp, b);
  if (err) {
    (isGeneve ? C().sendPeerRelayError : C().sendUDPError)->Add(1);
    maybeRebindOnError(err);
    return {false, err};
  }
  if (sent && !isDisco) {
    bool v4 = ipp.Addr().Is4() || ipp.Addr().Is4In6();
    connMetrics& m = *metrics_;
    auto& pk =
        isGeneve ? (v4 ? m.outboundPacketsPeerRelayIPv4Total : m.outboundPacketsPeerRelayIPv6Total)
                 : (v4 ? m.outboundPacketsIPv4Total : m.outboundPacketsIPv6Total);
    auto& by = isGeneve
                   ? (v4 ? m.outboundBytesPeerRelayIPv4Total : m.outboundBytesPeerRelayIPv6Total)
                   : (v4 ? m.outboundBytesIPv4Total : m.outboundBytesIPv6Total);
    pk.fetch_add(1, std::memory_order_relaxed);
    by.fetch_add(int64_t(b.size()), std::memory_order_relaxed);
  }
  return {sent, nullptr};
}

std::pair<bool, base::Error> Conn::sendUDPStd(const base::netip::AddrPort& ipp,
                                              std::span<const uint8_t> b) {
  if (onlyTCP443_.load()) return {false, nullptr};
  base::netip::Addr ip = ipp.Addr();
  bool v4 = ip.Is4() || ip.Is4In6();
  if (!v4 && !ip.Is6()) base::Fatal("bogus sendUDPStd addr type");
  auto r = (v4 ? pconn4_ : pconn6_).WriteToUDPAddrPort(b, ipp);
  if (!r) {
    // A write failure on a family marked unavailable is reported as not sent, which spares sendUDP
    // the error count and the rebind check.
    if (v4 ? noV4_.load() : noV6_.load()) return {false, nullptr};
    return {false, r.error()};
  }
  return {true, nullptr};
}

// For UDP, true means the packet was written; for VARU, it means only that it was queued. The VARU
// request owns a copy of b, because the write happens after this call returns.
base::Result<bool> Conn::sendAddr(base::netip::AddrPort addr, const types::key::NodePublic& pubKey,
                                  std::span<const uint8_t> b, bool isDisco, bool isGeneve) {
  if (!isVARUAddr(addr)) {
    auto [sent, err] = sendUDP(addr, b, isDisco, isGeneve);
    if (err) return base::Unexpected(err);
    return sent;
  }
  varuWriteRequest req{.addr = addr,
                       .pubKey = pubKey,
                       .b = {b.begin(), b.end()},
                       .lens = {uint32_t(b.size())},
                       .isDisco = isDisco};
  return queueVARUWrite(addr, std::move(req));
}

base::Result<bool> Conn::sendVARUBatch(base::netip::AddrPort addr,
                                       const types::key::NodePublic& pubKey,
                                       std::span<const std::span<uint8_t>> bufs, int offset) {
  // The whole batch is one request: one queue slot, one lookup and one copy for many packets.
  varuWriteRequest req{.addr = addr, .pubKey = pubKey, .b = {}, .lens = {}, .isDisco = false};
  size_t total = 0;
  // offset must not exceed the size of any buffer, or this unsigned subtraction wraps. Buffers of
  // 116, 116 and 66 bytes with offset 16 give 250 bytes in one block and lens of 100, 100 and 50,
  // from which the packets can be split again.
  for (const auto& b : bufs) total += b.size() - size_t(offset);
  req.b.reserve(total);
  req.lens.reserve(bufs.size());
  for (const auto& b : bufs) {
    auto p = b.subspan(size_t(offset));
    req.b.insert(req.b.end(), p.begin(), p.end());
    req.lens.push_back(uint32_t(p.size()));
  }
  return queueVARUWrite(addr, std::move(req));
}

// When the queue is full, the oldest request is thrown out to make room for the new one. Normally
// the first pass evicts and the second queues; after three passes lost to competing senders it
// gives up with an error. False without an error means the request was dropped, or that there was
// no open queue to take it.
base::Result<bool> Conn::queueVARUWrite(base::netip::AddrPort addr, varuWriteRequest req) {
  base::Chan<varuWriteRequest> ch =
      varuWriteChanForRegion(larkcfg::VARURegionID(addr.Port()), req.pubKey);
  if (ch.IsNil()) {
    C().sendVARUErrorChan->Add(1);
    return false;
  }
  // Taken before the move below, which may leave req.lens empty.
  const int64_t packets = int64_t(req.lens.size());
  for (int i = 0; i < 3; i++) {
    if (donec_.TryRecv() || connCtx_.Err()) {
      C().sendVARUErrorClosed->Add(1);
      return base::Unexpected(errConnClosed);
    }
    bool closed = false;
    if (ch.Len() < ch.Cap()) {
      // Moved, not copied: a sender that fills the last slot first makes this one a drop.
      if (ch.TrySend(std::move(req))) {
        C().sendVARUQueued->Add(packets);
        return true;
      }
      C().sendVARUDropped->Add(packets);
      return false;
    }
    // One evicted request may hold a whole batch, so the drop count grows by its number of
    // packets.
    if (auto old = ch.TryRecv(&closed)) C().sendVARUDropped->Add(int64_t(old->lens.size()));
    if (closed) return false;
  }
  C().sendVARUErrorQueue->Add(1);
  return base::Unexpected(base::NewError("too many VARU packets queued; dropping"));
}

// The text is a node public key, not a network address, and the peer must already be in the peer
// map. Parsing happens before mu_ is taken; the lock covers closed_ and the lookup.
base::Result<wireguard::conn::EndpointPtr> Conn::ParseEndpoint(std::string_view keyText) {
  auto k = types::key::ParseNodePublicUntyped(keyText);
  if (!k)
    return base::Unexpected(
        base::Errorf("magicsock: ParseEndpoint: parse failed on %q: %w", keyText, k.error()));
  std::lock_guard lk(mu_);
  if (closed_) return base::Unexpected(errConnClosed);
  if (auto ep = peerMap_.endpointForNodeKey(*k)) return wireguard::conn::EndpointPtr(ep);
  logf_("[unexpected] magicsock: ParseEndpoint: unknown node key=%s", k->ShortString());
  return base::Unexpected(
      base::Errorf("magicsock: ParseEndpoint: unknown peer %q", k->ShortString()));
}

}  // namespace wgengine::magicsock
