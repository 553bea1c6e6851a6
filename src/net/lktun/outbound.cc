// The outbound path: device batches and injected packets to WireGuard.
#include <cstring>

#include "base/freelist.h"
#include "base/io/io.h"
#include "base/time.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lktun/lktun_internal.h"

namespace net::lktun {
namespace {

namespace ipp = types::ipproto;
using net::packet::Parsed;

// The start of every sealed disco message: "LK" and U+1F4AC in UTF-8.
constexpr uint8_t kDiscoMagic[6] = {'L', 'K', 0xf0, 0x9f, 0x92, 0xac};

bool IsDrop(Response r) { return r == Response::Drop || r == Response::DropSilently; }

const base::Error& ErrPacketTooBig = base::Sentinel("packet too big");

// The wrapper whose Read runs on this thread now, if any.
thread_local const Wrapper* tlsReading = nullptr;

struct ReadingMark {
  explicit ReadingMark(const Wrapper* w) : prev(tlsReading) { tlsReading = w; }
  ~ReadingMark() { tlsReading = prev; }
  const Wrapper* prev;
};

// Never destroyed: items may be given back while statics are torn down.
base::FreeList<1024>& itemPool() {
  static auto* f = new base::FreeList<1024>;
  return *f;
}

}  // namespace

const base::Error& ErrOutboundQueueFull = base::Sentinel("outbound queue full");

void* Wrapper::OutboundItem::operator new(size_t n) {
  if (void* p = itemPool().Pop()) return p;
  return ::operator new(n);
}

void Wrapper::OutboundItem::operator delete(void* p) {
  if (!itemPool().Push(p)) ::operator delete(p);
}

void Wrapper::sendBufferConsumed() {
  std::lock_guard lock(bufferConsumedMu_);
  if (!bufferConsumedClosed_) bufferConsumed_.TrySend({});
}

bool Wrapper::sendVectorOutbound(std::unique_ptr<OutboundItem> item, bool mayWait) {
  const bool injected = item->isInjected;
  // A reader's own injection waiting for room would wait for itself.
  const bool ownReader = injected && tlsReading == this;
  if (injected && (!mayWait || ownReader)) {
    if (closing_.load(std::memory_order_acquire)) return false;
    if (!nowaitOutbound_.TrySend(std::move(item))) {
      Metrics().outToWG->Add(1);
      Metrics().outToWGDrop->Add(1);
      limitedLogf_("outbound queue full; dropping an injected packet");
      return false;
    }
  } else if (closing_.load(std::memory_order_acquire) ||
             base::Select(base::Send(vectorOutbound_, std::move(item)), base::Recv(closed_)) != 0) {
    return false;
  }
  // A reader blocked in the device wakes to take the packet; counted once it is queued. A
  // reader's own packet is taken before its next device read.
  if (interrupter_ && injected) {
    injectedWaiting_.fetch_add(1, std::memory_order_release);
    if (!ownReader) interrupter_->InterruptRead();
  }
  return true;
}

std::optional<std::unique_ptr<Wrapper::OutboundItem>> Wrapper::tryInjected() {
  if (auto got = nowaitOutbound_.TryRecv()) return got;
  return vectorOutbound_.TryRecv();
}

void Wrapper::pollVector(size_t slabLen, size_t listLen) {
  slab_.assign(slabLen, 0);
  slabPkts_.assign(listLen, {});
  for (;;) {
    if (!bufferConsumed_.Recv()) return;
    IoResult r;
    for (;;) {
      bool closed = false;
      closed_.TryRecv(&closed);
      if (closed) return;
      r = tdev_->Read(slab_, slabPkts_);
      if (r.n != 0 || r.err) break;
    }
    auto item = std::make_unique<OutboundItem>();
    item->err = r.err;
    item->count = r.n;
    if (!sendVectorOutbound(std::move(item))) sendBufferConsumed();
  }
}

IoResult Wrapper::Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) {
  if (!started_.load(std::memory_order_acquire)) awaitStart();
  ReadingMark mark(this);
  return interrupter_ ? readDirect(buf, pkts) : readPolled(buf, pkts);
}

IoResult Wrapper::readDirect(std::span<uint8_t> buf, std::span<ReadPacket> pkts) {
  for (;;) {
    if (injectedWaiting_.load(std::memory_order_acquire) > 0) {
      if (auto got = tryInjected()) {
        injectedWaiting_.fetch_sub(1, std::memory_order_relaxed);
        return injectedRead(**got, buf, pkts);
      }
      if (closing_.load(std::memory_order_acquire)) return {0, base::io::ErrEOF};
    }
    IoResult r = tdev_->Read(buf, pkts);
    if (r.n > 0) return filterOutboundBatch(buf, pkts, r, buf, pkts);
    if (!r.err) continue;  // woken for an injected packet
    bool closed = false;
    closed_.TryRecv(&closed);
    return {0, closed ? base::io::ErrEOF : r.err};
  }
}

IoResult Wrapper::readPolled(std::span<uint8_t> buf, std::span<ReadPacket> pkts) {
  std::call_once(startPollingOnce_, [&] {
    const size_t slab = buf.size(), list = pkts.size();
    poller_ = std::jthread([this, slab, list] { pollVector(slab, list); });
  });
  std::unique_ptr<OutboundItem> item;
  if (auto got = tryInjected()) {
    item = std::move(*got);
  } else {
    auto take = [&](std::unique_ptr<OutboundItem> v, bool ok) {
      if (ok) item = std::move(v);
    };
    base::Select(base::Recv(nowaitOutbound_, take), base::Recv(vectorOutbound_, take),
                 base::Recv(closed_));
  }
  if (!item) return {0, base::io::ErrEOF};
  if (item->isInjected) return injectedRead(*item, buf, pkts);
  struct Done {
    Wrapper* w;
    ~Done() { w->sendBufferConsumed(); }
  } done{this};
  if (item->err && item->count == 0) return {0, item->err};
  return filterOutboundBatch(slab_, slabPkts_, {item->count, item->err}, buf, pkts);
}

IoResult Wrapper::filterOutboundBatch(std::span<uint8_t> from, std::span<const ReadPacket> in,
                                      IoResult r, std::span<uint8_t> buf,
                                      std::span<ReadPacket> pkts) {
  Metrics().outToWG->Add(r.n);
  auto capture = captureHook_.Load();
  auto pc = peerConfig_.Load();
  const bool inPlace = from.data() == buf.data();
  GRO* gro = nullptr;
  Parsed p;
  int n = 0;
  for (int i = 0; i < r.n; i++) {
    const ReadPacket rp = in[size_t(i)];
    if (rp.Offset < 0 || rp.Size < 0 || size_t(rp.Offset + rp.Size) > from.size()) {
      Metrics().outToWGDrop->Add(1);
      continue;
    }
    std::span<uint8_t> pkt(from.data() + rp.Offset, size_t(rp.Size));
    p.Decode(pkt);
    if (capture) (*capture)(net::packet::CapturePath::FromLocal, base::Now(), pkt, p.CaptureMeta);
    Response verdict;
    std::tie(verdict, gro) = filterPacketOutboundToWireGuard(p, pc.get(), gro);
    if (verdict != Response::Accept) {
      Metrics().outToWGDrop->Add(1);
      continue;
    }
    snat(pc.get(), p);
    if (!inPlace) {
      if (size_t(rp.Offset + rp.Size) > buf.size() || size_t(n) >= pkts.size()) {
        return {n, base::Errorf("short copy: %d != %d", 0, rp.Size)};
      }
      std::memcpy(buf.data() + rp.Offset, pkt.data(), pkt.size());
    }
    pkts[size_t(n++)] = rp;
  }
  if (gro) gro->Flush();
  noteActivity();
  return {n, r.err};
}

IoResult Wrapper::injectedRead(OutboundItem& item, std::span<uint8_t> buf,
                               std::span<ReadPacket> pkts) {
  StackPacketBufferPtr stack = std::move(item.packet);  // released on every exit
  if (buf.size() < size_t(kPacketStartOffset) || pkts.empty()) {
    return {0, base::NewError("injected read: buffer too small")};
  }
  std::span<uint8_t> target = buf.subspan(kPacketStartOffset);
  size_t L;
  StackPacketBuffer::GSO gso;
  if (stack) {
    // L is what was copied; a packet that does not fit whole is an error, never a prefix.
    L = stack->Size();
    if (L > target.size()) return {0, base::NewError("injected packet does not fit the buffer")};
    size_t at = 0;
    for (auto part : {stack->NetworkHeader(), stack->TransportHeader(), stack->Data()}) {
      std::memcpy(target.data() + at, part.data(), part.size());
      at += part.size();
    }
    gso = stack->Options();
  } else {
    L = item.data.size();
    if (L > target.size()) return {0, base::NewError("injected packet does not fit the buffer")};
    std::memcpy(target.data(), item.data.data(), L);
    pkts[0] = {kPacketStartOffset, std::ptrdiff_t(L)};
  }
  std::span<uint8_t> pkt = target.first(L);
  Parsed p;
  p.Decode(pkt);
  auto pc = peerConfig_.Load();
  {
    auto f = outboundPacketIsJailed(pc.get(), p) ? jailedFilter_.Load() : filter_.Load();
    if (f) f->UpdateOutboundFlowState(p);
  }
  if (stack) invertGSOChecksum(pkt, gso);
  if (PreFilterPacketOutboundToWireGuardAppConnectorIntercept &&
      IsDrop(PreFilterPacketOutboundToWireGuardAppConnectorIntercept(p, *this))) {
    Metrics().outToWG->Add(1);
    Metrics().outToWGDrop->Add(1);
    return {0, nullptr};
  }
  snat(pc.get(), p);
  if (stack) invertGSOChecksum(pkt, gso);
  IoResult res{1, nullptr};
  if (stack) {
    auto opts = stackGSOToTunGSO(pkt, gso);
    if (!opts) return {0, opts.error()};
    res = wireguard::tun::GSOSplit(pkt, *opts, buf, pkts, kPacketStartOffset);
  }
  noteActivity();
  Metrics().outToWG->Add(res.n);
  return res;
}

base::Error Wrapper::InjectOutbound(std::vector<uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig;
  if (pkt.empty()) return nullptr;
  auto item = std::make_unique<OutboundItem>();
  item->isInjected = true;
  item->data = std::move(pkt);
  sendVectorOutbound(std::move(item));
  return nullptr;
}

base::Error Wrapper::InjectOutboundPacketBuffer(StackPacketBufferPtr pkt) {
  return injectPacketBuffer(std::move(pkt), true);
}

base::Error Wrapper::TryInjectOutboundPacketBuffer(StackPacketBufferPtr pkt) {
  return injectPacketBuffer(std::move(pkt), false);
}

base::Error Wrapper::injectPacketBuffer(StackPacketBufferPtr pkt, bool mayWait) {
  const size_t n = pkt->Size();
  // A segmentation-offload super-packet is split into wire-sized segments when it is read.
  if (n > (pkt->Options().Type != 0 ? kMaxSuperPacketSize : kMaxPacketSize)) return ErrPacketTooBig;
  if (n == 0) return nullptr;
  if (auto capture = captureHook_.Load()) {
    std::vector<uint8_t> flat;
    flat.reserve(n);
    for (auto part : {pkt->NetworkHeader(), pkt->TransportHeader(), pkt->Data()}) {
      flat.insert(flat.end(), part.begin(), part.end());
    }
    (*capture)(net::packet::CapturePath::SynthesizedToPeer, base::Now(), flat, {});
  }
  auto item = std::make_unique<OutboundItem>();
  item->isInjected = true;
  item->packet = std::move(pkt);
  // Dropped by a closing wrapper without an error; only a full queue is reported.
  if (!sendVectorOutbound(std::move(item), mayWait) && !mayWait &&
      !closing_.load(std::memory_order_acquire))
    return ErrOutboundQueueFull;
  return nullptr;
}

bool Wrapper::isSelfDisco(const Parsed& p) const {
  if (p.IPProto != ipp::UDP) return false;
  auto pl = p.Payload();
  if (pl.size() < 62 || std::memcmp(pl.data(), kDiscoMagic, 6) != 0) return false;
  auto own = discoKey_.LoadOk();
  return own && !own->IsZero() && types::key::DiscoPublicFromRaw32(pl.subspan(6, 32)) == *own;
}

void Wrapper::answerServicePing(const Parsed& p) {
  std::vector<uint8_t> reply;
  if (p.IPVersion == 4) {
    auto h = p.ICMP4Header();
    h.ToResponse();
    reply = net::packet::Generate(h, p.Payload());
  } else {
    auto h = p.ICMP6Header();
    h.ToResponse();
    reply = net::packet::Generate(h, p.Payload());
  }
  (void)InjectInboundCopy(reply);
}

std::pair<Response, GRO*> Wrapper::filterPacketOutboundToWireGuard(Parsed& p,
                                                                   const PeerConfigTable* pc,
                                                                   GRO* gro) {
  if (p.IsEchoRequest() && p.Dst.Port() == 0 &&
      ((p.IPVersion == 4 && p.Dst.Addr() == net::lkaddr::LarkspireServiceIP()) ||
       (p.IPVersion == 6 && p.Dst.Addr() == net::lkaddr::LarkspireServiceIPv6()))) {
    answerServicePing(p);
    return {Response::DropSilently, gro};
  }
  if (p.IPProto == ipp::LKMP) {
    limitedLogf_("[unexpected] received LKMP out packet over lktun; dropping");
    Metrics().outToWGDropLKMP->Add(1);
    return {Response::DropSilently, gro};
  }
  if (isSelfDisco(p)) {
    limitedLogf_("[unexpected] received self disco out packet over lktun; dropping");
    Metrics().outToWGDropSelfDisco->Add(1);
    return {Response::DropSilently, gro};
  }
  if (PreFilterPacketOutboundToWireGuardNetstackIntercept) {
    Response r;
    std::tie(r, gro) = PreFilterPacketOutboundToWireGuardNetstackIntercept(p, *this, gro);
    if (IsDrop(r)) return {r, gro};
  }
  if (PreFilterPacketOutboundToWireGuardEngineIntercept) {
    Response r = PreFilterPacketOutboundToWireGuardEngineIntercept(p, *this);
    if (IsDrop(r)) return {r, gro};
  }
  if (PreFilterPacketOutboundToWireGuardAppConnectorIntercept) {
    Response r = PreFilterPacketOutboundToWireGuardAppConnectorIntercept(p, *this);
    if (IsDrop(r)) return {r, gro};
  }
  auto f = outboundPacketIsJailed(pc, p) ? jailedFilter_.Load() : filter_.Load();
  if (!f) return {Response::Drop, gro};
  auto [r, reason] = f->RunOut(p, wgengine::filter::LogDrops | wgengine::filter::LogAccepts);
  if (r == Response::Accept) {
    if (PostFilterPacketOutboundToWireGuard) {
      Response pr = PostFilterPacketOutboundToWireGuard(p, *this);
      if (IsDrop(pr)) return {pr, gro};
    }
    return {Response::Accept, gro};
  }
  Metrics().outToWGDropFilter->Add(1);
  if (!reason.empty() && outboundDropped_) outboundDropped_->Add({std::string(reason)}, 1);
  return {Response::Drop, gro};
}

}  // namespace net::lktun
