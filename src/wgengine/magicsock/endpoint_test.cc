// Peer endpoint paths on the fake clock: ranking, trust, sending, pings and pongs, heartbeat,
// call-me-maybe, relay-path intake and status.
#include "wgengine/magicsock/endpoint.h"

#include <gtest/gtest.h>

#include "base/errno.h"
#include "base/json/json.h"
#include "larkcfg/node.h"
#include "testing/nettest/nettest.h"
#include "wgengine/magicsock/fakehost_test.h"

namespace wgengine::magicsock {
namespace {

using namespace testing;

TEST(BetterAddr, Cases) {
  const auto us = base::Microsecond;
  struct Case {
    addrQuality a, b;
    bool want;
  } cases[] = {
      // Hysteresis: 1 point against 0, and 0 against 1.
      {AQ("1.1.1.1:1", 10 * Millisecond), AQ("2.2.2.2:1", 10050 * us), false},
      {AQ("1.1.1.1:1", 10050 * us), AQ("2.2.2.2:1", 10 * Millisecond), false},
      {AQ("1.1.1.1:1", 10 * Millisecond), AQ("2.2.2.2:1", 20 * Millisecond), true},
      // A private path at 20 ms beats a public one at 19 ms (20 points against 5).
      {AQ("10.0.0.1:1", 20 * Millisecond), AQ("2.2.2.2:1", 19 * Millisecond), true},
      {AQ("[2001:db8::1]:1", 10 * Millisecond), AQ("2.2.2.2:1", 10 * Millisecond), true},
      {AQ("2.2.2.2:1", 10 * Millisecond), AQ("[2001:db8::1]:1", 10 * Millisecond), false},
      // Direct beats relayed whatever the latency.
      {AQ("2.2.2.2:1", 500 * Millisecond), AQ("3.3.3.3:1", 1 * Millisecond, 0, 7), true},
      {AQ("3.3.3.3:1", 1 * Millisecond, 0, 7), AQ("2.2.2.2:1", 500 * Millisecond), false},
      // The same path with a larger wire MTU.
      {AQ("2.2.2.2:1", 9 * Millisecond, 1400), AQ("2.2.2.2:1", 1 * Millisecond, 1360), true},
      {AQ("2.2.2.2:1", 1 * Millisecond, 1360), AQ("2.2.2.2:1", 9 * Millisecond, 1360), false},
      // Any path beats none; none beats nothing.
      {AQ("2.2.2.2:1", 9 * Millisecond), addrQuality{}, true},
      {addrQuality{}, AQ("2.2.2.2:1", 9 * Millisecond), false},
      {AQ("127.0.0.1:1", 9 * Millisecond), AQ("10.0.0.1:1", 9 * Millisecond), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(betterAddr(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
  }
}

TEST(EpAddr, TextForms) {
  EXPECT_EQ(EP("1.2.3.4:5").String(), "1.2.3.4:5");
  EXPECT_EQ(RelayEP("[2001:db8::1]:5", 77).String(), "[2001:db8::1]:5:vni:77");
  EXPECT_TRUE(isDirect(EP("1.2.3.4:5")));
  EXPECT_FALSE(isDirect(RelayEP("1.2.3.4:5", 1)));
  EXPECT_FALSE(isDirect(EP("127.3.3.40:3")));
  EXPECT_FALSE(isDirect(epAddr{}));
  EXPECT_EQ(AQ("1.2.3.4:5", 3 * Millisecond, 1360).String(), "1.2.3.4:5@3ms+1360");
}

TEST(EndpointState, PongRingAndDeletion) {
  endpointState st;
  EXPECT_FALSE(st.latencyLocked());
  for (int i = 0; i < 70; i++) st.addPongReplyLocked(pongReply{i * Millisecond, {}, {}, {}});
  EXPECT_EQ(st.recentPongs.size(), pongHistoryCount);
  EXPECT_EQ(*st.latencyLocked(), 69 * Millisecond);
  EXPECT_EQ(st.recentPong, 5);  // 64..69 overwrote slots 0..5

  base::Time now = base::Time::Unix(1000, 0);
  endpointState fromMap;
  EXPECT_FALSE(fromMap.shouldDeleteLocked(now));
  fromMap.index = -1;
  EXPECT_TRUE(fromMap.shouldDeleteLocked(now));
  fromMap.callMeMaybeTime = now;
  EXPECT_FALSE(fromMap.shouldDeleteLocked(now));
  endpointState fromPing;
  fromPing.lastGotPing = now.Add(-45 * Second);
  EXPECT_FALSE(fromPing.shouldDeleteLocked(now));
  EXPECT_TRUE(fromPing.shouldDeleteLocked(now.Add(Nanosecond)));
}

using EndpointTest = EndpointFixture;

TEST_F(EndpointTest, TrustBoundaryAndDiscoveryStart) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", 20 * Millisecond), 3 * Second);
  h.clk.Advance(3 * Second);  // exactly trustBestAddrUntil: still trusted
  h.runTasks();
  h.clearSent();
  ASSERT_FALSE(sendOne());
  h.runTasks();
  EXPECT_EQ(h.udpSent().size(), 1u);
  EXPECT_TRUE(h.varuSent().empty());
  EXPECT_TRUE(h.sentOf<disco::Ping>().empty());

  h.clk.Advance(Nanosecond);  // one nanosecond later: UDP and VARU, and discovery
  ASSERT_FALSE(sendOne());
  h.runTasks();
  EXPECT_EQ(h.udpSent().size(), 2u);
  ASSERT_EQ(h.varuSent().size(), 1u);
  EXPECT_EQ(h.varuSent()[0], AP("127.3.3.40:1"));
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
  EXPECT_EQ(h.callMeMaybes().size(), 1u);
}

TEST_F(EndpointTest, FallbackRegionAndFailures) {
  applyNode({}, 0);
  EXPECT_EQ(sendOne().String(), "no UDP or VARU addr");
  h.fallbackRegion = 7;
  ASSERT_FALSE(sendOne());
  ASSERT_EQ(h.varuSent().size(), 1u);
  EXPECT_EQ(h.varuSent()[0], AP("127.3.3.40:7"));

  larkcfg::Node n;
  n.DiscoKey = peerDisco;
  n.Expired = true;
  ep->updateFromNode(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n)), false, false);
  h.clearSent();
  EXPECT_EQ(sendOne().String(), "peer's node key has expired");
  EXPECT_TRUE(h.varuSent().empty());
}

TEST_F(EndpointTest, HostUnreachableMarksPathBadAndCounts) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", 20 * Millisecond), 10 * Second);
  int64_t before = h.om.outboundPacketsIPv4Total.load();
  h.udpErr = base::ErrnoErr(EHOSTUNREACH);
  EXPECT_TRUE(sendOne());
  EXPECT_EQ(h.om.outboundPacketsIPv4Total.load() - before, 1);
  EXPECT_EQ(h.om.outboundBytesIPv4Total.load(), 100);
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->bestAddr.ap.IsValid());
}

TEST_F(EndpointTest, RelayPathCountsAndRediscovery) {
  h.regionCodes[1] = "fra";
  applyNode({AP("1.1.1.1:1")});
  addrQuality relayed = AQ("5.5.5.5:5", 2 * Millisecond, 1360, 9);
  trustPath(relayed, 60 * Second);
  h.ctr = true;
  ASSERT_FALSE(sendOne());
  EXPECT_EQ(h.om.outboundPacketsPeerRelayIPv4Total.load(), 1);
  ASSERT_EQ(h.counted.size(), 1u);
  EXPECT_EQ(h.counted[0].src, AP("100.64.0.2:0"));
  EXPECT_EQ(h.counted[0].dst, AP("5.5.5.5:5"));
  EXPECT_EQ(h.counted[0].bytes, 100);
  EXPECT_FALSE(h.counted[0].recv);
  vav::ipnstate::PeerStatus ps;
  {
    std::lock_guard lk(h.sockMu);
    ep->populatePeerStatus(ps);
  }
  EXPECT_EQ(ps.PeerRelay, "5.5.5.5:5:vni:9");
  EXPECT_EQ(ps.CurAddr, "");
  // A trusted relayed path is not direct: each send starts discovery, paced at 5 s.
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
  h.clk.Advance(4 * Second);
  ASSERT_FALSE(sendOne());
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
  h.clk.Advance(Second);
  ASSERT_FALSE(sendOne());
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 2u);
}

TEST_F(EndpointTest, NoteRecvActivityGate) {
  monoTime t = h.monoNow();
  EXPECT_TRUE(ep->noteRecvActivity(EP("1.1.1.1:1"), t));
  EXPECT_FALSE(ep->noteRecvActivity(EP("1.1.1.1:1"), t.Add(10 * Second)));
  EXPECT_TRUE(ep->noteRecvActivity(EP("1.1.1.1:1"), t.Add(10 * Second + Nanosecond)));

  // Silent disco: traffic on the best path keeps it trusted.
  ep = make(false, true);
  hbOff = true;
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond), Second);
  ep->noteRecvActivity(EP("1.1.1.1:1"), h.monoNow());
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->trustBestAddrUntil, h.monoNow().Add(6500 * Millisecond));
}

TEST_F(EndpointTest, SizedPingTooBigForPathGoesOverVARU) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond, 1360), 5 * Second);
  std::lock_guard lk(ep->mu);
  auto a = ep->addrForPingSizeLocked(h.monoNow(), 1400);
  EXPECT_FALSE(a.udpAddr.ap.IsValid());
  EXPECT_EQ(a.varuAddr, AP("127.3.3.40:1"));
  a = ep->addrForPingSizeLocked(h.monoNow(), 1332);  // 1332 + 28 = 1360 fits
  EXPECT_EQ(a.udpAddr, EP("1.1.1.1:1"));
  EXPECT_FALSE(a.varuAddr.IsValid());
}

TEST_F(EndpointTest, HeartbeatEveryThreeSecondsUntilIdle) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * Second);
  ASSERT_FALSE(sendOne());
  h.runTasks();
  h.clearSent();
  h.clk.Advance(3 * Second);
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);  // the heartbeat ping
  h.clk.Advance(3 * Second);
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 2u);
  // 45.5 s after the send the heartbeat ends.
  h.clk.Advance(39500 * Millisecond);
  h.runTasks();
  h.clearSent();
  h.clk.Advance(3 * Second);
  EXPECT_TRUE(pingsTo(EP("1.1.1.1:1")).empty());
  EXPECT_TRUE(h.logged("ending heartbeats for idle session"));
  // A send re-arms it.
  ASSERT_FALSE(sendOne());
  h.clk.Advance(3 * Second);
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);

  // With heartbeats disabled, an untrusted send still pings but no heartbeat follows.
  ep->setHeartbeatDisabled(true);
  h.clk.Advance(3 * Second);  // the pending one fires once more
  h.runTasks();
  h.clearSent();
  h.clk.Advance(3600 * Second);
  ASSERT_FALSE(sendOne());
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
  h.clk.Advance(3 * Second);
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
}

TEST_F(EndpointTest, PingTimeoutClearsOnlyUntrustedBestPath) {
  applyNode({AP("1.1.1.1:1")});
  for (bool trusted : {true, false}) {
    trustPath(AQ("1.1.1.1:1", Millisecond), trusted ? 60 * Second : Second);
    {
      std::lock_guard lk(ep->mu);
      ep->startDiscoPingLocked(EP("1.1.1.1:1"), h.monoNow(), discoPingPurpose::Discovery, 0,
                               nullptr);
      EXPECT_EQ(ep->sentPingMap.size(), 1u);
    }
    h.clk.Advance(5 * Second);
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->sentPingMap.empty());
    EXPECT_EQ(ep->bestAddr.ap.IsValid(), trusted) << trusted;
  }
}

TEST_F(EndpointTest, PongHandling) {
  applyNode({AP("1.1.1.1:1"), AP("2.2.2.2:2")});
  EXPECT_FALSE(pong(disco::TxID{1, 2, 3}, EP("1.1.1.1:1")));  // never sent

  // A user ping: pongs over VARU and over UDP, one callback.
  int calls = 0;
  vav::ipnstate::PingResult got;
  ep->discoPing({}, 0, [&](const vav::ipnstate::PingResult& r) {
    calls++;
    got = r;
  });
  auto viaVARU = pingsTo(EP("127.3.3.40:1"));
  auto viaUDP = pingsTo(EP("1.1.1.1:1"));
  ASSERT_EQ(viaVARU.size(), 1u);
  ASSERT_EQ(viaUDP.size(), 1u);
  h.clk.Advance(20 * Millisecond);
  EXPECT_TRUE(pong(viaVARU[0], EP("127.3.3.40:1")));
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->bestAddr.ap.IsValid()) << "a VARU pong measures nothing";
  }
  EXPECT_TRUE(pong(viaUDP[0], EP("1.1.1.1:1")));
  h.runTasks();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.Endpoint, "127.3.3.40:1");
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr.path(), EP("1.1.1.1:1"));
  EXPECT_EQ(ep->bestAddr.wireMTU, 1360u);
  EXPECT_EQ(ep->trustBestAddrUntil, h.monoNow().Add(6500 * Millisecond));
  auto log = ep->debugUpdatesAll();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].What, "handlePongConnLocked-bestAddr-update");
  EXPECT_EQ(log.back().What, "handlePongConnLocked-bestAddr-latency");
}

TEST_F(EndpointTest, PongFromRemovedCandidateChangesNothing) {
  applyNode({AP("1.1.1.1:1"), AP("2.2.2.2:2")});
  int calls = 0;
  ep->discoPing({}, 0, [&](const vav::ipnstate::PingResult&) { calls++; });
  auto tx = pingsTo(EP("2.2.2.2:2"));
  ASSERT_EQ(tx.size(), 1u);
  applyNode({AP("1.1.1.1:1")});  // drops 2.2.2.2:2
  EXPECT_TRUE(pong(tx[0], EP("2.2.2.2:2")));
  h.runTasks();
  EXPECT_EQ(calls, 0);
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->bestAddr.ap.IsValid());
}

TEST_F(EndpointTest, UserPingErrors) {
  std::string err;
  ep->discoPing({}, 1949, [&](const vav::ipnstate::PingResult& r) { err = r.Err; });
  EXPECT_EQ(err, "ping size too big");
}

TEST_F(EndpointTest, SizedPingPaddingAndProbeCounters) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond, 1500), 10 * Second);
  const auto& m = defaultEndpointClientMetrics();
  int64_t probes = m.discoSentPeerMTUProbes->Value();
  int64_t bytes = m.discoSentPeerMTUProbeBytes->Value();
  ep->discoPing({}, 1000, [](const vav::ipnstate::PingResult&) {});
  h.runTasks();
  auto pings = h.sentOf<disco::Ping>();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(std::get<disco::Ping>(pings[0].msg).Padding, 1000 - 124);
  EXPECT_EQ(m.discoSentPeerMTUProbes->Value() - probes, 1);
  EXPECT_EQ(m.discoSentPeerMTUProbeBytes->Value() - bytes, 1028);
}

TEST_F(EndpointTest, WantFullPing) {
  applyNode({AP("1.1.1.1:1")});
  std::lock_guard lk(ep->mu);
  monoTime now = h.monoNow();
  EXPECT_TRUE(ep->wantFullPingLocked(now));  // no path
  ep->bestAddr = AQ("1.1.1.1:1", 5 * Millisecond);
  ep->trustBestAddrUntil = now.Add(100 * Second);
  EXPECT_TRUE(ep->wantFullPingLocked(now));  // never pinged all
  ep->lastFullPing = now;
  EXPECT_FALSE(ep->wantFullPingLocked(now.Add(90 * Second)));  // good enough
  ep->bestAddr.latency = 6 * Millisecond;
  EXPECT_FALSE(ep->wantFullPingLocked(now.Add(59 * Second)));
  EXPECT_TRUE(ep->wantFullPingLocked(now.Add(60 * Second)));
  EXPECT_TRUE(ep->wantFullPingLocked(now.Add(101 * Second)));  // untrusted
}

TEST_F(EndpointTest, CallMeMaybe) {
  applyNode({AP("1.1.1.1:1")});
  ep->handleCallMeMaybe(disco::CallMeMaybe{{AP("[fe80::1]:3"), AP("3.3.3.3:3")}});
  h.runTasks();
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->endpointStateMap.contains(AP("[fe80::1]:3")));
    EXPECT_TRUE(ep->endpointStateMap.contains(AP("3.3.3.3:3")));
  }
  EXPECT_EQ(pingsTo(EP("3.3.3.3:3")).size(), 1u);
  EXPECT_EQ(pingsTo(EP("1.1.1.1:1")).size(), 1u);
  EXPECT_TRUE(h.callMeMaybes().empty()) << "a call-me-maybe is not answered with one";
  // A second one right away resets the spacing: both are pinged again.
  ep->handleCallMeMaybe(disco::CallMeMaybe{{AP("3.3.3.3:3")}});
  EXPECT_EQ(pingsTo(EP("3.3.3.3:3")).size(), 2u);
  ep->handleCallMeMaybe(disco::CallMeMaybe{});
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->endpointStateMap.contains(AP("3.3.3.3:3")));
  EXPECT_TRUE(ep->endpointStateMap.contains(AP("1.1.1.1:1")));
}

TEST_F(EndpointTest, RelayDiscoveryPacing) {
  h.relayMgr().handleRelayServersSet(std::vector<candidatePeerRelay>{{NodeKey(9), DiscoKey(9), 1}});
  ASSERT_TRUE(::testing::nettest::Eventually([&] { return h.relayMgr().hasPeerRelayServers(); },
                                             5 * Second));
  applyNode({AP("1.1.1.1:1")});
  std::lock_guard lk(ep->mu);
  monoTime t = h.monoNow();
  EXPECT_TRUE(ep->wantUDPRelayPathDiscoveryLocked(t));
  ep->lastUDPRelayPathDiscovery = t;
  EXPECT_FALSE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(29 * Second)));
  EXPECT_TRUE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(30 * Second)));
  // A trusted relayed path is re-examined after 60 s.
  ep->bestAddr = AQ("5.5.5.5:5", Millisecond, 1360, 3);
  ep->trustBestAddrUntil = t.Add(100 * Second);
  EXPECT_FALSE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(59 * Second)));
  EXPECT_TRUE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(60 * Second)));
  // A trusted direct path never asks; a peer below capability 121 neither.
  ep->bestAddr = AQ("1.1.1.1:1", Millisecond);
  EXPECT_FALSE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(61 * Second)));
  ep->relayCapable = false;
  EXPECT_FALSE(ep->wantUDPRelayPathDiscoveryLocked(t.Add(200 * Second)));
}

TEST_F(EndpointTest, RelayEndpointReadySameOrOtherServer) {
  applyNode({});
  addrQuality cur = AQ("5.5.5.5:5", 2 * Millisecond, 1360, 3);
  cur.relayServerDisco = DiscoKey(0x50);
  trustPath(cur, 10 * Second);
  addrQuality slowerOther = AQ("6.6.6.6:6", 9 * Millisecond, 1360, 4);
  slowerOther.relayServerDisco = DiscoKey(0x60);
  ep->udpRelayEndpointReady(slowerOther);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_EQ(ep->bestAddr.path(), cur.path());
  }
  addrQuality slowerSame = AQ("5.5.5.5:7", 9 * Millisecond, 1360, 8);
  slowerSame.relayServerDisco = DiscoKey(0x50);
  ep->udpRelayEndpointReady(slowerSame);
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr, slowerSame);
  EXPECT_EQ(ep->trustBestAddrUntil, h.monoNow().Add(6500 * Millisecond));
}

// A pong that confirms a peer-relay best path keeps the relay server's key, so adopting it
// (trust run out) leaves the same-server rule working.
TEST_F(EndpointTest, RelayedPongKeepsRelayServerKey) {
  applyNode({});
  addrQuality cur = AQ("5.5.5.5:5", 2 * Millisecond, 1360, 3);
  cur.relayServerDisco = DiscoKey(0x50);
  trustPath(cur, Second);
  h.clk.Advance(2 * Second);  // untrusted: the pong's path is adopted anew
  {
    std::lock_guard lk(ep->mu);
    ep->startDiscoPingLocked(cur.path(), h.monoNow(), discoPingPurpose::Heartbeat, 0, nullptr);
  }
  auto tx = pingsTo(cur.path());
  ASSERT_EQ(tx.size(), 1u);
  h.clk.Advance(3 * Millisecond);
  EXPECT_TRUE(pong(tx[0], cur.path()));
  {
    std::lock_guard lk(ep->mu);
    EXPECT_EQ(ep->bestAddr.path(), cur.path());
    EXPECT_EQ(ep->bestAddr.relayServerDisco, DiscoKey(0x50));
  }
  addrQuality slowerSame = AQ("5.5.5.5:7", 9 * Millisecond, 1360, 8);
  slowerSame.relayServerDisco = DiscoKey(0x50);
  ep->udpRelayEndpointReady(slowerSame);
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr.path(), slowerSame.path());
}

TEST_F(EndpointTest, StopAndResetAndConnectivityChange) {
  applyNode({AP("1.1.1.1:1")});
  trustPath(AQ("1.1.1.1:1", Millisecond), 10 * Second);
  ASSERT_FALSE(sendOne());
  ep->noteConnectivityChange();
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->bestAddr.ap.IsValid());
    EXPECT_TRUE(ep->endpointStateMap.at(AP("1.1.1.1:1")).lastPing.IsZero());
  }
  int64_t n = ep->numStopAndResetAtomic.load();
  ep->stopAndReset();
  EXPECT_EQ(ep->numStopAndResetAtomic.load(), n + 1);
  EXPECT_TRUE(h.logged("doing cleanup for discovery key d:eeeeeeeeeeeeeeee"));
  std::lock_guard lk(ep->mu);
  EXPECT_TRUE(ep->sentPingMap.empty());
  EXPECT_FALSE(ep->heartBeatArmed);
  EXPECT_EQ(ep->debugUpdatesAll().back().What, "stopAndReset-resetLocked");
}

TEST_F(EndpointTest, PeerStatusAndChangeLog) {
  h.regionCodes[1] = "fra";
  applyNode({AP("1.1.1.1:1")});
  vav::ipnstate::PeerStatus ps;
  {
    std::lock_guard lk(h.sockMu);
    ep->populatePeerStatus(ps);
  }
  EXPECT_EQ(ps.Relay, "fra");
  EXPECT_TRUE(ps.LastWrite.IsZero());
  EXPECT_EQ(ps.CurAddr, "");

  trustPath(AQ("1.1.1.1:1", Millisecond), 100 * Second);
  ASSERT_FALSE(sendOne());
  base::Time sentAt = h.clk.Now();
  h.clk.Advance(10 * Second);
  ps = {};
  {
    std::lock_guard lk(h.sockMu);
    ep->populatePeerStatus(ps);
  }
  EXPECT_TRUE(ps.Active);
  EXPECT_EQ(ps.LastWrite, sentAt);
  EXPECT_EQ(ps.CurAddr, "1.1.1.1:1");
  h.clk.Advance(40 * Second);
  ps = {};
  {
    std::lock_guard lk(h.sockMu);
    ep->populatePeerStatus(ps);
  }
  EXPECT_FALSE(ps.Active);

  auto log = ep->debugUpdatesAll();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].What, "updateFromNode-disco-key-changed");
  EXPECT_EQ(log[1].What, "updateFromNode-VARU");
  auto js = base::json::Marshal(log[1]);
  ASSERT_TRUE(js.has_value());
  EXPECT_NE(js->find("\"To\":\"127.3.3.40:1\""), std::string::npos) << *js;
  EXPECT_EQ(js->find("\"From\""), std::string::npos) << *js;
}

TEST_F(EndpointTest, DeviceIdentity) {
  auto other = make(false, false);
  EXPECT_NE(ep->DstToBytes(), other->DstToBytes());
  auto b = ep->DstToBytes();
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(b[0], 0xfd);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[16] | (b[17] << 8), 12345);
  EXPECT_EQ(ep->DstToString(), NodeKey(1).UntypedHexString());
  EXPECT_EQ(ep->DstIP(), base::netip::MustParseAddr("100.64.0.2"));
}

}  // namespace
}  // namespace wgengine::magicsock
