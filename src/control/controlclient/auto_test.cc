/*
 * Runs Auto against an in-process test control server and checks what reaches a recording
 * observer. AutoNode bundles a client with its log and observer, and the tests steer it by holding
 * callbacks, advancing a fake clock or changing the server's replies. Progress on other threads is
 * awaited with Eventually or WaitFor, while short real sleeps give an unwanted event time to show
 * up. The queue test bypasses the routines and sends statuses directly through AutoTestAccess.
 * Metrics are compared with a value taken earlier where an exact change matters, since they are
 * shared by the whole process.
 */
#include "control/controlclient/auto.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "control/controlclient/testutil_test.h"
#include "control/controlknobs/controlknobs.h"
#include "util/clientmetric/clientmetric.h"
#include "util/vizerror/vizerror.h"

namespace control::controlclient {

// Reaches Auto's private state through its friend declaration, which is why it sits outside the
// anonymous namespace: a struct in there would be a different type.
struct AutoTestAccess {
  // sendStatus drops the map unless both flags are true, so a test on an unstarted client must set
  // them by hand.
  static void SetState(Auto& c, bool loggedIn, bool inMapPoll) {
    std::lock_guard l(c.mu_);
    c.loggedIn_ = loggedIn;
    c.inMapPoll_ = inMapPoll;
  }
  static void Send(Auto& c, std::string url, std::shared_ptr<const types::netmap::NetworkMap> nm) {
    c.sendStatus("test", nullptr, url, std::move(nm));
  }
};

namespace {

using testutil::Eventually;
using testutil::LogSink;
using testutil::Metric;
using testutil::TestOptions;
using testutil::TestServer;

// Records the reports and, when asked, takes deltas (optionally holding them until released);
// the user profiles that come with deltas are taken as the backend takes them.
class Observer : public controlclient::Observer,
                 public NetmapDeltaUpdater,
                 public UserProfileUpdater {
 public:
  bool UpdateUserProfiles(const std::map<larkcfg::UserID, larkcfg::UserProfileView>&) override {
    return true;
  }
  void SetControlClientStatus(Client*, const Status& s) override {
    std::unique_lock l(mu_);
    // Blocks the client's observer queue while held, so later statuses pile up behind this one.
    cv_.wait(l, [&] { return !holdStatus_; });
    statuses_.push_back(s);
    cv_.notify_all();
  }
  bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>&) override {
    std::unique_lock l(mu_);
    // Counted and announced before the hold, so a test can tell that a delta has arrived while its
    // answer is still outstanding.
    deltaCalls_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdDeltas_; });
    return acceptDeltas_;
  }

  std::vector<Status> Statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }
  // Waits up to 10 s for a report that satisfies pred; returns it.
  std::optional<Status> WaitFor(const std::function<bool(const Status&)>& pred, size_t from = 0) {
    std::unique_lock l(mu_);
    std::optional<Status> found;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (size_t i = from; i < statuses_.size(); i++) {
        if (pred(statuses_[i])) {
          found = statuses_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return statuses_.size();
  }
  int DeltaCalls() {
    std::lock_guard l(mu_);
    return deltaCalls_;
  }
  void Hold(bool status, bool deltas) {
    std::lock_guard l(mu_);
    holdStatus_ = status;
    holdDeltas_ = deltas;
    // Wakes callbacks blocked on a hold that has just been lifted.
    cv_.notify_all();
  }
  void AcceptDeltas(bool b) {
    std::lock_guard l(mu_);
    acceptDeltas_ = b;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Status> statuses_;
  int deltaCalls_ = 0;
  bool holdStatus_ = false, holdDeltas_ = false, acceptDeltas_ = true;
};

bool HasMap(const Status& s) { return s.NetMap != nullptr; }

struct AutoNode {
  LogSink log;
  Observer obs;
  types::key::MachinePrivate mk = types::key::NewMachine();
  // Declared last and so destroyed first: the client shuts down while the observer and log it
  // points to still exist.
  std::unique_ptr<Auto> c;
  AutoNode(TestServer& srv, const std::function<void(Options&)>& mutate = nullptr) {
    Options o = TestOptions(srv, mk, &log);
    // Each node gets its own key, so Login completes without a user visiting a URL.
    o.AuthKey = srv.ctl.CreateAuthKey();
    o.Observer = &obs;
    // Runs after the defaults are filled in, so a test can override any of them, such as the
    // clock.
    if (mutate) mutate(o);
    auto r = Auto::New(o);
    EXPECT_TRUE(r) << r.error().String();
    c = std::move(*r);
  }
};

// Logs in with an auth key, streams, follows a peer's arrival, pauses and resumes, pushes host
// changes as a lite update and logs out.
TEST(AutoTest, LoginStreamPauseLogout) {
  TestServer srv;
  AutoNode a(srv);
  EXPECT_TRUE(a.c->AuthCantContinue()) << "no goal yet";
  a.c->Login(0);
  // The login success is reported before the map poll is restarted, so a logged-in status without
  // a map comes first.
  auto success = a.obs.WaitFor([](const Status& s) { return s.LoggedIn && !HasMap(s); });
  ASSERT_TRUE(success) << a.log.All();
  auto first = a.obs.WaitFor(HasMap);
  ASSERT_TRUE(first) << a.log.All();
  EXPECT_TRUE(first->LoggedIn && first->InMapPoll);
  ASSERT_TRUE(first->Persist);
  EXPECT_FALSE(first->Persist->PrivateNodeKey.IsZero());
  EXPECT_FALSE(a.c->AuthCantContinue());

  AutoNode b(srv);
  b.c->Login(0);
  // b joining changes a's peer list, which reaches a as a delta rather than as a new full map.
  ASSERT_TRUE(Eventually([&] { return a.obs.DeltaCalls() > 0; })) << a.log.All();

  size_t before = a.obs.Count();
  a.c->SetPaused(true);
  for (const char* r : {"authRoutine", "mapRoutine", "updateRoutine"}) {
    // A routine logs this line just before it blocks, so seeing all three shows that the pause
    // broke each one out of its wait or request.
    EXPECT_TRUE(Eventually([&] { return a.log.Has(std::string(r) + ": awaiting unpause"); }))
        << r << "\n"
        << a.log.All();
  }
  EXPECT_TRUE(a.log.Has("mapRoutine: paused"));
  // The pause cancels a running poll, and that cancellation must not surface as an error report.
  for (const auto& s : a.obs.Statuses()) EXPECT_FALSE(s.Err) << s.Err.String();
  // A map the old stream delivered while the pause took hold must not count as the resumed one.
  const size_t paused = a.obs.Count();
  a.c->SetPaused(false);
  auto resumed = a.obs.WaitFor(HasMap, paused);
  ASSERT_TRUE(resumed) << a.log.All();
  // The single peer is b, so the map after resuming includes the node that first arrived as a
  // delta.
  EXPECT_EQ(resumed->NetMap->Peers.size(), 1u);

  // A burst of host changes reaches the server as a lite update of the newest value.
  for (const char* name : {"one", "two", "three"}) {
    larkcfg::Hostinfo hi;
    hi.Hostname = name;
    hi.BackendLogID = "test-backend-log-id";
    a.c->SetHostinfo(&hi);
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& n : srv.ctl.Nodes()) {
      // The server also knows b, so the search is narrowed to a's machine key.
      if (n.node.Machine != a.mk.Public()) continue;
      for (const auto& req : n.mapRequests)
        if (req.OmitPeers && req.Hostinfo && req.Hostinfo->Hostname == "three") return true;
    }
    return false;
  })) << a.log.All();

  EXPECT_FALSE(a.c->Logout(base::Background()));
  // Starts at the count taken before the pause, which leaves out reports from the login phase.
  auto out = a.obs.WaitFor([](const Status& s) { return !s.LoggedIn && !s.Err; }, before);
  ASSERT_TRUE(out);
  a.c->Shutdown();
  EXPECT_TRUE(a.log.Has("Client.Shutdown done."));
  // The closed check in Logout comes before any request, so the server is not contacted.
  base::Error err = a.c->Logout(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "client closed");
}

// A rate-limited login waits the server's Retry-After, capped at 300 s, on the client's clock;
// the error reaches the observer.
TEST(AutoTest, RateLimitWaitIsCapped) {
  TestServer srv;
  base::FakeClock clock;
  // The server asks for 600 s, twice the cap, so the log line must show 300 s, printed as 5m0s.
  srv.ctl.SetUnavailable(429, 600);
  AutoNode a(srv, [&](Options& o) { o.Clock = &clock; });
  a.c->Login(0);
  ASSERT_TRUE(Eventually([&] { return a.log.Has("(retry after 5m0s)"); })) << a.log.All();
  auto report = a.obs.WaitFor([](const Status& s) { return s.Err != nullptr; });
  ASSERT_TRUE(report);
  EXPECT_TRUE(util::vizerror::As(report->Err));
  // Changed while the client is still waiting, so the next attempt is recognisable by its 1m0s
  // message.
  srv.ctl.SetUnavailable(429, 60);
  // Waits until the retry timer is armed on the fake clock; advancing earlier would not count
  // towards its 300 s.
  ASSERT_TRUE(clock.BlockUntil(1));
  // 299 s is one short of the cap, so no retry may happen yet. The 2 s added below make 301 s and
  // fire the timer.
  clock.Advance(299 * base::Second);
  // Real time, not fake: it lets a retry that fired too early reach the log before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.log.Has("(retry after 1m0s)")) << "still waiting";
  clock.Advance(2 * base::Second);
  ASSERT_TRUE(Eventually([&] { return a.log.Has("(retry after 1m0s)"); })) << a.log.All();
  srv.ctl.SetUnavailable(0, 0);
  ASSERT_TRUE(clock.BlockUntil(1));
  // One second past the 60 s delay. The server accepts requests again, so this attempt logs in and
  // a map follows.
  clock.Advance(61 * base::Second);
  EXPECT_TRUE(a.obs.WaitFor(HasMap)) << a.log.All();
}

// A delta the observer does not answer within 2 s (the client's clock) counts as refused: the
// session falls back to a full map.
TEST(AutoTest, DeltaDeadlineFallsBackToFullMap) {
  TestServer srv;
  base::FakeClock clock;
  AutoNode a(srv, [&](Options& o) { o.Clock = &clock; });
  a.c->Login(0);
  ASSERT_TRUE(a.obs.WaitFor(HasMap)) << a.log.All();
  size_t before = a.obs.Count();
  int64_t rebuilds = Metric("controlclient_map_response_handled_full_rebuild");
  // Holds delta answers but lets statuses through, so the fallback map is not blocked by the
  // status hold.
  a.obs.Hold(false, true);
  AutoNode b(srv);
  b.c->Login(0);
  // deliverUpdate arms its timeout before it queues the call, so once a delta has been counted the
  // deadline is already on the fake clock.
  ASSERT_TRUE(Eventually([&] { return a.obs.DeltaCalls() > 0; })) << a.log.All();
  size_t armed = clock.Armed();
  // Exactly the update deadline. The observer is still holding, so the client gives up on the
  // answer and refuses the delta.
  clock.Advance(2 * base::Second);
  ASSERT_TRUE(Eventually([&] {
    return Metric("controlclient_map_response_handled_full_rebuild") > rebuilds;
  })) << a.log.All();
  EXPECT_GE(armed, 1u);
  // The timed-out callback still occupies the observer queue, and the full map can be delivered
  // only after it returns.
  a.obs.Hold(false, false);
  // Looks past the reports counted before b joined, for a map that lists b as its one peer.
  auto full = a.obs.WaitFor(
      [](const Status& s) { return HasMap(s) && s.NetMap->Peers.size() == 1; }, before);
  ASSERT_TRUE(full) << a.log.All();
}

// The skip rule, and the queue dropping a stale map report while the observer is busy.
TEST(AutoTest, StatusQueueSkipsStaleMaps) {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  auto p = std::make_shared<types::persist::Persist>();
  Status withMap{.LoggedIn = true, .InMapPoll = true, .NetMap = nm, .Persist = p};
  // An equal copy at a different address, because a status is not skippable against itself.
  Status other = withMap;
  Status withURL = withMap;
  withURL.URL = "https://x";
  Status withErr = withMap;
  withErr.Err = base::NewError("e");
  Status noMap = withMap;
  noMap.NetMap.reset();
  Status otherFlags = withMap;
  otherFlags.InMapPoll = false;
  EXPECT_TRUE(Auto::canSkipStatus(&withMap, &other));
  EXPECT_FALSE(Auto::canSkipStatus(&withMap, &withMap)) << "not itself";
  EXPECT_FALSE(Auto::canSkipStatus(&withMap, nullptr));
  EXPECT_FALSE(Auto::canSkipStatus(&withURL, &other));
  EXPECT_FALSE(Auto::canSkipStatus(&withErr, &other));
  EXPECT_FALSE(Auto::canSkipStatus(&noMap, &other));
  EXPECT_FALSE(Auto::canSkipStatus(&withMap, &noMap));
  EXPECT_FALSE(Auto::canSkipStatus(&withMap, &otherFlags));

  // Both settings queue the same four statuses: a map, a URL and two more maps. The second map is
  // stale once the third is queued, so three are delivered with skipping on and four with it off.
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    TestServer srv;
    controlknobs::Knobs knobs;
    knobs.DisableSkipStatusQueue = disable;
    AutoNode a(srv, [&](Options& o) {
      // Without the routines, only the statuses sent by this test enter the queue.
      o.SkipStartForTests = true;
      o.ControlKnobs = &knobs;
    });
    AutoTestAccess::SetState(*a.c, true, true);
    int64_t skippable = Metric("controlclient_auto_status_queue_skippable");
    int64_t skipped = Metric("controlclient_auto_status_queue_skipped");
    a.obs.Hold(true, false);
    AutoTestAccess::Send(*a.c, "", std::make_shared<types::netmap::NetworkMap>());
    ASSERT_TRUE(Eventually([&] { return Metric("controlclient_auto_status_queued") > 0; }));
    // The first map must pass its skip check while it is still the newest. Checked later, it would
    // be compared with the third map and dropped too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first is being delivered
    AutoTestAccess::Send(*a.c, "https://login.test/u", nullptr);
    AutoTestAccess::Send(*a.c, "", std::make_shared<types::netmap::NetworkMap>());
    AutoTestAccess::Send(*a.c, "", std::make_shared<types::netmap::NetworkMap>());
    a.obs.Hold(false, false);
    ASSERT_TRUE(Eventually([&] { return a.obs.Count() >= (disable ? 4u : 3u); }));
    // Leaves time for an extra delivery to appear before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = a.obs.Statuses();
    EXPECT_EQ(got.size(), disable ? 4u : 3u);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](auto& s) { return !s.URL.empty(); }))
        << "a login URL is always delivered";
    // The stale map counts as skippable under both settings, but as skipped only when the knob
    // allows the drop.
    EXPECT_EQ(Metric("controlclient_auto_status_queue_skippable"), skippable + 1);
    EXPECT_EQ(Metric("controlclient_auto_status_queue_skipped"), skipped + (disable ? 0 : 1));
  }
}

TEST(AutoTest, ShutdownOfAnUnstartedClient) {
  TestServer srv;
  // Declared before the node, so it still exists when the node's destructor calls Shutdown again.
  int shutdowns = 0;
  AutoNode a(srv, [&](Options& o) {
    o.SkipStartForTests = true;
    o.Shutdown = [&] { shutdowns++; };
  });
  auto t0 = base::Now();
  a.c->Shutdown();
  // The second call must return early, which the count of one callback below confirms.
  a.c->Shutdown();
  EXPECT_LT(base::Since(t0), base::Second) << "no wait for routines never started";
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(AuthCantContinue(nullptr));

  Status s1{.URL = "u"};
  Status s2 = s1;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&s1, nullptr));
  EXPECT_TRUE(Equal(&s1, &s2));
  auto m1 = std::make_shared<types::netmap::NetworkMap>();
  auto m2 = std::make_shared<types::netmap::NetworkMap>();
  m2->Domain = "other.example";
  s1.NetMap = m1;
  // A separate copy of the same map: Equal has to compare contents, as the two pointers differ.
  s2.NetMap = std::make_shared<types::netmap::NetworkMap>(*m1);
  EXPECT_TRUE(Equal(&s1, &s2));
  s2.NetMap = m2;
  EXPECT_FALSE(Equal(&s1, &s2)) << "maps differing in content";

  Options bad = TestOptions(srv, types::key::NewMachine(), nullptr);
  bad.ServerURL.clear();
  // The error comes from building the Direct client, and New passes it on without creating an
  // Auto.
  auto none = Auto::New(bad);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(), "controlclient.New: no server URL specified");
}

}  // namespace
}  // namespace control::controlclient
