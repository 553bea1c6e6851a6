/*
 * Drives expiryManager directly with hand-built network maps, a fake clock and captured log lines.
 * Flagging swaps entries of the map's Peers in place, so tests keep the original view or a copy of
 * the map for comparison. A manager carries two things from call to call, the clock delta and the
 * record of flagged peers, so order matters within a test and independent cases get managers of
 * their own. The last test feeds the server time through an event bus instead of a direct call.
 */
#include "vav/ipnlocal/expiry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json.h"
#include "types/key/node.h"
#include "types/logger/capture_test.h"

namespace ipnlocal {
namespace {

using larkcfg::Node;
using larkcfg::NodeView;
using types::logger::testing::Capture;
using types::netmap::NetworkMap;

// Well after the trusted epoch.
const base::Time kStart = base::Time::Unix(1700000000, 0);

// Builds a peer with one endpoint and a non-zero home region, so that a test can see flagging
// clear them. The peers all share one key and differ by ID and StableID; the log names them by the
// latter, such as n1. A zero keyExpiry stands for a key that never expires.
NodeView Peer(int id, base::Time keyExpiry, bool expired = false) {
  Node n;
  base::Error err = base::json::Unmarshal(
      R"({"Key":"nodekey:0101010101010101010101010101010101010101010101010101010101010101",
          "Endpoints":["192.0.2.1:41641"],"HomeVARU":7})",
      n);
  EXPECT_EQ(err, nullptr) << err.String();
  n.ID = larkcfg::NodeID(id);
  n.StableID = larkcfg::StableNodeID("n" + std::to_string(id));
  n.KeyExpiry = keyExpiry;
  n.Expired = expired;
  return NodeView(std::make_shared<const Node>(std::move(n)));
}

std::vector<uint8_t> KeyBytes(const NodeView& n) {
  std::vector<uint8_t> b;
  n->Key.AppendTo(b);
  return b;
}

// Checks the whole effect of flagging against the unflagged original: endpoints and home region
// are gone, and the first 6 key bytes are replaced by a fixed marker while the other 26 stay.
void ExpectFlagged(const NodeView& got, const NodeView& orig) {
  EXPECT_TRUE(got->Expired);
  EXPECT_FALSE(got->Endpoints.has_value());
  EXPECT_EQ(got->HomeVARU, larkcfg::VARURegionID());
  std::vector<uint8_t> k = KeyBytes(got), o = KeyBytes(orig);
  // The iterator arithmetic below needs a full 32-byte key. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  ASSERT_EQ(k.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(k.begin(), k.begin() + 6),
            (std::vector<uint8_t>{0x6D, 0xA7, 0x74, 0xD5, 0xD7, 0x74}));
  EXPECT_EQ(std::vector<uint8_t>(k.begin() + 6, k.end()),
            std::vector<uint8_t>(o.begin() + 6, o.end()));
}

// The delta is server time minus local time, positive when the server is ahead. A difference of up
// to a minute is dropped to zero, and only a difference that is kept gets logged.
TEST(Expiry, ClockDeltaFollowsServerTime) {
  struct Case {
    base::Duration ahead, want;
  } cases[] = {
      {45 * base::Second, base::Duration(0)},
      {60 * base::Second, base::Duration(0)},  // exactly a minute is still agreement
      {90 * base::Second, 90 * base::Second},
      {-90 * base::Second, -90 * base::Second},
      {10 * base::Minute, 10 * base::Minute},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(kStart);
    Capture cap;
    // The delta stays in the manager, so a shared one would carry one case's result into the next.
    expiryManager em(cap.Logf(), &clock, nullptr);
    em.onControlTime(kStart.Add(c.ahead));
    EXPECT_EQ(em.clockDelta(), c.want) << c.ahead.String();
    EXPECT_EQ(cap.Matching("setting clock delta").size(), c.want == base::Duration(0) ? 0u : 1u);
  }
  // A server time at the edge of the representable range is a huge skew, not agreement.
  base::FakeClock clock(kStart);
  expiryManager em({}, &clock, nullptr);
  em.onControlTime(base::Time());
  EXPECT_LT(em.clockDelta(), -base::Minute);
}

TEST(Expiry, PeerExpiringInFiveMinutesIsFlaggedTenSecondsAfter) {
  base::FakeClock clock(kStart);
  Capture cap;
  expiryManager em(cap.Logf(), &clock, nullptr);
  NodeView orig = Peer(1, kStart.Add(5 * base::Minute));
  NetworkMap nm;
  // Peer 1 is due in 5 minutes, peer 2 never, and peer 3 in an hour, so just one of them may
  // change when the timer fires.
  nm.Peers = {orig, Peer(2, base::Time()), Peer(3, kStart.Add(time_t(3600) * base::Second))};

  // The control-status intake: flag, then arm the expiry timer 10 s after the next expiry.
  em.flagExpiredPeers(nm, clock.Now());
  EXPECT_FALSE(nm.Peers[0]->Expired);
  base::Time next = em.nextPeerExpiry(&nm, clock.Now());
  ASSERT_EQ(next, kStart.Add(5 * base::Minute));
  bool fired = false;
  // Fires at 300 s + 10 s = 310 s after kStart. The steps below stop at 309 s, where nothing has
  // happened yet, and then at 310 s. The callback holds nm by reference and replaces its entries.
  clock.AfterFunc(next.Sub(clock.Now()) + 10 * base::Second, [&] {
    fired = true;
    em.flagExpiredPeers(nm, clock.Now());
  });
  clock.Advance(5 * base::Minute + 9 * base::Second);
  EXPECT_FALSE(fired);
  clock.Advance(base::Second);
  ASSERT_TRUE(fired);
  ExpectFlagged(nm.Peers[0], orig);
  EXPECT_FALSE(nm.Peers[1]->Expired);  // never expires
  EXPECT_FALSE(nm.Peers[2]->Expired);
  EXPECT_EQ(cap.Matching("clearing expired peer n1").size(), 1u);

  // The next map of the same expired peer is flagged again without a second log line; the
  // peer 2 key never counts, so the next expiry is peer 3's.
  NetworkMap again;
  // orig is still unflagged here, because flagging put a changed copy into nm and left the node
  // behind orig alone. It can therefore stand for the server sending the same peer again.
  again.Peers = {orig, Peer(2, base::Time()), Peer(3, kStart.Add(time_t(3600) * base::Second))};
  em.flagExpiredPeers(again, clock.Now());
  ExpectFlagged(again.Peers[0], orig);
  EXPECT_EQ(cap.Matching("clearing expired peer").size(), 1u);
  EXPECT_EQ(em.nextPeerExpiry(&again, clock.Now()), kStart.Add(time_t(3600) * base::Second));

  // A renewed key clears the record, so a later expiry is logged anew.
  NetworkMap renewed;
  // The clock is at 310 s, so this key runs until 370 s. The first call finds it valid and forgets
  // peer n1; after two more minutes, at 430 s, it is past due and logged a second time.
  renewed.Peers = {Peer(1, clock.Now().Add(base::Minute))};
  em.flagExpiredPeers(renewed, clock.Now());
  EXPECT_FALSE(renewed.Peers[0]->Expired);
  clock.Advance(2 * base::Minute);
  em.flagExpiredPeers(renewed, clock.Now());
  EXPECT_TRUE(renewed.Peers[0]->Expired);
  EXPECT_EQ(cap.Matching("clearing expired peer n1").size(), 2u);
}

TEST(Expiry, ServerFlaggedPeerAndExactExpiry) {
  base::FakeClock clock(kStart);
  Capture cap;
  expiryManager em(cap.Logf(), &clock, nullptr);
  NodeView byServer = Peer(1, kStart.Add(-base::Second), /*expired=*/true);
  NetworkMap nm;
  nm.Peers = {byServer, Peer(2, kStart)};
  em.flagExpiredPeers(nm, kStart);
  // Comparing pointers shows that the entry was not even replaced by an equal copy. The one log
  // line counted below is thus peer 2's.
  EXPECT_EQ(nm.Peers[0].get(), byServer.get());  // left as the server sent it
  EXPECT_TRUE(nm.Peers[1]->Expired);             // expiring exactly now counts as expired
  EXPECT_EQ(cap.Matching("clearing expired peer").size(), 1u);
}

TEST(Expiry, ServerClockAheadFlagsEarly) {
  base::FakeClock clock(kStart);
  expiryManager em({}, &clock, nullptr);
  // With a delta of 90 s, expiry is judged at kStart + 90 s: the key ending at 80 s is past, the
  // one ending at 100 s is not.
  em.onControlTime(kStart.Add(90 * base::Second));
  NetworkMap nm;
  nm.Peers = {Peer(1, kStart.Add(80 * base::Second)), Peer(2, kStart.Add(100 * base::Second))};
  em.flagExpiredPeers(nm, kStart);
  EXPECT_TRUE(nm.Peers[0]->Expired);
  EXPECT_FALSE(nm.Peers[1]->Expired);
}

TEST(Expiry, NextPeerExpiry) {
  base::FakeClock clock(kStart);
  Capture cap;
  expiryManager em(cap.Logf(), &clock, nullptr);
  // A null map is allowed and gives the zero time, which means there is nothing to wait for.
  EXPECT_TRUE(em.nextPeerExpiry(nullptr, kStart).IsZero());

  NetworkMap nm;
  // Peer 2 would be due first, at 1 minute, but is already flagged, and peer 3 is already past.
  // Neither counts, which leaves peer 1 at 10 minutes.
  nm.Peers = {Peer(1, kStart.Add(10 * base::Minute)), Peer(2, kStart.Add(base::Minute), true),
              Peer(3, kStart.Add(-base::Minute))};
  EXPECT_EQ(em.nextPeerExpiry(&nm, kStart), kStart.Add(10 * base::Minute));
  // The node's own key counts as well: 2 minutes comes before peer 1's 10.
  nm.SelfNode = Peer(9, kStart.Add(2 * base::Minute));
  EXPECT_EQ(em.nextPeerExpiry(&nm, kStart), kStart.Add(2 * base::Minute));

  // Server 10 minutes behind; a key that expired 5 minutes ago here is 5 minutes ahead there.
  em.onControlTime(kStart.Add(-10 * base::Minute));
  NetworkMap skew;
  skew.Peers = {Peer(1, kStart.Add(-5 * base::Minute))};
  // Returning the key's real expiry would give a time 5 minutes before local now. The answer is
  // moved to 30 s after now instead, so a timer armed from it still has a wait ahead.
  EXPECT_EQ(em.nextPeerExpiry(&skew, kStart), kStart.Add(30 * base::Second));
  EXPECT_EQ(cap.Matching("due to clock skew").size(), 1u);
}

// A local clock earlier than the trusted epoch cannot be used to judge any expiry. Flagging then
// leaves even a past key alone, the next expiry is zero even for a future key, and each of the two
// calls logs that it skipped.
TEST(Expiry, LocalClockBeforeEpochDoesNothing) {
  base::Time broken = base::Time::Unix(1600000000, 0);
  base::FakeClock clock(broken);
  Capture cap;
  expiryManager em(cap.Logf(), &clock, nullptr);
  NetworkMap nm;
  nm.Peers = {Peer(1, broken.Add(-base::Minute))};
  em.flagExpiredPeers(nm, broken);
  EXPECT_FALSE(nm.Peers[0]->Expired);
  nm.Peers = {Peer(1, broken.Add(base::Minute))};
  EXPECT_TRUE(em.nextPeerExpiry(&nm, broken).IsZero());
  EXPECT_EQ(cap.Matching("before hardcoded epoch; skipping").size(), 2u);
}

// The one-pass check answers as flagging a copy and asking for the next expiry would: whether
// anything would change, and else the same next expiry.
TEST(Expiry, WouldFlagAnswersAsFlaggingACopy) {
  const base::Time soon = kStart.Add(10 * base::Minute), sooner = kStart.Add(2 * base::Minute);
  // One map and what is expected of it. A null self leaves the map without a self node,
  // serverAhead may be negative for a server that is behind, and flags is the expected answer of
  // both ways of checking.
  struct Case {
    const char* name;
    std::vector<NodeView> peers;
    NodeView self;
    base::Duration serverAhead;
    bool flags;
  };
  const std::vector<Case> cases = {
      {"no peers", {}, {}, {}, false},
      {"none due", {Peer(1, soon), Peer(2, sooner), Peer(3, base::Time())}, {}, {}, false},
      {"self sooner", {Peer(1, soon)}, Peer(9, sooner), {}, false},
      {"one expired", {Peer(1, soon), Peer(2, kStart.Add(-base::Minute))}, {}, {}, true},
      {"expiring now", {Peer(1, kStart)}, {}, {}, true},
      {"already flagged", {Peer(1, kStart.Add(-base::Minute), true), Peer(2, soon)}, {}, {}, false},
      {"flagged, not yet due", {Peer(1, sooner, true), Peer(2, soon)}, {}, {}, false},
      {"due by the server's clock",
       {Peer(1, kStart.Add(5 * base::Minute))},
       {},
       6 * base::Minute,
       true},
      {"skewed behind", {Peer(1, kStart.Add(-5 * base::Minute))}, {}, -10 * base::Minute, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(kStart);
    // Two managers with equal state, so that flagging the copy through one cannot influence the
    // answer of the other.
    expiryManager check({}, &clock, nullptr), flag({}, &clock, nullptr);
    // Zero means that no server time was ever reported.
    if (c.serverAhead != base::Duration(0)) {
      check.onControlTime(kStart.Add(c.serverAhead));
      flag.onControlTime(kStart.Add(c.serverAhead));
    }
    NetworkMap nm;
    nm.Peers = c.peers;
    nm.SelfNode = c.self;
    base::Time next;
    const bool would = check.wouldFlagExpiredPeers(nm, kStart, &next);
    // The copied peer list refers to the same nodes, so an entry whose pointer differs after
    // flagging is one that was replaced.
    NetworkMap copy = nm;
    flag.flagExpiredPeers(copy, kStart);
    bool changed = false;
    for (size_t i = 0; i < nm.Peers.size(); i++)
      changed |= copy.Peers[i].get() != nm.Peers[i].get();
    EXPECT_EQ(would, c.flags);
    EXPECT_EQ(changed, c.flags);
    // next is compared only when nothing would be flagged; otherwise the map has to be flagged
    // before its next expiry is asked for.
    if (!would) {
      EXPECT_EQ(next, flag.nextPeerExpiry(&copy, kStart));
    }
  }

  // Once a peer was flagged, the next map must go through flagging, which forgets it when it
  // comes back with a new expiry; after that, the check passes again.
  base::FakeClock clock(kStart);
  expiryManager em({}, &clock, nullptr);
  NetworkMap nm;
  nm.Peers = {Peer(1, kStart.Add(-base::Minute))};
  base::Time next;
  ASSERT_TRUE(em.wouldFlagExpiredPeers(nm, kStart, &next));
  em.flagExpiredPeers(nm, kStart);
  nm.Peers = {Peer(1, soon)};
  // The peer is valid for another 10 minutes, yet the answer is true because the manager still
  // remembers flagging n1. Only the flagging pass below removes that record.
  EXPECT_TRUE(em.wouldFlagExpiredPeers(nm, kStart, &next));
  em.flagExpiredPeers(nm, kStart);
  EXPECT_FALSE(em.wouldFlagExpiredPeers(nm, kStart, &next));
  EXPECT_EQ(next, soon);
}

// The coordination client's server-time event, as the bus carries it.
struct TestControlTime {
  int64_t ClientID = 0;
  base::Time Value;
};

TEST(Expiry, ControlTimeFromTheBus) {
  auto bus = util::eventbus::New();
  base::FakeClock clock(kStart);
  expiryManager em({}, &clock, bus);
  // Subscribed before publishing, since the event is published just once.
  em.subscribeControlTime<TestControlTime>();
  auto pubc = bus->Client("test");
  auto pub = util::eventbus::Publish<TestControlTime>(pubc);
  // Two minutes is more than the one-minute tolerance, so the delta becomes non-zero and the loop
  // below can tell that the event has arrived.
  pub->Publish({.ClientID = 3, .Value = kStart.Add(2 * base::Minute)});
  // Delivery is asynchronous, so the delta is polled every 10 ms for up to about 5 s. If it never
  // arrives, the check after the loop fails instead of the test hanging.
  for (int i = 0; i < 500 && em.clockDelta() == base::Duration(0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(em.clockDelta(), 2 * base::Minute);
  em.Close();
  bus->Close();
}

}  // namespace
}  // namespace ipnlocal
