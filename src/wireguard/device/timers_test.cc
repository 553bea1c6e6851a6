#include <gtest/gtest.h>

#include "wireguard/device/device.h"
#include "wireguard/device/node_test.h"

namespace wireguard::device {
namespace {

using testing::Eventually;
using testing::IPv4Packet;
using testing::MemNet;
using testing::Node;
using testing::PeerEntry;
using testing::Pfx;

// Handshakes that never complete: the first initiation and 19 retries go out 5 to 5.333 s apart,
// then the peer gives up; the lazily made peer is gone 540 s after it started.
TEST(Timers, GiveUpAfterTwentyInitiationsAndRemoveLazyPeer) {
  base::FakeClock clock;
  MemNet net;
  Node a(net, "A", 1, &clock);
  NoisePublicKey ghost = PublicKeyOf(NewPrivateKey());
  a.peers.push_back(PeerEntry{ghost, {Pfx("10.0.0.2/32")}, "nowhere", {}});
  ASSERT_FALSE(a.dev->Up());
  a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(Eventually([&] { return a.initInitial->v.load() == 1; }));
  // The retry timer is armed just after the send, on the reader's task: wait for it (and the
  // lazy peer's key-wiping timer) before moving time.
  ASSERT_TRUE(clock.BlockUntil(2, 5 * base::Second));
  for (int i = 0; i < 25; i++) clock.Advance(5334 * base::Millisecond);
  EXPECT_EQ(a.initInitial->v.load(), 1);
  EXPECT_EQ(a.initRetry->v.load(), 19);
  EXPECT_TRUE(a.Logged("Handshake did not complete after 20 attempts, giving up"));
  EXPECT_TRUE(a.Logged("Handshake did not complete after 5 seconds, retrying (try 20)"));
  ASSERT_TRUE(a.dev->LookupActivePeer(ghost));
  clock.Advance(540 * base::Second - 25 * 5334 * base::Millisecond - base::Second);
  EXPECT_TRUE(a.dev->LookupActivePeer(ghost));
  clock.Advance(2 * base::Second);
  EXPECT_TRUE(Eventually([&] { return !a.dev->LookupActivePeer(ghost); }));
  EXPECT_TRUE(a.Logged("Removing idle lazy peer"));
}

struct Pair {
  base::FakeClock clock;
  MemNet net;
  Node a, b;
  // batch as for Node: reads of up to that many packets.
  explicit Pair(int batch = 0)
      : a(net, "A", 1, &clock, 1, batch), b(net, "B", 2, &clock, 1, batch) {
    a.AddPeer(b, "10.0.0.2/32");
    b.AddPeer(a, "10.0.0.1/32");
    EXPECT_FALSE(a.dev->Up());
    EXPECT_FALSE(b.dev->Up());
    a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
    EXPECT_TRUE(b.tun.Next());
    EXPECT_TRUE(Eventually([&] { return b.responderDone->v.load() == 1; }));
    // A arms its new-handshake timer just after the data has gone out: wait for it before a
    // test moves time, or B's keepalive could arrive first and the timer would outlive it.
    std::shared_ptr<Peer> peerB = a.dev->LookupActivePeer(b.pub);
    EXPECT_TRUE(peerB && Eventually([&] { return peerB->NewHandshakeTimerPending(); }));
  }
  // B answers received data with one keepalive 10 s later; A takes it in and stops its
  // new-handshake timer (after it logs the keepalive: a later move of time must not fire it).
  void KeepaliveRound() {
    clock.Advance(10 * base::Second);
    EXPECT_TRUE(Eventually([&] { return a.CountLogged("Receiving keepalive packet") == 1; }));
    std::shared_ptr<Peer> peerB = a.dev->LookupActivePeer(b.pub);
    EXPECT_TRUE(peerB && Eventually([&] { return !peerB->NewHandshakeTimerPending(); }));
  }
};

TEST(Timers, OneKeepaliveTenSecondsAfterData) {
  Pair p;
  p.clock.Advance(9 * base::Second);
  EXPECT_EQ(p.b.CountLogged("Sending keepalive packet"), 0);
  p.clock.Advance(base::Second);
  EXPECT_TRUE(Eventually([&] { return p.a.CountLogged("Receiving keepalive packet") == 1; }));
  // A logs the keepalive before it stops the timer: wait for the stop before moving time on.
  std::shared_ptr<Peer> peerB = p.a.dev->LookupActivePeer(p.b.pub);
  ASSERT_TRUE(peerB);
  EXPECT_TRUE(Eventually([&] { return !peerB->NewHandshakeTimerPending(); }));
  p.clock.Advance(20 * base::Second);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.b.CountLogged("Sending keepalive packet"), 1);
  EXPECT_EQ(p.a.initInitial->v.load(), 1);  // the keepalive cancelled A's new-handshake timer
}

// B answers A's data at once, as an idle packet or as a burst through the workers: the answer
// takes the place of B's keepalive, and A, which received data and sent nothing after, owes one
// (a second one when more data came in while the first was due). A's keepalive answers B's data,
// so no side starts a handshake.
TEST(Timers, AnsweredDataSendsNoKeepaliveAndTheAnswerGetsOne) {
  struct Case {
    const char* name;
    int batch, packets, maxKeepalives;
  };
  for (const Case& c : {Case{"idle packet", 0, 1, 1}, Case{"burst", 64, 300, 2}}) {
    SCOPED_TRACE(c.name);
    Pair p(c.batch);
    for (int i = 0; i < c.packets; i++) p.b.tun.Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 200));
    for (int i = 0; i < c.packets; i++) ASSERT_TRUE(p.a.tun.Next()) << i;
    std::shared_ptr<Peer> peerB = p.a.dev->LookupActivePeer(p.b.pub);
    std::shared_ptr<Peer> peerA = p.b.dev->LookupActivePeer(p.a.pub);
    ASSERT_TRUE(peerA && peerB);
    // B's answer stopped A's new-handshake timer; B armed its own after sending.
    EXPECT_TRUE(Eventually([&] { return !peerB->NewHandshakeTimerPending(); }));
    EXPECT_TRUE(Eventually([&] { return peerA->NewHandshakeTimerPending(); }));
    p.clock.Advance(9 * base::Second);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.a.CountLogged("Sending keepalive packet"), 0);
    p.clock.Advance(base::Second);
    EXPECT_TRUE(Eventually([&] { return p.b.CountLogged("Receiving keepalive packet") >= 1; }));
    EXPECT_TRUE(Eventually([&] { return !peerA->NewHandshakeTimerPending(); }));
    for (int i = 0; i < 2; i++) {
      p.clock.Advance(10 * base::Second);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(p.a.CountLogged("Sending keepalive packet"), 1);
    EXPECT_LE(p.a.CountLogged("Sending keepalive packet"), c.maxKeepalives);
    EXPECT_EQ(p.b.CountLogged("Sending keepalive packet"), 0);
    EXPECT_EQ(p.a.initInitial->v.load() + p.b.initInitial->v.load(), 1);
  }
}

TEST(Timers, NewHandshakeFifteenSecondsAfterUnansweredData) {
  Pair p;
  p.KeepaliveRound();
  p.net.SetDrop([](const std::string& to, const testing::Datagram&) { return to == "A"; });
  p.a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(p.b.tun.Next());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // A arms its timer after the send
  // The timer is 15 s plus a jitter of 0 to 333 ms: just short of 15 s it cannot have fired.
  p.clock.Advance(15 * base::Second - base::Millisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(p.a.Logged("stopped hearing back"));
  p.clock.Advance(335 * base::Millisecond);
  EXPECT_TRUE(Eventually([&] {
    return p.a.Logged("Retrying handshake because we stopped hearing back after 15 seconds");
  }));
  EXPECT_TRUE(Eventually([&] { return p.a.initInitial->v.load() == 2; }));
}

TEST(Timers, RekeyAfterTwoMinutes) {
  Pair p;
  p.KeepaliveRound();
  p.clock.Advance(111 * base::Second);
  p.a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(p.b.tun.Next());  // the old session still carries it
  EXPECT_TRUE(Eventually([&] { return p.a.initiatorDone->v.load() == 2; }));
  EXPECT_EQ(p.a.initInitial->v.load(), 2);
}

TEST(Timers, SessionRejectedAfterThreeMinutes) {
  std::atomic<int> droppedInitiations{0};  // before the pair: the drop hook may outlive a step
  Pair p;
  p.KeepaliveRound();
  p.net.SetDrop([&](const std::string&, const testing::Datagram& d) {
    if (!d.bytes.empty() && d.bytes[0] == 1) droppedInitiations++;
    return true;
  });
  p.clock.Advance(171 * base::Second);
  EXPECT_TRUE(Eventually([&] { return p.a.Logged("Session expired after 180 seconds"); }));
  p.a.tun.Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 33));
  // The expired keypair is not used: the packet waits for a new handshake.
  EXPECT_TRUE(Eventually([&] { return p.a.initInitial->v.load() == 2; }));
  // The count moves before the initiation reaches the network: the drop must have taken it,
  // or it would get through once the drop is lifted.
  EXPECT_TRUE(Eventually([&] { return droppedInitiations.load() >= 1; }));
  p.net.SetDrop(nullptr);
  EXPECT_FALSE(p.b.tun.Next(50 * base::Millisecond));
  p.clock.Advance(5334 * base::Millisecond);  // the retry gets through
  auto got = p.b.tun.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 53u);
}

}  // namespace
}  // namespace wireguard::device
