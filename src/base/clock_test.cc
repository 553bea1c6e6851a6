#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/sync.h"
#include "base/workerpool.h"
#include "testing/threads.h"

namespace base {
namespace {

using ::testing::ThreadCount;

class FakeClockTest : public testing::Test {
 protected:
  Time At(Duration d) { return start_.Add(d); }
  const Time start_ = Time::Unix(1700000000, 0);
  FakeClock clock_{start_};
};

TEST_F(FakeClockTest, StandsStillUntilAdvanced) {
  EXPECT_EQ(clock_.Now(), start_);
  clock_.Advance(1500 * Millisecond);
  EXPECT_EQ(clock_.Now(), At(1500 * Millisecond));
  EXPECT_EQ(clock_.Since(start_), 1500 * Millisecond);
  clock_.SetNow(At(10 * Second));
  EXPECT_EQ(clock_.Now(), At(10 * Second));
  clock_.SetNow(start_);  // never backwards
  EXPECT_EQ(clock_.Now(), At(10 * Second));
}

TEST_F(FakeClockTest, FiresInDeadlineOrderTiesInCreationOrder) {
  std::vector<std::string> order;
  std::vector<Time> seen_now;
  auto rec = [&](std::string name) {
    return [&, name] {
      order.push_back(name);
      seen_now.push_back(clock_.Now());
    };
  };
  clock_.AfterFunc(3 * Second, rec("c3"));
  clock_.AfterFunc(1 * Second, rec("a1"));
  Timer late = clock_.AfterFunc(9 * Second, rec("late"));
  clock_.AfterFunc(2 * Second, rec("b2"));
  clock_.AfterFunc(1 * Second, rec("a1-second"));
  // A callback that arms a timer still due within the same Advance.
  clock_.AfterFunc(2 * Second, [&] { clock_.AfterFunc(500 * Millisecond, rec("nested2.5")); });
  EXPECT_EQ(clock_.Armed(), 6u);

  clock_.Advance(5 * Second);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a1-second", "b2", "nested2.5", "c3"}));
  EXPECT_EQ(seen_now, (std::vector<Time>{At(Second), At(Second), At(2 * Second),
                                         At(2500 * Millisecond), At(3 * Second)}));
  EXPECT_EQ(clock_.Now(), At(5 * Second));
  EXPECT_EQ(clock_.Armed(), 1u);
  EXPECT_TRUE(late.Stop());
}

TEST_F(FakeClockTest, TimerDeliversItsDeadline) {
  Timer t = clock_.NewTimer(2 * Second);
  clock_.Advance(1999 * Millisecond);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock_.Advance(Millisecond);
  EXPECT_EQ(t.C().TryRecv(), At(2 * Second));
  // Due at once: fires at the next Advance.
  Timer now = clock_.NewTimer(Duration(0));
  clock_.Advance(Duration(0));
  EXPECT_EQ(now.C().TryRecv(), At(2 * Second));
}

TEST_F(FakeClockTest, StopAndResetResults) {
  struct Step {
    const char* what;
    std::function<bool(Timer&)> op;
    bool want;
  };
  Timer t = clock_.NewTimer(Second);
  std::vector<Step> steps = {
      {"stop pending", [](Timer& x) { return x.Stop(); }, true},
      {"stop stopped", [](Timer& x) { return x.Stop(); }, false},
      {"reset stopped", [](Timer& x) { return x.Reset(Second); }, false},
      {"reset pending", [](Timer& x) { return x.Reset(2 * Second); }, true},
      {"stop after firing",
       [&](Timer& x) {
         clock_.Advance(2 * Second);
         return x.Stop();
       },
       false},
      {"reset after firing", [](Timer& x) { return x.Reset(Second); }, false},
  };
  for (auto& s : steps) EXPECT_EQ(s.op(t), s.want) << s.what;

  // Stop and Reset discard a firing not yet received.
  clock_.Advance(Second);
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().Len(), 0u);
  t.Reset(Second);
  clock_.Advance(Second);
  EXPECT_FALSE(t.Reset(Second));
  EXPECT_EQ(t.C().Len(), 0u);
  clock_.Advance(Second);
  EXPECT_EQ(t.C().TryRecv(), clock_.Now());

  // Reset moves the deadline.
  Timer u = clock_.NewTimer(Second);
  clock_.Advance(500 * Millisecond);
  EXPECT_TRUE(u.Reset(Second));
  clock_.Advance(600 * Millisecond);
  EXPECT_EQ(u.C().Len(), 0u);
  Time before = clock_.Now();
  clock_.Advance(400 * Millisecond);
  EXPECT_EQ(u.C().TryRecv(), before.Add(400 * Millisecond));

  // An AfterFunc timer runs again after Reset.
  int runs = 0;
  Timer f = clock_.AfterFunc(Second, [&] { runs++; });
  EXPECT_TRUE(f.C().IsNil());
  clock_.Advance(Second);
  EXPECT_FALSE(f.Reset(Second));
  clock_.Advance(Second);
  EXPECT_EQ(runs, 2);
}

TEST_F(FakeClockTest, TickerDropsTicksForASlowReader) {
  Ticker tk = clock_.NewTicker(Second);
  clock_.Advance(5 * Second);
  // One tick waits in the channel (the first); the others were dropped.
  EXPECT_EQ(tk.C().Len(), 1u);
  EXPECT_EQ(tk.C().TryRecv(), At(Second));
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock_.Advance(Second);
  EXPECT_EQ(tk.C().TryRecv(), At(6 * Second));
  // A reader that keeps up sees every tick.
  for (int i = 7; i <= 9; i++) {
    clock_.Advance(Second);
    EXPECT_EQ(tk.C().TryRecv(), At(i * Second));
  }
  tk.Reset(3 * Second);
  clock_.Advance(2 * Second);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock_.Advance(Second);
  EXPECT_EQ(tk.C().TryRecv(), At(12 * Second));
  tk.Stop();
  EXPECT_EQ(clock_.Armed(), 0u);
  clock_.Advance(10 * Second);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
}

TEST_F(FakeClockTest, TickerStopsWhenLastHandleGoes) {
  {
    Ticker a = clock_.NewTicker(Second);
    Ticker b = a;
    EXPECT_EQ(clock_.Armed(), 1u);
  }
  EXPECT_EQ(clock_.Armed(), 0u);
}

TEST_F(FakeClockTest, SelectOnTimerChannel) {
  Chan<int> never;
  Timer t = clock_.NewTimer(3 * Second);
  std::thread adv([&] { clock_.Advance(3 * Second); });
  Time fired;
  int idx = Select(Recv(never), Recv(t.C(), [&](Time v, bool) { fired = v; }));
  adv.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(fired, At(3 * Second));
}

TEST_F(FakeClockTest, BlockUntilWaitsForArmedTimers) {
  std::optional<Time> got;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Timer t = clock_.NewTimer(Minute);
    got = t.C().Recv();
  });
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(Minute);
  worker.join();
  EXPECT_EQ(got, At(Minute));
  EXPECT_FALSE(clock_.BlockUntil(1, 10 * Millisecond));
}

TEST(RealClock, TimersFire) {
  Clock& c = RealClock();
  Time t0 = c.Now();
  Timer t = c.NewTimer(20 * Millisecond);
  std::optional<Time> fired = t.C().Recv();
  ASSERT_TRUE(fired);
  EXPECT_GE(fired->Sub(t0), 20 * Millisecond);
  EXPECT_GE(c.Since(t0), 20 * Millisecond);
  EXPECT_FALSE(t.Stop());

  Ticker tk = c.NewTicker(5 * Millisecond);
  Time prev = *tk.C().Recv();
  for (int i = 0; i < 3; i++) {
    Time next = *tk.C().Recv();
    EXPECT_GT(next.Sub(prev), Duration(0));
    prev = next;
  }
}

TEST(RealClock, SlowCallbackDoesNotStallOtherTimers) {
  // The first callback blocks until the second has run; run serially on one thread they would
  // deadlock (the 10 s bound turns that into a failure).
  Chan<int> release(1);
  Chan<bool> first_done(1);
  RealClock().AfterFunc(Millisecond, [&] {
    bool ok = false;
    Timer guard = RealClock().NewTimer(10 * Second);
    Select(Recv(release, [&](int, bool) { ok = true; }), Recv(guard.C()));
    first_done.Send(ok);
  });
  RealClock().AfterFunc(5 * Millisecond, [&] { release.Send(1); });
  EXPECT_EQ(first_done.Recv(), true);
}

// Tasks that block every shared-pool worker (as flows held by outside input do) leave timer
// functions on time: the pool grows one thread per starvation period, so a timer queued behind
// these tasks would run seconds late.
TEST(RealClock, TimersDoNotQueueBehindTheSharedPool) {
  const int kBlockers = WorkerPool::Shared().Threads() + 200;
  // Shared with the blocked tasks, which may still be returning when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  Defer always([&] { gate->Open(); });
  for (int i = 0; i < kBlockers; i++) {
    WorkerPool::Shared().Submit([gate] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    });
  }
  Chan<int64_t> fired(1);
  const int64_t start = MonoNanos();
  RealClock().AfterFunc(Millisecond, [fired]() mutable { fired.Send(MonoNanos()); });
  Timer guard = RealClock().NewTimer(10 * Second);
  int64_t at = 0;
  Select(Recv(fired, [&](int64_t t, bool) { at = t; }), Recv(guard.C()));
  gate->Open();
  ASSERT_NE(at, 0) << "the timer function did not run within 10 s";
  EXPECT_LT(Duration(at - start), 500 * Millisecond) << Duration(at - start).String();
}

TEST(RealClock, ManyTimersShareOneThread) {
  // Warm up the timer service and grow the callback pool to what a burst of this shape needs,
  // so that the counts below measure threads made per timer, not the pool's first growth (run
  // alone, nothing else has grown it yet).
  constexpr int kTimers = 5000;
  Chan<int> fired(2 * kTimers);
  {
    std::vector<Timer> warm;
    for (int i = 0; i < kTimers; i++) {
      warm.push_back(RealClock().AfterFunc((i % 50) * Millisecond, [&] { fired.Send(1); }));
    }
    for (int i = 0; i < kTimers; i++) fired.Recv();
  }
  int before = ThreadCount();
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; i++) {
    timers.push_back(RealClock().AfterFunc((i % 50) * Millisecond, [&] { fired.Send(1); }));
  }
  // Churn while they run: a Reset of a timer that already fired runs it again; a successful
  // Stop prevents its run.
  int expected = kTimers;
  for (int i = 0; i < kTimers; i += 7) {
    if (i % 2) {
      expected += timers[i].Reset((i % 30) * Millisecond) ? 0 : 1;
    } else {
      expected -= timers[i].Stop() ? 1 : 0;
    }
  }
  int during = ThreadCount();
  for (int i = 0; i < expected; i++) fired.Recv();
  EXPECT_EQ(fired.Len(), 0u);
  EXPECT_LE(during, before + 2);  // the pool may grow a little if workers are busy
  EXPECT_LE(ThreadCount(), before + 2);
}

TEST(ClockDeathTest, NonPositiveTickerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeClock c;
  EXPECT_DEATH(c.NewTicker(Duration(0)), "non-positive interval");
}

}  // namespace
}  // namespace base
