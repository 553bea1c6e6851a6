#include "lktime/rate/rate.h"
#include <cmath>
#include "lktime/rate/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lktime::rate {
namespace {

using base::Millisecond;
using base::Second;

TEST(Limiter, BurstThenSteadyRate) {
  Limiter l = NewLimiter(0.1, 3);  // one per 10 s, burst 3
  mono::Time t0 = mono::Now();
  for (int i = 0; i < 3; i++) EXPECT_TRUE(l.AllowAt(t0)) << i;
  EXPECT_FALSE(l.AllowAt(t0));
  EXPECT_FALSE(l.AllowAt(t0.Add(10 * Second - Millisecond)));
  EXPECT_TRUE(l.AllowAt(t0.Add(10 * Second)));
  EXPECT_FALSE(l.AllowAt(t0.Add(10 * Second)));

  // After a long pause the bucket is full again, and holds no more than the burst.
  mono::Time later = t0.Add(base::Hour);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(l.AllowAt(later)) << i;
  EXPECT_FALSE(l.AllowAt(later));
}

// DryAt answers without the lock from the last refusal: dry until exactly the next token is due,
// never while AllowAt would grant one.
TEST(Limiter, DryUntilTheNextTokenIsDue) {
  Limiter l(0.2, 2);  // one per 5 s
  mono::Time t0 = mono::Now();
  EXPECT_FALSE(l.DryAt(t0));  // nothing refused yet
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_TRUE(l.AllowAt(t0.Add(Second)));  // the bucket now holds 0.2
  EXPECT_FALSE(l.AllowAt(t0.Add(Second)));
  EXPECT_TRUE(l.DryAt(t0.Add(Second)));
  EXPECT_TRUE(l.DryAt(t0.Add(5 * Second - Millisecond)));
  EXPECT_FALSE(l.DryAt(t0.Add(5 * Second)));
  EXPECT_TRUE(l.AllowAt(t0.Add(5 * Second)));

  Limiter none(0, 5);
  EXPECT_FALSE(none.AllowAt(t0));
  EXPECT_TRUE(none.DryAt(t0.Add(base::Hour)));
}

TEST(Limiter, NewLimiterStartsFullOnTheRealClock) {
  Limiter l(0.1, 3);
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
  // The bucket fills only at the limit's rate, so a zero limit never grants anything.
  EXPECT_FALSE(Limiter(0, 5).Allow());
}

TEST(Limiter, TimeGoingBackGrantsNothing) {
  Limiter l(1, 2);
  mono::Time t = mono::Now();
  EXPECT_TRUE(l.AllowAt(t));
  EXPECT_TRUE(l.AllowAt(t));
  EXPECT_FALSE(l.AllowAt(t.Add(-base::Hour)));
  EXPECT_FALSE(l.AllowAt(t.Add(-base::Hour)));
  // Back at the reading of the last grant less a moment: still nothing.
  EXPECT_FALSE(l.AllowAt(t.Add(-base::Hour + 500 * Millisecond)));
  // A second after the backward reading earns exactly one token.
  EXPECT_TRUE(l.AllowAt(t.Add(-base::Hour + Second)));
  EXPECT_FALSE(l.AllowAt(t.Add(-base::Hour + Second)));
}

TEST(Limiter, ConcurrentCallersShareOneBucket) {
  Limiter l(0.01, 100);  // less than one new token while the test runs
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; j++) allowed += l.Allow();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace lktime::rate

namespace lktime::rate {
namespace {

TEST(RateValue, SteadyFlowReadsItsRateAndDecaysByHalfLife) {
  Value v;
  v.HalfLife = 5 * base::Second;
  EXPECT_EQ(v.RateAt(0), 0);
  // 1000 units per second, added every 10 ms for 60 s (twelve half-lives).
  int64_t t = 1'000'000'000;
  for (int i = 0; i < 6000; i++, t += 10'000'000) v.AddAt(10, t);
  EXPECT_NEAR(v.RateAt(t), 1000, 10);
  // One half-life later, with nothing added, half the rate.
  EXPECT_NEAR(v.RateAt(t + 5'000'000'000), 500, 5);
  Value unit;  // zero half-life: one second
  unit.AddAt(100, t);
  EXPECT_NEAR(unit.RateAt(t + 1'000'000'000), 100 * std::log(2.0) / 2, 1e-9);
}

TEST(RateValue, RefusesBadCounts) {
  Value v;
  EXPECT_DEATH(v.Add(-1), "invalid count -1.000000; must be a finite, non-negative number");
  EXPECT_DEATH(v.Add(std::nan("")), "invalid count");
}

}  // namespace
}  // namespace lktime::rate
