#include "vav/ipnlocal/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "types/logger/capture_test.h"

namespace ipnlocal {
namespace {

using types::logger::testing::Capture;

const base::Time kStart = base::Time::Unix(1700000000, 0);

TEST(Watchdog, ShortCallsNeverProbe) {
  base::FakeClock clock(kStart);
  int probes = 0;
  deadlockWatchdog wd({}, &clock, [&] { probes++; });
  for (int i = 0; i < 4; i++) {
    auto done = wd.CheckDeadlocks();
    clock.Advance(4 * base::Second + 900 * base::Millisecond);
    done();
    clock.Advance(10 * base::Second);
  }
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(wd.checksInFlight(), 0);
}

TEST(Watchdog, LongChainProbesOnceAndQuietly) {
  base::FakeClock clock(kStart);
  Capture cap;
  base::Mutex mu;
  int probes = 0;
  deadlockWatchdog wd(cap.Logf(), &clock, [&] {
    std::lock_guard lk(mu);
    probes++;
  });
  auto first = wd.CheckDeadlocks();
  clock.Advance(3 * base::Second);
  auto second = wd.CheckDeadlocks();  // joins the guarded period; re-arms nothing
  first();
  clock.Advance(2 * base::Second);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(clock.Armed(), 0u);  // the deadlock timer stopped with the probe
  clock.Advance(time_t(60) * base::Second);
  EXPECT_EQ(probes, 1);
  second();
  EXPECT_TRUE(cap.lines.empty());
}

TEST(Watchdog, SameSecondTransitionArmsOnce) {
  base::FakeClock clock(kStart);
  int probes = 0;
  deadlockWatchdog wd({}, &clock, [&] { probes++; });
  wd.CheckDeadlocks()();
  clock.Advance(500 * base::Millisecond);
  auto done = wd.CheckDeadlocks();  // the same wall-clock second: not armed again
  clock.Advance(10 * base::Second);
  EXPECT_EQ(probes, 0);
  done();
  // A later second arms it again.
  auto again = wd.CheckDeadlocks();
  clock.Advance(5 * base::Second);
  EXPECT_EQ(probes, 1);
  again();
}

// The backend lock held by a stuck thread while a guarded call is in flight: the probe starts
// at 5 s and blocks on it; 30 s later the process ends with the stack dump.
void HeldLockEndsProcess() {
  base::FakeClock clock(kStart);
  base::Mutex mu;
  std::atomic<bool> probing{false};
  deadlockWatchdog wd({}, &clock, [&] {
    probing = true;
    std::lock_guard lk(mu);
  });
  std::atomic<bool> held{false};
  std::thread holder([&] {
    mu.Lock();
    held = true;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  while (!held) std::this_thread::yield();
  auto done = wd.CheckDeadlocks();
  std::thread advancer([&] { clock.Advance(5 * base::Second); });  // runs the probe; blocks
  while (!probing) std::this_thread::yield();
  clock.Advance(29 * base::Second);
  std::fprintf(stderr, "alive at 34s\n");
  clock.Advance(base::Second);
  std::fprintf(stderr, "survived the deadline\n");
  std::_Exit(0);
}

TEST(WatchdogDeathTest, HeldLockEndsProcessWithStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HeldLockEndsProcess(),
               "alive at 34s\n(.|\n)*ipnlocal watchdog goroutine stacks:\n(.|\n)*thread "
               "(.|\n)*ipnlocal: watchdog timeout");
}

TEST(WatchdogDeathTest, UnbalancedDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::FakeClock clock(kStart);
  deadlockWatchdog wd({}, &clock, {});
  EXPECT_DEATH(wd.doneDeadlockCheck(),
               "ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
}

}  // namespace
}  // namespace ipnlocal
