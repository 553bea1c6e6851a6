#include "wireguard/tun/native.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"
#include "wireguard/tun/coalesce.h"
#include "wireguard/tun/offload.h"

namespace wireguard::tun {
namespace {

namespace wt = winapi::wintun;

constexpr uint32_t kRingCapacity = 0x800000;
constexpr size_t kReadMargin = 64;           // room before and after each packet read
constexpr uint64_t kSpinRate = 100'000'000;  // bytes per second
constexpr int64_t kRatePeriod = 500'000'000;
constexpr int64_t kRateFresh = 1'000'000'000;
constexpr int64_t kSpinBudget = 12'500;
// How long a reader polls after packets through its queue: past the round trip of a request
// answered at once through the tunnel, over the VARU server too, so exchanges back to back cost
// the reader no sleep and wake-up, while a lone packet on an idle device costs no polling.
constexpr int64_t kActiveSpin = 1'000'000;
// The largest packet the kernel hands over: a 64 KiB super-packet.
constexpr size_t kMaxKernelPacket = 65535 + 256;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsCode(const base::Error& err, uint32_t code) {
  auto c = winapi::ErrnoOf(err);
  return c && *c == code;
}

GSOOptions OptionsOf(const wt::OffloadHeader& h) {
  GSOOptions o;
  switch (h.gsoType & ~wt::kGSOECN) {
    case wt::kGSOTCPv4:
      o.GSOType = GSOType::GSOTCPv4;
      break;
    case wt::kGSOTCPv6:
      o.GSOType = GSOType::GSOTCPv6;
      break;
    case wt::kGSOUDPL4:
      o.GSOType = GSOType::GSOUDPL4;
      break;
    default:
      o.GSOType = GSOType::GSONone;
  }
  o.HdrLen = h.hdrLen;
  o.CsumStart = h.csumStart;
  o.CsumOffset = h.csumOffset;
  o.GSOSize = h.gsoSize;
  o.NeedsCsum = h.flags & wt::kNeedsCsum;
  return o;
}

}  // namespace

const char* WintunTunnelType = "WireGuard";
const base::Error& ErrFileClosed = base::Sentinel("file already closed");

void RateJuggler::update(uint64_t bytes) {
  const int64_t now = NowNanos();
  const uint64_t total = nextByteCount_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const int64_t start = nextStartTime_.load(std::memory_order_relaxed);
  if (now - start < kRatePeriod) return;
  bool expected = false;
  if (!changing_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
  nextStartTime_.store(now, std::memory_order_relaxed);
  current_.store(total * 1'000'000'000ull / uint64_t(now - start), std::memory_order_relaxed);
  nextByteCount_.store(0, std::memory_order_relaxed);
  changing_.store(false, std::memory_order_release);
}

base::Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                 const winapi::GUID* guid, int mtu,
                                                                 int queues) {
  auto a = wt::CreateAdapter(name, WintunTunnelType, guid, queues);
  if (!a) return base::Unexpected(base::Errorf("Error creating interface: %w", a.error()));
  std::unique_ptr<NativeTun> t(new NativeTun());
  t->name_ = name;
  t->forcedMTU_ = mtu > 0 ? mtu : NativeTun::kDefaultMTU;
  t->wt_ = std::move(*a);
  for (int q = 0; q < t->wt_->Queues(); q++) {
    auto s = wt::StartSession(*t->wt_, kRingCapacity, q);
    if (!s) {
      t->queues_.clear();
      t->wt_.reset();
      t->events_.Close();
      return base::Unexpected(base::Errorf("Error starting session: %w", s.error()));
    }
    auto pq = std::make_unique<NativeTun::PacketQueue>(t.get());
    pq->session_ = std::move(*s);
    pq->scratch_.resize(kMaxKernelPacket);
    t->queues_.push_back(std::move(pq));
  }
  return std::unique_ptr<Device>(std::move(t));
}

int FlowQueue(std::span<const uint8_t> p, int queues) {
  if (queues < 2 || p.empty()) return 0;
  uint32_t addrs = 0;  // both addresses folded by XOR: the same either way round
  uint8_t proto = 0;
  size_t l4 = 0;  // where the ports are; 0 when the packet has none to hash
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return 0;
      addrs = base::Be32(&p[12]) ^ base::Be32(&p[16]);
      proto = p[9];
      // Every fragment of a datagram goes by its addresses, the first one too: they stay on
      // one queue.
      if ((base::Be16(&p[6]) & 0x3FFF) == 0) l4 = size_t(p[0] & 0xF) * 4;
      break;
    }
    case 6:
      if (p.size() < 40) return 0;
      for (size_t k = 8; k < 40; k += 4) addrs ^= base::Be32(&p[k]);
      proto = p[6];
      l4 = 40;
      break;
    default:
      return 0;
  }
  uint32_t ports = 0;
  if ((proto == 6 || proto == 17) && l4 >= 20 && p.size() >= l4 + 4) {
    ports = uint32_t(base::Be16(&p[l4]) ^ base::Be16(&p[l4 + 2]));
  }
  // A multiplicative mix of the folded fields, its high bits scaled to the queue count.
  uint32_t h = (addrs ^ proto) * 0x9E3779B1u + ports;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return int((uint64_t(h) * uint64_t(queues)) >> 32);
}

int DefaultQueueCount() {
  cpu_set_t set;
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus / 4, 1, 4);
}

NativeTun::~NativeTun() { Close(); }

bool NativeTun::enter() {
  running_.fetch_add(1, std::memory_order_acq_rel);
  if (close_.load(std::memory_order_acquire)) {
    leave();
    return false;
  }
  return true;
}

void NativeTun::leave() { running_.fetch_sub(1, std::memory_order_acq_rel); }

// Whether GSOSplit places the whole of a len-byte packet with options o, spaced by spacing, in
// room bytes and slots: the room its segments take, margins included.
bool SplitFits(const GSOOptions& o, size_t len, size_t spacing, size_t room, size_t slots) {
  size_t segments = 1, bytes = len + 2 * spacing;
  if (o.GSOType != GSOType::GSONone && o.GSOSize > 0 && len >= o.HdrLen &&
      len - o.HdrLen >= o.GSOSize) {
    const size_t payload = len - o.HdrLen;
    segments = (payload + o.GSOSize - 1) / o.GSOSize;
    bytes = payload + o.HdrLen * segments + spacing * (segments + 1);
  }
  return slots >= segments && room >= bytes;
}

NativeTun::PacketQueue::PacketQueue(NativeTun* t) : t_(t), poll_(kActiveSpin) {}

IoResult NativeTun::PacketQueue::receiveBlocking() {
  while (!t_->close_.load(std::memory_order_acquire)) {
    const int64_t start = NowNanos();
    const bool spin =
        t_->rate_.current() >= kSpinRate && start - t_->rate_.nextStartTime() <= kRateFresh;
    for (;;) {
      if (t_->close_.load(std::memory_order_acquire)) return {0, ErrFileClosed};
      base::Error err = receive();
      if (!err) {
        noteActive(NowNanos());
        return {1, nullptr};
      }
      if (!IsCode(err, winapi::ERROR_NO_MORE_ITEMS)) return {0, err};
      const int64_t now = NowNanos();
      const bool spinning = spin && now - start < kSpinBudget;
      if (!spinning && !poll_.Polling(now)) break;
      // Polling after traffic gives the CPU to any other thread ready to run on it (often the
      // one whose packet is awaited): a poller must not delay what it waits for.
      if (spinning) {
        for (int k = 0; k < 8; k++) __builtin_ia32_pause();
      } else {
        sched_yield();
      }
    }
    parked_.store(true, std::memory_order_seq_cst);
    const bool interrupted = session_->WaitReadable();
    parked_.store(false, std::memory_order_relaxed);
    if (interrupted) return {0, nullptr};
  }
  return {0, ErrFileClosed};
}

base::Error NativeTun::PacketQueue::receive() {
  size_t n = 0;
  base::Error err = session_->ReceivePacket(scratch_, &heldHdr_, &n);
  if (err) {
    if (IsCode(err, winapi::ERROR_NO_MORE_ITEMS)) return err;
    if (IsCode(err, wt::ERROR_HANDLE_EOF)) return ErrFileClosed;
    if (IsCode(err, winapi::ERROR_INVALID_DATA)) return base::NewError("Send ring corrupt");
    if (IsCode(err, winapi::ERROR_INSUFFICIENT_BUFFER)) return ErrTooManySegments;
    return base::Errorf("Read failed: %w", err);
  }
  t_->rate_.update(n);
  heldLen_ = n;
  return nullptr;
}

void NativeTun::PacketQueue::noteActive(int64_t now) {
  // A few stores per batch or read, and a wake-up only for a reader asleep.
  if (!poll_.Note(now)) return;
  if (parked_.load(std::memory_order_seq_cst) && parked_.exchange(false)) session_->Interrupt();
}

IoResult NativeTun::Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) {
  return queues_[0]->Read(buf, pkts);
}

std::vector<Queue*> NativeTun::Queues() {
  std::vector<Queue*> qs;
  if (queues_.size() < 2) return qs;
  for (auto& q : queues_) qs.push_back(q.get());
  return qs;
}

IoResult NativeTun::PacketQueue::Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) {
  if (!t_->enter()) return {0, ErrFileClosed};
  struct Leave {
    NativeTun* t;
    ~Leave() { t->leave(); }
  } guard{t_};
  std::lock_guard lock(readMu_);
  int n = 0;
  size_t used = 0;  // the room of buf the placed packets take
  for (;;) {
    if (heldLen_ == 0) {
      // The first packet is waited for; later ones are taken while the kernel has them.
      IoResult r = n == 0 ? receiveBlocking() : IoResult{receive() ? 0 : 1, nullptr};
      if (r.n == 0) {
        if (n == 0) return r;
        break;
      }
    }
    // One kernel packet becomes segments of the batch: split when offloaded, checksum
    // completed when the kernel left it partial, else copied to the margin. One that does not
    // fit whole behind the packets placed waits for the next read.
    const GSOOptions o = OptionsOf(heldHdr_);
    const size_t len = heldLen_;
    if (n > 0 && !SplitFits(o, len, kReadMargin, buf.size() - used, pkts.size() - size_t(n))) break;
    heldLen_ = 0;
    auto r = GSOSplit(std::span(scratch_.data(), len), o, buf.subspan(used),
                      pkts.subspan(size_t(n)), int(kReadMargin));
    // A malformed offload header from the kernel: the packet is dropped.
    if (r.n == 0 && r.err && r.err != ErrTooManySegments) continue;
    for (int k = n; k < n + r.n; k++) pkts[size_t(k)].Offset += std::ptrdiff_t(used);
    n += r.n;
    if (r.n > 0) used = size_t(pkts[size_t(n - 1)].Offset + pkts[size_t(n - 1)].Size);
    if (r.err || size_t(n) == pkts.size()) return {n, r.err};
  }
  return {n, nullptr};
}

void NativeTun::InterruptRead() {
  if (!enter()) return;
  for (auto& q : queues_) q->session_->Interrupt();
  leave();
}

IoResult NativeTun::WriteTo(int, std::span<const std::span<uint8_t>> bufs, int offset,
                            std::span<const uint8_t> verified) {
  return Write(bufs, offset, verified);
}

IoResult NativeTun::Write(std::span<const std::span<uint8_t>> bufs, int offset,
                          std::span<const uint8_t> verified) {
  if (!enter()) return {0, ErrFileClosed};
  struct Leave {
    NativeTun* t;
    ~Leave() { t->leave(); }
  } guard{this};
  if (offset < int(wt::kOffloadHeaderLen)) {
    return {0,
            base::Errorf("Write failed: offset %d leaves no room for the offload header", offset)};
  }
  int i = 0;
  const int n = int(bufs.size());
  while (i < n) {
    const auto& b = bufs[size_t(i)];
    if (int(b.size()) < offset) return {i, base::NewError("Write failed: short buffer")};
    // One flow's in-order segments go down as one offloaded super-packet.
    const TCPRun run = NextTCPRun(bufs, offset, i, verified);
    // A run is one flow: its queue is its first segment's.
    PacketQueue& q = *queues_[size_t(FlowQueue(b.subspan(size_t(offset)), int(queues_.size())))];
    base::Error err;
    if (run.Count > 1) {
      std::span<const uint8_t> parts[kMaxRunSegments + 1];
      parts[0] = std::span(run.Hdr, run.HdrLen);
      size_t bytes = run.HdrLen;
      for (int k = 0; k < run.Count; k++) {
        parts[k + 1] = bufs[size_t(i + k)].subspan(size_t(offset) + run.HdrLen);
        bytes += parts[k + 1].size();
      }
      rate_.update(bytes);
      wt::OffloadHeader h;
      h.flags = wt::kNeedsCsum;
      h.gsoType = run.Options.GSOType == GSOType::GSOTCPv4 ? wt::kGSOTCPv4 : wt::kGSOTCPv6;
      h.hdrLen = run.Options.HdrLen;
      h.gsoSize = run.Options.GSOSize;
      h.csumStart = run.Options.CsumStart;
      h.csumOffset = run.Options.CsumOffset;
      err = q.session_->SendGather(h, std::span(parts, size_t(run.Count + 1)));
    } else {
      auto pkt = b.subspan(size_t(offset));
      rate_.update(pkt.size());
      err = q.session_->SendPacket(pkt.data() - wt::kOffloadHeaderLen, pkt, {});
    }
    if (err) {
      if (IsCode(err, wt::ERROR_HANDLE_EOF)) return {i, ErrFileClosed};
      // A full queue drops these packets, as a full ring would.
      if (!IsCode(err, wt::ERROR_BUFFER_OVERFLOW))
        return {i, base::Errorf("Write failed: %w", err)};
    }
    if (!err) q.noteActive(NowNanos());
    i += run.Count;
  }
  return {i, nullptr};
}

uint64_t NativeTun::LUID() {
  if (!enter()) return 0;
  uint64_t l = wt_->LUID();
  leave();
  return l;
}

void NativeTun::ForceMTU(int mtu) {
  if (!enter()) return;
  // Close waits for calls inside enter/leave, so the channel is still open here.
  if (forcedMTU_.exchange(mtu, std::memory_order_relaxed) != mtu) events_.Send(EventMTUUpdate);
  leave();
}

base::Error NativeTun::Close() {
  closeOnce_.Do([this] {
    close_.store(true, std::memory_order_release);
    for (auto& q : queues_) q->session_->End();
    // Calls already inside leave promptly: reads wake on the sessions' end.
    while (running_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    for (auto& q : queues_) q->session_.reset();
    wt_.reset();
    events_.Close();
  });
  return nullptr;
}

}  // namespace wireguard::tun
