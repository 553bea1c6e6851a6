// A packet that meets an idle peer is sealed or opened by the thread that has it; under load the
// workers and the peer's in-order queue take over. These tests switch between the two many times
// and check what each peer's sequential sender and receiver must keep: order, each message once,
// and the staged packets of a handshake ahead of those read after it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "wireguard/device/device.h"
#include "wireguard/device/node_test.h"

namespace wireguard::device {
namespace {

using testing::Datagram;
using testing::Eventually;
using testing::IPv4Packet;
using testing::MemNet;
using testing::Node;

// TUN and bind reads of up to this many packets: a burst fills containers larger than the
// callers seal or open themselves, an idle packet makes a container of one.
constexpr int kFastPathBatch = 64;

// An IPv4 packet of a numbered stream: its payload starts with seq, little-endian.
std::vector<uint8_t> StreamPacket(const char* src, const char* dst, uint32_t seq,
                                  size_t payload = 200) {
  std::vector<uint8_t> p = IPv4Packet(src, dst, payload, uint8_t(seq));
  base::PutLe32(p.data() + 20, seq);
  return p;
}

using Addr4 = std::array<uint8_t, 4>;

Addr4 Src4(const std::vector<uint8_t>& p) { return {p[12], p[13], p[14], p[15]}; }

Addr4 A4(const char* s) { return testing::IP(s).As4(); }

// What one node's TUN device was given, stream packets by source address, drained on a thread
// of its own so that the in-memory TUN's queue does not fill.
class TunDrain {
 public:
  explicit TunDrain(Node& n)
      : node_(n), thread_([this] {
          while (!stop_.load()) {
            auto p = node_.tun.Next(20 * base::Millisecond);
            if (!p || p->size() < 24 || (*p)[9] != 253) continue;
            std::lock_guard lock(mu_);
            seqs_[Src4(*p)].push_back(base::Le32(p->data() + 20));
          }
        }) {}
  ~TunDrain() {
    stop_.store(true);
    thread_.join();
  }
  size_t Count(const Addr4& src) {
    std::lock_guard lock(mu_);
    return seqs_[src].size();
  }
  std::vector<uint32_t> Seqs(const Addr4& src) {
    std::lock_guard lock(mu_);
    return seqs_[src];
  }
  // Waits until n packets from src arrived, or nothing more came for quiet; whether n came.
  bool WaitFor(const Addr4& src, size_t n, base::Duration quiet = 3 * base::Second) {
    size_t last = Count(src);
    auto lastChange = std::chrono::steady_clock::now();
    const auto quietFor = std::chrono::nanoseconds(quiet.Nanoseconds());
    for (int step = 0; step < 30000; step++) {  // at most 30 s
      size_t now = Count(src);
      if (now >= n) return true;
      if (now != last) {
        last = now;
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > quietFor) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  Node& node_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards seqs_
  std::map<Addr4, std::vector<uint32_t>> seqs_;
  std::thread thread_;
};

// Injects p into n's TUN device, waiting while its queue is full (bounded at 5 s).
bool InjectWaiting(Node& n, const std::vector<uint8_t>& p) {
  for (int i = 0; i < 50000; i++) {
    if (n.tun.Inject(p)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// The transport counters each receiver index carried on the wire, in the order the network
// took them; a counter used twice or sent behind a later one is a fault of a sequential sender.
class WireCounters {
 public:
  void Tap(const std::string& to, const Datagram& d) {
    if (d.bytes.size() < MessageTransportSize || base::Le32(d.bytes.data()) != 4) return;
    uint32_t index = base::Le32(d.bytes.data() + 4);
    uint64_t counter = base::Le64(d.bytes.data() + 8);
    std::lock_guard lock(mu_);
    auto [it, fresh] = last_.try_emplace({to, index}, counter);
    if (!fresh) {
      if (counter <= it->second) behind_++;
      it->second = counter;
    }
    messages_++;
  }
  int Behind() {
    std::lock_guard lock(mu_);
    return behind_;
  }
  int Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, uint32_t>, uint64_t> last_;
  int behind_ = 0, messages_ = 0;
};

// Checks a stream's arrivals: strictly increasing (nothing twice, nothing behind a later one)
// and, of sent, at most allowedLoss missing.
void ExpectInOrderOnce(const std::vector<uint32_t>& got, uint32_t sent, int allowedLoss) {
  size_t behind = 0;
  for (size_t i = 1; i < got.size(); i++) behind += got[i] <= got[i - 1];
  EXPECT_EQ(behind, 0u) << "packets repeated or out of order, of " << got.size();
  EXPECT_LE(got.size(), size_t(sent));
  std::string missing;
  for (size_t i = 0, want = 0; want < sent && missing.size() < 300; want++) {
    if (i < got.size() && got[i] == want) {
      i++;
    } else {
      missing += base::Sprintf(" %d", int(want));
    }
  }
  EXPECT_GE(int64_t(got.size()), int64_t(sent) - allowedLoss)
      << "lost " << sent - got.size() << " of " << sent << " with " << allowedLoss
      << " lost outside the tunnel:" << missing;
}

// Each round sends one packet into an idle tunnel, waits for it, then a burst as fast as the
// TUN device takes it; both directions at once. With load, a third node C exchanges a flood
// with A meanwhile, so A's TUN reader, workers and receive task are busy with another peer.
TEST(FastPath, IdlePacketThenBurstKeepsOrderBothWays) {
  for (bool load : {false, true}) {
    SCOPED_TRACE(load ? "with a flood to and from another peer" : "alone");
    MemNet net;
    WireCounters wire;
    net.tap = [&](const std::string& to, const Datagram& d) { wire.Tap(to, d); };
    Node a(net, "A", 1, nullptr, 1, kFastPathBatch), b(net, "B", 2, nullptr, 1, kFastPathBatch),
        c(net, "C", 3, nullptr, 1, kFastPathBatch);
    a.AddPeer(b, "10.0.0.2/32");
    a.AddPeer(c, "10.0.0.3/32");
    b.AddPeer(a, "10.0.0.1/32");
    c.AddPeer(a, "10.0.0.1/32");
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    ASSERT_FALSE(c.dev->Up());
    TunDrain atA(a), atB(b), atC(c);
    // Sessions first: the staged path of a handshake has its own test.
    ASSERT_TRUE(a.tun.Inject(StreamPacket("10.0.0.1", "10.0.0.2", 0)));
    ASSERT_TRUE(atB.WaitFor(A4("10.0.0.1"), 1));
    ASSERT_TRUE(c.tun.Inject(StreamPacket("10.0.0.3", "10.0.0.1", 0)));
    ASSERT_TRUE(atA.WaitFor(A4("10.0.0.3"), 1));

    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    if (load) {
      // At most a few batches outstanding, so the flood keeps the devices' queues busy with
      // another peer without a backlog that the streams would wait behind; bounded in count.
      struct Flood {
        Node* from;
        const char *src, *dst;
        TunDrain* at;
        Node* to;
      };
      for (Flood f : {Flood{&a, "10.0.0.1", "10.0.0.3", &atC, &c},
                      Flood{&c, "10.0.0.3", "10.0.0.1", &atA, &a}}) {
        flood.emplace_back([&stop, f] {
          auto p = IPv4Packet(f.src, f.dst, 1000);
          const Addr4 src = A4(f.src);
          for (int64_t i = 0; i < 400000 && !stop.load();) {
            int64_t gone =
                int64_t(f.at->Count(src)) + f.from->bind.lost.load() + f.to->tun.dropped.load();
            if (i - gone < 4 * kFastPathBatch && f.from->tun.Inject(p)) {
              i++;
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          }
        });
      }
    }

    constexpr int kRounds = 16;
    constexpr uint32_t kBursts[] = {300, 3, 1000, 40, 9};
    auto stream = [&](Node& from, const char* src, const char* dst, TunDrain& at, uint32_t& sent) {
      for (int r = 0; r < kRounds; r++) {
        // The idle packet: nothing of this peer is queued.
        if (!InjectWaiting(from, StreamPacket(src, dst, sent++))) return;
        at.WaitFor(A4(src), sent, 2 * base::Second);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint32_t burst = kBursts[size_t(r) % std::size(kBursts)];
        for (uint32_t i = 0; i < burst; i++) {
          if (!InjectWaiting(from, StreamPacket(src, dst, sent++))) return;
        }
        at.WaitFor(A4(src), sent, 500 * base::Millisecond);
      }
    };
    uint32_t sentAB = 1, sentBA = 0;  // A's first packet made the session
    std::thread ab([&] { stream(a, "10.0.0.1", "10.0.0.2", atB, sentAB); });
    std::thread ba([&] { stream(b, "10.0.0.2", "10.0.0.1", atA, sentBA); });
    ab.join();
    ba.join();
    stop.store(true);
    for (auto& t : flood) t.join();
    atB.WaitFor(A4("10.0.0.1"), sentAB);
    atA.WaitFor(A4("10.0.0.2"), sentBA);

    // Loss is the network's and the TUN queue's only: the tunnel drops nothing of a session.
    auto gotAB = atB.Seqs(A4("10.0.0.1")), gotBA = atA.Seqs(A4("10.0.0.2"));
    {
      SCOPED_TRACE("A to B");
      ExpectInOrderOnce(gotAB, sentAB, a.bind.lost.load() + b.tun.dropped.load());
    }
    {
      SCOPED_TRACE("B to A");
      ExpectInOrderOnce(gotBA, sentBA, b.bind.lost.load() + a.tun.dropped.load());
    }
    EXPECT_EQ(wire.Behind(), 0) << "of " << wire.Messages() << " transport messages";
    EXPECT_EQ(a.replays->v.load() + b.replays->v.load() + c.replays->v.load(), 0);
    if (load) {
      EXPECT_GT(atC.Count(A4("10.0.0.1")), 1000u) << "the flood did not flow";
    }
    // One session each way carried everything: no rekey, no handshake retry.
    EXPECT_EQ(a.initInitial->v.load() + b.initInitial->v.load() + c.initInitial->v.load(), 2);
    EXPECT_EQ(a.initRetry->v.load() + b.initRetry->v.load() + c.initRetry->v.load(), 0);
    std::printf("[ stream   ] %s: A->B %zu of %u, B->A %zu of %u arrived\n",
                load ? "load" : "alone", gotAB.size(), sentAB, gotBA.size(), sentBA);
  }
}

// The first packets wait staged for the handshake; packets read while the handshake completes
// and after it follow them, in order, and none is lost.
TEST(FastPath, StagedPacketsLeaveAheadOfThoseReadAfterTheHandshake) {
  MemNet net;
  Node a(net, "A", 1, nullptr, 1, kFastPathBatch), b(net, "B", 2, nullptr, 1, kFastPathBatch);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  TunDrain atB(b);
  uint32_t seq = 0;
  // Fewer than the staged queue holds, even at one packet per read.
  for (; seq < 40; seq++) ASSERT_TRUE(InjectWaiting(a, StreamPacket("10.0.0.1", "10.0.0.2", seq)));
  ASSERT_TRUE(Eventually([&] { return a.initInitial->v.load() == 1; }));
  for (; seq < 100; seq++) {
    ASSERT_TRUE(InjectWaiting(a, StreamPacket("10.0.0.1", "10.0.0.2", seq)));
  }
  ASSERT_TRUE(Eventually([&] { return a.initiatorDone->v.load() == 1; }));
  for (; seq < 400; seq++) {
    ASSERT_TRUE(InjectWaiting(a, StreamPacket("10.0.0.1", "10.0.0.2", seq)));
  }
  EXPECT_TRUE(atB.WaitFor(A4("10.0.0.1"), seq));
  ExpectInOrderOnce(atB.Seqs(A4("10.0.0.1")), seq, 0);
  EXPECT_EQ(a.initInitial->v.load(), 1);
}

// A new handshake while a stream flows, started by the message count or the keypair's age
// (after the send that crossed the limit), or forced by a keypair whose last nonce is used (the
// packets behind it wait staged): every packet arrives once and in order, and the new session
// carries the last of them.
TEST(FastPath, RekeyWhilePacketsFlow) {
  struct Case {
    const char* name;
    uint64_t nonce;        // the send counter set before the stream, 0: unchanged
    base::Duration after;  // the time moved on before the stream
  };
  for (const Case& c : {Case{"after the message limit", RekeyAfterMessages + 1, {}},
                        Case{"after 120 s", 0, 111 * base::Second},
                        Case{"at the last nonce", RejectAfterMessages - 1, {}}}) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    MemNet net;
    std::mutex mu;                  // guards indices
    std::vector<uint32_t> indices;  // receiver indices of transport messages to B, in order
    net.tap = [&](const std::string& to, const Datagram& d) {
      if (to != "B" || d.bytes.size() < MessageTransportSize || d.bytes[0] != 4) return;
      std::lock_guard lock(mu);
      indices.push_back(base::Le32(d.bytes.data() + 4));
    };
    Node a(net, "A", 1, &clock, 1, kFastPathBatch), b(net, "B", 2, &clock, 1, kFastPathBatch);
    a.AddPeer(b, "10.0.0.2/32");
    b.AddPeer(a, "10.0.0.1/32");
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    TunDrain atB(b);
    ASSERT_TRUE(a.tun.Inject(StreamPacket("10.0.0.1", "10.0.0.2", 0)));
    ASSERT_TRUE(atB.WaitFor(A4("10.0.0.1"), 1));
    std::shared_ptr<Peer> peerB = a.dev->LookupActivePeer(b.pub);
    ASSERT_TRUE(peerB && Eventually([&] { return peerB->NewHandshakeTimerPending(); }));
    // B's keepalive 10 s later answers the packet, so no timer starts a handshake meanwhile, and
    // the first initiation lies more than 5 s back.
    clock.Advance(10 * base::Second);
    ASSERT_TRUE(Eventually([&] { return a.Logged("Receiving keepalive packet"); }));
    ASSERT_TRUE(Eventually([&] { return !peerB->NewHandshakeTimerPending(); }));
    if (c.after != base::Duration()) clock.Advance(c.after);
    if (c.nonce != 0) peerB->keypairs.Current()->sendNonce.store(c.nonce);

    constexpr uint32_t kPackets = 100;  // fewer than the staged queue holds
    for (uint32_t seq = 1; seq <= kPackets; seq++) {
      ASSERT_TRUE(InjectWaiting(a, StreamPacket("10.0.0.1", "10.0.0.2", seq)));
    }
    EXPECT_TRUE(Eventually([&] { return a.initiatorDone->v.load() == 2; }));
    EXPECT_TRUE(atB.WaitFor(A4("10.0.0.1"), kPackets + 1));
    ExpectInOrderOnce(atB.Seqs(A4("10.0.0.1")), kPackets + 1, 0);
    EXPECT_EQ(a.initInitial->v.load(), 2);
    EXPECT_EQ(b.replays->v.load(), 0);
    // The packets are sent under the new session once it is there: the last of them at least.
    ASSERT_TRUE(a.tun.Inject(StreamPacket("10.0.0.1", "10.0.0.2", kPackets + 1)));
    EXPECT_TRUE(atB.WaitFor(A4("10.0.0.1"), kPackets + 2));
    std::lock_guard lock(mu);
    ASSERT_FALSE(indices.empty());
    EXPECT_NE(indices.back(), indices.front()) << "the old session carried everything";
  }
}

}  // namespace
}  // namespace wireguard::device
