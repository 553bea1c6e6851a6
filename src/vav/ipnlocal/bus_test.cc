/*
 * Tests LocalBackend's notification bus from both ends: watches run on threads of their own and
 * record what they receive, while the test thread sends records and compares. Watch drives most
 * tests, and its gate holds a registered watcher back so that a queue can be filled to an exact
 * length before reading starts. BusTestPeer reaches the backend's private state and addressed
 * sends, and Metric reads counters. A test has to wait for registration before it sends, since a
 * record sent earlier would miss the watch. Counters outlive a single backend, so tests compare
 * them with a baseline taken at their start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "types/logger/capture_test.h"
#include "types/persist/persist.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

// Sets the backend state that the backend's other parts own.
struct BusTestPeer {
  static void SetState(LocalBackend& b, vav::State s, std::string authURL) {
    // Watch threads read these fields while the test thread writes them, so both change under the
    // backend's own lock and no watcher sees a new state paired with an old URL.
    std::lock_guard lk(b.mu_);
    b.state_ = s;
    b.authURL_ = std::move(authURL);
  }
  // Counts registered watches. Tests use it to show that a refused, closed or finished watch
  // leaves no entry behind.
  static size_t Watchers(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.notifyWatchers_.size();
  }
  static void SendTo(LocalBackend& b, const notificationTarget& t, const vav::Notify& n) {
    b.sendTo(t, n);
  }
};

namespace {

using namespace std::chrono_literals;
using vav::Notify;
using vav::NotifyWatchOpt;
using Peer = BusTestPeer;

constexpr auto kWait = 10s;

// Looks a metric up by name in the process-wide list. An unknown name gives -1 both before and
// after, so a check for baseline + 1 fails instead of passing by accident.
int64_t Metric(std::string_view name) {
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

// An actor of one user and, optionally, one client.
struct FakeActor final : vav::ipnauth::Actor {
  FakeActor(std::string uid, int pid) : uid(std::move(uid)), pid(pid) {}
  base::Error CheckProfileAccess(const vav::LoginProfileView&, vav::ipnauth::ProfileAccess,
                                 const vav::ipnauth::AuditLogFunc&) override {
    return nullptr;
  }
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override {
    // A pid of 0 stands for an actor without a client: the value-initialized pair carries false,
    // so the ID in it is not to be used.
    if (pid == 0) return {};
    return {vav::ipnauth::ClientID::FromPID(pid), true};
  }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  vav::WindowsUserID UserID() const override { return vav::WindowsUserID(uid); }
  base::Result<std::string> Username() override { return uid; }
  std::string uid;
  int pid;
};

// An engine that answers status requests by counting them and adds one peer to statuses.
struct FakeEngine final : testutil::NopEngine {
  void RequestStatus() override { requests++; }
  // Notes whether the caller asked for peers, then adds one peer under a fresh key. That single
  // peer is the one InitialStatusAndEnginePolling expects to find in the initial status.
  void UpdateStatus(vav::ipnstate::StatusBuilder& sb) override {
    wantPeers = sb.WantPeers;
    sb.AddPeer(types::key::NewNode().Public(), std::make_shared<vav::ipnstate::PeerStatus>());
  }
  // Atomic because the test thread polls these while the backend may be calling the engine from
  // another thread.
  std::atomic<int> requests{0};
  std::atomic<bool> wantPeers{false};
};

// One watch on its own thread, recording what it receives. A gated watch blocks once it is
// registered, before it reads anything, until Release.
class Watch {
 public:
  Watch(LocalBackend& b, NotifyWatchOpt mask, std::shared_ptr<vav::ipnauth::Actor> actor = nullptr,
        bool gated = false)
      : gate_(gateP_.get_future().share()) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    // Without gating, the promise is fulfilled before the thread starts, so the wait in the
    // registration callback returns at once.
    if (!gated) gateP_.set_value();
    th_ = std::thread([this, &b, mask, actor] {
      b.WatchNotificationsAs(
          ctx_, actor, mask,
          [this] {
            {
              // The inner scope drops mu_ before the gate wait. Holding it there would block
              // WaitAdded and Got until Release, and a gated test could never reach its Release.
              std::lock_guard lk(mu_);
              added_ = true;
            }
            cv_.notify_all();
            gate_.wait();
          },
          [this](const Notify& n) {
            // Runs on the watch thread and copies the message under mu_. Returning true asks the
            // backend to go on, so a Watch ends through cancellation or because the backend closes
            // it.
            std::lock_guard lk(mu_);
            got_.push_back(n);
            cv_.notify_all();
            return true;
          });
      // Reached once the watch call has returned. Setting ended_ wakes WaitFor and WaitEnded
      // early, so a closed watch doesn't cost a test the full kWait.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Cancels first, then opens the gate, because a watch still blocked there can't notice the
  // cancellation and the join would hang. The thread uses the backend by reference, so a Watch has
  // to be destroyed before its backend; the tests declare it later for that reason.
  ~Watch() {
    cancel_();
    Release();
    th_.join();
  }
  // Waits until the watch is registered.
  void WaitAdded() {
    // An ended watch satisfies the wait too, so a refused one doesn't stall here. A timeout
    // records a failure but returns only from this helper, and the test goes on.
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, kWait, [&] { return added_ || ended_; }));
  }
  void Release() {
    // Tests call this and the destructor calls it again; the exchange lets just the first call
    // through. For an ungated watch the promise was already fulfilled in the constructor, so
    // set_value throws future_error, which is expected here.
    if (!released_.exchange(true)) {
      try {
        gateP_.set_value();
      } catch (const std::future_error&) {
      }
    }
  }
  // Waits until n messages arrived (or the watch ended) and returns what arrived.
  std::vector<Notify> WaitFor(size_t n) {
    // A timeout is not reported: the caller gets whatever has arrived, perhaps nothing. Callers
    // therefore check the size before they index into the result.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return got_.size() >= n || ended_; });
    return got_;
  }
  bool WaitEnded() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return ended_; });
  }
  std::vector<Notify> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;  // guards added_, ended_ and got_
  std::condition_variable cv_;
  bool added_ = false, ended_ = false;
  std::vector<Notify> got_;
  // Has to stay above gate_, which is initialized from this promise's future; members are built in
  // declaration order.
  std::promise<void> gateP_;
  std::shared_future<void> gate_;
  std::atomic<bool> released_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread th_;
};

// Builds a record whose ErrMessage is only a label, so that a test can tell which sends arrived
// and in what order.
Notify Msg(std::string tag) {
  Notify n;
  n.ErrMessage = std::move(tag);
  return n;
}

TEST(Bus, RefusedMasksGetOneErrorAndNoSession) {
  // The second mask also carries the first one's bit but expects the rate-limit text, which pins
  // the order of the checks. The fourth keeps the third's bit and adds two more, so it has to get
  // past the third's error to reach its own.
  struct Case {
    uint64_t mask;
    std::string want;
  } cases[] = {
      {0x8,
       "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
       "NotifyInitialStatus instead"},
      {0x100 | 0x8, "the NotifyRateLimit VAV bus subscription bit is no longer supported"},
      {0x80000, "NotifySuspendWhenBehind requires NotifyInitialState"},
      {0x80000 | 0x2 | 0x10000,
       "NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect"},
  };
  LocalBackend b({});
  for (const auto& c : cases) {
    std::vector<Notify> got;
    bool added = false;
    // Runs on the test's thread with a context that is never cancelled and a callback that always
    // returns true. A refused watch must therefore return by itself, or the loop would hang here.
    b.WatchNotifications(
        base::Background(), NotifyWatchOpt(c.mask), [&] { added = true; },
        [&](const Notify& n) {
          got.push_back(n);
          return true;
        });
    ASSERT_EQ(got.size(), 1u) << c.mask;
    EXPECT_EQ(got[0].ErrMessage, c.want);
    EXPECT_FALSE(got[0].Version.empty());
    EXPECT_FALSE(added);
    EXPECT_EQ(Peer::Watchers(b), 0u);
  }
}

// Checks which fields the first message carries for a given mask, and that private node keys are
// gone from it, from later records and from Prefs().
TEST(Bus, FirstMessageByMaskWithoutPrivateKeys) {
  LocalBackend b({});
  auto p = vav::NewPrefs();
  p->Persist = std::make_shared<types::persist::Persist>();
  // A real key is planted so that the IsZero checks below prove it was removed; the login name
  // next to it has to survive.
  p->Persist->PrivateNodeKey = types::key::NewNode();
  p->Persist->UserProfile.LoginName = "alice@example.com";
  b.SetPrefs(p->View());
  Peer::SetState(b, vav::State::NeedsLogin, "https://login.example/a/1");

  Watch w(b, vav::NotifyInitialState | vav::NotifyInitialPrefs);
  auto got = w.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].SessionID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(got[0].State, vav::State::NeedsLogin);
  EXPECT_EQ(got[0].BrowseToURL, "https://login.example/a/1");
  ASSERT_TRUE(got[0].Prefs.Valid());
  EXPECT_TRUE(got[0].Prefs.Persist().Get().PrivateNodeKey.IsZero());
  EXPECT_EQ(got[0].Prefs.Persist().Get().UserProfile.LoginName, "alice@example.com");
  EXPECT_TRUE(b.Prefs().Persist().Get().PrivateNodeKey.IsZero());

  // A sent record with preferences loses its keys too; the caller's record is untouched.
  Notify n;
  n.Prefs = p->View();
  b.SendNotify(n);
  got = w.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Prefs.Persist().Get().PrivateNodeKey.IsZero());
  EXPECT_FALSE(p->Persist->PrivateNodeKey.IsZero());

  // The URL is offered only while a login is needed.
  Peer::SetState(b, vav::State::Running, "https://login.example/a/1");
  Watch running(b, vav::NotifyInitialState);
  got = running.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].BrowseToURL);
  // Two watches on one backend must not share a session ID, since ResumeWatchNotifications finds a
  // watch by that ID alone.
  EXPECT_NE(got[0].SessionID, w.Got()[0].SessionID);

  // Health alone gives no first message.
  Watch health(b, vav::NotifyInitialHealthState);
  health.WaitAdded();
  // If the health bit had produced a first message, that one would sit at index 0 instead of
  // "after".
  b.SendNotify(Msg("after"));
  got = health.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ErrMessage, "after");
}

TEST(Bus, InitialStatusAndEnginePolling) {
  base::FakeClock clock;
  auto eng = std::make_shared<FakeEngine>();
  LocalBackend b({.Clock = &clock, .Engine = eng});
  Peer::SetState(b, vav::State::Starting, "");
  {
    // The inner block ends this watch before the polling part begins, so the request counts below
    // belong to the second watch alone.
    Watch w(b, vav::NotifyInitialStatus | vav::NotifyPeerChanges);
    auto got = w.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].InitialStatus);
    EXPECT_EQ(got[0].InitialStatus->BackendState, "Starting");
    EXPECT_EQ(got[0].InitialStatus->Peer->size(), 1u);  // the engine's share
    EXPECT_TRUE(eng->wantPeers);
    // The initial status is gathered through UpdateStatus, which set wantPeers; no asynchronous
    // status request may be made for it.
    EXPECT_EQ(eng->requests, 0);
  }

  Watch w(b, vav::NotifyWatchEngineUpdates);
  w.WaitAdded();
  // Polls in real time, up to 1000 steps of 5 ms, because the requests come from another thread.
  // It returns the count itself, so a request too many fails the comparison just as a missing one
  // does.
  auto requestsReach = [&](int n) {
    for (int i = 0; i < 1000 && eng->requests < n; i++) std::this_thread::sleep_for(5ms);
    return eng->requests.load();
  };
  EXPECT_EQ(requestsReach(1), 1);  // at once
  // Only the fake clock moves: each step of 2 s is expected to bring one further request, from 1
  // to 2 and then to 3.
  clock.Advance(2 * base::Second);
  EXPECT_EQ(requestsReach(2), 2);
  clock.Advance(2 * base::Second);
  EXPECT_EQ(requestsReach(3), 3);
}

// Pins the queue limit from both sides. With the reader gated, 128 sends are all delivered later;
// one more closes the watch, and the backlog is replaced by a single error message.
TEST(Bus, LaggingWatcherIsClosedAtTheQueueLimit) {
  // Shared by both rounds, so finding one matching line at the end also shows that the 128-send
  // round logged none.
  types::logger::testing::Capture l;
  for (int sends : {128, 129}) {
    LocalBackend b({.Logf = l.Logf()});
    const int64_t closed0 = Metric("localbackend_watch_vav_bus_behind_closed");
    Watch w(b, NotifyWatchOpt{}, nullptr, /*gated=*/true);
    w.WaitAdded();
    for (int i = 0; i < sends; i++) b.SendNotify(Msg(std::to_string(i)));
    w.Release();
    if (sends == 128) {
      auto got = w.WaitFor(128);
      ASSERT_EQ(got.size(), 128u);
      // Tags start at 0, so the last of 128 is "127"; seeing it shows that the newest message was
      // kept.
      EXPECT_EQ(got.back().ErrMessage, "127");
      EXPECT_EQ(Peer::Watchers(b), 1u);
      EXPECT_EQ(Metric("localbackend_watch_vav_bus_behind_closed"), closed0);
      continue;
    }
    // Got is read only after the watch has ended, so the single message is the final result and
    // not a snapshot taken halfway.
    ASSERT_TRUE(w.WaitEnded());
    auto got = w.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ErrMessage, "VAV bus consumer fell behind; closing watch");
    EXPECT_EQ(Peer::Watchers(b), 0u);
    EXPECT_EQ(Metric("localbackend_watch_vav_bus_behind_closed"), closed0 + 1);
    EXPECT_EQ(l.Matching("fell behind; closing the watch").size(), 1u);
  }
}

// An in-process watcher that asked not to be dropped holds the sender up; when it stops
// reading, the blocked sender lets go.
TEST(Bus, BlockingWatcherThatQuitsReleasesTheSender) {
  LocalBackend b({});
  const int64_t blocked0 = Metric("localbackend_watch_vav_bus_behind_blocked");
  std::promise<void> gate;
  std::atomic<bool> added{false};
  std::thread watcher([&] {
    b.WatchNotifications(
        base::Background(), vav::NotifyInProcessNoDisconnect,
        [&] {
          added = true;
          gate.get_future().wait();
        },
        [](const Notify&) { return false; });
  });
  while (!added) std::this_thread::yield();
  // Fills the queue to the 128 messages it holds while the watcher sits in its registration
  // callback, so the next send finds no room.
  for (int i = 0; i < 128; i++) b.SendNotify(Msg("fill"));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    b.SendNotify(Msg("blocks"));
    sent = true;
  });
  // The counter shows that the sender has met the full queue, which makes the check that sent is
  // still false meaningful. The wait is bounded at 1000 steps of 1 ms.
  for (int i = 0; i < 1000 && Metric("localbackend_watch_vav_bus_behind_blocked") == blocked0;
       i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Metric("localbackend_watch_vav_bus_behind_blocked"), blocked0 + 1);
  EXPECT_FALSE(sent);
  // Lets the watcher read one message; its callback returns false and the watch ends. Were the
  // sender not let go, sender.join() would never return.
  gate.set_value();
  watcher.join();
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(Peer::Watchers(b), 0u);
}

TEST(Bus, SuspendedWatcherGetsNothingUntilResumed) {
  LocalBackend b({});
  const int64_t suspended0 = Metric("localbackend_watch_vav_bus_behind_suspended");
  const int64_t live0 = Metric("localbackend_current_watch_vav_bus");
  // Suspension is accepted only together with NotifyInitialState, as the refused masks above show:
  // a resumed watcher needs a fresh first message to start over from.
  Watch w(b, vav::NotifyInitialState | vav::NotifySuspendWhenBehind, nullptr, /*gated=*/true);
  w.WaitAdded();
  EXPECT_EQ(Metric("localbackend_current_watch_vav_bus"), live0 + 1);
  // These 129 sends overflow the gated queue, so the watch is suspended. The send that follows
  // must be dropped without counting a second suspension.
  for (int i = 0; i < 129; i++) b.SendNotify(Msg(std::to_string(i)));
  b.SendNotify(Msg("while suspended"));
  EXPECT_EQ(Metric("localbackend_watch_vav_bus_behind_suspended"), suspended0 + 1);
  w.Release();
  auto got = w.WaitFor(2);
  // The backlog is discarded: of everything sent, the watcher sees just its first message and the
  // suspension notice.
  ASSERT_EQ(got.size(), 2u);
  const std::string id = got[0].SessionID;  // the first message
  EXPECT_TRUE(got[1].Suspended);
  // Absence can't be waited for, so this gives a stray message 50 ms to show up before the count
  // is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.Got().size(), 2u);
  EXPECT_EQ(Peer::Watchers(b), 1u);

  EXPECT_EQ(b.ResumeWatchNotifications(base::Background(), "0123456789abcdef").String(),
            "no VAV bus watch session \"0123456789abcdef\"");
  ASSERT_FALSE(b.ResumeWatchNotifications(base::Background(), id));
  b.SendNotify(Msg("resumed"));
  // Counts all messages so far: the first message, the notice, the fresh first message under the
  // same session ID, and "resumed".
  got = w.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].SessionID, id);  // a fresh first message
  EXPECT_EQ(got[2].State, vav::State::NoState);
  EXPECT_EQ(got[3].ErrMessage, "resumed");
}

larkcfg::NodeView PeerNode(int64_t id, std::string name) {
  larkcfg::Node n;
  n.ID = larkcfg::NodeID(id);
  n.Name = std::move(name);
  return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
}

// Sends one record to watchers with different masks and checks that each gets its own version of
// it. The later part checks that the backend remembers, per watcher, which user profiles it has
// already delivered.
TEST(Bus, TrimmedToEachWatchersMask) {
  LocalBackend b({});
  // A network map makes the drive glue announce the share list from a task of its own unless
  // that list went out before; sent here first, it stays out of the watchers' messages.
  b.driveNotifyShares({});
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->Peers = {PeerNode(1, "one"), PeerNode(2, "two")};
  // Set before any watch exists, so the map change itself adds no message and the indexes below
  // stay exact.
  b.SetNetMap(nm);
  Watch changes(b, vav::NotifyPeerChanges);
  Watch patches(b, vav::NotifyPeerPatches | vav::NotifyPeerWireGuardState);
  Watch none(b, NotifyWatchOpt{});
  changes.WaitAdded();
  patches.WaitAdded();
  none.WaitAdded();
  auto pw = patches.WaitFor(1);  // the peer-state watcher's first message
  ASSERT_EQ(pw.size(), 1u);
  EXPECT_TRUE(pw[0].PeerState);

  Notify n;
  n.PeerChangedPatch.emplace();
  for (int64_t id : {1, 99}) {  // 99 is not in the map
    auto pc = std::make_shared<larkcfg::PeerChange>();
    pc->NodeID = larkcfg::NodeID(id);
    n.PeerChangedPatch->push_back(pc);
  }
  n.PeerState.emplace();
  b.SendNotify(n);

  // This watcher asked for whole peers, not patches, so the patch for node 1 arrives as the full
  // node "one". Node 99 has no entry to expand and is left out.
  auto c = changes.WaitFor(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].PeerChangedPatch);
  EXPECT_FALSE(c[0].PeerState);
  ASSERT_TRUE(c[0].PeersChanged);
  ASSERT_EQ(c[0].PeersChanged->size(), 1u);
  EXPECT_EQ((*c[0].PeersChanged)[0]->Name, "one");
  auto p = patches.WaitFor(2);
  ASSERT_EQ(p.size(), 2u);
  // A patch watcher gets both entries as sent, including the one for the unknown node 99.
  EXPECT_EQ(p[1].PeerChangedPatch->size(), 2u);
  EXPECT_FALSE(p[1].PeersChanged);
  EXPECT_TRUE(p[1].PeerState);
  auto z = none.WaitFor(1);
  // Trimming removes fields, not messages: a watcher with an empty mask still receives the record.
  ASSERT_EQ(z.size(), 1u);
  EXPECT_FALSE(z[0].PeerChangedPatch);
  EXPECT_FALSE(z[0].PeersChanged);

  // A user profile reaches a peers watcher once, until the self node's user changes.
  auto profiles = [](std::vector<int64_t> ids) {
    Notify n;
    auto& m = n.UserProfiles.emplace();
    for (int64_t id : ids) m[larkcfg::UserID(id)].LoginName = "u" + std::to_string(id);
    return n;
  };
  auto self = [](int64_t user) {
    Notify n;
    n.SelfChange = std::make_shared<larkcfg::Node>();
    n.SelfChange->User = larkcfg::UserID(user);
    return n;
  };
  // Index 0 is the patch record, so these eight sends land at 1 to 8. Profile 7 passes at 2, only
  // 8 is new at 3, and 4 and 6 carry none, since repeating user 1 at 5 resets nothing. User 2 at 7
  // clears the memory, so 7 passes again at 8.
  b.SendNotify(self(1));
  b.SendNotify(profiles({7}));
  b.SendNotify(profiles({7, 8}));
  b.SendNotify(profiles({7}));
  b.SendNotify(self(1));
  b.SendNotify(profiles({7}));
  b.SendNotify(self(2));
  b.SendNotify(profiles({7}));
  c = changes.WaitFor(9);
  ASSERT_EQ(c.size(), 9u);
  auto keys = [](const Notify& n) {
    std::vector<int64_t> out;
    if (n.UserProfiles) {
      for (const auto& [id, up] : *n.UserProfiles) out.push_back(id.value());
    }
    return out;
  };
  EXPECT_THAT(keys(c[2]), ::testing::ElementsAre(7));
  EXPECT_THAT(keys(c[3]), ::testing::ElementsAre(8));
  EXPECT_FALSE(c[4].UserProfiles);
  EXPECT_FALSE(c[6].UserProfiles);
  EXPECT_THAT(keys(c[8]), ::testing::ElementsAre(7));
  z = none.WaitFor(9);
  ASSERT_EQ(z.size(), 9u);
  for (const auto& m : z) EXPECT_FALSE(m.UserProfiles);
}

TEST(Bus, AddressedByUserAndClient) {
  LocalBackend b({});
  // Both actors share a user and differ in client, which lets the test tell a send to one client
  // from a send to the whole user.
  auto a1 = std::make_shared<FakeActor>("S-1-5-21-1-1001", 11);
  auto a2 = std::make_shared<FakeActor>("S-1-5-21-1-1001", 12);
  auto other = std::make_shared<FakeActor>("S-1-5-21-1-1002", 13);
  Watch wa1(b, NotifyWatchOpt{}, a1), wa2(b, NotifyWatchOpt{}, a2), wo(b, NotifyWatchOpt{}, other),
      wnone(b, NotifyWatchOpt{});
  for (Watch* w : {&wa1, &wa2, &wo, &wnone}) w->WaitAdded();

  Peer::SendTo(b, toNotificationTarget(a1.get()), Msg("a1"));
  Peer::SendTo(b, {vav::WindowsUserID("S-1-5-21-1-1001"), {}}, Msg("user"));
  // A null actor gives a target that matches every watch. As this goes last, a message delivered
  // to the wrong watch would come before "all" and break the lists below.
  Peer::SendTo(b, toNotificationTarget(nullptr), Msg("all"));
  auto tags = [](Watch& w, size_t n) {
    std::vector<std::string> out;
    for (const auto& m : w.WaitFor(n)) out.push_back(m.ErrMessage.value_or(""));
    return out;
  };
  EXPECT_THAT(tags(wa1, 3), ::testing::ElementsAre("a1", "user", "all"));
  EXPECT_THAT(tags(wa2, 2), ::testing::ElementsAre("user", "all"));
  EXPECT_THAT(tags(wo, 1), ::testing::ElementsAre("all"));
  EXPECT_THAT(tags(wnone, 1), ::testing::ElementsAre("all"));
}

TEST(Bus, HealthActionsFoldedIntoTextUnlessAsked) {
  LocalBackend b({});
  Watch plain(b, NotifyWatchOpt{});
  Watch actions(b, vav::NotifyHealthActions);
  plain.WaitAdded();
  actions.WaitAdded();
  Notify n;
  n.Health = std::make_shared<health::State>();
  auto& w = n.Health->Warnings.emplace()["update"];
  w.Text = "An update is available.";
  w.PrimaryAction = health::UnhealthyStateAction{.URL = "https://u.example/", .Label = "Update"};
  (*n.Health->Warnings)["other"].Text = "Plain.";
  b.SendNotify(n);
  auto p = plain.WaitFor(1);
  ASSERT_EQ(p.size(), 1u);
  const auto& pw = p[0].Health->Warnings->at("update");
  // For a watcher that didn't ask for actions, the label, a colon and the URL are appended to the
  // text and the action is removed.
  EXPECT_EQ(pw.Text, "An update is available. Update: https://u.example/");
  EXPECT_FALSE(pw.PrimaryAction);
  EXPECT_EQ(p[0].Health->Warnings->at("other").Text, "Plain.");
  auto a = actions.WaitFor(1);
  ASSERT_EQ(a.size(), 1u);
  // Both watchers were sent the same shared health state, so the rewriting for the plain one must
  // work on a copy; otherwise this text would have changed too.
  EXPECT_EQ(a[0].Health->Warnings->at("update").Text, "An update is available.");
  EXPECT_TRUE(a[0].Health->Warnings->at("update").PrimaryAction);
}

// Many watchers come and go, fall behind, are resumed and read while several senders send.
TEST(Bus, ConcurrentWatchersAndSenders) {
  LocalBackend b({});
  const int64_t live0 = Metric("localbackend_current_watch_vav_bus");
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; s++) {
    senders.emplace_back([&, s] {
      for (int i = 0; !stop.load(); i++) {
        Notify n;
        // The periods 2, 3 and 7 differ, so profiles, self changes and broadcast or addressed
        // sends occur in varying combinations. Addressed sends go to user s, which matches the
        // watchers with w % 4 == s.
        if (i % 3 == 0) n.UserProfiles.emplace()[larkcfg::UserID(i % 5)].LoginName = "x";
        if (i % 7 == 0) n.SelfChange = std::make_shared<larkcfg::Node>();
        if (i % 2 == 0) {
          b.SendNotify(n);
        } else {
          Peer::SendTo(b, {vav::WindowsUserID("S-1-5-21-" + std::to_string(s)), {}}, n);
        }
      }
    });
  }
  const NotifyWatchOpt masks[] = {
      NotifyWatchOpt{},
      vav::NotifyInitialState | vav::NotifySuspendWhenBehind,
      vav::NotifyPeerChanges | vav::NotifyInitialPrefs,
      vav::NotifyInProcessNoDisconnect,
  };
  std::vector<std::thread> watchers;
  for (int w = 0; w < 32; w++) {
    watchers.emplace_back([&, w] {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      // The user and the mask both follow w % 4, so watchers of one user share a mask. Watcher 0
      // has pid 0 and thus no client ID.
      auto actor = std::make_shared<FakeActor>("S-1-5-21-" + std::to_string(w % 4), w);
      NotifyWatchOpt mask = masks[w % 4];
      int seen = 0;
      std::string sid;
      b.WatchNotificationsAs(ctx, actor, mask, nullptr, [&](const Notify& n) {
        if (!n.SessionID.empty()) sid = n.SessionID;
        // Resuming from the delivery callback is allowed: it takes the lock itself.
        if (n.Suspended || (!sid.empty() && seen % 50 == 49)) {
          b.ResumeWatchNotifications(ctx, sid);
        }
        if (w % 5 == 0) std::this_thread::sleep_for(1ms);  // a slow reader
        // Ends the watch after 400 + w * 10 messages, 400 for watcher 0 and 710 for watcher 31, so
        // the watches finish at different times under load.
        return ++seen < 400 + w * 10;
      });
      cancel();
    });
  }
  // Watchers go first: they end by counting messages, so stopping the senders earlier could leave
  // them waiting for good.
  for (auto& t : watchers) t.join();
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(Peer::Watchers(b), 0u);
  EXPECT_EQ(Metric("localbackend_current_watch_vav_bus"), live0);
}

}  // namespace
}  // namespace ipnlocal
