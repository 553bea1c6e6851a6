// The inbound path: packets WireGuard decrypted, to the system.
#include <cstring>

#include "base/time.h"
#include "net/lktun/lktun_internal.h"

namespace net::lktun {
namespace {

namespace ipp = types::ipproto;
using net::packet::Parsed;

bool IsDrop(Response r) { return r == Response::Drop || r == Response::DropSilently; }

const base::Error& ErrPacketTooBig = base::Sentinel("packet too big");

}  // namespace

IoResult Wrapper::Write(std::span<const std::span<uint8_t>> bufs, int offset,
                        std::span<const uint8_t> verified) {
  return writeFrom(nullptr, bufs, offset, verified);
}

IoResult Wrapper::WriteFromPeer(const wireguard::tun::PeerKey& from,
                                std::span<const std::span<uint8_t>> bufs, int offset,
                                std::span<const uint8_t> verified) {
  const types::key::NodePublic key = types::key::NodePublicFromRaw32(from);
  return writeFrom(&key, bufs, offset, verified);
}

int Wrapper::FilterFromPeer(const wireguard::tun::PeerKey& from, std::span<std::span<uint8_t>> bufs,
                            int offset, std::span<uint8_t> verified) {
  const types::key::NodePublic key = types::key::NodePublicFromRaw32(from);
  return int(filterFrom(&key, bufs, offset, verified));
}

IoResult Wrapper::WriteFiltered(std::span<const std::span<uint8_t>> bufs, int offset,
                                std::span<const uint8_t> verified) {
  return writeKept(bufs, offset, verified);
}

IoResult Wrapper::writeFrom(const types::key::NodePublic* from,
                            std::span<const std::span<uint8_t>> bufs, int offset,
                            std::span<const uint8_t> verified) {
  // The kept buffers and their marks; reused by each receive task so a batch allocates nothing.
  thread_local std::vector<std::span<uint8_t>> kept;
  thread_local std::vector<uint8_t> keptVerified;
  const bool marked = verified.size() == bufs.size();
  kept.assign(bufs.begin(), bufs.end());
  keptVerified.assign(verified.begin(), marked ? verified.end() : verified.begin());
  const size_t n = filterFrom(from, kept, offset, keptVerified);
  return writeKept(std::span(kept).first(n), offset,
                   std::span<const uint8_t>(keptVerified).first(marked ? n : 0));
}

size_t Wrapper::filterFrom(const types::key::NodePublic* from, std::span<std::span<uint8_t>> bufs,
                           int offset, std::span<uint8_t> verified) {
  Metrics().inFromWG->Add(int64_t(bufs.size()));
  const bool marked = verified.size() == bufs.size();
  auto capture = captureHook_.Load();
  auto pc = peerConfig_.Load();
  GRO* gro = nullptr;
  Parsed p;
  size_t n = 0;
  for (size_t i = 0; i < bufs.size(); i++) {
    const std::span<uint8_t> b = bufs[i];
    if (offset < 0 || size_t(offset) > b.size()) {
      Metrics().inFromWGDrop->Add(1);
      continue;
    }
    p.Decode(b.subspan(size_t(offset)));
    dnat(pc.get(), p);
    Response r;
    std::tie(r, gro) = filterPacketInboundFromWireGuard(p, capture.get(), pc.get(), gro, from);
    if (r == Response::Accept) {
      // Address rewrites (translation here, the hooks' rewrites) update the checksums
      // incrementally, which keeps valid ones valid: a rewritten packet keeps its mark.
      if (marked) verified[n] = verified[i];
      bufs[n++] = b;
    } else {
      Metrics().inFromWGDrop->Add(1);
    }
  }
  if (gro) gro->Flush();
  if (n != 0) noteActivity();
  return n;
}

IoResult Wrapper::writeKept(std::span<const std::span<uint8_t>> kept, int offset,
                            std::span<const uint8_t> verified) {
  if (kept.empty()) return {0, nullptr};
  auto res = tdev_->Write(kept, offset, verified);
  if (res.err && inboundDropped_) inboundDropped_->Add({"error"}, int64_t(kept.size()));
  return {int(kept.size()), res.err};
}

std::pair<Response, GRO*> Wrapper::filterPacketInboundFromWireGuard(
    Parsed& p, const net::packet::CaptureCallback* capture, const PeerConfigTable* pc, GRO* gro,
    const types::key::NodePublic* from) {
  if (capture)
    (*capture)(net::packet::CapturePath::FromPeer, base::Now(), p.Buffer(), p.CaptureMeta);

  if (p.IPProto == ipp::LKMP) {
    if (auto ping = p.AsLKMPPing()) {
      noteActivity();
      injectOutboundPong(p, *ping);
      return {Response::DropSilently, gro};
    }
    if (auto ad = p.AsLKMPDiscoAdvertisement()) {
      // An exit node or subnet router can put any source address on a packet: the key is
      // taken only from the peer that owns the address it claims.
      if (!ad->Key.IsZero() && from && Peers.PeerOwnsIP && Peers.PeerOwnsIP(*from, ad->Src) &&
          discoKeyAdvertisementPub_) {
        discoKeyAdvertisementPub_->Publish(DiscoKeyAdvertisement{ad->Src, ad->Key, *from});
      }
      return {Response::DropSilently, gro};
    }
    if (auto pong = p.AsLKMPPong()) {
      if (OnLKMPPongReceived) OnLKMPPongReceived(*pong);
    } else if (auto rej = p.AsLarkspireRejectedHeader()) {
      // A reject speaks for the flow's destination: only the peer this node routes that
      // destination to may send it.
      std::optional<types::key::NodePublic> owner;
      if (Peers.PeerForIP) owner = Peers.PeerForIP(rej->Dst.Addr());
      if (!from || !owner || *owner != *from) return {Response::DropSilently, gro};
      if (rej->Reason == net::packet::RejectedDueToUnknownTransitIP && OnUnmappedTransitIPMessage) {
        OnUnmappedTransitIPMessage(*rej);
      }
    }
  }

  if (p.IsEchoResponse() && OnICMPEchoResponseReceived && OnICMPEchoResponseReceived(p)) {
    return {Response::DropSilently, gro};
  }
  if (isSelfDisco(p)) {
    limitedLogf_("[unexpected] received self disco in packet over lktun; dropping");
    Metrics().inFromWGDropSelfDisco->Add(1);
    return {Response::DropSilently, gro};
  }
  if (PreFilterPacketInboundFromWireGuard) {
    Response r = PreFilterPacketInboundFromWireGuard(p, *this);
    if (IsDrop(r)) return {r, gro};
  }
  const bool jailed = inboundPacketIsJailed(pc, p);
  auto f = jailed ? jailedFilter_.Load() : filter_.Load();
  if (!f) return {Response::Drop, gro};
  Response r = f->RunIn(p, wgengine::filter::LogDrops | wgengine::filter::LogAccepts);

  // The node's own peer API is reachable whatever the rules, shields up or the jailed filter
  // say: it checks its callers itself.
  if (r != Response::Accept && p.IPProto == ipp::TCP && (p.TCPFlags & net::packet::TCPSyn) &&
      PeerAPIPort) {
    auto port = PeerAPIPort(p.Dst.Addr());
    if (port && *port == p.Dst.Port()) r = Response::Accept;
  }

  if (r == Response::Accept) {
    if (PostFilterPacketInboundFromWireGuardAppConnector) {
      Response pr = PostFilterPacketInboundFromWireGuardAppConnector(p, *this);
      if (IsDrop(pr)) return {pr, gro};
    }
    if (PostFilterPacketInboundFromWireGuard) {
      // The batch the hook returns is kept whatever its verdict: it is flushed after the batch.
      auto [pr, g] = PostFilterPacketInboundFromWireGuard(p, *this, gro);
      gro = g;
      if (IsDrop(pr)) return {pr, gro};
    }
    return {Response::Accept, gro};
  }

  Metrics().inFromWGDropFilter->Add(1);
  if (inboundDropped_) inboundDropped_->Add({"acl"}, 1);
  if (p.IPVersion == 4 && p.IPProto == ipp::TCP && (p.TCPFlags & net::packet::TCPSyn)) {
    net::packet::LarkspireRejectedHeader rj;
    rj.IPSrc = p.Dst.Addr();
    rj.IPDst = p.Src.Addr();
    rj.Src = p.Src;
    rj.Dst = p.Dst;
    rj.Proto = p.IPProto;
    rj.Reason =
        f->ShieldsUp() ? net::packet::RejectedDueToShieldsUp : net::packet::RejectedDueToACLs;
    auto pkt = net::packet::Generate(rj, {});
    if (!pkt.empty() && pkt.size() <= kMaxPacketSize) (void)InjectOutbound(std::move(pkt));
    if (auto cb = connReject_.Load()) {
      ConnRejectEvent ev;
      ev.Direction = "incoming";
      ev.Proto = rj.Proto;
      ev.Src = rj.Src;
      ev.Dst = rj.Dst;
      ev.Reason = rj.Reason == net::packet::RejectedDueToShieldsUp ? "shields" : "acl";
      ev.Source = "lkmp_sent";
      (*cb)(ev);
    }
  }
  return {Response::Drop, gro};
}

void Wrapper::injectOutboundPong(const Parsed& p, const std::array<uint8_t, 8>& data) {
  net::packet::LKMPPongReply pong;
  pong.Data = data;
  if (PeerAPIPort) pong.PeerAPIPort = PeerAPIPort(p.Dst.Addr()).value_or(0);
  if (p.IPVersion == 4) {
    auto h = p.IP4Header();
    h.ToResponse();
    pong.IPHeader = h;
  } else if (p.IPVersion == 6) {
    auto h = p.IP6Header();
    h.ToResponse();
    pong.IPHeader = h;
  } else {
    return;
  }
  auto pkt = net::packet::Generate(pong, {});
  if (!pkt.empty() && pkt.size() <= kMaxPacketSize) (void)InjectOutbound(std::move(pkt));
}

base::Error Wrapper::InjectInboundDirect(std::span<uint8_t> buf, int offset) {
  if (buf.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (offset < 0 || buf.size() < size_t(offset)) {
    return base::NewError("offset larger than buffer length");
  }
  if (offset < WritePacketStartOffset) {
    return base::NewError("offset smaller than WritePacketStartOffset");
  }
  std::span<uint8_t> one[1] = {buf};
  return tdev_->Write(one, offset).err;
}

base::Error Wrapper::InjectInboundCopy(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (pkt.empty()) return nullptr;
  std::vector<uint8_t> buf(WritePacketStartOffset + pkt.size());
  std::memcpy(buf.data() + WritePacketStartOffset, pkt.data(), pkt.size());
  return InjectInboundDirect(buf, WritePacketStartOffset);
}

base::Error Wrapper::InjectInboundPacketBuffer(StackPacketBufferPtr pkt, std::span<uint8_t> scratch,
                                               std::span<ReadPacket> scratchPkts,
                                               std::span<std::span<uint8_t>> scratchBufs) {
  const size_t L = pkt->Size();
  // What does not fit the scratch space whole is refused, never cut.
  if (scratch.size() < size_t(WritePacketStartOffset) ||
      scratch.size() - WritePacketStartOffset < L) {
    return base::NewError("InjectInboundPacketBuffer: packet does not fit the scratch buffer");
  }
  size_t at = WritePacketStartOffset;
  for (auto part : {pkt->NetworkHeader(), pkt->TransportHeader(), pkt->Data()}) {
    std::memcpy(scratch.data() + at, part.data(), part.size());
    at += part.size();
  }
  const auto gso = pkt->Options();
  pkt.reset();
  std::span<uint8_t> bytes = scratch.subspan(WritePacketStartOffset, L);
  Parsed p;
  p.Decode(bytes);
  auto pc = peerConfig_.Load();
  if (auto capture = captureHook_.Load()) {
    (*capture)(net::packet::CapturePath::SynthesizedToLocal, base::Now(), bytes, p.CaptureMeta);
  }
  invertGSOChecksum(bytes, gso);
  dnat(pc.get(), p);
  invertGSOChecksum(bytes, gso);
  auto opts = stackGSOToTunGSO(bytes, gso);
  if (!opts) return opts.error();
  auto r = wireguard::tun::GSOSplit(bytes, *opts, scratch, scratchPkts, WritePacketStartOffset);
  if (r.err == wireguard::tun::ErrTooManySegments) {
    limitedLogf_("InjectInboundPacketBuffer: GSO split overflows buffs");
  } else if (r.err) {
    return r.err;
  }
  const int n = std::min<int>(r.n, int(scratchBufs.size()));
  for (int i = 0; i < n; i++) {
    const auto& rp = scratchPkts[size_t(i)];
    scratchBufs[size_t(i)] = scratch.subspan(size_t(rp.Offset - WritePacketStartOffset),
                                             size_t(rp.Size + WritePacketStartOffset));
  }
  return tdev_->Write(scratchBufs.first(size_t(n)), WritePacketStartOffset).err;
}

}  // namespace net::lktun
