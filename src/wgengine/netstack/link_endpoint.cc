#include "wgengine/netstack/link_endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/format.h"
#include "base/freelist.h"
#include "wgengine/netstack/gro/gro.h"
#include "wireguard/tun/offload.h"

namespace wgengine::netstack {

const base::Error& ErrClosedForSend = base::Sentinel("endpoint is closed for send");
const base::Error& ErrNoBufferSpace = base::Sentinel("no buffer space available");

namespace {

using FreeList = base::FreeList<8192>;

// Never destroyed: buffers may be given back while statics are torn down.
FreeList& freeList() {
  static FreeList* f = new FreeList;
  return *f;
}
// The blocks of super-packets.
FreeList& superList() {
  static FreeList* f = new FreeList;
  return *f;
}
std::atomic<int64_t> liveBuffers{0};

LeakMode readLeakMode() {
  const char* v = std::getenv("LK_DEBUG_NETSTACK_LEAK_MODE");
  if (!v || !*v) return LeakMode::kDisabled;
  auto m = ParseLeakMode(v);
  if (!m) base::Fatal(base::Sprintf("invalid ref leak mode %q", std::string(v)));
  return *m;
}
// Read at program start.
const LeakMode leakModeAtStart = readLeakMode();

// The length of the IP header (IPv4 options included; IPv6's fixed header) of pkt.
uint16_t ipHeaderLen(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  size_t h = 0;
  if ((pkt[0] >> 4) == 4) h = size_t(pkt[0] & 0x0F) * 4;
  if ((pkt[0] >> 4) == 6) h = 40;
  return uint16_t(std::min(h, pkt.size()));
}

}  // namespace

std::optional<LeakMode> ParseLeakMode(std::string_view s) {
  if (s.empty() || s == "disabled") return LeakMode::kDisabled;
  if (s == "log-names") return LeakMode::kLogNames;
  if (s == "panic") return LeakMode::kPanic;
  return std::nullopt;
}

LeakMode CurrentLeakMode() { return leakModeAtStart; }

void* PacketBuffer::operator new(size_t n) {
  liveBuffers.fetch_add(1, std::memory_order_relaxed);
  if (void* p = freeList().Pop()) return p;
  return ::operator new(n);
}

void PacketBuffer::operator delete(void* p) {
  liveBuffers.fetch_sub(1, std::memory_order_relaxed);
  if (!freeList().Push(p)) ::operator delete(p);
}

PacketBuffer::~PacketBuffer() {
  if (data_ != small_ && !superList().Push(data_)) delete[] data_;
}

int64_t PacketBuffer::Live() { return liveBuffers.load(std::memory_order_relaxed); }

std::unique_ptr<PacketBuffer> PacketBuffer::New(std::span<const uint8_t> pkt, const GSO& gso) {
  const bool super = pkt.size() > kCapacity;
  if (super && (gso.Type == 0 || pkt.size() > kSuperCapacity)) return nullptr;
  std::unique_ptr<PacketBuffer> b(new PacketBuffer());
  if (super) {
    b->data_ = static_cast<uint8_t*>(superList().Pop());
    if (!b->data_) b->data_ = new uint8_t[kSuperCapacity];
  }
  std::memcpy(b->data_, pkt.data(), pkt.size());
  b->len_ = uint32_t(pkt.size());
  b->hdrLen_ = ipHeaderLen(pkt);
  b->gso_ = gso;
  return b;
}

uint16_t PacketBuffer::NetworkProtocol() const {
  if (len_ == 0) return 0;
  if ((data_[0] >> 4) == 4) return 0x0800;
  if ((data_[0] >> 4) == 6) return 0x86DD;
  return 0;
}

queue::queue() : ring_(new PacketBufferPtr[kCapacity]) {}

base::Error queue::Write(PacketBufferPtr& pkt) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosedForSend;
  notFull_.wait(lock, [&] { return closed_ || size_ < kCapacity; });
  if (closed_) return ErrClosedForSend;
  ring_[(head_ + size_) % kCapacity] = std::move(pkt);
  size_++;
  lock.unlock();
  notEmpty_.notify_one();
  return nullptr;
}

base::Error queue::TryWrite(PacketBufferPtr& pkt) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosedForSend;
  if (size_ >= kCapacity) return ErrNoBufferSpace;
  ring_[(head_ + size_) % kCapacity] = std::move(pkt);
  size_++;
  lock.unlock();
  notEmpty_.notify_one();
  return nullptr;
}

void queue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Blocked writers give up with the closed-for-send error; readers take what is left.
  notFull_.notify_all();
  notEmpty_.notify_all();
}

int queue::Drain() {
  std::lock_guard lock(mu_);
  int n = 0;
  while (size_ > 0) {
    ring_[head_].reset();
    head_ = (head_ + 1) % kCapacity;
    size_--;
    n++;
  }
  return n;
}

PacketBufferPtr queue::Read(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (size_ > 0) {
      PacketBufferPtr p = std::move(ring_[head_]);
      head_ = (head_ + 1) % kCapacity;
      size_--;
      lock.unlock();
      notFull_.notify_one();
      return p;
    }
    if (closed_ || ctx.Err()) return nullptr;
    // A packet or Close wakes the wait at once (the stack closes the endpoint when it cancels
    // its readers' context); a context's deadline ends it on time, and any other end of the
    // context is seen within a second, so a resting reader wakes once a second.
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    if (auto d = ctx.Deadline()) {
      const int64_t left = std::max<int64_t>(base::Until(*d).Nanoseconds(), 0);
      wait = std::min(wait, std::chrono::nanoseconds(left + 1'000'000));
    }
    notEmpty_.wait_for(lock, wait);
  }
}

linkEndpoint::linkEndpoint(uint32_t mtu, int supportedGRO, outboundQueueRouter router)
    : supportedGRO_(supportedGRO), outboundQueueRouter_(std::move(router)), mtu_(mtu) {
  for (int i = 1; i < outboundQueueLimit; i++) outboundQueues_[i] = std::make_unique<queue>();
  // Room for a 64 KiB super-packet split into segments that each repeat the headers.
  splitLen_ = 2 * 65536 + 64 * 128;
  split_.reset(new uint8_t[splitLen_]);
}

linkEndpoint::~linkEndpoint() { Close(); }

void linkEndpoint::Attach(base::ipstack::Stack* s) {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  {
    std::unique_lock lock(mu_);
    dispatcher_ = s;
  }
  if (s) {
    reader_ = std::jthread([this, s](std::stop_token st) { readLoop(s, st); });
  }
}

uint32_t linkEndpoint::MTU() const {
  std::shared_lock lock(mu_);
  return mtu_;
}

std::pair<int, base::Error> linkEndpoint::WritePackets(std::span<PacketBufferPtr> pkts) {
  int n = 0;
  for (auto& pkt : pkts) {
    const outboundQueue q = outboundQueueRouter_(*pkt);
    if (q == outboundQueueNone) {
      pkt.reset();
      n++;
      continue;
    }
    if (q < outboundQueueNone || q >= outboundQueueLimit) {
      base::Fatal(base::Sprintf(
          "linkEndpoint.outboundQueueRouter returned %v which is outside outboundQueueLimit(%v)",
          int(q), int(outboundQueueLimit)));
    }
    if (q == outboundQueueWireGuard && wireGuardSink_) {
      (void)wireGuardSink_(std::move(pkt));
      n++;
      continue;
    }
    base::Error err = outboundQueues_[q]->Write(pkt);
    if (!err) {
      n++;
      continue;
    }
    if (err == ErrNoBufferSpace || n > 0) return {n, nullptr};
    return {0, err};
  }
  return {n, nullptr};
}

base::Error linkEndpoint::TryQueue(outboundQueue q, PacketBufferPtr& pkt) {
  if (q != outboundQueueHost && q != outboundQueueLoopback) {
    base::Fatal(base::Sprintf("linkEndpoint.TryQueue: queue %d is not host or loopback", int(q)));
  }
  return outboundQueues_[q]->TryWrite(pkt);
}

void linkEndpoint::Close() {
  {
    std::unique_lock lock(mu_);
    dispatcher_ = nullptr;
  }
  // Batches taken before are flushed by their threads at the end of the batch they serve.
  while (groInFlight_.load(std::memory_order_acquire) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queues close before the reader is stopped, so a reader blocked on a full queue wakes.
  for (auto& q : outboundQueues_)
    if (q) q->Close();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  for (auto& q : outboundQueues_)
    if (q) q->Drain();
}

void linkEndpoint::injectInbound(net::packet::Parsed& p) {
  std::shared_lock lock(mu_);
  if (!dispatcher_) return;
  const gro::RXResult r = gro::RXChecksumOffload(p);
  if (!r.ok) return;
  (void)gro::Deliver(*dispatcher_, p.Buffer(), r);
}

net::lktun::GRO* linkEndpoint::gro(net::packet::Parsed& p, net::lktun::GRO* batch) {
  if (supportedGRO_ == 0 || p.IPProto != types::ipproto::TCP) {
    injectInbound(p);
    return batch;
  }
  if (!batch) {
    // Counted while the stack is known attached: Close waits for the batch's Flush.
    std::shared_lock lock(mu_);
    if (dispatcher_) groInFlight_.fetch_add(1, std::memory_order_relaxed);
    batch = gro::GRO::Get(dispatcher_, dispatcher_ ? &groInFlight_ : nullptr);
  }
  static_cast<gro::GRO*>(batch)->Enqueue(p);
  return batch;
}

PacketBufferPtr linkEndpoint::ReadContext(const base::Context& ctx, int n) {
  if (n <= outboundQueueNone || n >= outboundQueueLimit) {
    base::Fatal(base::Sprintf("linkEndpoint.ReadContext: queue %d out of range", n));
  }
  return outboundQueues_[n]->Read(ctx);
}

bool linkEndpoint::DeliverLoopback(PacketBufferPtr pkt) {
  std::shared_lock lock(mu_);
  if (!dispatcher_) return false;
  // The stack wrote this packet with full checksums itself.
  base::ipstack::VnetHdr h;
  h.flags = 2;
  (void)dispatcher_->WriteInbound(pkt->Bytes(), &h);
  return true;
}

void linkEndpoint::deliverOutbound(std::span<uint8_t> pkt, const base::ipstack::VnetHdr& hdr) {
  using wireguard::tun::GSOType;
  constexpr int kBatch = 64;
  PacketBufferPtr batch[kBatch];
  int nb = 0;
  auto flush = [&] {
    (void)WritePackets(std::span(batch, size_t(nb)));
    for (int i = 0; i < nb; i++) batch[i].reset();
    nb = 0;
  };
  if (hdr.gsoType == 0 && !(hdr.flags & 1)) {
    batch[0] = PacketBuffer::New(pkt);
    if (batch[0]) {
      nb = 1;
      flush();
    }
    return;
  }
  // A TCP super-packet toward WireGuard stays whole: the wrapper splits it into the batch it
  // hands to WireGuard. Elsewhere (host, loopback) it is split here.
  if (const int t = hdr.gsoType & 0x7F; (t == 1 || t == 4) && hdr.gsoSize != 0) {
    net::lktun::StackPacketBuffer::GSO g;
    g.Type = t == 1 ? 1 : 2;
    g.NeedsCsum = hdr.flags & 1;
    g.CsumOffset = hdr.csumOffset;
    g.MSS = hdr.gsoSize;
    g.L3HdrLen = hdr.csumStart;
    g.MaxSize = uint32_t(pkt.size());
    // The kernel leaves the pseudo-header's sum in the checksum field; a stack buffer carries
    // its complement. The copy is flipped, pkt left as it came for the split below.
    const size_t at = size_t(hdr.csumStart) + hdr.csumOffset;
    auto flip = [&] {
      if (g.NeedsCsum && at + 2 <= pkt.size()) {
        pkt[at] = uint8_t(~pkt[at]);
        pkt[at + 1] = uint8_t(~pkt[at + 1]);
      }
    };
    flip();
    batch[0] = PacketBuffer::New(pkt, g);
    flip();
    if (batch[0] && outboundQueueRouter_(*batch[0]) == outboundQueueWireGuard) {
      nb = 1;
      flush();
      return;
    }
    batch[0].reset();
  }
  wireguard::tun::GSOOptions o;
  switch (hdr.gsoType & 0x7F) {
    case 1:
      o.GSOType = GSOType::GSOTCPv4;
      break;
    case 4:
      o.GSOType = GSOType::GSOTCPv6;
      break;
    case 5:
      o.GSOType = GSOType::GSOUDPL4;
      break;
    default:
      o.GSOType = GSOType::GSONone;
  }
  o.HdrLen = hdr.hdrLen;
  o.CsumStart = hdr.csumStart;
  o.CsumOffset = hdr.csumOffset;
  o.GSOSize = hdr.gsoSize;
  o.NeedsCsum = hdr.flags & 1;
  wireguard::tun::ReadPacket rp[kBatch];
  auto r = wireguard::tun::GSOSplit(pkt, o, std::span(split_.get(), splitLen_), rp, 0);
  for (int i = 0; i < r.n; i++) {
    batch[nb] = PacketBuffer::New(
        std::span<const uint8_t>(split_.get() + rp[i].Offset, size_t(rp[i].Size)));
    if (batch[nb]) nb++;
  }
  flush();
}

void linkEndpoint::readLoop(base::ipstack::Stack* s, std::stop_token st) {
  pthread_setname_np(pthread_self(), "ns-outbound");
  std::unique_ptr<uint8_t[]> buf(new uint8_t[65536 + 256]);
  // The stop request signals an eventfd that ends the wait for the stack's next packet, so a
  // resting stack's reader sleeps (without one, it looks for the request once a second).
  struct StopFd {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~StopFd() {
      if (fd >= 0) close(fd);
    }
  } stopFd;
  std::stop_callback wake(st, [fd = stopFd.fd] {
    uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  });
  const base::Duration wait = stopFd.fd >= 0 ? base::Duration(-1) : base::Second;
  while (!st.stop_requested()) {
    base::ipstack::VnetHdr hdr;
    auto n = s->ReadOutbound(std::span(buf.get(), 65536 + 256), &hdr, wait, stopFd.fd);
    if (!n) return;  // the stack is gone
    if (*n == 0) continue;
    deliverOutbound(std::span(buf.get(), *n), hdr);
  }
}

}  // namespace wgengine::netstack
