// Endpoint refresh from the network map, disco-key changes, UDP lifetime probing,
// WireGuard-only peers and the own-endpoint tracker, on the fake clock.
#include <gtest/gtest.h>

#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/endpoint_tracker.h"
#include "wgengine/magicsock/fakehost_test.h"

namespace wgengine::magicsock {
namespace {

using namespace testing;
using RefreshTest = EndpointFixture;

TEST_F(RefreshTest, ControlKeyChangesResetPaths) {
  applyNode({AP("1.1.1.1:1")});
  size_t logLen = ep->debugUpdatesAll().size();
  trustPath(AQ("1.1.1.1:1", Millisecond), 10 * Second);
  applyNode({AP("1.1.1.1:1")});  // same key: nothing
  EXPECT_EQ(ep->debugUpdatesAll().size(), logLen);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->trustBestAddrUntil.IsZero());
  }
  applyNode({AP("1.1.1.1:1")}, 1, 130, DiscoKey(0xDD));
  EXPECT_EQ(ep->debugUpdatesAll().back().What, "updateFromNode-disco-key-changed");
  EXPECT_EQ(ep->discoLoad()->key(), DiscoKey(0xDD));
  std::lock_guard lk(ep->mu);
  EXPECT_TRUE(ep->trustBestAddrUntil.IsZero());
  EXPECT_TRUE(ep->lastFullPing.IsZero());
}

TEST_F(RefreshTest, DiscoKeyCompareAndSwapRules) {
  const auto ctl = DiscoKey(0x11), lkmp = DiscoKey(0x22), other = DiscoKey(0x33);
  EXPECT_FALSE(ep->updateDiscoKey(types::key::DiscoPublic()));  // none and zero
  EXPECT_FALSE(ep->updateLKMPDiscoKey(types::key::DiscoPublic()));
  EXPECT_TRUE(ep->updateDiscoKey(ctl));
  EXPECT_FALSE(ep->updateDiscoKey(ctl));
  EXPECT_TRUE(ep->updateLKMPDiscoKey(lkmp));
  EXPECT_FALSE(ep->updateLKMPDiscoKey(lkmp));  // already the active LKMP key
  EXPECT_EQ(ep->discoLoad()->key(), lkmp);

  trustPath(AQ("1.1.1.1:1", Millisecond), 10 * Second);
  auto [d1, ok1] = ep->checkAndUpdateDiscoKey(lkmp);
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(d1->lkmpActive);
  auto [d2, ok2] = ep->checkAndUpdateDiscoKey(ctl);  // the inactive key: flip
  EXPECT_TRUE(ok2);
  EXPECT_FALSE(d2->lkmpActive);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->trustBestAddrUntil.IsZero());
  }
  auto [d3, ok3] = ep->checkAndUpdateDiscoKey(other);
  EXPECT_FALSE(ok3);
  EXPECT_EQ(d3, d2);

  // A new control key keeps the LKMP key; a withdrawn control key makes the LKMP key active;
  // both withdrawn leave no record.
  EXPECT_TRUE(ep->updateDiscoKey(other));
  EXPECT_EQ(ep->discoLoad()->lkmpKey, lkmp);
  EXPECT_TRUE(ep->updateDiscoKey(types::key::DiscoPublic()));
  EXPECT_TRUE(ep->discoLoad()->lkmpActive);
  EXPECT_TRUE(ep->updateLKMPDiscoKey(types::key::DiscoPublic()));
  EXPECT_EQ(ep->discoLoad(), nullptr);
  auto [d4, ok4] = ep->checkAndUpdateDiscoKey(other);
  EXPECT_FALSE(ok4);
  EXPECT_EQ(d4, nullptr);
  EXPECT_TRUE(h.logged("reason=keySeen"));
}

TEST_F(RefreshTest, CandidateSweeps) {
  applyNode({AP("1.1.1.1:1")});
  EXPECT_FALSE(ep->addCandidateEndpoint(AP("4.4.4.4:4"), disco::TxID{1}));
  EXPECT_TRUE(ep->addCandidateEndpoint(AP("4.4.4.4:4"), disco::TxID{1}));  // duplicate
  EXPECT_FALSE(ep->addCandidateEndpoint(AP("4.4.4.4:4"), disco::TxID{2}));
  h.clk.Advance(10 * Second);
  applyNode({AP("1.1.1.1:1")});  // the ping-learnt address is 10 s old: kept
  {
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->endpointStateMap.contains(AP("4.4.4.4:4")));
  }
  h.clk.Advance(36 * Second);
  applyNode({AP("1.1.1.1:1")});
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->endpointStateMap.contains(AP("4.4.4.4:4")));
  }
  // Removing the best path's candidate makes bestAddr invalid, with both log entries.
  trustPath(AQ("1.1.1.1:1", Millisecond), 10 * Second);
  applyNode({AP("2.2.2.2:2")});
  auto log = ep->debugUpdatesAll();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].What, "deleteEndpointLocked-updateFromNode");
  EXPECT_EQ(log.back().What, "deleteEndpointLocked-bestAddr-updateFromNode");
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->bestAddr.ap.IsValid());
}

TEST_F(RefreshTest, PruningKeepsFreshPingCandidates) {
  applyNode({});
  for (int i = 0; i < 101; i++) {
    auto ap = base::netip::AddrPortFrom(base::netip::MustParseAddr("4.4.4.4"), uint16_t(1000 + i));
    ep->addCandidateEndpoint(ap, disco::TxID{uint8_t(i)});
  }
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->endpointStateMap.size(), 101u);
}

TEST_F(RefreshTest, HomeRegionCapabilityAndBogusEndpoints) {
  applyNode({AP("1.1.1.1:1"), base::netip::AddrPort()}, 0, 120);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->varuAddr.IsValid());
    EXPECT_FALSE(ep->relayCapable);
    EXPECT_EQ(ep->endpointStateMap.size(), 1u);
  }
  EXPECT_TRUE(h.logged("bogus netmap endpoint"));
  applyNode({AP("1.1.1.1:1")}, 4, 121);
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->varuAddr, AP("127.3.3.40:4"));
  EXPECT_TRUE(ep->relayCapable);
}

// --- UDP lifetime probing.

TEST(ProbeUDPLifetimeConfig, Validity) {
  EXPECT_TRUE(defaultProbeUDPLifetimeConfig().Valid());
  EXPECT_FALSE((ProbeUDPLifetimeConfig{{4 * Second}, Second}).Valid());
  EXPECT_FALSE((ProbeUDPLifetimeConfig{{30 * Second, 10 * Second}, Second}).Valid());
  EXPECT_FALSE((ProbeUDPLifetimeConfig{{}, Second}).Valid());
  EXPECT_FALSE((ProbeUDPLifetimeConfig{{10 * Second}, base::Duration()}).Valid());
  EXPECT_TRUE((ProbeUDPLifetimeConfig{{4 * Second + Nanosecond}, Second}).Valid());
}

class LifetimeTest : public EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    lifetimeOn = true;
    // This node probes only when its disco key is the lower one.
    applyNode({AP("1.1.1.1:1")}, 1, 130, higherThanOwn());
    trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * 24 * 10 * Second);
  }
  types::key::DiscoPublic higherThanOwn() { return DiscoKey(0xFF); }

  // Advances in 250 ms steps until a lifetime probe ping is in flight; returns how long the
  // path had been idle (since the later of the last send and receive) when it went out.
  std::optional<base::Duration> nextProbe(base::Duration limit) {
    for (base::Duration t; t < limit; t += 250 * Millisecond) {
      monoTime last;
      {
        std::lock_guard lk(ep->mu);
        last = monoTime(std::max(ep->lastSendAny.Nanos(), ep->lastRecvUDPAny.load()));
      }
      h.clk.Advance(250 * Millisecond);
      h.runTasks();
      std::lock_guard lk(ep->mu);
      for (const auto& [tx, sp] : ep->sentPingMap) {
        if (sp.purpose == discoPingPurpose::HeartbeatForUDPLifetime) return h.monoNow().Sub(last);
      }
    }
    return std::nullopt;
  }
  void answerProbe() {
    disco::TxID tx;
    {
      std::lock_guard lk(ep->mu);
      for (const auto& [t, sp] : ep->sentPingMap) {
        if (sp.purpose == discoPingPurpose::HeartbeatForUDPLifetime) tx = t;
      }
    }
    EXPECT_TRUE(pong(tx, EP("1.1.1.1:1")));
  }
};

TEST_F(LifetimeTest, CycleAt8And28And58SecondsThen24Hours) {
  const auto& m = defaultEndpointClientMetrics();
  int64_t at60 = m.udpLifetimeCycleCompleteAt60sCliff->Value();
  ASSERT_FALSE(sendOne());  // heartbeats run 45 s, then the idle path is probed
  auto first = nextProbe(60 * Second);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 8 * Second);
  answerProbe();
  auto second = nextProbe(30 * Second);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 28 * Second);
  answerProbe();
  auto third = nextProbe(60 * Second);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 58 * Second);
  answerProbe();
  EXPECT_EQ(m.udpLifetimeCycleCompleteAt60sCliff->Value() - at60, 1);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->probeUDPLifetimeState->cycleActive);
  }
  // No new cycle for 24 hours.
  ASSERT_FALSE(sendOne());
  EXPECT_FALSE(nextProbe(60 * Second));
  h.clk.Advance(24 * base::Hour);
  trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * Second);  // heartbeats would have kept it
  ASSERT_FALSE(sendOne());
  EXPECT_TRUE(nextProbe(60 * Second));
}

TEST_F(LifetimeTest, TimeoutOnSecondCliffCompletesAtFirst) {
  const auto& m = defaultEndpointClientMetrics();
  int64_t at10 = m.udpLifetimeCycleCompleteAt10sCliff->Value();
  int64_t none = m.udpLifetimeCycleCompleteNoCliffReached->Value();
  ASSERT_FALSE(sendOne());
  ASSERT_TRUE(nextProbe(60 * Second));
  answerProbe();
  ASSERT_TRUE(nextProbe(30 * Second));
  h.clk.Advance(5 * Second);  // the ping times out
  EXPECT_EQ(m.udpLifetimeCycleCompleteAt10sCliff->Value() - at10, 1);
  // Next day: a timeout on the first probe completes with no cliff reached.
  h.clk.Advance(24 * base::Hour);
  trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * Second);
  ASSERT_FALSE(sendOne());
  ASSERT_TRUE(nextProbe(60 * Second));
  h.clk.Advance(5 * Second);
  EXPECT_EQ(m.udpLifetimeCycleCompleteNoCliffReached->Value() - none, 1);
}

TEST_F(LifetimeTest, TrafficReschedulesAndHeartbeatCancels) {
  const auto& m = defaultEndpointClientMetrics();
  int64_t resched = m.udpLifetimeCliffsRescheduled->Value();
  ASSERT_FALSE(sendOne());
  h.clk.Advance(49 * Second);  // heartbeats ended at 48 s, the probe is due at 53 s
  {
    std::lock_guard lk(ep->mu);
    ASSERT_TRUE(ep->probeUDPLifetimeState->timerArmed);
  }
  ep->lastRecvUDPAny.store(h.monoNow().Nanos());  // traffic: idle restarts
  auto t = nextProbe(20 * Second);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 8 * Second);
  EXPECT_EQ(m.udpLifetimeCliffsRescheduled->Value() - resched, 1);
  answerProbe();
  {
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->probeUDPLifetimeState->timerArmed);
  }
  // A heartbeat (traffic again) cancels the scheduled probe; the cycle's place stays.
  ASSERT_FALSE(sendOne());
  h.clk.Advance(3 * Second);
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->probeUDPLifetimeState->timerArmed);
  EXPECT_TRUE(ep->probeUDPLifetimeState->cycleActive);
  EXPECT_EQ(ep->probeUDPLifetimeState->currentCliff, 1);
}

TEST_F(RefreshTest, LowerPeerKeyNeverProbes) {
  lifetimeOn = true;
  applyNode({AP("1.1.1.1:1")}, 1, 130, DiscoKey(0x00));
  trustPath(AQ("1.1.1.1:1", Millisecond), 3600 * Second);
  std::lock_guard lk(ep->mu);
  ASSERT_TRUE(ep->probeUDPLifetimeState);
  EXPECT_FALSE(ep->maybeProbeUDPLifetimeLocked().second);
}

// --- WireGuard-only peers.

class WireGuardOnlyTest : public EndpointFixture {
 protected:
  void SetUp() override {
    ep = make(true, false);
    applyNode({AP("1.1.1.1:1"), AP("[2001:db8::1]:1"), AP("3.3.3.3:3")}, 0, 0,
              types::key::DiscoPublic());
  }
};

TEST_F(WireGuardOnlyTest, ChoiceAndICMPProbing) {
  {
    std::lock_guard lk(ep->mu);
    auto [first, needPing] = ep->addrForWireGuardSendLocked(h.monoNow());
    EXPECT_TRUE(first.ap.IsValid());  // random: nothing measured yet
    EXPECT_TRUE(needPing);
    EXPECT_EQ(ep->trustBestAddrUntil, h.monoNow().Add(Second));
  }
  {
    std::lock_guard lk(h.pinger.mu);
    h.pinger.latency[base::netip::MustParseAddr("1.1.1.1")] = 30 * Millisecond;
    h.pinger.latency[base::netip::MustParseAddr("2001:db8::1")] = 30 * Millisecond;
  }
  h.clk.Advance(2 * Second);  // the random choice's trust ran out
  ASSERT_FALSE(sendOne());
  h.runTasks();  // the ICMP probes
  {
    std::lock_guard lk(h.pinger.mu);
    EXPECT_EQ(h.pinger.sent.size(), 3u);
  }
  // No second batch within 10 s.
  h.clk.Advance(9 * Second);
  ASSERT_FALSE(sendOne());
  h.runTasks();
  {
    std::lock_guard lk(h.pinger.mu);
    EXPECT_EQ(h.pinger.sent.size(), 3u);
  }
  h.clk.Advance(2 * Second);
  std::lock_guard lk(ep->mu);
  auto [chosen, _] = ep->addrForWireGuardSendLocked(h.monoNow());
  EXPECT_EQ(chosen, EP("[2001:db8::1]:1"));  // equal latency: IPv6 wins
  EXPECT_TRUE(h.sentOf<disco::Ping>().empty()) << "no disco for WireGuard-only peers";
}

TEST_F(WireGuardOnlyTest, SingleCandidateAndReceiveTrust) {
  applyNode({AP("1.1.1.1:1")}, 0, 0, types::key::DiscoPublic());
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->addrForWireGuardSendLocked(h.monoNow()).second);
  }
  ep->noteRecvActivity(EP("8.8.8.8:8"), h.monoNow());
  {
    std::lock_guard lk(ep->mu);
    EXPECT_EQ(ep->bestAddr.path(), EP("8.8.8.8:8"));
    EXPECT_EQ(ep->trustBestAddrUntil, h.monoNow().Add(5 * Second));
    auto a = ep->addrForSendLocked(h.monoNow().Add(5 * Second));
    EXPECT_EQ(a.udpAddr, EP("8.8.8.8:8"));
    EXPECT_FALSE(a.varuAddr.IsValid());
  }
  applyNode({}, 0, 0, types::key::DiscoPublic());
  std::lock_guard lk(ep->mu);
  EXPECT_FALSE(ep->addrForSendLocked(h.monoNow().Add(6 * Second)).udpAddr.ap.IsValid());
}

// --- Own-endpoint tracker.

larkcfg::Endpoint LE(std::string_view ap, larkcfg::EndpointType t = larkcfg::EndpointSTUN) {
  return larkcfg::Endpoint{AP(ap), t};
}

bool has(const std::vector<larkcfg::Endpoint>& l, const larkcfg::Endpoint& e) {
  for (const auto& x : l) {
    if (x.Addr == e.Addr && x.Type == e.Type) return true;
  }
  return false;
}

TEST(EndpointTracker, RemembersFor310Seconds) {
  endpointTracker t;
  base::Time t0 = base::Time::Unix(1000, 0);
  auto a = LE("1.1.1.1:1"), b = LE("2.2.2.2:2");
  EXPECT_EQ(t.update(t0, {a, b}).size(), 2u);
  auto r = t.update(t0.Add(100 * Second), {b});
  EXPECT_TRUE(has(r, a));
  r = t.update(t0.Add(300 * Second), {b});
  EXPECT_TRUE(has(r, a));
  r = t.update(t0.Add(310 * Second), {b});
  EXPECT_TRUE(has(r, a));  // not after its expiry yet
  r = t.update(t0.Add(311 * Second), {b});
  EXPECT_FALSE(has(r, a));
  EXPECT_TRUE(has(r, b));  // refreshed by every list
  r = t.update(t0.Add(600 * Second), {});
  EXPECT_EQ(r.size(), 1u);
}

TEST(EndpointTracker, SixPerAddressAndTypeChanges) {
  endpointTracker t;
  base::Time t0 = base::Time::Unix(1000, 0);
  std::vector<larkcfg::Endpoint> seven;
  for (int i = 0; i < 7; i++) seven.push_back(LE("5.5.5.5:" + std::to_string(100 + i)));
  EXPECT_EQ(t.update(t0, seven).size(), 7u);
  EXPECT_EQ(t.update(t0.Add(Second), {}).size(), 6u);

  endpointTracker u;
  auto local = LE("6.6.6.6:6", larkcfg::EndpointLocal);
  auto stun = LE("6.6.6.6:6", larkcfg::EndpointSTUN);
  u.update(t0, {local});
  auto r = u.update(t0.Add(Second), {stun});
  ASSERT_EQ(r.size(), 1u);  // same address and port: the old type is not added back
  EXPECT_EQ(r[0].Type, larkcfg::EndpointSTUN);
  r = u.update(t0.Add(2 * Second), {});
  EXPECT_EQ(r.size(), 2u);
  r = u.update(t0.Add(312 * Second), {});
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace wgengine::magicsock
