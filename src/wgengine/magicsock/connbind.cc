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

const base::Error errNetworkDown = base::NewError("magicsock: network down");
const base::Error errBindOpen = base::NewError("magicsock: connBind already open");

constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
constexpr size_t kSTUNHeaderLen = 20;
// A WireGuard handshake initiation: type 1, 148 bytes.
constexpr size_t kMessageInitiationSize = 148;

bool isVARUAddr(const base::netip::AddrPort& ap) { return ap.Addr() == larkcfg::VARUMagicIPAddr(); }

}  // namespace

// ---- connBind -----------------------------------------------------------------------------------

base::Result<wireguard::conn::OpenResult> connBind::Open(uint16_t) {
  std::lock_guard lk(mu_);
  if (!closed_) return base::Unexpected(errBindOpen);
  closed_ = false;
  Conn* c = c_;
  wireguard::conn::OpenResult r;
  // Each UDP receive function keeps its scratch slots and endpoint cache between calls.
  auto mk = [c](bool v6) {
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
  receiveFuncCall(health::Tracker* t, health::ReceiveFunc f)
      : s_(t ? t->ReceiveFuncStats(f) : nullptr) {
    if (s_) s_->Enter();
  }
  ~receiveFuncCall() {
    if (s_) s_->Exit();
  }
  receiveFuncCall(const receiveFuncCall&) = delete;
  receiveFuncCall& operator=(const receiveFuncCall&) = delete;

 private:
  health::ReceiveFuncStats* s_;
};

}  // namespace

wireguard::tun::IoResult connBind::receiveVARU(std::span<uint8_t> buf,
                                               std::span<wireguard::conn::ReceivedPacket> pkts) {
  receiveFuncCall call(c_->health_, health::ReceiveFunc::ReceiveVARU);
  for (;;) {
    std::optional<varuReadResult> dm = c_->varuRecvCh_.Recv();
    if (!dm || isClosed()) break;
    auto [n, ep] = c_->processVARUReadResult(*dm, buf);
    if (n == 0) continue;
    pkts[0].Offset = 0;
    pkts[0].Size = ptrdiff_t(n);
    pkts[0].Endpoint = ep;
    return {1, nullptr};
  }
  return {0, base::net::ErrClosed};
}

// ---- classification -----------------------------------------------------------------------------

std::pair<packetLooksLikeType, bool> Conn::packetLooksLike(std::span<const uint8_t> b) {
  auto isDisco = [](std::span<const uint8_t> p) {
    return p.size() >= disco::kHeaderLen &&
           std::memcmp(p.data(), disco::kMagic.data(), disco::kMagic.size()) == 0;
  };
  if (b.size() >= kSTUNHeaderLen && (b[0] & 0xC0) == 0 && b[1] == 0x01 &&
      base::Be32(b.data() + 4) == kSTUNMagicCookie)
    return {packetLooksLikeType::STUNBinding, false};
  if (b.size() >= size_t(net::packet::GeneveFixedHeaderLength) && (b[0] & 0xC0) == 0 &&
      (b[1] & 0x3F) == 0 && b[7] == 0) {
    uint16_t proto = base::Be16(b.data() + 2);
    if (proto == net::packet::GeneveProtocolDisco) {
      if (isDisco(b.subspan(net::packet::GeneveFixedHeaderLength)))
        return {packetLooksLikeType::Disco, true};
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
  if (scratch.size() != pkts.size()) scratch.resize(pkts.size());
  for (;;) {
    if (connCtx_.Err()) return {0, base::net::ErrClosed};
    auto n = pc.ReadBatch(buf, scratch);
    if (!n) {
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
      if (!forDevice) {
        slot.Size = 0;
        continue;
      }
      if (geneve) {
        relayPackets.fetch_add(1, std::memory_order_relaxed);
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
    slot.Offset += net::packet::GeneveFixedHeaderLength;
    slot.Size -= net::packet::GeneveFixedHeaderLength;
    b = b.subspan(net::packet::GeneveFixedHeaderLength);
  }
  std::shared_ptr<endpoint> de;
  if (cache.de && cache.addr == srcAddr &&
      cache.de->numStopAndResetAtomic.load(std::memory_order_relaxed) == cache.gen) {
    de = cache.de;
  } else {
    {
      std::lock_guard lk(mu_);
      de = peerMap_.endpointForEpAddr(srcAddr);
    }
    if (!de) {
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
  bool initiation = b.size() == kMessageInitiationSize && base::Le32(b.data()) == 1;
  if (srcAddr.vni.IsSet() && (activity || initiation)) {
    slot.Endpoint = std::make_shared<lazyEndpoint>(this, de, srcAddr);
  } else {
    slot.Endpoint = de;
  }
  return {geneve, true};
}

// ---- VARU receive (what reaches the device from region readers)
// ----------------------------------

std::pair<size_t, std::shared_ptr<endpoint>> Conn::processVARUReadResult(const varuReadResult& dm,
                                                                         std::span<uint8_t> b) {
  if (!dm.copyBuf) return {0, nullptr};
  size_t n = dm.copyBuf(b);
  if (n != dm.n) {
    logf_("magicsock: %v",
          base::Errorf("received VARU packet of length %d that's too big for WireGuard buf size %d",
                       dm.n, n));
    return {0, nullptr};
  }
  epAddr src{
      .ap = base::netip::AddrPortFrom(larkcfg::VARUMagicIPAddr(), uint16_t(dm.regionID.value())),
      .vni = {}};
  std::span<const uint8_t> pkt = b.first(n);
  auto [kind, geneve] = packetLooksLike(pkt);
  if (kind == packetLooksLikeType::Disco && !geneve) {
    handleDiscoMessage(pkt, src, false, dm.src, kDiscoRXPathVARU);
    return {0, nullptr};
  }
  if (onVARURecv_ && onVARURecv_(dm.regionID, dm.src, pkt)) return {0, nullptr};
  std::shared_ptr<endpoint> ep;
  {
    std::lock_guard lk(mu_);
    ep = peerMap_.endpointForNodeKey(dm.src);
  }
  if (!ep) return {0, nullptr};
  ep->noteRecvActivity(src, lktime::mono::Now());
  metrics_->inboundPacketsVARUTotal.fetch_add(1, std::memory_order_relaxed);
  metrics_->inboundBytesVARUTotal.fetch_add(int64_t(n), std::memory_order_relaxed);
  return {n, ep};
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
    return gso->RetryErr;
  }
  maybeRebindOnError(err);
  return err;
}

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
    if (v4 ? noV4_.load() : noV6_.load()) return {false, nullptr};
    return {false, r.error()};
  }
  return {true, nullptr};
}

base::Result<bool> Conn::sendAddr(base::netip::AddrPort addr, const types::key::NodePublic& pubKey,
                                  std::span<const uint8_t> b, bool isDisco, bool isGeneve) {
  if (!isVARUAddr(addr)) {
    auto [sent, err] = sendUDP(addr, b, isDisco, isGeneve);
    if (err) return base::Unexpected(err);
    return sent;
  }
  base::Chan<varuWriteRequest> ch =
      varuWriteChanForRegion(larkcfg::VARURegionID(addr.Port()), pubKey);
  if (ch.IsNil()) {
    C().sendVARUErrorChan->Add(1);
    return false;
  }
  varuWriteRequest req{
      .addr = addr, .pubKey = pubKey, .b = {b.begin(), b.end()}, .isDisco = isDisco};
  for (int i = 0; i < 3; i++) {
    if (donec_.TryRecv() || connCtx_.Err()) {
      C().sendVARUErrorClosed->Add(1);
      return base::Unexpected(errConnClosed);
    }
    bool closed = false;
    if (ch.Len() < ch.Cap() && ch.TrySend(req)) {
      C().sendVARUQueued->Add(1);
      return true;
    }
    if (ch.TryRecv(&closed)) C().sendVARUDropped->Add(1);
    if (closed) return false;
  }
  C().sendVARUErrorQueue->Add(1);
  return base::Unexpected(base::NewError("too many VARU packets queued; dropping"));
}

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
