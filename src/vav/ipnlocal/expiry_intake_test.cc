// Peer expiry through the backend's status intake on a fake clock: flagged maps, the expiry
// timer and the server-clock correction.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "vav/ipnlocal/cache_test_peer_test.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

const base::Time kNow = base::Time::Unix(1800000000, 0);

// A map whose peer 2 has endpoints, a home region and a key expiring at expiry.
std::shared_ptr<types::netmap::NetworkMap> MapExpiringAt(base::Time expiry) {
  auto n = testutil::MakeNode({.id = 2}).AsStruct();
  n->KeyExpiry = expiry;
  n->Endpoints = std::vector{*base::netip::ParseAddrPort("192.0.2.2:41641")};
  return testutil::Map(testutil::MakeNode({.id = 1}),
                       {larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n))});
}

struct Fixture {
  base::FakeClock clock{kNow};
  coretest::Logs logs;
  LocalBackend b{{.Logf = logs.Logf(), .Clock = &clock}};

  void Install(std::shared_ptr<types::netmap::NetworkMap> nm) {
    control::controlclient::Status st;
    st.NetMap = std::move(nm);
    CoreTestPeer::SetStatus(b, nullptr, st);
  }
  size_t Count(std::string_view s) {
    std::lock_guard lk(logs.mu);
    size_t n = 0;
    for (const auto& l : logs.lines) n += l.find(s) != std::string::npos;
    return n;
  }
  larkcfg::NodeView Peer2() { return b.currentNode()->PeerByID(larkcfg::NodeID(2)).value(); }
};

TEST(ExpiryIntake, PeerExpiringInFiveMinutesIsFlaggedTenSecondsAfter) {
  Fixture f;
  f.Install(MapExpiringAt(kNow.Add(5 * base::Minute)));
  std::vector<uint8_t> key;
  f.Peer2()->Key.AppendTo(key);
  f.clock.Advance(5 * base::Minute + 9 * base::Second);
  EXPECT_FALSE(f.Peer2()->Expired);
  f.clock.Advance(base::Second);
  auto p = f.Peer2();
  ASSERT_TRUE(p->Expired);
  EXPECT_TRUE(!p->Endpoints || p->Endpoints->empty());
  EXPECT_EQ(p->HomeVARU, larkcfg::VARURegionID(0));
  std::vector<uint8_t> got;
  p->Key.AppendTo(got);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 6),
            (std::vector<uint8_t>{0x6D, 0xA7, 0x74, 0xD5, 0xD7, 0x74}));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 6, got.end()),
            std::vector<uint8_t>(key.begin() + 6, key.end()));
}

// The client's map is installed as it is while no peer is to be flagged; a map with an expired
// peer is installed as a flagged copy, and the client's map is left as it was.
TEST(ExpiryIntake, OnlyAMapWithExpiredPeersIsCopied) {
  Fixture f;
  auto fresh = MapExpiringAt(kNow.Add(5 * base::Minute));
  f.Install(fresh);
  EXPECT_EQ(f.b.currentNode()->NetMap().get(), fresh.get());
  EXPECT_FALSE(f.Peer2()->Expired);

  auto expired = MapExpiringAt(kNow.Add(-base::Minute));
  const larkcfg::Node* sent = expired->Peers[0].get();
  f.Install(expired);
  EXPECT_NE(f.b.currentNode()->NetMap().get(), expired.get());
  EXPECT_TRUE(f.Peer2()->Expired);
  EXPECT_EQ(expired->Peers[0].get(), sent);
  EXPECT_FALSE(sent->Expired);
  // Flagged once, the peer is remembered; a renewed key is installed as sent once forgotten.
  auto renewed = MapExpiringAt(kNow.Add(base::Hour));
  f.Install(renewed);
  EXPECT_FALSE(f.Peer2()->Expired);
  f.Install(renewed);
  EXPECT_EQ(f.b.currentNode()->NetMap().get(), renewed.get());
}

TEST(ExpiryIntake, ServerClockAheadMovesTheExpiryOnlyBeyondSixtySeconds) {
  struct Case {
    base::Duration ahead;
    bool flaggedAtOnce;
  } cases[] = {{45 * base::Second, false}, {90 * base::Second, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead.String());
    Fixture f;
    CacheTestPeer::ControlTime(f.b, kNow.Add(c.ahead));
    // Expiring 30 s from now by the local clock: past by a server clock 90 s ahead.
    f.Install(MapExpiringAt(kNow.Add(30 * base::Second)));
    EXPECT_EQ(f.Peer2()->Expired, c.flaggedAtOnce);
  }
}

// The server 10 minutes behind, a key that expired 5 minutes ago by the local clock: the next
// expiry falls before local now, so the timer looks again 30 s (plus the 10 s margin) later.
TEST(ExpiryIntake, ClockSkewGivesNowPlusThirtySeconds) {
  Fixture f;
  CacheTestPeer::ControlTime(f.b, kNow.Add(-10 * base::Minute));
  f.Install(MapExpiringAt(kNow.Add(-5 * base::Minute)));
  EXPECT_FALSE(f.Peer2()->Expired);
  EXPECT_EQ(f.Count("due to clock skew"), 1u);
  f.clock.Advance(39 * base::Second);
  EXPECT_EQ(f.Count("due to clock skew"), 1u);
  f.clock.Advance(base::Second);
  EXPECT_EQ(f.Count("due to clock skew"), 2u) << "the timer re-applied the map";
}

}  // namespace
}  // namespace ipnlocal
