/*
 * Feeds hand-built status reports to a backend and checks the installed map, the saved
 * preferences, the log lines and the notifications that result. Most tests use a started backend
 * with a recording client, and send each status as if from that client, since reports from another
 * one are dropped. The two timer tests build a bare backend on a fake clock and pass a null client
 * instead. Notifications reach the watcher asynchronously, so tests wait for them, while state in
 * the backend can be read as soon as SetStatus returns.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "util/vizerror/vizerror.h"
#include "vav/ipnlocal/core_fixture_test.h"

namespace ipnlocal {
namespace {

using control::controlclient::Status;
using coretest::Node;
using coretest::Watcher;

larkcfg::NodeView makeNode(int id, base::Time keyExpiry = {}) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = larkcfg::NodeID(id);
  n->StableID = larkcfg::StableNodeID("s" + std::to_string(id));
  n->Name = "node" + std::to_string(id) + ".example.";
  n->Key = types::key::NewNode().Public();
  n->KeyExpiry = keyExpiry;
  n->MachineAuthorized = true;
  auto a = base::netip::AddrFrom4({100, 64, 0, static_cast<uint8_t>(id)});
  n->Addresses = std::vector<base::netip::Prefix>{base::netip::PrefixFrom(a, 32)};
  n->AllowedIPs = n->Addresses;
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

// The self node takes id 1, so peers should use other ids. Each call also makes a new self key.
std::shared_ptr<types::netmap::NetworkMap> makeMap(std::vector<larkcfg::NodeView> peers,
                                                   base::Time selfExpiry = {}) {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->SelfNode = makeNode(1, selfExpiry);
  nm->NodeKey = nm->SelfNode->Key;
  nm->Peers = std::move(peers);
  nm->Domain = "example.com";
  return nm;
}

// A started backend whose coordination client is the recording one.
struct Started : Node {
  // The preferences are saved before Start so that it runs with a control URL already set. Failed
  // expectations here are reported but do not stop the test.
  Started() {
    EXPECT_EQ(Build(), nullptr) << logs.All();
    auto p = vav::NewPrefs();
    p->ControlURL = "https://control.example";
    CoreTestPeer::SavePrefs(*b, p->View());
    EXPECT_EQ(CoreTestPeer::Start(*b, {}), nullptr);
  }
  // The bare pointer stays valid after the backend drops the client, because Node::keep shares
  // ownership.
  control::controlclient::Client* cc() { return CoreTestPeer::CC(*b).get(); }
};

TEST(ControlStatus, MapIsInstalledAndWatchersTold) {
  Started n;
  // Peer lists are put in a notification only when a watcher wants them, hence the mask.
  Watcher w(*n.b, vav::NotifyPeerChanges);
  Status st;
  st.NetMap = makeMap({makeNode(2), makeNode(3)});
  CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  auto nm = n.b->currentNode()->NetMap();
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(nm->Domain, "example.com");
  ASSERT_TRUE(coretest::WaitFor(
      [&] { return w.Count([](const vav::Notify& m) { return m.SelfChange != nullptr; }) == 1; }));
  for (const auto& m : w.Got()) {
    if (!m.SelfChange) continue;
    ASSERT_TRUE(m.PeersChanged);
    EXPECT_EQ(m.PeersChanged->size(), 2u);
  }
  // The map's network was saved with the preferences.
  EXPECT_EQ(CoreTestPeer::RawPrefs(*n.b).ControlURL(), "https://control.example");
}

// The verbose diff line is formatted only when logged, and reads as it always has: the added
// peer's concise line, or "(none)" for a map with nothing new.
TEST(ControlStatus, NetmapDiffLineNamesWhatChanged) {
  Started n;
  // Nodes are made once and reused, because a second makeNode call would bring a new key and show
  // up as a change.
  const larkcfg::NodeView self = makeNode(1), peer = makeNode(2), added = makeNode(3);
  auto install = [&](std::vector<larkcfg::NodeView> peers) {
    auto nm = makeMap(std::move(peers));
    nm->SelfNode = self;
    nm->NodeKey = self->Key;
    Status st;
    st.NetMap = nm;
    CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  };
  install({peer});
  install({peer, added});
  EXPECT_TRUE(n.logs.Has("[v1] netmap diff:\n+ " + added->Key.ShortString())) << n.logs.All();
  // Has to be checked before the third install, which does log this line. The first install logged
  // no diff, having no earlier map.
  EXPECT_FALSE(n.logs.Has("[v1] netmap diff: (none)"));
  install({peer, added});
  EXPECT_TRUE(n.logs.Has("[v1] netmap diff: (none)")) << n.logs.All();
}

TEST(ControlStatus, OldClientIsIgnored) {
  Started n;
  // This client was never attached to the backend, so its address cannot match the current one.
  coretest::FakeClient stranger({});
  Status st;
  st.NetMap = makeMap({});
  CoreTestPeer::SetStatus(*n.b, &stranger, st);
  EXPECT_EQ(n.b->currentNode()->NetMap(), nullptr);
  EXPECT_TRUE(n.logs.Has("Ignoring SetControlClientStatus from old client"));
}

// A profile switch (a new client) while the network-lock sync runs without the lock: the map of
// the replaced client must not be installed.
TEST(ControlStatus, ClientReplacedDuringLKASyncDropsTheMap) {
  Started n;
  auto* first = n.cc();
  bool switched = false;
  CoreTestPeer::SetLKASyncHook(*n.b, [&] {
    // The flag keeps the switch to a single run, should the hook be called again.
    if (switched) return;
    switched = true;
    EXPECT_EQ(CoreTestPeer::Start(*n.b, {}), nullptr);  // runs in the unlocked window
  });
  Status st;
  st.NetMap = makeMap({makeNode(2)});
  CoreTestPeer::SetStatus(*n.b, first, st);
  EXPECT_TRUE(switched);
  // Comparing addresses is sound here: the first client is still held by Node::keep, so its memory
  // cannot have been reused for the second.
  EXPECT_NE(n.cc(), first);
  EXPECT_EQ(n.b->currentNode()->NetMap(), nullptr);
  EXPECT_TRUE(n.logs.Has("Ignoring SetControlClientStatus from old client")) << n.logs.All();
}

TEST(ControlStatus, VisibleErrorsReachWatchers) {
  Started n;
  Watcher w(*n.b, {});
  Status st;
  // One visible and one plain error go through the same path; only the first may produce an
  // ErrMessage.
  st.Err = util::vizerror::New("key expired, please log in again");
  CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  st.Err = base::NewError("internal detail");
  CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  ASSERT_TRUE(coretest::WaitFor(
      [&] { return w.Count([](const vav::Notify& m) { return m.ErrMessage.has_value(); }) == 1; }));
  for (const auto& m : w.Got()) {
    if (m.ErrMessage) {
      EXPECT_EQ(*m.ErrMessage, "key expired, please log in again");
    }
  }
  EXPECT_TRUE(n.logs.Has("Received error: internal detail"));
}

TEST(ControlStatus, LoginFinishesAPendingInteractiveLogin) {
  Started n;
  Watcher w(*n.b, {});
  Status urlSt;
  // The URL leaves authURL_ set, which is what marks a login as in progress when the next status
  // arrives.
  urlSt.URL = "https://login.example/a/123";
  CoreTestPeer::SetStatus(*n.b, n.cc(), urlSt);
  EXPECT_EQ(CoreTestPeer::AuthURL(*n.b), "https://login.example/a/123");
  ASSERT_FALSE(CoreTestPeer::RawPrefs(*n.b).WantRunning());

  Status done;
  done.LoggedIn = true;
  CoreTestPeer::SetStatus(*n.b, n.cc(), done);
  EXPECT_EQ(CoreTestPeer::AuthURL(*n.b), "");
  EXPECT_TRUE(CoreTestPeer::RawPrefs(*n.b).WantRunning());
  EXPECT_FALSE(CoreTestPeer::RawPrefs(*n.b).LoggedOut());
  // LoginFinished first, then the new preferences.
  ASSERT_TRUE(coretest::WaitFor([&] {
    return w.Count([](const vav::Notify& m) { return m.Prefs.Valid() && m.Prefs.WantRunning(); }) ==
           1;
  }));
  // Records the position of the first match of each kind, with -1 for not found. The check on
  // finished comes first so that -1 cannot pass as being earlier than prefs.
  int finished = -1, prefs = -1, i = 0;
  for (const auto& m : w.Got()) {
    if (m.LoginFinished && finished < 0) finished = i;
    if (m.Prefs.Valid() && m.Prefs.WantRunning() && prefs < 0) prefs = i;
    ++i;
  }
  ASSERT_GE(finished, 0);
  EXPECT_LT(finished, prefs);
  // The single BrowseToURL comes from the first status; finishing the login must not send another.
  EXPECT_EQ(w.Count([](const vav::Notify& m) { return m.BrowseToURL.has_value(); }), 1);
}

// With no auth URL pending and the engine not blocked, LoggedIn alone neither sends LoginFinished
// nor turns WantRunning on.
TEST(ControlStatus, LoggedInWithoutPendingLoginChangesNoWantRunning) {
  Started n;
  Watcher w(*n.b, {});
  Status st;
  st.LoggedIn = true;
  CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  EXPECT_FALSE(CoreTestPeer::RawPrefs(*n.b).WantRunning());
  // An absent notification cannot be waited for, so this gives a wrong one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.Count([](const vav::Notify& m) { return m.LoginFinished.has_value(); }), 0);
}

// The expired flag outlives the status that set it: the first map's key ended an hour ago, so the
// later auth URL blocks the engine. The next map's key has an hour left, which clears both the
// flag and the block.
TEST(ControlStatus, SelfKeyExpiryLatch) {
  Started n;
  base::Time past = base::RealClock().Now().Add(-base::Hour);
  Status st;
  st.NetMap = makeMap({}, past);
  CoreTestPeer::SetStatus(*n.b, n.cc(), st);
  // An auth URL while the key is expired blocks engine updates.
  CoreTestPeer::SetAuthURLLocked(*n.b, "https://login.example/x");
  EXPECT_TRUE(CoreTestPeer::Blocked(*n.b));
  // A map whose self key is valid again unblocks them.
  Status again;
  again.NetMap = makeMap({}, base::RealClock().Now().Add(base::Hour));
  CoreTestPeer::SetStatus(*n.b, n.cc(), again);
  EXPECT_FALSE(CoreTestPeer::Blocked(*n.b));
  // A map without a self node never counts the key as expired.
  Status noSelf;
  noSelf.NetMap = makeMap({});
  // Casting const away is allowed because makeMap created the map as a non-const object.
  std::const_pointer_cast<types::netmap::NetworkMap>(noSelf.NetMap)->SelfNode = {};
  CoreTestPeer::SetStatus(*n.b, n.cc(), noSelf);
  CoreTestPeer::SetAuthURLLocked(*n.b, "https://login.example/y");
  EXPECT_FALSE(CoreTestPeer::Blocked(*n.b));
}

TEST(ControlStatus, PeerExpiryTimerReappliesTheMap) {
  // Declared before the backend, so the clock is still there while the backend is destroyed.
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  LocalBackend b({.Clock = &clock});
  Status st;
  // A key ending at 5:00 arms the timer for 5:10, given the ten seconds of slack.
  st.NetMap = makeMap({makeNode(2, clock.Now().Add(5 * base::Minute))});
  CoreTestPeer::SetStatus(b, nullptr, st);  // no client: the disk-cache path
  auto first = b.currentNode()->netMapWithPeers();
  ASSERT_EQ(first->Peers.size(), 1u);
  EXPECT_FALSE(first->Peers[0]->Expired);
  // At 5:09 the key has already run out, but the flag is set only when the map is applied again.
  clock.Advance(5 * base::Minute + 9 * base::Second);
  EXPECT_FALSE(b.currentNode()->netMapWithPeers()->Peers[0]->Expired);
  // At 5:11 the timer has fired, and the handler has put the current map through the status path.
  clock.Advance(2 * base::Second);
  EXPECT_TRUE(b.currentNode()->netMapWithPeers()->Peers[0]->Expired);
}

// The timer is due at 1:10 and the clock goes to 2:00. The callback finds the count at 2 rather
// than the 1 it was armed with, and returns before its log line.
TEST(ControlStatus, LaterStatusDisarmsTheEarlierTimer) {
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  coretest::Logs logs;
  LocalBackend b({.Logf = logs.Logf(), .Clock = &clock});
  Status st;
  st.NetMap = makeMap({makeNode(2, clock.Now().Add(base::Minute))});
  CoreTestPeer::SetStatus(b, nullptr, st);
  Status other;
  other.LoggedIn = true;  // no map: no new timer, but the count moves on
  CoreTestPeer::SetStatus(b, nullptr, other);
  clock.Advance(2 * base::Minute);
  EXPECT_FALSE(logs.Has("netmap expiry timer triggered"));
}

}  // namespace
}  // namespace ipnlocal
