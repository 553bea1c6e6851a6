// An in-memory TUN device and bind for running devices against each other in one process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace wireguard::device::testing {

inline constexpr ptrdiff_t kTunHeadroom = 64;

// A TUN device whose reads come from Inject and whose writes land in Written. With queues > 1
// it is a multi-queue device whose queues all read the one injected stream. With batch > 1 a
// read returns up to batch packets already queued, as a segmented read does.
class MemTun : public tun::MultiQueueDevice {
 public:
  explicit MemTun(int queues = 1, int batch = 1)
      : in_(1024), out_(1024), events_(16), batch_(std::max(1, batch)) {
    for (int i = 0; queues > 1 && i < queues; i++)
      queues_.push_back(std::make_unique<MemQueue>(this));
  }
  std::vector<tun::Queue*> Queues() override {
    std::vector<tun::Queue*> qs;
    for (auto& q : queues_) qs.push_back(q.get());
    return qs;
  }
  tun::IoResult WriteTo(int, std::span<const std::span<uint8_t>> bufs, int offset,
                        std::span<const uint8_t> verified = {}) override {
    return Write(bufs, offset, verified);
  }
  int BatchSize() override { return batch_; }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      in_.Close();
      events_.Close();
    }
    return nullptr;
  }
  base::Chan<tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return mtu_.load(); }
  base::Result<std::string> Name() override { return std::string("memtun"); }
  tun::IoResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> pkts) override {
    // With batches, the held packet is the queues' common one.
    std::unique_lock read(readMu_, std::defer_lock);
    if (batch_ > 1) read.lock();
    std::optional<std::vector<uint8_t>> p = std::exchange(held_, std::nullopt);
    if (!p) p = in_.Recv();
    if (!p) return {0, base::NewError("file already closed")};
    // Like a real read, a packet longer than the buffer's room is cut short. Further packets
    // follow with room for the header before and the padding and tag after each.
    size_t at = size_t(kTunHeadroom), k = 0;
    const size_t limit = std::min(pkts.size(), size_t(batch_));
    for (;;) {
      size_t n = std::min(p->size(), buf.size() - at - MinReadTailroom);
      if (n != 0) std::memcpy(buf.data() + at, p->data(), n);
      pkts[k++] = {ptrdiff_t(at), ptrdiff_t(n)};
      at = (at + n + MinReadTailroom + size_t(kTunHeadroom) + 63) / 64 * 64;
      if (k == limit) break;
      p = in_.TryRecv();
      if (!p) break;
      if (at + p->size() + MinReadTailroom > buf.size()) {
        held_ = std::move(p);
        break;
      }
    }
    return {int(k), nullptr};
  }
  tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                      std::span<const uint8_t> = {}) override {
    {
      std::unique_lock lock(holdMu_);
      writing_++;
      holdCv_.notify_all();
      holdCv_.wait(lock, [&] { return !hold_; });
    }
    int n = 0;
    for (const auto& b : bufs) {
      if (!out_.TrySend(std::vector<uint8_t>(b.begin() + offset, b.end()))) dropped.fetch_add(1);
      n++;
    }
    return {n, nullptr};
  }

  // A packet as the operating system would hand it to the device; false when the device's
  // queue was full or closed and the packet is gone.
  bool Inject(std::vector<uint8_t> pkt) {
    std::lock_guard lock(mu_);
    return !closed_ && in_.TrySend(std::move(pkt));
  }
  // The next packet the device wrote, waiting up to timeout.
  std::optional<std::vector<uint8_t>> Next(base::Duration timeout = 5 * base::Second) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto p = out_.TryRecv()) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // While held, writes wait, so that what the device completes meanwhile queues behind them.
  void HoldWrites(bool hold) {
    std::lock_guard lock(holdMu_);
    hold_ = hold;
    holdCv_.notify_all();
  }
  // Waits until a write has begun since the count was at n; false after timeout.
  bool WaitWrites(int n, base::Duration timeout = 5 * base::Second) {
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(lock, std::chrono::nanoseconds(timeout.Nanoseconds()),
                            [&] { return writing_ > n; });
  }
  int Writes() {
    std::lock_guard lock(holdMu_);
    return writing_;
  }
  void SetMTU(int m) {
    mtu_.store(m);
    events_.TrySend(tun::EventMTUUpdate);
  }

 private:
  struct MemQueue final : tun::Queue {
    explicit MemQueue(MemTun* t) : t(t) {}
    tun::IoResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> pkts) override {
      return t->Read(buf, pkts);
    }
    MemTun* t;
  };
  std::vector<std::unique_ptr<MemQueue>> queues_;  // none for a single-queue device
  std::mutex mu_;  // guards closed_ against sends into closed channels
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  int writing_ = 0;  // writes begun
  bool closed_ = false;
  base::Chan<std::vector<uint8_t>> in_;
  base::Chan<std::vector<uint8_t>> out_;
  base::Chan<tun::Event> events_;
  std::atomic<int> mtu_{1420};
  const int batch_;
  std::mutex readMu_;
  std::optional<std::vector<uint8_t>> held_;  // guarded by readMu_

 public:
  std::atomic<int> dropped{0};  // written packets lost to a full queue of Written
};

class MemNet;

// An endpoint naming a bind on the MemNet; records the keys the device tells it.
class MemEndpoint final : public conn::Endpoint,
                          public conn::InitiationAwareEndpoint,
                          public conn::PeerAwareEndpoint {
 public:
  explicit MemEndpoint(std::string name, int host) : name_(std::move(name)), host_(host) {}
  void ClearSrc() override {}
  base::netip::Addr DstIP() const override {
    return base::netip::AddrFrom4({192, 0, 2, uint8_t(host_)});
  }
  std::vector<uint8_t> DstToBytes() const override { return {192, 0, 2, uint8_t(host_), 0, 1}; }
  std::string DstToString() const override { return name_; }
  base::netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  void InitiationMessagePublicKey(const std::array<uint8_t, 32>& pk) override {
    std::lock_guard lock(mu);
    initiationKeys.push_back(pk);
  }
  void FromPeer(const std::array<uint8_t, 32>& pk) override {
    std::lock_guard lock(mu);
    fromPeer.push_back(pk);
  }
  const std::string& name() const { return name_; }

  std::mutex mu;  // guards the two lists
  std::vector<std::array<uint8_t, 32>> initiationKeys;
  std::vector<std::array<uint8_t, 32>> fromPeer;

 private:
  std::string name_;
  int host_;
};

struct Datagram {
  std::vector<uint8_t> bytes;
  std::shared_ptr<MemEndpoint> from;
};

// A switch between MemBinds, by name.
class MemNet {
 public:
  void Register(const std::string& name, base::Chan<Datagram> inbox) {
    std::lock_guard lock(mu_);
    inboxes_[name] = inbox;
  }
  void Unregister(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = inboxes_.find(name);
    if (it != inboxes_.end()) {
      it->second.Close();
      inboxes_.erase(it);
    }
  }
  // Delivers d to name unless it is down, full or filtered; returns whether it was delivered.
  bool Deliver(const std::string& name, Datagram d) {
    std::lock_guard lock(mu_);
    if (drop && drop(name, d)) return false;
    auto it = inboxes_.find(name);
    if (it == inboxes_.end()) return false;
    if (tap) tap(name, d);
    return it->second.TrySend(std::move(d));
  }
  // Replaces the drop filter (none: deliver everything), also while traffic flows.
  void SetDrop(std::function<bool(const std::string&, const Datagram&)> fn) {
    std::lock_guard lock(mu_);
    drop = std::move(fn);
  }
  // Optional hooks: drop filters (set through SetDrop), tap observes (set before traffic).
  std::function<bool(const std::string&, const Datagram&)> drop;
  std::function<void(const std::string&, const Datagram&)> tap;

 private:
  std::mutex mu_;  // guards inboxes_ and serialises deliveries with closes
  std::map<std::string, base::Chan<Datagram>> inboxes_;
};

class MemBind final : public conn::Bind {
 public:
  MemBind(MemNet& net, std::string name, int host, int batch = 8)
      : net_(net),
        name_(std::move(name)),
        self_(std::make_shared<MemEndpoint>(name_, host)),
        batch_(batch) {}
  // Reads return what is queued, up to a batch, as a batched socket read does.
  int BatchSize() override { return batch_; }
  base::Error Close() override {
    net_.Unregister(name_);
    return nullptr;
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override {
    base::Chan<Datagram> inbox(1024);
    net_.Register(name_, inbox);
    conn::OpenResult r;
    r.port = port != 0 ? port : 41641;
    r.fns.push_back(conn::ReceiveFunc{
        [inbox, held = std::make_shared<std::optional<Datagram>>()](
            std::span<uint8_t> buf, std::span<conn::ReceivedPacket> pkts) -> tun::IoResult {
          // The first datagram is waited for; those already queued behind it come in the same
          // read while they fit, as a batched socket read returns them (one that does not fit
          // is kept for the next read).
          std::optional<Datagram> d = std::exchange(*held, std::nullopt);
          if (!d) d = inbox.Recv();
          if (!d) return {0, base::net::ErrClosed};
          size_t n = 0, at = 0;
          for (;;) {
            if (!d->bytes.empty()) std::memcpy(buf.data() + at, d->bytes.data(), d->bytes.size());
            pkts[n++] = conn::ReceivedPacket{ptrdiff_t(at), ptrdiff_t(d->bytes.size()), d->from};
            at += (d->bytes.size() + 63) / 64 * 64;
            if (n == pkts.size()) break;
            d = inbox.TryRecv();
            if (!d) break;
            if (at + d->bytes.size() > buf.size()) {
              *held = std::move(d);
              break;
            }
          }
          return {int(n), nullptr};
        },
        "wgtest.(*MemBind).receiveIPv4"});
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view s) override {
    int host = 0;
    for (char c : s) host = (host * 31 + c) & 0xff;
    return conn::EndpointPtr(std::make_shared<MemEndpoint>(std::string(s), host));
  }
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const conn::EndpointPtr& ep,
                   int offset) override {
    auto* me = dynamic_cast<MemEndpoint*>(ep.get());
    if (me == nullptr) return base::NewError("not a memory endpoint");
    for (const auto& b : bufs) {
      sent.fetch_add(1);
      if (!net_.Deliver(me->name(),
                        Datagram{std::vector<uint8_t>(b.begin() + offset, b.end()), self_})) {
        lost.fetch_add(1);
      }
    }
    return nullptr;
  }
  base::Error SetMark(uint32_t) override { return nullptr; }

  std::shared_ptr<MemEndpoint> self() { return self_; }
  std::atomic<int> sent{0};
  std::atomic<int> lost{0};  // sent datagrams the network did not deliver (full, down, dropped)

 private:
  MemNet& net_;
  std::string name_;
  std::shared_ptr<MemEndpoint> self_;
  const int batch_;
};

// A counter for Metrics.
class TestCounter final : public Counter {
 public:
  void Add(int64_t n) override { v.fetch_add(n); }
  std::atomic<int64_t> v{0};
};

// An initiation to `to` claiming static key `claimed`, its timestamp sealed under the
// static-static secret of `timestampKey` and `to`: genuine when timestampKey is the private half
// of `claimed`, a forgery otherwise (everything before the timestamp needs only `to`).
inline std::vector<uint8_t> CraftInitiation(const NoisePublicKey& to, const NoisePublicKey& claimed,
                                            const NoisePrivateKey& timestampKey,
                                            base::Time now = base::Time::Unix(4000000000, 0)) {
  using Hash = std::array<uint8_t, 32>;
  auto mix = [](const Hash& h, std::span<const uint8_t> d) {
    base::crypto::Blake2s b;
    b.Write(h);
    b.Write(d);
    return b.Sum();
  };
  auto bytes = [](std::string_view v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  auto copy = [](const base::crypto::SymmetricKey& k) {
    Hash h;
    std::memcpy(h.data(), k.data(), 32);
    return h;
  };
  Hash ck = base::crypto::Blake2s256(bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  Hash h = mix(mix(ck, bytes("WireGuard v1 zx2c4 Jason@zx2c4.com")), to);
  NoisePrivateKey e = NewPrivateKey();
  MessageInitiation m;
  m.Type = MessageInitiationType;
  m.Sender = 7;
  m.Ephemeral = PublicKeyOf(e);
  ck = copy(base::crypto::Kdf1(ck, m.Ephemeral));
  h = mix(h, m.Ephemeral);
  base::crypto::X25519PublicKey toKey(std::span<const uint8_t, 32>(to.data(), 32));
  auto k2 = base::crypto::Kdf2(ck, base::crypto::X25519(e, toKey)->Bytes());
  ck = copy(k2[0]);
  std::array<uint8_t, 12> zero{};
  (void)base::crypto::ChaCha20Poly1305::New(k2[1].Bytes())->Seal(zero, claimed, h, m.Static);
  h = mix(h, m.Static);
  auto k3 = base::crypto::Kdf2(ck, base::crypto::X25519(timestampKey, toKey)->Bytes());
  auto ts = tai64n::Timestamp::Stamp(now);
  (void)base::crypto::ChaCha20Poly1305::New(k3[1].Bytes())->Seal(zero, ts.b, h, m.Timestamp);
  std::vector<uint8_t> out(MessageInitiationSize);
  m.Marshal(std::span<uint8_t, MessageInitiationSize>(out.data(), MessageInitiationSize));
  CookieGenerator g;
  g.Init(to, &base::RealClock());
  g.AddMacs(out);
  return out;
}

}  // namespace wireguard::device::testing
