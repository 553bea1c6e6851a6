/*
 * Exercises the bus from publishers through the router to callbacks and channels, together with
 * its shutdown and debugger views. Many tests share one pattern: a Gate reports that a callback
 * has started, a second Gate holds it there, and the test moves the fake clock by hand and checks
 * the lines LogSink collected. Since that clock stands still between advances, the limits that
 * protect the tests themselves use real time, in RecvOrFail and the sleeping poll loops. Whatever
 * a callback touches must live as long as the callback may run, which decides between captures by
 * reference and by value.
 */
#include "util/eventbus/eventbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync.h"

namespace ebtest {
struct Delta {
  int N = 0;
  LK_RECORD(Delta, LK_FIELD(N));
};
struct Other {
  std::string S;
  LK_RECORD(Other, LK_FIELD(S));
};
namespace inner {
// Nested one level deeper than Delta, to show that the innermost namespace alone enters the
// qualified name: ebtest::inner::Deep becomes "inner.Deep".
struct Deep {};
}  // namespace inner
}  // namespace ebtest

namespace util::eventbus {
namespace {

using ebtest::Delta;
using ebtest::Other;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects log lines; waits for them by count.
class LogSink {
 public:
  // The returned logger captures this, so the sink must outlive whatever logs through it. Lines
  // are formatted on arrival, because the arguments come as a span that the sink does not own.
  types::logger::Logf Logf() {
    return types::logger::Logf([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu_);
      lines_.push_back(types::logger::FormatLine(f, a));
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A one-shot gate a test opens to release blocked callbacks.
struct Gate {
  base::Chan<std::monostate> ch;
  void Open() { ch.Close(); }
  // Copies the channel first: an abandoned callback may wait past the test's own scope.
  void Wait() const {
    base::Chan<std::monostate> c = ch;
    (void)c.Recv();
  }
};

template <class T>
T RecvOrFail(const base::Chan<T>& ch) {
  // Stays empty if the 20 s timer wins or the channel is closed (ok is false). Either way the
  // expectation fails and the caller gets a default T, so the test carries on instead of hanging.
  // The timer is on the real clock because a fake one would not run out by itself.
  std::optional<T> got;
  base::Select(base::Recv(ch,
                          [&](T v, bool ok) {
                            if (ok) got = std::move(v);
                          }),
               base::Recv(base::RealClock().NewTimer(20 * base::Second).C()));
  EXPECT_TRUE(got.has_value()) << "timed out";
  return got.value_or(T{});
}

bool Fired(const base::Chan<std::monostate>& done) {
  // Starts false and is set by the non-blocking receive, so an open channel with nothing in it
  // reads as not fired.
  bool closed = false;
  (void)done.TryRecv(&closed);
  return closed;
}

// Member order matters: the bus is given a pointer to clock and a logger bound to log, so both are
// declared before it and destroyed after it. The destructor closes the bus first and dereferences
// the pointer to do so, hence a test that resets bus must put another one in its place.
struct Fixture : ::testing::Test {
  base::FakeClock clock;
  LogSink log;
  std::shared_ptr<Bus> bus = NewWithOptions({.Logf = log.Logf(), .Clock = &clock});
  ~Fixture() override { bus->Close(); }
};

TEST(EventType, Names) {
  struct Case {
    EventType t;
    std::string_view qualified, name;
  } cases[] = {
      {EventType::Of<Delta>(), "ebtest.Delta", "Delta"},
      {EventType::Of<std::shared_ptr<Delta>>(), "*ebtest.Delta", ""},
      {EventType::Of<Delta*>(), "*ebtest.Delta", ""},
      {EventType::Of<ebtest::inner::Deep>(), "inner.Deep", "Deep"},
      {EventType::Of<int>(), "int", "int"},
      {EventType::Of<std::string>(), "string", "string"},
      {EventType::Of<std::vector<Delta>>(), "[]ebtest::Delta", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.qualified);
    EXPECT_EQ(c.t.Name(), c.name) << c.qualified;
  }
  // Both print as "*ebtest.Delta", yet identity is the address of the per-type TypeInfo, so equal
  // names do not make equal event types.
  EXPECT_NE(EventType::Of<Delta*>(), EventType::Of<std::shared_ptr<Delta>>());
  EXPECT_EQ(EventType::Of<Delta>(), EventType::Of<Delta>());
}

TEST(Queue, BoundedFIFO) {
  queue<int> q(3);
  EXPECT_TRUE(q.Empty());
  q.Add(1), q.Add(2), q.Add(3);
  EXPECT_TRUE(q.Full());
  // The death statement runs in a child process, so this queue still holds 1, 2, 3 afterwards and
  // the checks below continue from there.
  EXPECT_DEATH(q.Add(4), "Add on a full queue");
  EXPECT_EQ(q.Peek(), 1);
  q.Drop();
  q.Add(4);  // reuses the freed front slot
  EXPECT_THAT(q.Snapshot(), ElementsAre(2, 3, 4));
  q.Drop(), q.Drop(), q.Drop();
  EXPECT_TRUE(q.Empty());
  queue<int> unbounded;
  for (int i = 0; i < 1000; i++) unbounded.Add(i);
  EXPECT_FALSE(unbounded.Full());
  EXPECT_EQ(unbounded.Len(), 1000u);
}

TEST_F(Fixture, RoutesByExactTypeInOrderToEveryClient) {
  auto pc = bus->Client("pub");
  auto a = bus->Client("a");
  auto b = bus->Client("b");
  // Each buffer has room for more events than the test sends to it, so a callback does not block
  // in Send while the test is still publishing.
  base::Chan<int> gotA(100), gotB(100), gotPtr(100);
  auto sa = SubscribeFunc<Delta>(a, [&](Delta d) { gotA.Send(d.N); });
  auto sb = SubscribeFunc<Delta>(b, [&](Delta d) { gotB.Send(d.N); });
  auto sp = SubscribeFunc<std::shared_ptr<Delta>>(
      b, [&](std::shared_ptr<Delta> d) { gotPtr.Send(d->N); });
  auto pub = Publish<Delta>(pc);
  auto ppub = Publish<std::shared_ptr<Delta>>(pc);
  auto opub = Publish<Other>(pc);
  EXPECT_TRUE(pub->ShouldPublish());
  EXPECT_FALSE(opub->ShouldPublish());  // no subscriber, no watch
  for (int i = 0; i < 20; i++) pub->Publish(Delta{i});
  ppub->Publish(std::make_shared<Delta>(Delta{99}));
  opub->Publish(Other{"nobody"});  // accepted and routed nowhere
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(RecvOrFail(gotA), i);
    EXPECT_EQ(RecvOrFail(gotB), i);
  }
  EXPECT_EQ(RecvOrFail(gotPtr), 99);
  EXPECT_EQ(gotA.Len(), 0u);  // the pointer event reached only its own topic
}

TEST_F(Fixture, CallbacksOfOneClientNeverOverlap) {
  auto cli = bus->Client("consumer");
  std::atomic<int> inflight{0}, overlaps{0}, seen{0};
  auto body = [&] {
    // fetch_add returns the previous value, so anything but 0 means another callback of this
    // client was inside body at that moment. The yield below widens the window in which an overlap
    // would show.
    if (inflight.fetch_add(1) != 0) overlaps++;
    std::this_thread::yield();
    inflight.fetch_sub(1);
    seen++;
  };
  auto s1 = SubscribeFunc<Delta>(cli, [&](Delta) { body(); });
  auto s2 = SubscribeFunc<Other>(cli, [&](Other) { body(); });
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; t++) {
    pubs.emplace_back([&, t] {
      auto pc = bus->Client("pub" + std::to_string(t));
      auto pd = Publish<Delta>(pc);
      auto po = Publish<Other>(pc);
      for (int i = 0; i < 200; i++) {
        pd->Publish(Delta{i});
        po->Publish(Other{"x"});
      }
    });
  }
  for (auto& t : pubs) t.join();
  // Four threads each publish 200 Delta and 200 Other, 1600 events in all. Publish does not wait
  // for the callbacks, so the count is polled for about 10 s (2000 rounds of 5 ms) before it is
  // checked.
  for (int i = 0; i < 2000 && seen < 1600; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen.load(), 1600);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(Fixture, SlowCallbackIsLoggedEveryFiveSeconds) {
  auto cli = bus->Client("slow");
  auto pc = bus->Client("pub");
  Gate entered, release;
  base::Chan<int> finished(1);
  // The expected log prefix holds the line number of this call, and the test derives it below as
  // __LINE__ - 5. No line may be added or removed between here and that statement, or the prefix
  // no longer matches.
  auto s = SubscribeFunc<Delta>(cli, [&](Delta d) {
    entered.Open();
    release.Wait();
    finished.Send(d.N);
  });
  int line = __LINE__ - 5;
  Publish<Delta>(pc)->Publish(Delta{1});
  // The clock may move only after the callback is known to be running; otherwise the 4 s could
  // pass before its slow time starts to count.
  entered.Wait();
  clock.Advance(4 * base::Second);
  EXPECT_THAT(log.Lines(), IsEmpty());
  // The clock now goes to 5 s, 10 s and 12 s. Reports fall due at the first two stops, and the
  // next would come at 15 s, so exactly two lines are expected.
  clock.Advance(1 * base::Second);
  clock.Advance(5 * base::Second);
  clock.Advance(2 * base::Second);  // 12 s in all
  std::string prefix = "util/eventbus eventbus_test.cc:" + std::to_string(line) + ": ";
  EXPECT_THAT(log.Lines(),
              ElementsAre(prefix + "subscriber for ebtest.Delta is slow (5s elapsed)",
                          prefix + "subscriber for ebtest.Delta is slow (10s elapsed)"));
  release.Open();
  EXPECT_EQ(RecvOrFail(finished), 1);
  // Once the event has left the client's queue, its dispatch is over and the timer stopped.
  for (int i = 0; i < 5000 && !bus->Debugger().SubscribeQueue(cli).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A timer still running would add more reports during these 30 s; the count staying at two shows
  // that it was stopped.
  clock.Advance(30 * base::Second);
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(Fixture, SlowTimeCountsFromTheSlowEventNotAnEarlierOne) {
  auto cli = bus->Client("late");
  auto pc = bus->Client("pub");
  Gate entered, release;
  base::Chan<int> finished(2);
  auto s = SubscribeFunc<Delta>(cli, [&](Delta d) {
    if (d.N == 2) {
      entered.Open();
      release.Wait();
    }
    finished.Send(d.N);
  });
  auto pub = Publish<Delta>(pc);
  pub->Publish(Delta{1});  // quick: its dispatch arms the timer for 5 s
  EXPECT_EQ(RecvOrFail(finished), 1);
  clock.Advance(3 * base::Second);
  pub->Publish(Delta{2});
  entered.Wait();
  clock.Advance(2 * base::Second);  // the first event's 5 s: the second has run for 2 s
  EXPECT_THAT(log.Lines(), IsEmpty());
  // The second event has now run for 2 + 3 = 5 s. The clock stands at 8 s, so a report of 5 s
  // shows that the time is measured from this event's own start.
  clock.Advance(3 * base::Second);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("subscriber for ebtest.Delta is slow (5s elapsed)"));
  release.Open();
  EXPECT_EQ(RecvOrFail(finished), 2);
}

TEST_F(Fixture, CloseWaitsForRunningCallbackThenGivesUp) {
  auto cli = bus->Client("stuck");
  auto pc = bus->Client("pub");
  Gate entered, release;
  base::Chan<std::monostate> finished(1);
  // Captured by value because the callback is still blocked when Close gives up on it. The copies
  // share their channels with the originals. They are const inside the lambda and Gate::Open is
  // not a const member, so the channel is closed directly.
  auto s = SubscribeFunc<Delta>(cli, [entered, release, finished](Delta) {
    entered.ch.Close();
    release.Wait();
    finished.Send({});
  });
  Publish<Delta>(pc)->Publish(Delta{1});
  entered.Wait();
  // These 3 s pass before Close begins. With the 25 s grace period they make up the 28 s named in
  // the give-up line.
  clock.Advance(3 * base::Second);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    cli->Close();
    closed = true;
  });
  // Advancing before Close has set its grace timer would start the grace period late, and the 25 s
  // below would not reach its end. Waiting for two pending timers rules that out.
  ASSERT_TRUE(clock.BlockUntil(2));  // the slow timer and the grace timer
  clock.Advance(24 * base::Second);
  EXPECT_FALSE(closed.load());
  clock.Advance(1 * base::Second);
  closer.join();
  EXPECT_TRUE(closed.load());
  // Under CI a dump of all stacks follows the give-up line.
  EXPECT_THAT(log.Lines(),
              Contains(HasSubstr("giving up on subscriber for ebtest.Delta after 28s at close")));
  // The abandoned callback still runs; letting it finish touches only what it shares.
  release.Open();
  RecvOrFail(finished);
}

TEST_F(Fixture, CloseReturnsWhenCallbackFinishesWithinGrace) {
  auto cli = bus->Client("quick");
  auto pc = bus->Client("pub");
  Gate entered, release;
  auto s = SubscribeFunc<Delta>(cli, [&](Delta) {
    entered.Open();
    release.Wait();
  });
  Publish<Delta>(pc)->Publish(Delta{1});
  entered.Wait();
  std::thread closer([&] { cli->Close(); });
  ASSERT_TRUE(clock.BlockUntil(2));
  // The clock is not advanced anywhere in this test, so the join can succeed only because the
  // callback ended, not because the grace period ran out.
  release.Open();
  closer.join();
  for (const auto& l : log.Lines()) EXPECT_THAT(l, Not(HasSubstr("giving up")));
  EXPECT_TRUE(Fired(cli->Done()));
}

// Close is called on the test's own thread while the fake clock stands still, so waiting out a
// grace period here would hang the test rather than fail an expectation.
TEST_F(Fixture, ChannelSubscriberIsGivenUpAtOnce) {
  auto cli = bus->Client("chan");
  auto pc = bus->Client("pub");
  auto sub = Subscribe<Delta>(cli);
  auto pub = Publish<Delta>(pc);
  pub->Publish(Delta{1});
  EXPECT_EQ(RecvOrFail(sub->Events()).N, 1);
  pub->Publish(Delta{2});  // offered to a consumer that no longer reads
  cli->Close();            // no clock advance needed
  EXPECT_TRUE(Fired(cli->Done()));
  EXPECT_TRUE(Fired(sub->Done()));
}

TEST_F(Fixture, ClosedSubscriberDiscardsQueuedEventsOfItsType) {
  auto cli = bus->Client("c");
  auto pc = bus->Client("pub");
  Gate entered, release;
  base::Chan<std::string> got(10);
  std::shared_ptr<SubscriberFunc<Delta>> sd;
  auto so = SubscribeFunc<Other>(cli, [&](Other o) {
    if (o.S == "first") {
      entered.Open();
      release.Wait();
    }
    got.Send(o.S);
  });
  sd = SubscribeFunc<Delta>(cli, [&](Delta d) { got.Send("delta" + std::to_string(d.N)); });
  auto po = Publish<Other>(pc);
  auto pd = Publish<Delta>(pc);
  po->Publish(Other{"first"});
  entered.Wait();
  pd->Publish(Delta{1});
  po->Publish(Other{"second"});
  // Both wait behind the slow callback; wait until both are queued, then unsubscribe Delta.
  auto dbg = bus->Debugger();
  for (int i = 0; i < 2000 && dbg.SubscribeQueue(cli).size() < 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Three rather than two, because the snapshot includes "first", which is still being dispatched,
  // ahead of Delta 1 and "second".
  ASSERT_EQ(dbg.SubscribeQueue(cli).size(), 3u);
  // Must come before the gate opens, while Delta 1 is still queued; afterwards the event might
  // already have been delivered.
  sd->Close();
  release.Open();
  EXPECT_EQ(RecvOrFail(got), "first");
  EXPECT_EQ(RecvOrFail(got), "second");
  // Events of one client are handled in queue order, so once "second" has arrived the turn of
  // Delta 1 has passed. An empty channel therefore means it was discarded, not merely late.
  EXPECT_EQ(got.Len(), 0u);
}

TEST_F(Fixture, PublishOnClosedOrStalledPublisherReturns) {
  auto pc = bus->Client("pub");
  auto pub = Publish<Delta>(pc);
  pub->Close();
  pub->Publish(Delta{1});  // returns at once
  // Stall the router inside a route hook; a publisher waiting on it returns once closed.
  Gate inHook, release;
  auto remove = bus->routeDebug().add([&](const RoutedEvent&) {
    inHook.Open();
    release.Wait();
  });
  auto p2 = Publish<Delta>(pc);
  p2->Publish(Delta{1});  // taken by the router, which then blocks in the hook
  inHook.Wait();
  auto p3 = Publish<Delta>(pc);
  std::thread waiter([&] { p3->Publish(Delta{2}); });
  // Gives the waiter time to block on the stalled router. If it has not got that far, Publish
  // meets a closed publisher instead and must return as well, so the outcome does not depend on
  // the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p3->Close();
  waiter.join();
  // Release comes before remove: the hook list holds its lock while it runs the hook, and remove
  // needs the same lock, so the opposite order would deadlock.
  release.Open();
  remove();
}

TEST(BusDeath, Misuse) {
  // The bus may have threads running at this point. In the "threadsafe" style the child process
  // re-executes the test binary up to the death statement instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bus = New();
  auto cli = bus->Client("c");
  auto s = SubscribeFunc<Delta>(cli, [](Delta) {});
  EXPECT_DEATH(SubscribeFunc<Delta>(cli, [](Delta) {}),
               "double subscription for event ebtest.Delta");
  EXPECT_DEATH(Subscribe<Delta>(cli), "double subscription for event ebtest.Delta");
  auto other = bus->Client("other");
  auto s2 = SubscribeFunc<Delta>(other, [](Delta) {});  // the same type on another client is fine
  cli->Close();
  EXPECT_DEATH(Publish<Delta>(cli), "cannot Publish on a closed client");
  EXPECT_DEATH(Subscribe<Other>(cli), "cannot Subscribe on a closed client");
  EXPECT_DEATH(SubscribeFunc<Other>(cli, [](Other) {}), "cannot SubscribeFunc on a closed client");
  auto bus2 = New();
  auto foreign = bus2->Client("x");
  EXPECT_DEATH(bus->Debugger().SubscribeQueue(foreign),
               "SubscribeQueue given client belonging to wrong bus");
  // The per-client views share checkClient, so PublishTypes dies with the message that names
  // SubscribeQueue.
  EXPECT_DEATH(bus->Debugger().PublishTypes(foreign),
               "SubscribeQueue given client belonging to wrong bus");
  bus->Close();
  EXPECT_DEATH(bus->Client("late"), "closed bus");
  bus2->Close();
}

TEST_F(Fixture, BusCloseTakesOneGracePeriodForAllClients) {
  auto pc = bus->Client("pub");
  auto pub = Publish<Delta>(pc);
  Gate release;
  std::atomic<int> entered{0};
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::shared_ptr<SubscriberFunc<Delta>>> subs;
  // A buffer of one lets the callback hand over its client and finish even if the test is not
  // receiving yet.
  base::Chan<std::shared_ptr<Client>> made(1);
  for (int i = 0; i < 4; i++) {
    auto c = bus->Client("stuck" + std::to_string(i));
    subs.push_back(SubscribeFunc<Delta>(c, [&, i](Delta) {
      entered++;
      release.Wait();
      // A callback that creates a client while the bus closes neither blocks nor crashes.
      if (i == 0) made.Send(bus->Client("late"));
    }));
    clients.push_back(c);
  }
  pub->Publish(Delta{1});
  for (int i = 0; i < 5000 && entered < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(entered.load(), 4);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    bus->Close();
    closed = true;
  });
  ASSERT_TRUE(clock.BlockUntil(8));  // four slow timers and four grace timers
  // The clock has not moved, so no grace timer can expire; the close has to complete because the
  // callbacks end.
  release.Open();
  auto late = RecvOrFail(made);
  ASSERT_NE(late, nullptr);
  // The other three callbacks finished too; nothing waits for a second grace period.
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(Fired(late->Done()));
}

TEST_F(Fixture, BusCloseGivesUpOnAllStuckClientsAtOnce) {
  auto pc = bus->Client("pub");
  auto pub = Publish<Delta>(pc);
  Gate release;
  auto entered = std::make_shared<std::atomic<int>>(0);
  base::Chan<std::monostate> finished(3);
  std::vector<std::shared_ptr<SubscriberFunc<Delta>>> subs;
  for (int i = 0; i < 3; i++) {
    auto c = bus->Client("stuck" + std::to_string(i));
    // Captured by value, since these callbacks outlive the bus close and go on running after the
    // handles to their subscribers and the bus are dropped.
    subs.push_back(SubscribeFunc<Delta>(c, [entered, release, finished](Delta) {
      entered->fetch_add(1);
      release.Wait();
      finished.Send({});
    }));
  }
  pub->Publish(Delta{1});
  for (int i = 0; i < 5000 && *entered < 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread closer([&] { bus->Close(); });
  // Three slow timers and three grace timers must be pending before the advance. A single step of
  // 25 s then has to end every grace period, which holds only if they run side by side rather than
  // one after another.
  ASSERT_TRUE(clock.BlockUntil(6));
  clock.Advance(25 * base::Second);  // one grace period in all
  closer.join();
  int giveups = 0;
  for (const auto& l : log.Lines()) giveups += l.find("giving up") != std::string::npos;
  EXPECT_EQ(giveups, 3);
  // Drop every handle while the callbacks still run; they keep what they use alive.
  subs.clear();
  pc.reset();
  pub.reset();
  bus.reset();
  release.Open();
  // Receiving from all three keeps the test from ending before the abandoned callbacks have done
  // their last work.
  for (int i = 0; i < 3; i++) RecvOrFail(finished);
  bus = New();  // for the fixture's destructor
}

TEST_F(Fixture, DebuggerViews) {
  auto b1 = bus->Client("beta");
  auto a1 = bus->Client("alpha");
  auto b2 = bus->Client("beta");
  auto dbg = bus->Debugger();
  std::vector<std::string> names;
  for (const auto& c : dbg.Clients()) names.push_back(c->Name());
  EXPECT_THAT(names, ElementsAre("alpha", "beta", "beta"));

  auto p1 = Publish<Delta>(a1);
  auto p2 = Publish<Delta>(a1);
  auto p3 = Publish<Other>(a1);
  std::vector<std::string> types;
  for (EventType t : dbg.PublishTypes(a1)) types.push_back(std::string(t.String()));
  // Sorted so that the check does not rely on the order of the list. Delta appears twice because
  // there is one entry per open publisher, not per type.
  std::sort(types.begin(), types.end());
  EXPECT_THAT(types, ElementsAre("ebtest.Delta", "ebtest.Delta", "ebtest.Other"));

  auto s = Subscribe<Delta>(b1);
  ASSERT_EQ(dbg.SubscribeTypes(b1).size(), 1u);
  EXPECT_EQ(dbg.SubscribeTypes(b1)[0].Name(), "Delta");
  s->Close();
  EXPECT_THAT(dbg.SubscribeTypes(b1), IsEmpty());
  EXPECT_THAT(dbg.SubscribeQueue(b1), IsEmpty());  // still answers: the client is open
  EXPECT_THAT(dbg.SubscribeQueue(b2), IsEmpty());  // never subscribed
  EXPECT_THAT(dbg.PublishQueue(), IsEmpty());      // idle router

  a1->Close();
  EXPECT_THAT(dbg.PublishTypes(a1), IsEmpty());
  EXPECT_EQ(dbg.Clients().size(), 3u);  // closed clients stay until the bus closes
  bus->Close();
  EXPECT_THAT(dbg.Clients(), IsEmpty());
  EXPECT_THAT(dbg.PublishQueue(), IsEmpty());
}

TEST_F(Fixture, WatchBusSeesEveryRoutedEventAndNeverStallsTheRouter) {
  auto pc = bus->Client("pub");
  auto sc = bus->Client("sub");
  auto pub = Publish<Delta>(pc);
  auto opub = Publish<Other>(pc);
  base::Chan<int> got(1000);
  auto s = SubscribeFunc<Delta>(sc, [&](Delta d) { got.Send(d.N); });
  // Other has no subscriber in this test, so the answer of this publisher depends on the watch
  // alone: false before it is attached, true while it is, and false again after Close.
  EXPECT_FALSE(opub->ShouldPublish());
  auto w = bus->Debugger().WatchBus();
  EXPECT_TRUE(opub->ShouldPublish());

  opub->Publish(Other{"alone"});
  // The watch receives the event even though it has no destination; its To list is simply empty.
  RoutedEvent first = RecvOrFail(w->Events());
  EXPECT_EQ(first.From->Name(), "pub");
  EXPECT_THAT(first.To, IsEmpty());
  ASSERT_NE(first.Event.As<Other>(), nullptr);

  pub->Publish(Delta{7});
  RoutedEvent second = RecvOrFail(w->Events());
  ASSERT_EQ(second.To.size(), 1u);
  EXPECT_EQ(second.To[0]->Name(), "sub");
  // A RoutedEvent carries no ordinal, so the record is filled in by hand. This is the second event
  // of the stream and counting starts at 0, hence Count is 1.
  DebugEvent de{.Count = 1,
                .Type = std::string(second.Event.Type().String()),
                .From = second.From->Name(),
                .To = {"sub"},
                .Event = second.Event};
  EXPECT_EQ(base::json::Marshal(de).value(),
            R"({"Count":1,"Type":"ebtest.Delta","From":"pub","To":["sub"],"Event":{"N":7}})");

  // The watcher stops reading: its buffer fills, the rest is dropped and counted, and the bus
  // keeps delivering to subscribers.
  for (int i = 0; i < 150; i++) pub->Publish(Delta{100 + i});
  EXPECT_EQ(RecvOrFail(got), 7);
  for (int i = 0; i < 150; i++) EXPECT_EQ(RecvOrFail(got), 100 + i);
  // The two earlier events were read, so the buffer was empty when the burst began: of 150 events
  // the first 100 fill it and the other 50 are counted as dropped.
  EXPECT_EQ(w->Events().Len(), Watch::kBuffer);
  EXPECT_EQ(w->Dropped(), 50u);

  w->Close();
  EXPECT_FALSE(opub->ShouldPublish());
  EXPECT_TRUE(Fired(w->Done()));
}

TEST_F(Fixture, MonitorRunsUntilClientCloses) {
  // A default-constructed Monitor has nothing to run, so it counts as done from the start, and
  // Wait and Close return without blocking.
  Monitor empty;
  EXPECT_TRUE(Fired(empty.Done()));
  empty.Wait();
  empty.Close();

  auto cli = bus->Client("mon");
  auto sub = Subscribe<Delta>(cli);
  base::Chan<int> got(10);
  Monitor m = cli->Monitor([&](Client& c) {
    // Select runs its handlers as lambdas, which cannot break out of the loop, so the Done handler
    // sets a flag that the loop condition tests.
    for (bool done = false; !done;) {
      base::Select(base::Recv(sub->Events(), [&](Delta d, bool) { got.Send(d.N); }),
                   base::Recv(c.Done(), [&] { done = true; }));
    }
  });
  auto pub = Publish<Delta>(bus->Client("pub"));
  pub->Publish(Delta{5});
  EXPECT_EQ(RecvOrFail(got), 5);
  m.Close();
  // The body leaves its loop only when the client's Done fires, and nothing else here closes the
  // client, so this return shows that m.Close() did.
  m.Wait();
}

// Asserts nothing explicitly: it passes if the lock probe and both Close calls return, the second
// on a bus that is already closed.
TEST(Bus, CloseIsIdempotentAndProbeLocksReturns) {
  auto bus = New();
  bus->ProbeLocks();
  bus->Close();
  bus->Close();
}

}  // namespace
}  // namespace util::eventbus
