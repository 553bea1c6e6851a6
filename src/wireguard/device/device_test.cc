#include "wireguard/device/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto/random.h"
#include "wireguard/device/node_test.h"

namespace wireguard::device {
namespace {

using testing::Datagram;
using testing::Eventually;
using testing::IPv4Packet;
using testing::MemNet;
using testing::Node;

NoisePresharedKey RandomPSK() {
  NoisePresharedKey k;
  base::crypto::RandomBytes(k.MutableBytes());
  return k;
}

// Two devices make each other's peers on demand, handshake and carry packets both ways; the
// handshake counters, the endpoints' key notifications and the byte counters agree.
TEST(Device, ExchangeWithAndWithoutPresharedKey) {
  for (bool withPSK : {false, true}) {
    SCOPED_TRACE(withPSK ? "psk" : "no psk");
    MemNet net;
    Node a(net, "A", 1), b(net, "B", 2);
    NoisePresharedKey psk = withPSK ? RandomPSK() : NoisePresharedKey();
    a.AddPeer(b, "10.0.0.2/32", psk);
    b.AddPeer(a, "10.0.0.1/32", psk);
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());

    auto out = IPv4Packet("10.0.0.1", "10.0.0.2", 100);
    a.tun.Inject(out);
    // The first packet waits staged for the handshake and then goes out.
    auto got = b.tun.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, out);
    auto back = IPv4Packet("10.0.0.2", "10.0.0.1", 1300, 0x5A);
    b.tun.Inject(back);
    got = a.tun.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, back);

    EXPECT_EQ(a.initiatorDone->v.load(), 1);
    EXPECT_TRUE(Eventually([&] { return b.responderDone->v.load() == 1; }));
    auto pa = b.dev->LookupActivePeer(a.pub);
    auto pb = a.dev->LookupActivePeer(b.pub);
    ASSERT_TRUE(pa && pb);
    // A sender counts a packet's bytes once its send returns, which can be after the other
    // side has it.
    EXPECT_TRUE(Eventually([&] { return pb->txBytes.load() > 148u + 8; })) << pb->txBytes.load();
    EXPECT_TRUE(Eventually([&] { return pa->rxBytes.load() > 148u; })) << pa->rxBytes.load();
    EXPECT_NE(pb->lastHandshakeNano.load(), 0);
    {
      auto ep = a.bind.self();  // how B sees A
      std::lock_guard lock(ep->mu);
      ASSERT_FALSE(ep->initiationKeys.empty());
      EXPECT_EQ(ep->initiationKeys[0], a.pub);
      ASSERT_FALSE(ep->fromPeer.empty());
      EXPECT_EQ(ep->fromPeer[0], a.pub);
    }
  }
}

// Three TUN readers, the receive path and the timers may all send a peer's staged packets at
// once; the packets still leave in the order of their counters.
TEST(Device, ConcurrentStagedSendsKeepCounterOrder) {
  MemNet net;
  std::mutex mu;  // guards counters
  std::vector<uint64_t> counters;
  net.tap = [&](const std::string& to, const Datagram& d) {
    if (to != "B" || d.bytes.size() < 32 || d.bytes[0] != 4) return;
    uint64_t c = 0;
    for (int i = 7; i >= 0; i--) c = (c << 8) | d.bytes[size_t(8 + i)];
    std::lock_guard lock(mu);
    counters.push_back(c);
  };
  Node a(net, "A", 1, nullptr, 3), b(net, "B", 2);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 100));
  ASSERT_TRUE(b.tun.Next());
  auto peer = a.dev->LookupActivePeer(b.pub);
  ASSERT_TRUE(peer);

  constexpr int kPackets = 20000;
  std::atomic<bool> done = false;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; i++) {
    senders.emplace_back([&] {
      while (!done.load()) peer->SendStagedPackets();
    });
  }
  auto pkt = IPv4Packet("10.0.0.1", "10.0.0.2", 200);
  // In rounds, so that the in-memory TUN's queue never drops one; a slow drainer may still
  // see the peer's staged queue drop its oldest containers, which the order check allows.
  for (int sent = 500; sent <= kPackets; sent += 500) {
    for (int i = 0; i < 500; i++) a.tun.Inject(pkt);
    // Until the round has arrived or nothing more came for 200 ms (bounded at 10 s).
    size_t last = 0;
    for (int idle = 0, step = 0; idle < 40 && step < 2000; step++) {
      size_t n;
      {
        std::lock_guard lock(mu);
        n = counters.size();
      }
      if (n >= size_t(sent)) break;
      idle = n == last ? idle + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  done = true;
  for (auto& t : senders) t.join();
  std::lock_guard lock(mu);
  EXPECT_GT(counters.size(), size_t(kPackets / 2));
  size_t behind = 0;
  for (size_t i = 1; i < counters.size(); i++) behind += counters[i] < counters[i - 1];
  EXPECT_EQ(behind, 0u) << "of " << counters.size();
}

// A peer with a different preshared key never completes: the response does not open.
TEST(Device, MismatchedPresharedKeyFails) {
  MemNet net;
  Node a(net, "A", 1), b(net, "B", 2);
  a.AddPeer(b, "10.0.0.2/32", RandomPSK());
  b.AddPeer(a, "10.0.0.1/32", RandomPSK());
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_TRUE(Eventually([&] { return a.Logged("Received invalid response message"); }));
  EXPECT_FALSE(b.tun.Next(200 * base::Millisecond));
  EXPECT_EQ(a.initiatorDone->v.load(), 0);
}

}  // namespace
}  // namespace wireguard::device

namespace wireguard::device {
namespace {

// Traffic in flight while keys change, peers are removed and devices close: nothing deadlocks,
// leaks or races (run under ThreadSanitizer too), and full queues do not block a stop.
TEST(Device, CloseAndRekeyUnderTraffic) {
  testing::MemNet net;
  // A reads its TUN with three readers.
  testing::Node a(net, "A", 1, nullptr, 3), b(net, "B", 2);
  a.AddPeer(b, "10.0.0.2/32");
  b.AddPeer(a, "10.0.0.1/32");
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  a.tun.Inject(testing::IPv4Packet("10.0.0.1", "10.0.0.2", 100));
  ASSERT_TRUE(b.tun.Next());
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    for (int i = 0; i < 20000 && !stop.load(); i++) {
      a.tun.Inject(testing::IPv4Packet("10.0.0.1", "10.0.0.2", 1000));
      b.tun.Inject(testing::IPv4Packet("10.0.0.2", "10.0.0.1", 1000));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(a.dev->SetPrivateKey(NewPrivateKey()));
  a.dev->RemovePeer(b.pub);
  EXPECT_FALSE(a.dev->Down());
  EXPECT_FALSE(a.dev->Up());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.dev->Close();
  a.dev->Close();
  stop.store(true);
  pump.join();
  EXPECT_EQ(a.dev->RemoveMatchingPeers([](const NoisePublicKey&) { return true; }), 0);
}

}  // namespace
}  // namespace wireguard::device
