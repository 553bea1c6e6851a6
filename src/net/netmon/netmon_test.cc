/*
 * Checks change classification, the monitor's debounce and caches, the Windows watcher and the
 * address and route choices, without touching the host network. Pure functions get hand-built
 * snapshots, adapters and route rows. Monitor tests run through a Fixture whose fake clock,
 * snapshot, watcher and home-router lookup replace the real ones; a test swaps the snapshot,
 * queues a check and then waits for a counter, callback or published delta. Monitor and bus tasks
 * run on threads of their own, so shared test data is atomic or locked, and waits poll in real
 * time while the monitor's pauses follow the fake clock.
 */
#include "net/netmon/netmon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "net/netmon/testutil_test.h"
#include "net/netmon/winmon.h"
#include "util/clientmetric/clientmetric.h"

namespace net::netmon {
namespace {

using testutil::If;
using testutil::Snap;

Addr A(const char* s) { return base::netip::MustParseAddr(s); }

// Each case compares an old and a new snapshot. A change can be seen without being major: when the
// default interface goes down or is missing from the new state, the flags are set but no rebind is
// asked for, unless viability is forced.
TEST(ChangeDeltaTest, Flags) {
  auto eth = Snap({If("eth0", 2, true, {"10.0.0.2/24"})}, "eth0");
  auto eth2 = Snap({If("eth0", 2, true, {"10.0.0.3/24"})}, "eth0");
  auto wlan =
      Snap({If("eth0", 2, true, {"10.0.0.2/24"}), If("wlan0", 3, true, {"10.1.0.2/24"})}, "wlan0");
  // The address stays the same and just the up state differs, so InterfaceIPsChanged here comes
  // from the interface going down.
  auto down = Snap({If("eth0", 2, false, {"10.0.0.2/24"})}, "eth0");
  auto tunGained =
      Snap({If("eth0", 2, true, {"10.0.0.2/24"}), If("Brackwood", 9, true, {"100.101.102.103/32"})},
           "eth0");
  // A new interface with nothing but an fe80:: address has no routable address, so it must not
  // count as an IP change.
  auto llOnly =
      Snap({If("eth0", 2, true, {"10.0.0.2/24"}), If("dummy", 5, true, {"fe80::9/64"})}, "eth0");
  // The default route names an interface that is absent from the snapshot. The name differs from
  // eth0, so DefaultInterfaceChanged is set, yet the default is not viable and no rebind follows.
  auto missingDefault = Snap({If("eth0", 2, true, {"10.0.0.2/24"})}, "gone0");

  struct Case {
    const char* name;
    // The old and new snapshots; a null old one stands for the first change after start.
    StatePtr o, n;
    base::Duration jump;
    bool force;
    bool rebind, ipsChanged, defChanged;
    const char* reasons;  // the rebind-reason suffix of StateDesc, "" when not major
  } cases[] = {
      {"initial",
       nullptr,
       eth,
       {},
       false,
       true,
       true,
       true,
       "rebind-reason=[initial-state,default-if-changed,ips-changed,pac-proxy-changed]"},
      {"same", eth, eth, {}, false, false, false, false, ""},
      {"ip changed", eth, eth2, {}, false, true, true, false, "rebind-reason=[ips-changed]"},
      {"default changed",
       eth,
       wlan,
       {},
       false,
       true,
       true,
       true,
       "rebind-reason=[default-if-changed,ips-changed]"},
      {"default down", eth, down, {}, false, false, true, false, ""},
      {"default down forced",
       eth,
       down,
       {},
       true,
       true,
       true,
       false,
       "rebind-reason=[ips-changed,protocols-changed]"},
      {"default missing", eth, missingDefault, {}, false, false, false, true, ""},
      {"tunnel mesh v4",
       eth,
       tunGained,
       {},
       false,
       true,
       true,
       false,
       "rebind-reason=[ips-changed]"},
      {"link-local only", eth, llOnly, {}, false, false, false, false, ""},
      {"short jump", eth, eth, 30 * base::Second, false, false, false, false, ""},
      {"long jump", eth, eth, 700 * base::Second, false, true, false, false,
       "rebind-reason=[time-jumped(11m40s)]"},
  };
  for (const auto& c : cases) {
    auto d = NewChangeDelta(c.o, c.n, c.jump, c.force);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->RebindLikelyRequired, c.rebind) << c.name;
    EXPECT_EQ(d->InterfaceIPsChanged, c.ipsChanged) << c.name;
    EXPECT_EQ(d->DefaultInterfaceChanged, c.defChanged) << c.name;
    EXPECT_EQ(d->IsInitialState, c.o == nullptr) << c.name;
    std::string desc = d->StateDesc();
    // The reasons close the description, so a suffix match pins them, with their order, without
    // fixing the state text before them. A change that is not major must carry no reason list at
    // all.
    if (*c.reasons) {
      EXPECT_TRUE(desc.ends_with(c.reasons)) << c.name << ": " << desc;
    } else {
      EXPECT_EQ(desc.find("rebind-reason"), std::string::npos) << c.name << ": " << desc;
    }
  }
  auto d = NewChangeDelta(eth, eth2, {}, false);
  EXPECT_TRUE(d->InterfaceIPDisappeared(A("10.0.0.2")));
  EXPECT_FALSE(d->InterfaceIPDisappeared(A("10.0.0.3")));
  EXPECT_NE(d->StateDesc().find(" diff: ips eth0: [10.0.0.2/24]->[10.0.0.3/24]"),
            std::string::npos);
  EXPECT_EQ(NewChangeDelta(eth, nullptr, {}, false).error().String(), "new state cannot be nil");
}

// An OS watcher fed by the test. Close can run a "notification handler" that asks the monitor
// whether it is active, and waits for it, as the IP Helper registrations do.
class FakeOSMon final : public OSMon {
 public:
  // Just stores the reference, because the factory runs while NewWithOptions is still building the
  // monitor.
  explicit FakeOSMon(Monitor& m) : mon_(m) {}
  // Blocks until the test sends a message. An empty result from the closed channel becomes an
  // error, which is how a reader learns that the watcher has ended.
  base::Result<EventMessage> Receive() override {
    auto m = ch_.Recv();
    if (!m) return base::Unexpected(base::Errorf("closed"));
    return *m;
  }
  base::Error Close() override {
    if (handlerOnClose) {
      // The handler needs a thread of its own: joining it makes Close wait for another thread that
      // wants the monitor's lock, so a caller holding that lock would hang here.
      std::thread handler([this] { (void)mon_.isActive(); });
      handler.join();
    }
    ch_.Close();
    return {};
  }
  // Accepts any family, so an error for a bad family has to come from the monitor itself.
  base::Result<uint32_t> DefaultInterfaceIndex(uint32_t) override { return 7u; }

  // Room for 16 messages lets a test send a burst of 10 without waiting for the monitor to read.
  base::Chan<EventMessage> ch_{16};
  bool handlerOnClose = false;

 private:
  Monitor& mon_;
};

// The monitor's hooks capture this fixture, so it must not be moved or copied while the monitor
// lives. mon is declared last, so its reference is dropped before the clock, lock and state the
// hooks use are destroyed.
struct Fixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  base::FakeClock clock;
  std::mutex mu;  // guards state
  StatePtr state = Snap({If("eth0", 2, true, {"10.0.0.2/24"})}, "eth0");
  // Includes the snapshot taken while the monitor is built, so counting starts at 1 and the first
  // queued check makes it 2.
  std::atomic<int> snapshots{0};
  std::atomic<int> homeLookups{0};
  // Not owned: the monitor holds the watcher, and this pointer is good only as long as the monitor
  // keeps it.
  FakeOSMon* om = nullptr;
  std::atomic<int64_t> wallOffset{0};  // seconds the wall clock is ahead of the fake clock
  std::shared_ptr<Monitor> mon;

  Fixture() {
    Options o;
    o.Bus = bus;
    o.Clock = &clock;
    // Advancing the fake clock moves both clocks, while raising wallOffset moves the wall clock
    // alone, as a sleeping host would.
    o.WallNow = [this] { return clock.Now().Add(wallOffset.load() * base::Second); };
    o.GetState = [this]() -> base::Result<StatePtr> {
      // Counted before the state is read, so a test that sees the new count knows a check has
      // begun, not that its change has been handled or published.
      snapshots++;
      std::lock_guard lk(mu);
      return state;
    };
    o.NewOSMon = [this](Monitor& m) -> base::Result<std::unique_ptr<OSMon>> {
      auto f = std::make_unique<FakeOSMon>(m);
      // Taken before ownership moves on; moving the unique_ptr leaves the object at the same
      // address.
      om = f.get();
      return std::unique_ptr<OSMon>(std::move(f));
    };
    o.LikelyHomeRouterIP = [this] {
      homeLookups++;
      return GatewaySelf{A("192.168.1.1"), A("192.168.1.50"), true};
    };
    mon = *Monitor::NewWithOptions(std::move(o));
  }
  // The monitor publishes on the bus, so it is closed first. A test may have closed it already, so
  // Close has to bear a second call.
  ~Fixture() {
    mon->Close();
    bus->Close();
  }
  // Swapping the snapshot notifies nobody; the monitor sees it at its next check. Set it before
  // queueing that check, or the check may still read the old state.
  void Set(StatePtr s) {
    std::lock_guard lk(mu);
    state = std::move(s);
  }
};

// Declared early because Published::WaitFor calls it before its definition.
bool Eventually(const std::function<bool()>& pred);

// The deltas published on a bus, seen by a subscriber of their own.
struct Published {
  std::mutex mu;  // guards got
  std::vector<ChangeDelta> got;
  std::shared_ptr<util::eventbus::Client> cli;
  std::shared_ptr<util::eventbus::SubscriberFunc<ChangeDelta>> sub;
  // Declare a Published after the Fixture, so that it is destroyed first and its client closes
  // before the bus does.
  explicit Published(const std::shared_ptr<util::eventbus::Bus>& bus) : cli(bus->Client("test")) {
    sub = util::eventbus::SubscribeFunc<ChangeDelta>(cli, [this](ChangeDelta d) {
      std::lock_guard lk(mu);
      got.push_back(std::move(d));
    });
  }
  ~Published() { cli->Close(); }
  // Wants exactly n deltas, so a surplus that has already arrived makes it time out. It returns at
  // the first match and does not notice deltas that come later.
  bool WaitFor(size_t n) {
    return Eventually([&] {
      std::lock_guard lk(mu);
      return got.size() == n;
    });
  }
  // Returns a copy, since a later delivery may reallocate the vector once the lock is released.
  ChangeDelta At(size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

// Tries for about 5 s of real time (500 times 10 ms), then once more. The predicate can run many
// times, so any side effect in it must bear repetition.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(MonitorTest, BurstIsDebouncedAndChangesArePublished) {
  Fixture f;
  Published pub(f.bus);
  std::atomic<int> callbacks{0};
  auto unregister = f.mon->RegisterChangeCallback([&](const ChangeDelta&) { callbacks++; });
  EXPECT_EQ(f.snapshots.load(), 1);  // New takes the first snapshot and publishes nothing
  f.mon->Start();
  f.Set(Snap({If("eth0", 2, true, {"10.0.0.9/24"})}, "eth0"));
  for (int i = 0; i < 10; i++) f.om->ch_.Send(EventMessage{"addr"});
  ASSERT_TRUE(Eventually([&] { return f.snapshots.load() == 2; }));
  // The debounce pause (1 s on the fake clock) collapses the rest into at most one more check.
  ASSERT_TRUE(Eventually([&] { return f.om->ch_.Len() == 0; }));
  // Two waiters must be on the fake clock, the 15 s wall-clock timer and the 1 s debounce pause.
  // Advancing before the pause is registered would not end it.
  ASSERT_TRUE(f.clock.BlockUntil(2));
  // Three steps of 1 s end the pauses yet stay below 15 s, so the wall-clock poll does not add a
  // check of its own. The real sleeps give the tasks time to run between steps.
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.clock.Advance(base::Second);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One snapshot at construction, one for the first event and at most one for the other nine. The
  // last one equals its predecessor, so still a single delta is published.
  EXPECT_LE(f.snapshots.load(), 3);
  ASSERT_TRUE(pub.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return callbacks.load() == 1; }));
  ChangeDelta d = pub.At(0);
  EXPECT_TRUE(d.InterfaceIPsChanged);
  EXPECT_TRUE(d.RebindLikelyRequired);
  EXPECT_FALSE(d.IsInitialState);
  EXPECT_EQ(d.CurrentState()->InterfaceIPs.at("eth0")[0].String(), "10.0.0.9/24");
  // callbacks is destroyed before the fixture closes the monitor, so the callback that refers to
  // it is removed first.
  unregister();
}

TEST(MonitorTest, EqualSnapshotCountsAndTimeJumpsPublish) {
  Fixture f;
  Published pub(f.bus);
  auto* eq =
      *util::clientmetric::GetOrNew("netmon_link_change_eq", util::clientmetric::Type::Counter);
  // The counter is looked up by name and may already have been raised by other tests, so only the
  // difference from this value counts.
  int64_t eq0 = eq->Value();
  f.mon->Start();
  f.mon->Poll();
  ASSERT_TRUE(Eventually([&] { return eq->Value() == eq0 + 1; }));

  // The wall clock moves 30 s more than the 15 s poll period (a short sleep): the poll notices,
  // and the change is published but is not major.
  ASSERT_TRUE(f.clock.BlockUntil(2));
  // Set before Advance, because Advance fires the poll that reads the wall clock.
  f.wallOffset = 30;
  f.clock.Advance(15 * base::Second);
  ASSERT_TRUE(pub.WaitFor(1));
  EXPECT_TRUE(pub.At(0).TimeJumped());
  // The jump is the whole wall time since the last reading, 15 + 30 = 45 s, not just the 30 s in
  // excess of the period.
  EXPECT_EQ(pub.At(0).JumpDuration, 45 * base::Second);
  EXPECT_FALSE(pub.At(0).RebindLikelyRequired);
  // A jump of 600 s or more is major.
  ASSERT_TRUE(f.clock.BlockUntil(2));
  // The offset grows from 30 to 730, so this poll sees 700 + 15 = 715 s, past the 600 s limit. The
  // snapshot itself is unchanged, which leaves the jump as the sole reason to rebind.
  f.wallOffset = 730;
  f.clock.Advance(15 * base::Second);
  ASSERT_TRUE(pub.WaitFor(2));
  EXPECT_TRUE(pub.At(1).RebindLikelyRequired);
  EXPECT_GE(pub.At(1).JumpDuration, 600 * base::Second);
  EXPECT_NE(pub.At(1).StateDesc().find("rebind-reason=[time-jumped("), std::string::npos);
}

TEST(MonitorTest, GatewayCachedUntilMajorChange) {
  Fixture f;
  auto g = f.mon->GatewayAndSelfIP();
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.self, A("192.168.1.50"));
  f.mon->GatewayAndSelfIP();
  EXPECT_EQ(f.homeLookups.load(), 1);
  f.mon->Start();
  f.Set(Snap({If("eth0", 2, true, {"10.0.0.9/24"})}, "eth0"));
  f.mon->Poll();
  ASSERT_TRUE(Eventually([&] { return f.snapshots.load() == 2; }));
  // The count reaching 2 above shows just that the check began; the cache is dropped a little
  // later. Asking again is harmless: calls before that hit the old entry, and the first one after
  // it makes the second lookup.
  ASSERT_TRUE(Eventually([&] {
    f.mon->GatewayAndSelfIP();
    return f.homeLookups.load() == 2;
  }));
  EXPECT_EQ(f.mon->WindowsDefaultInterfaceIndex(2).value(), 7u);
  EXPECT_EQ(f.mon->WindowsDefaultInterfaceIndex(17).error().String(),
            "invalid address family for Windows default interface");
  EXPECT_FALSE(Monitor::NewStatic()->GatewayAndSelfIP().ok);
}

// Closing the watcher waits for its running notification handlers, which take the monitor's
// lock; Close must not hold that lock meanwhile.
TEST(MonitorTest, CloseDoesNotHoldLockWhileClosingWatcher) {
  Fixture f;
  f.mon->Start();
  f.om->handlerOnClose = true;
  auto done = std::async(std::launch::async, [&] { return f.mon->Close(); });
  // A deadlock has to end the process: the future from std::async waits for its task on
  // destruction, and the fixture would call Close again, so returning from the test would hang
  // too.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Monitor::Close deadlocked with a notification handler";
    std::_Exit(1);
  }
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(f.mon->isActive());
}

TEST(MonitorTest, LinkChangeLogLimiter) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf sink([&](std::string_view format, std::span<const types::logger::Arg> args) {
    std::lock_guard lk(mu);
    lines.push_back(types::logger::FormatLine(format, args));
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto logf = LinkChangeLogLimiter(ctx, sink, *f.mon);
  // The limiter's key is the format string, not the finished text: "hello 2" is dropped although
  // it differs from "hello 1", while "other" passes at once.
  logf("hello %d", 1);
  logf("hello %d", 2);  // same format: dropped
  logf("other");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"hello 1", "other"}));
  }
  f.mon->Start();
  f.Set(Snap({If("eth0", 2, true, {"10.0.0.9/24"})}, "eth0"));
  f.mon->Poll();
  // Each try logs again; tries before the major change are dropped, and the first one after it
  // gets through as the third line. logf must be called before mu is locked, because the sink
  // locks mu itself.
  ASSERT_TRUE(Eventually([&] {
    logf("hello %d", 3);
    std::lock_guard lk(mu);
    return lines.size() == 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(lines.back(), "hello 3");
  cancel();
}

TEST(DefaultInterfaceCacheTest, SharesLookupsAndDiscardsRacedResults) {
  defaultInterfaceCache c;
  int calls = 0;
  // The result tells which lookup produced it: 11 for the first, 12 for the second. A repeated 11
  // therefore came from the cache.
  auto lookup = [&]() -> base::Result<uint32_t> { return uint32_t(++calls + 10); };
  EXPECT_EQ(c.get(lookup).value(), 11u);
  EXPECT_EQ(c.get(lookup).value(), 11u);
  EXPECT_EQ(calls, 1);
  c.invalidate();
  EXPECT_EQ(c.get(lookup).value(), 12u);

  // An invalidation during the lookup causes one more lookup, never a stale cached index.
  c.invalidate();
  calls = 0;
  int raced = 1;
  auto racing = [&]() -> base::Result<uint32_t> {
    calls++;
    // Invalidates from inside the lookup, so get must not hold a lock that invalidate needs while
    // the lookup runs. With raced at 1, the first result (21) is discarded and the second (22) is
    // kept.
    if (raced-- > 0) c.invalidate();
    return uint32_t(calls + 20);
  };
  EXPECT_EQ(c.get(racing).value(), 22u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.get(lookup).value(), 22u);  // the second result was cached

  // Two races: the third attempt is a direct lookup that is not cached.
  c.invalidate();
  calls = 0;
  raced = 2;
  // Both 21 and 22 are overtaken by an invalidation, so the third call's 23 is returned. The next
  // get runs its own lookup and yields 1, which shows that 23 was not stored.
  EXPECT_EQ(c.get(racing).value(), 23u);
  EXPECT_EQ(calls, 3);
  int after = 0;
  EXPECT_EQ(c.get([&]() -> base::Result<uint32_t> { return uint32_t(++after); }).value(), 1u);

  // No default route (0) and failures are never cached.
  defaultInterfaceCache z;
  int n = 0;
  auto none = [&]() -> base::Result<uint32_t> {
    n++;
    return 0u;
  };
  z.get(none);
  z.get(none);
  EXPECT_EQ(n, 2);

  // Disabling drops the cached index, and every later get looks up anew.
  calls = 0;
  EXPECT_EQ(z.get(lookup).value(), 11u);
  EXPECT_EQ(z.get(lookup).value(), 11u);
  z.disable();
  EXPECT_EQ(z.get(lookup).value(), 12u);
  EXPECT_EQ(z.get(lookup).value(), 13u);
  EXPECT_EQ(calls, 3);
}

// The first lookup is held at the gate while other callers arrive. A thread that starts after the
// release finds the stored 5 instead, so the count of 1 does not depend on the 50 ms sleep.
TEST(DefaultInterfaceCacheTest, ConcurrentCallersShareOneLookup) {
  defaultInterfaceCache c;
  std::atomic<int> calls{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto lookup = [&]() -> base::Result<uint32_t> {
    calls++;
    gate.wait();
    return 5u;
  };
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] { ok += c.get(lookup).value() == 5u; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(calls.load(), 1);
}

// The lookup returns its own running number, so both the index and the count show whether a
// request was answered from the cache. The fake clock stands still throughout, so no time passes
// between notifications.
TEST(WinMonTest, NotificationsNameEventsAndInvalidate) {
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf sink([&](std::string_view format, std::span<const types::logger::Arg> args) {
    std::lock_guard lk(mu);
    lines.push_back(types::logger::FormatLine(format, args));
  });
  std::atomic<int> lookups{0};
  std::atomic<bool> active{true};
  base::FakeClock clock;
  auto w = winMon::New(
      sink, [&] { return active.load(); },
      [&](uint32_t) -> base::Result<uint32_t> { return uint32_t(++lookups); }, &clock);
  ASSERT_TRUE(w) << w.error().String();
  auto& m = **w;
  m.DefaultInterfaceIndex(2);
  m.DefaultInterfaceIndex(2);
  EXPECT_EQ(lookups.load(), 1);
  m.interfaceChanged({}, {});  // invalidates, sends nothing
  m.DefaultInterfaceIndex(2);
  EXPECT_EQ(lookups.load(), 2);

  winapi::MibUnicastIpAddressRow mesh;
  mesh.Address = A("100.101.102.103");
  m.unicastAddressChanged({}, mesh);
  EXPECT_EQ(m.Receive()->eventType, "lkaddr");
  m.unicastAddressChanged({}, mesh);
  EXPECT_EQ(m.Receive()->eventType, "lkaddr");  // 0 s later: not logged again
  winapi::MibIpForwardRow2 route;
  route.DestinationPrefix = *base::netip::ParsePrefix("0.0.0.0/0");
  m.routeChanged({}, route);
  EXPECT_EQ(m.Receive()->eventType, "route");
  route.DestinationPrefix = *base::netip::ParsePrefix("100.64.0.5/32");
  m.routeChanged({}, route);
  EXPECT_EQ(m.Receive()->eventType, "lkroute");
  {
    std::lock_guard lk(mu);
    // Four notifications were received but two lines were logged: neither the repeated lkaddr nor
    // the lkroute adds one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("evt=lkaddr"));
    EXPECT_TRUE(lines[1].ends_with("evt=route"));
  }
  // An inactive monitor's notifications only invalidate.
  active = false;
  m.unicastAddressChanged({}, mesh);
  // This is the third lookup; with the two direct ones after Close, the total below comes to 5.
  EXPECT_EQ(m.DefaultInterfaceIndex(23).value(), 3u);
  EXPECT_FALSE(m.Close());
  EXPECT_EQ(m.Receive().error().String(), "closed");
  // Closed: the caches are disabled and every request looks up directly.
  m.DefaultInterfaceIndex(23);
  m.DefaultInterfaceIndex(23);
  EXPECT_EQ(lookups.load(), 5);
}

TEST(LocalAddressesTest, Classes) {
  InterfaceList ifs = {
      If("lo", 1, true, {"127.0.0.1/8", "::1/128"}, FlagLoopback),
      If("eth0", 2, true,
         {"192.168.1.5/24", "2001:db8:1::1/64", "2001:db8:1::2/64", "2001:db8:1::3/64",
          "2001:db8:2::1/64", "fe80::1/64", "fd00::1/64", "100.101.1.1/32"}),
      If("zt0", 3, true, {"10.147.0.1/24"}),
      If("wt0", 4, true, {"10.148.0.1/24"}),
      If("eth9", 5, false, {"10.9.9.9/24"}),
  };
  auto r = LocalAddressesFrom(ifs);
  std::vector<std::string> got;
  for (auto& a : r.regular) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.5", "2001:db8:1::1", "2001:db8:1::2",
                                           "2001:db8:2::1"}));
  ASSERT_EQ(r.loopback.size(), 2u);
  EXPECT_EQ(r.loopback[0].String(), "127.0.0.1");

  // Only link-local IPv4 and unique-local IPv6: those become the regular addresses.
  auto ll =
      LocalAddressesFrom({If("eth0", 2, true, {"169.254.3.3/16", "fd00::7/64", "fe80::2/64"})});
  ASSERT_EQ(ll.regular.size(), 2u);
  EXPECT_EQ(ll.regular[0].String(), "169.254.3.3");
  EXPECT_EQ(ll.regular[1].String(), "fd00::7");
}

winapi::MibIpForwardRow2 Route(const char* dst, const char* hop, uint64_t luid, uint32_t metric) {
  winapi::MibIpForwardRow2 r;
  r.DestinationPrefix = *base::netip::ParsePrefix(dst);
  r.NextHop = A(hop);
  r.InterfaceLuid = winapi::NET_LUID{luid};
  r.Metric = metric;
  return r;
}

TEST(RouteChoiceTest, HomeRouter) {
  // Interface 2 adds 5 and the others 0. In the first case 10 + 5 = 15 loses to 12 + 0 = 12,
  // although its route metric alone is lower.
  auto ifMetric = [](winapi::NET_LUID l) { return uint32_t(l.Value == 2 ? 5 : 0); };
  struct Case {
    const char* name;
    std::vector<winapi::MibIpForwardRow2> rows;
    const char* want;  // "" for not found
  } cases[] = {
      {"lowest effective metric",
       {Route("0.0.0.0/0", "192.168.1.1", 2, 10), Route("0.0.0.0/0", "10.0.0.1", 1, 12)},
       "10.0.0.1"},
      {"equal metrics: lower next hop",
       {Route("0.0.0.0/0", "192.168.1.9", 1, 10), Route("0.0.0.0/0", "192.168.1.2", 1, 10)},
       "192.168.1.2"},
      {"public gateway", {Route("0.0.0.0/0", "203.0.113.1", 1, 1)}, ""},
      {"no default", {Route("10.0.0.0/8", "10.0.0.1", 1, 1)}, ""},
      {"on-link default",
       {Route("0.0.0.0/0", "0.0.0.0", 1, 1), Route("0.0.0.0/0", "172.16.0.1", 1, 9)},
       "172.16.0.1"},
  };
  for (const auto& c : cases) {
    auto g = pickHomeRouter(c.rows, ifMetric);
    EXPECT_EQ(g.ok, *c.want != 0) << c.name;
    if (*c.want) {
      EXPECT_EQ(g.gw.String(), c.want) << c.name;
    }
    EXPECT_FALSE(g.self.IsValid()) << c.name;
  }
}

TEST(RouteChoiceTest, WindowsDefault) {
  auto adapter = [](uint32_t idx, uint32_t type, uint32_t status, const char* desc) {
    winapi::IpAdapterAddresses a;
    a.IfIndex = idx;
    a.IfType = type;
    a.Luid = winapi::LuidFor(idx, type);
    a.FriendlyName = "if" + std::to_string(idx);
    a.Description = desc;
    a.OperStatus = status;
    a.Flags = winapi::IP_ADAPTER_IPV4_ENABLED;
    return a;
  };
  std::vector<winapi::IpAdapterAddresses> ads = {
      adapter(1, winapi::IF_TYPE_SOFTWARE_LOOPBACK, winapi::IfOperStatusUp, ""),
      adapter(2, winapi::IF_TYPE_ETHERNET_CSMACD, winapi::IfOperStatusUp, "NIC"),
      adapter(3, winapi::IF_TYPE_ETHERNET_CSMACD, winapi::IfOperStatusUp, "NIC 2"),
      adapter(4, winapi::IF_TYPE_PROP_VIRTUAL, winapi::IfOperStatusUp, "Brackwood Tunnel"),
      adapter(5, winapi::IF_TYPE_ETHERNET_CSMACD, winapi::IfOperStatusDown, "down"),
  };
  auto route = [&](uint32_t idx, uint32_t metric) {
    // Adapter idx must sit at position idx - 1 of ads, or the route would point at another
    // adapter's LUID.
    return Route("0.0.0.0/0", "10.0.0.1", ads[idx - 1].Luid.Value, metric);
  };
  auto pick = [&](const std::vector<winapi::MibIpForwardRow2>& rs) {
    auto a = pickWindowsDefault(winapi::AF_INET_WIN, ads, rs);
    return a ? a->IfIndex : 0u;
  };
  EXPECT_EQ(pick({route(3, 20), route(2, 10)}), 2u);
  EXPECT_EQ(pick({route(3, 10), route(2, 10)}), 3u);  // the first of equal routes
  // The tunnel, loopback and down adapters never carry the default.
  EXPECT_EQ(pick({route(4, 1), route(1, 1), route(5, 1), route(3, 50)}), 3u);
  EXPECT_EQ(pick({route(2, 0xFFFFFFFF)}), 0u);  // a sum of 0xFFFFFFFF is never chosen
  // Changes adapter 2, which pick sees because it captures ads by reference. Its total becomes 10
  // + 5 = 15, so adapter 3 wins with 12.
  ads[1].Ipv4Metric = 5;
  EXPECT_EQ(pick({route(2, 10), route(3, 12)}), 3u);  // route plus interface metric
  EXPECT_EQ(pick({}), 0u);
}

// The same kind of address counts on an up uplink, but not on the node's own tunnel or on an
// interface that is down.
TEST(LocalAddressesTest, CGNAT) {
  EXPECT_TRUE(HasCGNATInterfaceIn({If("wwan0", 2, true, {"100.70.1.2/10"})}));
  EXPECT_FALSE(HasCGNATInterfaceIn({If("Brackwood", 2, true, {"100.70.1.2/32"})}));
  EXPECT_FALSE(HasCGNATInterfaceIn({If("wwan0", 2, false, {"100.70.1.2/10"})}));
  EXPECT_FALSE(HasCGNATInterfaceIn({If("eth0", 2, true, {"10.0.0.1/8"})}));
}

}  // namespace
}  // namespace net::netmon
