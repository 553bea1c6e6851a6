// The WireGuard device in process against the primitives it is built on, in the same run:
//  - pipeline: sealed transport bytes/s of one device (TUN reads in batches of 32 from as many
//    queues as a native TUN device makes here, all workers, one peer) against the lesser of
//    ChaCha20-Poly1305 seals of the same packets on as many threads and the same device with
//    sealing left out (target >= 0.6; the median of five rounds of each, alternated), and the
//    heap allocations the device makes meanwhile (target 0 per packet);
//  - handshakes: responder handshakes/s for initiations from 10,000 peers against X25519
//    multiplications/s on as many threads (target >= 0.15; a handshake does about four);
//  - cookies: cookie replies/s under a flood without MAC2 against the MACs and seal of a reply
//    (target >= 0.5);
//  - own AEAD: the SSSE3 ChaCha20-Poly1305 against the platform's at 1420 bytes (target >= 0.4);
//  - GSO split: a 64 KiB TCPv4 super-packet split into wire-sized segments with their headers
//    and checksums against copying each segment's payload to its place and summing it
//    (target >= 0.6), and reported against one pass that copies and sums the whole packet and
//    against a memcpy of it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/net/conn.h"
#include "bench.h"
#include "heapbytes.h"
#include "wireguard/device/device.h"
#include "wireguard/device/memnet_test.h"
#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"
#include "wireguard/tun/native.h"
#include "wireguard/tun/offload.h"

namespace {

namespace wg = wireguard::device;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;
constexpr size_t kPacket = 1420;
constexpr ptrdiff_t kSpacing = 1536;

wg::Logger Quiet() {
  wg::Logger l;
  l.Verbosef = [](std::string_view, std::span<const types::logger::Arg>) {};
  l.Errorf = l.Verbosef;
  return l;
}

// A TUN device that hands out `remaining` copies of one packet in batches from each of its
// queues, then blocks.
class SourceTun final : public wireguard::tun::MultiQueueDevice {
 public:
  explicit SourceTun(int queues = 1) : events_(1) {
    pkt_.assign(kPacket, 0xAB);
    pkt_[0] = 0x45;
    pkt_[2] = uint8_t(kPacket >> 8);
    pkt_[3] = uint8_t(kPacket);
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&pkt_[12], src, 4);
    std::memcpy(&pkt_[16], dst, 4);
    for (int i = 0; i < queues; i++) queues_.push_back(std::make_unique<SourceQueue>(this));
  }
  int BatchSize() override { return kBatch; }
  base::Error Close() override {
    closed_.store(true);
    remaining_.store(-1);  // a waiter wakes only for a changed value
    remaining_.notify_all();
    events_.Close();
    return nullptr;
  }
  base::Chan<wireguard::tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return int(kPacket); }
  base::Result<std::string> Name() override { return std::string("source"); }
  wireguard::tun::IoResult Read(std::span<uint8_t> buf,
                                std::span<wireguard::tun::ReadPacket> pkts) override {
    for (;;) {
      if (closed_.load()) return {0, base::NewError("file already closed")};
      int64_t r = remaining_.load();
      if (r <= 0) {
        remaining_.wait(r);
        continue;
      }
      int n = int(std::min<int64_t>(r, int64_t(pkts.size())));
      if (!remaining_.compare_exchange_weak(r, r - n)) continue;
      for (int i = 0; i < n; i++) {
        ptrdiff_t off = 64 + i * kSpacing;
        std::memcpy(buf.data() + off, pkt_.data(), kPacket);
        pkts[size_t(i)] = {off, ptrdiff_t(kPacket)};
      }
      return {n, nullptr};
    }
  }
  wireguard::tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int,
                                 std::span<const uint8_t> = {}) override {
    return {int(bufs.size()), nullptr};
  }
  std::vector<wireguard::tun::Queue*> Queues() override {
    std::vector<wireguard::tun::Queue*> qs;
    for (auto& q : queues_) qs.push_back(q.get());
    return qs;
  }
  wireguard::tun::IoResult WriteTo(int, std::span<const std::span<uint8_t>> bufs, int offset,
                                   std::span<const uint8_t> = {}) override {
    return Write(bufs, offset);
  }
  void Feed(int64_t n) {
    remaining_.fetch_add(n);
    remaining_.notify_all();
  }

 private:
  // Every queue takes from the one supply.
  class SourceQueue final : public wireguard::tun::Queue {
   public:
    explicit SourceQueue(SourceTun* t) : t_(t) {}
    wireguard::tun::IoResult Read(std::span<uint8_t> buf,
                                  std::span<wireguard::tun::ReadPacket> pkts) override {
      return t_->Read(buf, pkts);
    }

   private:
    SourceTun* t_;
  };

  std::vector<uint8_t> pkt_;
  std::atomic<int64_t> remaining_{0};
  std::atomic<bool> closed_{false};
  base::Chan<wireguard::tun::Event> events_;
  std::vector<std::unique_ptr<SourceQueue>> queues_;
};

class NullEndpoint final : public wireguard::conn::Endpoint {
 public:
  void ClearSrc() override {}
  base::netip::Addr DstIP() const override { return base::netip::AddrFrom4({192, 0, 2, 1}); }
  std::vector<uint8_t> DstToBytes() const override { return {192, 0, 2, 1, 0, 1}; }
  std::string DstToString() const override { return "192.0.2.1:1"; }
  base::netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
};

// Datagrams waiting for the bind's receive function, like a socket's receive queue.
struct Inbox {
  std::mutex mu;  // guards q, closed, drainWaiter
  std::condition_variable ready;
  // Signalled by the receive function when the queue falls below drainWaiter, so a feeder waits
  // for room without polling the lock the receive function takes.
  std::condition_variable drained;
  std::deque<std::vector<uint8_t>> q;
  bool closed = false;
  size_t drainWaiter = 0;  // 0: no feeder waits
};

// A bind whose sends are counted; its one receive function takes what is queued in batches, as
// a socket read of many datagrams at once does.
class CountingBind final : public wireguard::conn::Bind {
 public:
  int BatchSize() override { return kBatch; }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (open_) {
      std::lock_guard il(inbox_->mu);
      inbox_->closed = true;
      inbox_->ready.notify_all();
    }
    open_ = false;
    return nullptr;
  }
  base::Result<wireguard::conn::OpenResult> Open(uint16_t) override {
    std::lock_guard lock(mu_);
    inbox_ = std::make_shared<Inbox>();
    open_ = true;
    wireguard::conn::OpenResult r;
    auto in = inbox_;
    auto ep = ep_;
    r.fns.push_back(
        {[in, ep](std::span<uint8_t> buf,
                  std::span<wireguard::conn::ReceivedPacket> pkts) -> wireguard::tun::IoResult {
           std::unique_lock lock(in->mu);
           in->ready.wait(lock, [&] { return in->closed || !in->q.empty(); });
           if (in->closed) return {0, base::net::ErrClosed};
           size_t n = std::min({in->q.size(), pkts.size(), buf.size() / size_t(kSpacing)});
           for (size_t i = 0; i < n; i++) {
             const std::vector<uint8_t>& d = in->q.front();
             ptrdiff_t off = ptrdiff_t(i) * kSpacing;
             std::memcpy(buf.data() + off, d.data(), d.size());
             pkts[i] = {off, ptrdiff_t(d.size()), ep};
             in->q.pop_front();
           }
           // Woken after the unlock, so the feeder does not wake into a held lock.
           bool wake = in->drainWaiter != 0 && in->q.size() < in->drainWaiter;
           lock.unlock();
           if (wake) in->drained.notify_one();
           return {int(n), nullptr};
         },
         "bench.receiveIPv4"});
    return r;
  }
  base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view) override {
    return ep_;
  }
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const wireguard::conn::EndpointPtr&,
                   int offset) override {
    // Transport messages are counted once per call: the shared counters are not written for
    // every packet by every worker.
    uint64_t bytes = 0, msgs = 0;
    for (const auto& b : bufs) {
      if (b.size() > size_t(offset) && b[size_t(offset)] == wg::MessageTransportType) {
        bytes += b.size() - size_t(offset);
        msgs++;
      } else if (b.size() - size_t(offset) == wg::MessageResponseSize) {
        responses.fetch_add(1, std::memory_order_relaxed);
        answer();
      } else if (b.size() - size_t(offset) == wg::MessageCookieReplySize) {
        cookies.fetch_add(1, std::memory_order_relaxed);
        answer();
      }
    }
    if (msgs != 0) {
      transportBytes.fetch_add(bytes, std::memory_order_relaxed);
      transport.fetch_add(msgs, std::memory_order_release);  // after the bytes it counts
    }
    return nullptr;
  }
  base::Error SetMark(uint32_t) override { return nullptr; }
  // Queues datagrams for the receive function at once.
  void Deliver(std::vector<std::vector<uint8_t>> ds) {
    std::shared_ptr<Inbox> in;
    {
      std::lock_guard lock(mu_);
      in = inbox_;
    }
    {
      std::lock_guard lock(in->mu);
      for (auto& d : ds) in->q.push_back(std::move(d));
    }
    in->ready.notify_one();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    std::lock_guard il(inbox_->mu);
    return inbox_->q.size();
  }
  // Waits until fewer than limit datagrams are queued, the bind closes or the deadline passes.
  void WaitPendingBelow(size_t limit, Clock::time_point deadline) {
    std::shared_ptr<Inbox> in;
    {
      std::lock_guard lock(mu_);
      in = inbox_;
    }
    std::unique_lock lock(in->mu);
    in->drainWaiter = limit;
    in->drained.wait_until(lock, deadline, [&] { return in->closed || in->q.size() < limit; });
    in->drainWaiter = 0;
  }
  // Releases a feeder in WaitAnswered for good.
  void Abandon() {
    answered.fetch_add(uint64_t(1) << 40);
    answered.notify_all();
  }
  // Waits until at least n handshake responses and cookie replies were sent in all.
  void WaitAnswered(uint64_t n) {
    for (;;) {
      uint64_t a = answered.load();
      if (a >= n) return;
      answered.wait(a);
    }
  }

  std::atomic<uint64_t> transportBytes{0}, transport{0}, responses{0}, cookies{0};
  std::shared_ptr<NullEndpoint> ep_ = std::make_shared<NullEndpoint>();

 private:
  // Counts an answer and wakes a feeder pacing on it; no system call while none waits.
  void answer() {
    answered.fetch_add(1);
    if (pacing.load()) answered.notify_all();
  }

 public:
  std::atomic<uint64_t> answered{0};  // responses + cookies
  std::atomic<bool> pacing{false};    // a feeder waits in WaitAnswered

 private:
  std::mutex mu_;  // guards inbox_, open_
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  bool open_ = false;
};

// A genuine initiation from the holder of sk to responder `to`.
std::vector<uint8_t> Initiation(const wg::NoisePrivateKey& sk, const wg::NoisePublicKey& to) {
  return wg::testing::CraftInitiation(to, wg::PublicKeyOf(sk), sk, base::RealClock().Now());
}

template <class F>
double ParallelSeconds(int threads, F work) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) ts.emplace_back([&, i] { work(i); });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The transport AEAD of the pipeline's session, which can be made to leave the packets as they
// are: with it the device's rate is that of its other stages alone.
class SwitchAEAD final : public wg::AEAD {
 public:
  explicit SwitchAEAD(std::unique_ptr<wg::AEAD> real) : real_(std::move(real)) {}
  void SealInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> buf, size_t len,
                   std::span<const uint8_t> ad) const override {
    if (!skip.load(std::memory_order_relaxed)) real_->SealInPlace(nonce, buf, len, ad);
  }
  bool OpenInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed,
                   std::span<const uint8_t> ad) const override {
    return real_->OpenInPlace(nonce, sealed, ad);
  }
  bool Own() const override { return real_->Own(); }
  std::atomic<bool> skip{false};

 private:
  std::unique_ptr<wg::AEAD> real_;
};

bool Pipeline(int workers) {
  // As many queues as a native device of this machine makes.
  const int queues = wireguard::tun::DefaultQueueCount();
  SourceTun tun(queues);
  CountingBind bind;
  auto dev = wg::NewDevice(tun, bind, Quiet(), {wg::WithWorkers(workers)});
  (void)dev->SetPrivateKey(wg::NewPrivateKey());
  base::netip::Prefix p;
  (void)p.UnmarshalText("10.0.0.2/32");
  dev->SetPeerLookupFunc([&](const wg::NoisePublicKey&) -> std::optional<wg::NewPeerConfig> {
    wg::NewPeerConfig c;
    c.AllowedIPs = {p};
    c.Endpoint = bind.ep_;
    return c;
  });
  (void)dev->Up();
  auto peer = dev->LookupPeer(wg::PublicKeyOf(wg::NewPrivateKey()));
  // A session as a completed handshake leaves it, keyed at random.
  auto kp = std::make_shared<wg::Keypair>();
  std::array<uint8_t, 32> key;
  base::crypto::RandomBytes(key);
  auto sealer = std::make_unique<SwitchAEAD>(wg::NewPlatformAEAD(key));
  SwitchAEAD& seals = *sealer;
  kp->send = std::move(sealer);
  kp->receive = wg::NewPlatformAEAD(key);
  kp->created = base::RealClock().Now();
  {
    std::unique_lock lock(peer->keypairs.mu);
    peer->keypairs.current = kp;
  }
  // Warm up with a run as long as a measured one, so the pools reach the depth the queues
  // allow before allocations are counted. Then device rounds and seal rounds alternate, so that
  // load from elsewhere on the machine hits both alike; the allocations count over every device
  // round.
  const int64_t n = 400000;
  tun.Feed(n);
  while (bind.transport.load() < uint64_t(n))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::vector<std::vector<uint8_t>> bufs(size_t(workers), std::vector<uint8_t>(kPacket + 32));
  size_t heapBytes = 0, allocs = 0;
  int64_t measured = 0;
  auto deviceRound = [&] {
    uint64_t b0 = bind.transportBytes.load(), c0 = bind.transport.load();
    auto t0 = Clock::now();
    bench::StartHeapCount();
    tun.Feed(n);
    while (bind.transport.load() < c0 + uint64_t(n))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    heapBytes += bench::StopHeapCount();
    allocs += bench::HeapAllocs();
    measured += n;
    return double(bind.transportBytes.load() - b0) / secs;
  };
  auto sealRound = [&] {
    double secs = ParallelSeconds(workers, [&](int i) {
      std::array<uint8_t, 12> nonce{};
      auto c = *base::crypto::ChaCha20Poly1305::New(key);
      for (int64_t k = 0; k < n / workers; k++) {
        nonce[4] = uint8_t(k);
        (void)c.SealInPlace(nonce, bufs[size_t(i)], kPacket + 4, {});
      }
    });
    return double(n / workers * workers) *
           double(wg::MessageTransportHeaderSize + kPacket + 4 + 16) / secs;
  };
  auto r = bench::AlternateRounds(5, deviceRound, sealRound);
  // The same rounds with sealing left out: what the stages around the seals carry.
  auto stages = bench::AlternateRounds(
      5,
      [&] {
        seals.skip.store(true);
        double rate = deviceRound();
        seals.skip.store(false);
        return rate;
      },
      sealRound);
  dev->Close();
  bool allocOK = allocs == 0;
  std::printf("pipeline: %d TUN queues, %d workers, 5 alternating rounds\n", queues, workers);
  std::printf(
      "pipeline heap allocations: %zu (%zu bytes) for %lld packets, %.4f per packet "
      "(target 0): %s\n",
      allocs, heapBytes, (long long)measured, double(allocs) / double(measured),
      allocOK ? "ok" : "MISSED");
  bench::Reported("pipeline bytes/s vs parallel seals (median of rounds)", "B/s", r.candidate,
                  r.baseline);
  // One peer's packets pass ordered steps (a sender takes its container, nonces and place in
  // the order under one lock) that do not grow with the processors, while the seals do: the
  // device is held to the lesser of the two.
  bench::Reported("pipeline with sealing left out vs parallel seals", "B/s", stages.candidate,
                  stages.baseline);
  const double bound = std::min(stages.candidate, r.baseline);
  return bench::Report(
             "pipeline bytes/s vs the lesser of parallel seals and the pipeline without sealing",
             "B/s", r.candidate, bound, r.candidate / bound, false, 0.6) &&
         allocOK;
}

// A device that answers handshakes, raised.
struct Responder {
  explicit Responder(int workers)
      : dev(wg::NewDevice(tun, bind, Quiet(), {wg::WithWorkers(workers)})) {
    (void)dev->SetPrivateKey(sk);
  }
  SourceTun tun;
  CountingBind bind;
  std::unique_ptr<wg::Device> dev;
  wg::NoisePrivateKey sk = wg::NewPrivateKey();
  wg::NoisePublicKey pub = wg::PublicKeyOf(sk);
};

bool Handshakes(int workers) {
  Responder r(workers);
  auto& bind = r.bind;
  auto& dev = r.dev;
  auto& pub = r.pub;
  dev->SetPeerLookupFunc([&](const wg::NoisePublicKey&) -> std::optional<wg::NewPeerConfig> {
    wg::NewPeerConfig c;
    c.Endpoint = bind.ep_;
    return c;
  });
  (void)dev->Up();
  const int n = 10000;
  std::vector<std::vector<uint8_t>> msgs;
  msgs.reserve(n);
  for (int i = 0; i < n; i++) msgs.push_back(Initiation(wg::NewPrivateKey(), pub));
  auto t0 = Clock::now();
  // Paced below the under-load threshold (an eighth of the handshake queue), so every
  // initiation is answered rather than met with a cookie reply.
  std::thread feeder([&] {
    uint64_t sent = 0;
    bind.pacing.store(true);
    for (auto& m : msgs) {
      if (sent >= 64) bind.WaitAnswered(sent - 63);
      std::vector<std::vector<uint8_t>> one;
      one.push_back(std::move(m));
      bind.Deliver(std::move(one));
      sent++;
    }
  });
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (bind.responses.load() < uint64_t(n) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (bind.responses.load() < uint64_t(n)) bind.Abandon();  // a feeder waiting for lost answers
  feeder.join();
  double hsRate = double(bind.responses.load()) / secs;
  dev->Close();

  const int muls = 20000;
  base::crypto::X25519PublicKey other =
      base::crypto::X25519PublicFromPrivate(base::crypto::X25519GeneratePrivate());
  double base = ParallelSeconds(workers, [&](int) {
    auto k = base::crypto::X25519GeneratePrivate();
    for (int i = 0; i < muls / workers; i++) bench::DoNotOptimize(base::crypto::X25519(k, other));
  });
  double mulRate = double(muls / workers * workers) / base;
  return bench::Report("responder handshakes/s vs X25519/s", "op/s", hsRate, mulRate,
                       hsRate / mulRate, false, 0.15);
}

// A flood of initiations without MAC2: once under load every one draws a cookie reply and no
// Curve25519 work. Baseline: the MAC1 and MAC2 checks, the cookie MAC and the XChaCha20 seal of
// one reply, on as many threads.
bool Cookies(int workers) {
  Responder r(workers);
  auto& bind = r.bind;
  auto& dev = r.dev;
  auto& pub = r.pub;
  (void)dev->Up();
  const int n = 200000, chunk = 512;
  std::vector<uint8_t> one = Initiation(wg::NewPrivateKey(), pub);
  // Unknown initiators: they would be dropped after the X25519 work, if any were done. The
  // flood keeps the socket's queue filled, so the rate is that of sustained load rather than
  // of the workers waking up; the handshake queue drops what it cannot hold.
  std::vector<std::vector<std::vector<uint8_t>>> chunks(
      size_t(n / chunk), std::vector<std::vector<uint8_t>>(size_t(chunk), one));
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::seconds(30);
  for (auto& c : chunks) {
    bind.WaitPendingBelow(size_t(chunk), deadline);
    bind.Deliver(std::move(c));
  }
  // Until the flood has drained.
  while (Clock::now() < deadline && (bind.Pending() != 0 || dev->handshakeQueue.c.Len() != 0)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double rate = double(bind.cookies.load()) / secs;
  dev->Close();

  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> cookie{};
  std::vector<uint8_t> src = {192, 0, 2, 1, 0, 1};
  const int per = 50000;
  double base = ParallelSeconds(workers, [&](int) {
    auto x = *base::crypto::XChaCha20Poly1305::New(key);
    std::array<uint8_t, 24> nonce{};
    std::array<uint8_t, 32> out{};
    for (int i = 0; i < per; i++) {
      bench::DoNotOptimize(base::crypto::Blake2sMac128(key, std::span(one).first(116)));
      bench::DoNotOptimize(base::crypto::Blake2sMac128(key, std::span(one).first(132)));
      auto c = *base::crypto::Blake2sMac128(key, src);
      nonce[0] = uint8_t(i);
      (void)x.Seal(nonce, c, std::span(one).subspan(116, 16), out);
      bench::DoNotOptimize(out);
    }
    bench::DoNotOptimize(cookie);
  });
  double baseRate = double(per) * workers / base;
  return bench::Report("cookie replies/s under flood vs MACs and seals", "op/s", rate, baseRate,
                       rate / baseRate, false, 0.5);
}

// The own SSSE3 AEAD against the platform's on one 1420-byte packet, one thread.
bool OwnAEAD() {
  if (!wireguard::lkasm::DetectCPU().ssse3) {
    std::printf("own AEAD: no SSSE3 on this processor, skipped\n");
    return true;
  }
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> buf(kPacket + 16);
  auto own = *wireguard::lkasm::AEAD::New(key);
  auto platform = *base::crypto::ChaCha20Poly1305::New(key);
  // Short batches alternate between the two, so that load from elsewhere hits both alike.
  auto r = bench::AlternateRounds(
      9,
      [&] {
        return double(kPacket) / bench::NsPerOp(
                                     [&](int64_t n) {
                                       for (int64_t i = 0; i < n; i++)
                                         own.Seal(nonce, std::span(buf).first(kPacket), {}, buf);
                                       bench::DoNotOptimize(buf[0]);
                                     },
                                     3, 20);
      },
      [&] {
        return double(kPacket) / bench::NsPerOp(
                                     [&](int64_t n) {
                                       for (int64_t i = 0; i < n; i++)
                                         (void)platform.SealInPlace(nonce, buf, kPacket, {});
                                       bench::DoNotOptimize(buf[0]);
                                     },
                                     3, 20);
      });
  double a = r.candidate, b = r.baseline;  // bytes per ns
  return bench::Report("own AEAD seal at 1420 B vs platform", "GB/s", a, b, r.ratio, false, 0.4);
}

// GSOSplit of one 64 KiB TCPv4 super-packet (MSS 1460, the kernel's form: pseudo-header sum in
// the checksum field) against copying and summing its segments' payloads into the same output,
// one thread.
bool SplitGSO() {
  namespace tun = wireguard::tun;
  constexpr size_t kHdr = 40, kMSS = 1460, kSpacing = 64;
  std::vector<uint8_t> pkt(65535);
  for (size_t i = 0; i < pkt.size(); i++) pkt[i] = uint8_t(i * 7);
  pkt[0] = 0x45;
  pkt[2] = 0xff, pkt[3] = 0xff;
  pkt[9] = 6;
  const uint8_t src[4] = {10, 84, 0, 1}, dst[4] = {10, 84, 0, 2};
  std::memcpy(&pkt[12], src, 4);
  std::memcpy(&pkt[16], dst, 4);
  pkt[32] = 0x50;  // data offset 5 words
  pkt[33] = 0x18;  // PSH, ACK
  const tun::GSOOptions o{tun::GSOType::GSOTCPv4, uint16_t(kHdr), 20, 16, uint16_t(kMSS), true};
  const size_t segs = (pkt.size() - kHdr + kMSS - 1) / kMSS;
  std::vector<uint8_t> out((kHdr + kMSS + kSpacing) * segs + kSpacing);
  std::vector<tun::ReadPacket> slots(segs);
  const tun::IoResult first = tun::GSOSplit(pkt, o, out, slots, int(kSpacing));
  if (first.n != int(segs) || first.err) {
    std::printf("gso split: %d segments of %zu\n", first.n, segs);
    return false;
  }
  // Bytes per nanosecond of op, run over the packet again and again.
  auto rate = [&](const std::function<void()>& op) {
    return double(pkt.size()) / bench::NsPerOp(
                                    [&](int64_t n) {
                                      for (int64_t i = 0; i < n; i++) op();
                                    },
                                    3, 20);
  };
  auto split = [&] {
    return rate([&] { bench::DoNotOptimize(tun::GSOSplit(pkt, o, out, slots, int(kSpacing)).n); });
  };
  auto r = bench::AlternateRounds(9, split, [&] {
    return rate([&] {
      std::memcpy(out.data() + kSpacing, pkt.data(), pkt.size());
      bench::DoNotOptimize(out[kSpacing]);
    });
  });
  bench::Reported("GSO split of a 64 KiB TCPv4 packet vs memcpy", "GB/s", r.candidate, r.baseline);
  // Every payload byte must be summed for the segments' checksums, each segment's apart: the
  // split's bound is each segment's payload copied to its place and summed, by the fastest
  // variant this processor runs. The split adds per segment (45 here) its headers and their
  // sums. One pass over the whole packet is printed beside it: its speed moves with where the
  // two buffers lie (36-50 GB/s over runs of one binary here, where the split and the pass by
  // segments stay within 1 %), so that it says more of the addresses than of the split.
  tun::ChecksumVariant v = tun::ChecksumVariant::SSE2;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    v = tun::ChecksumVariant::AVX512;
  } else if (__builtin_cpu_supports("avx2")) {
    v = tun::ChecksumVariant::AVX2;
  }
  auto sum = bench::AlternateRounds(9, split, [&] {
    return rate([&] {
      bench::DoNotOptimize(
          tun::ChecksumWith(v, pkt, 0, std::span(out).subspan(size_t(kSpacing), pkt.size())));
    });
  });
  bench::Reported("copy and checksum of the same 64 KiB in one pass vs memcpy", "GB/s",
                  sum.baseline, r.baseline);
  bench::Reported("GSO split of a 64 KiB TCPv4 packet vs one pass copying and summing it", "GB/s",
                  sum.candidate, sum.baseline);
  auto bySegment = bench::AlternateRounds(9, split, [&] {
    return rate([&] {
      for (size_t i = 0; i < segs; i++) {
        const size_t from = kHdr + i * kMSS, len = std::min(kMSS, pkt.size() - from);
        const size_t at = size_t(kSpacing) + i * (kHdr + kMSS + kSpacing) + kHdr;
        bench::DoNotOptimize(tun::ChecksumWith(v, std::span(pkt).subspan(from, len), 0,
                                               std::span(out).subspan(at, len)));
      }
    });
  });
  return bench::Report("GSO split of a 64 KiB TCPv4 packet vs copying and summing it by segment",
                       "GB/s", bySegment.candidate, bySegment.baseline, bySegment.ratio, false,
                       0.6);
}

}  // namespace

// With arguments, only the named measurements run (pipeline, handshakes, cookies, aead, gso).
int main(int argc, char** argv) {
  auto want = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; i++) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  int workers = int(std::max(1u, std::thread::hardware_concurrency()));
  bool ok = true;
  if (want("pipeline")) ok = Pipeline(workers) && ok;
  if (want("handshakes")) ok = Handshakes(workers) && ok;
  if (want("cookies")) ok = Cookies(workers) && ok;
  if (want("aead")) ok = OwnAEAD() && ok;
  if (want("gso")) ok = SplitGSO() && ok;
  return ok ? 0 : 1;
}
