#include "wgengine/netstack/gro/gro.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ipstack/packet.h"
#include "wireguard/tun/coalesce.h"
#include "wireguard/tun/offload.h"

namespace wgengine::netstack::gro {
namespace {

using base::ipstack::ChecksumAdd;
using base::ipstack::ChecksumFinish;

constexpr uint8_t kTCP = 6, kUDP = 17;
constexpr uint8_t kDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The transport checksum of b[start:] over the pseudo-header of the IPv4 or IPv6 packet b, by
// the fastest sum this processor runs (every inbound segment passes here).
bool transportSumOK(std::span<const uint8_t> b, bool v6, uint8_t proto, size_t start) {
  const auto src = v6 ? b.subspan(8, 16) : b.subspan(12, 4);
  const auto dst = v6 ? b.subspan(24, 16) : b.subspan(16, 4);
  const uint16_t pseudo =
      wireguard::tun::PseudoHeaderChecksum64(proto, src, dst, uint16_t(b.size() - start));
  return wireguard::tun::Checksum(b.subspan(start), pseudo) == 0xFFFF;
}

std::mutex poolMu;           // guards pool
std::vector<GRO*>* pool = new std::vector<GRO*>;  // never destroyed: batches outlive statics
std::atomic<uint64_t> made{0};

// A batch is taken and flushed on the one thread that handles a TUN batch, so each thread keeps
// the batch it used last: the steady path takes no lock. A thread that ends gives it back.
struct ThreadBatch {
  GRO* g = nullptr;
  ~ThreadBatch() {
    if (!g) return;
    std::lock_guard lock(poolMu);
    pool->push_back(g);
  }
};
thread_local ThreadBatch threadBatch;

}  // namespace

RXResult RXChecksumOffload(net::packet::Parsed& p) {
  std::span<const uint8_t> b = p.Buffer();
  const size_t n = b.size();
  RXResult r;
  if (n == 0) return r;
  bool fragment = false;
  size_t start = 0;
  uint8_t proto = 0;
  const uint8_t version = b[0] >> 4;
  if (version == 4) {
    if (n < 20) return r;
    const size_t h = size_t(b[0] & 0x0F) * 4;
    if (h < 20 || h > n) return r;
    if (ChecksumFinish(ChecksumAdd(b.first(h), 0)) != 0) return r;
    // Any fragment, first or later: its transport sum covers the whole datagram, which only
    // the stack sees once it has reassembled it.
    const uint16_t frag = be16(&b[6]);
    fragment = (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
    start = h;
    proto = b[9];
    r.netProto = 0x0800;
  } else if (version == 6) {
    if (n < 40) return r;
    // Hop-by-hop, routing and destination options are walked; a fragment header ends the walk.
    uint8_t nh = b[6];
    size_t off = 40;
    while (nh == 0 || nh == 43 || nh == 60) {
      if (off + 2 > n) return r;
      const size_t len = (size_t(b[off + 1]) + 1) * 8;
      nh = b[off];
      off += len;
      if (off > n) return r;
    }
    if (nh == 44) fragment = true;
    if (!fragment && (nh == kTCP || nh == kUDP) && off != 40) p.IPProto = nh;
    start = off;
    proto = nh;
    r.netProto = 0x86DD;
  } else {
    r.ok = true;
    return r;
  }
  r.ok = true;
  if (fragment) return r;
  if (proto == kTCP || proto == kUDP) {
    if (n - start < (proto == kTCP ? 20u : 8u)) {
      r.ok = false;
      return r;
    }
    // A zero UDP checksum over IPv4 means the sender computed none (RFC 768): the stack
    // accepts such datagrams, so they pass unmarked rather than being dropped here.
    if (proto == kUDP && version == 4 && be16(&b[start + 6]) == 0) return r;
    if (!transportSumOK(b, version == 6, proto, start)) {
      r.ok = false;
      return r;
    }
  }
  r.verified = true;
  return r;
}

base::Error Deliver(base::ipstack::Stack& s, std::span<const uint8_t> pkt, const RXResult& r) {
  base::ipstack::VnetHdr h;
  if (r.verified) h.flags = kDataValid;
  return s.WriteInbound(pkt, &h);
}

GRO::GRO()
    : slab_(new uint8_t[size_t(kSlots) * kSlotSize]), super_(new uint8_t[65536 + 128]) {
  made.fetch_add(1, std::memory_order_relaxed);
}

GRO::~GRO() = default;

uint64_t GRO::Made() { return made.load(std::memory_order_relaxed); }

GRO* GRO::Get(base::ipstack::Stack* s, std::atomic<int>* inflight) {
  GRO* g = std::exchange(threadBatch.g, nullptr);
  if (!g) {
    std::lock_guard lock(poolMu);
    if (!pool->empty()) {
      g = pool->back();
      pool->pop_back();
    }
  }
  if (!g) g = new GRO();
  g->stack_ = s;
  g->inflight_ = inflight;
  g->maybeEnqueued_ = false;
  g->n_ = 0;
  return g;
}

void GRO::Enqueue(net::packet::Parsed& p) {
  if (!stack_) return;
  const RXResult r = RXChecksumOffload(p);
  if (!r.ok) return;
  auto b = p.Buffer();
  if (b.size() > kSlotSize) {
    (void)Deliver(*stack_, b, r);
    return;
  }
  if (n_ == kSlots) writeKept();
  uint8_t* slot = slab_.get() + size_t(n_) * kSlotSize;
  std::memcpy(slot, b.data(), b.size());
  bufs_[n_] = std::span<uint8_t>(slot, b.size());
  verified_[n_] = r.verified ? 1 : 0;
  n_++;
  maybeEnqueued_ = true;
}

void GRO::writeKept() {
  std::span<const std::span<uint8_t>> bufs(bufs_, size_t(n_));
  std::span<const uint8_t> verified(verified_, size_t(n_));
  for (int i = 0; i < n_;) {
    const auto run = wireguard::tun::NextTCPRun(bufs, 0, i, verified);
    if (run.Count <= 1) {
      RXResult r{true, 0, verified_[i] != 0};
      (void)Deliver(*stack_, bufs_[i], r);
      i++;
      continue;
    }
    size_t at = run.HdrLen;
    std::memcpy(super_.get(), run.Hdr, run.HdrLen);
    for (int k = 0; k < run.Count; k++) {
      auto pl = bufs_[i + k].subspan(run.HdrLen);
      std::memcpy(super_.get() + at, pl.data(), pl.size());
      at += pl.size();
    }
    const auto& o = run.Options;
    base::ipstack::VnetHdr h;
    h.flags = o.NeedsCsum ? 1 : 0;
    h.gsoType = o.GSOType == wireguard::tun::GSOType::GSOTCPv6 ? 4 : 1;
    h.hdrLen = o.HdrLen;
    h.gsoSize = o.GSOSize;
    h.csumStart = o.CsumStart;
    h.csumOffset = o.CsumOffset;
    (void)stack_->WriteInbound(std::span<const uint8_t>(super_.get(), at), &h);
    i += run.Count;
  }
  n_ = 0;
}

void GRO::Flush() {
  if (stack_ && maybeEnqueued_) writeKept();
  stack_ = nullptr;
  if (inflight_) inflight_->fetch_sub(1, std::memory_order_release);
  inflight_ = nullptr;
  maybeEnqueued_ = false;
  n_ = 0;
  if (!threadBatch.g) {
    threadBatch.g = this;
    return;
  }
  std::lock_guard lock(poolMu);
  pool->push_back(this);
}

}  // namespace wgengine::netstack::gro
