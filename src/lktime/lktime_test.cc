/*
 * Checks the duration text form, the random draw and the two clock wrappers. Durations go out
 * through the writers and back through the reader, both directly and inside a JSON record. Random
 * draws are checked for bounds and spread rather than exact values. The clock tests first show
 * that both wrappers resolve to the real clock, then put a fake one behind DefaultClock and step
 * it by hand.
 */
#include "lktime/lktime.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "base/reflect.h"

namespace lktime {
namespace {

using base::Duration;
using base::Millisecond;
using base::Minute;
using base::Second;

TEST(GoDuration, TextForms) {
  // Millisecond * 3 / 2 multiplies before it halves, giving 1,500,000 ns; Duration(1500) is a
  // plain nanosecond count, hence 1.5µs.
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {90 * Second, "1m30s"}, {Millisecond * 3 / 2, "1.5ms"}, {3 * base::Hour, "3h0m0s"},
      {Duration(0), "0s"},    {-2 * Second, "-2s"},           {Duration(1500), "1.5µs"},
  };
  for (const Case& c : cases) {
    GoDuration g{c.d};
    EXPECT_EQ(g.String(), c.text);
    EXPECT_EQ(g.MarshalText(), c.text);
    std::string dst = "x=";
    EXPECT_EQ(g.AppendText(dst), nullptr);
    EXPECT_EQ(dst, "x=" + c.text);
    GoDuration back;
    ASSERT_EQ(back.UnmarshalText(c.text), nullptr) << c.text;
    EXPECT_EQ(back, g);
  }
}

TEST(GoDuration, ReadsTheDurationTextAndKeepsTheReadersError) {
  GoDuration g;
  ASSERT_EQ(g.UnmarshalText("1.5h"), nullptr);
  EXPECT_EQ(g.Duration, 90 * Minute);

  for (std::string_view bad : {"5", "", "5d", "1.5.h"}) {
    // Starting from 7 s exposes a reader that stores a partial or zero result before it fails.
    GoDuration keep{7 * Second};
    base::Error err = keep.UnmarshalText(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err.String(), base::ParseDuration(bad).error().String());
    EXPECT_EQ(keep.Duration, 7 * Second) << "unchanged on error";
  }
  EXPECT_EQ(GoDuration{}.UnmarshalText("5").String(), "time: missing unit in duration \"5\"");
}

struct Lifetimes {
  GoDuration BindLifetime;
  GoDuration SteadyStateLifetime;
  LK_RECORD(Lifetimes, LK_FIELD(BindLifetime), LK_FIELD(SteadyStateLifetime));
};

TEST(GoDuration, TravelsInJSONAsText) {
  Lifetimes l{{30 * Second}, {5 * Minute}};
  auto s = base::json::Marshal(l);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, R"({"BindLifetime":"30s","SteadyStateLifetime":"5m0s"})");

  Lifetimes back;
  ASSERT_EQ(base::json::Unmarshal(*s, back), nullptr);
  EXPECT_EQ(back.BindLifetime, l.BindLifetime);
  EXPECT_EQ(back.SteadyStateLifetime, l.SteadyStateLifetime);

  EXPECT_NE(base::json::Unmarshal(R"({"BindLifetime":"5"})", back), nullptr);
}

TEST(RandomDurationBetween, EqualBoundsAndRange) {
  EXPECT_EQ(RandomDurationBetween(5 * Second, 5 * Second), 5 * Second);
  // The first and last second each cover a sixth of the 6 s range, so the chance that 2000 draws
  // miss one of them is about (5/6)^2000, effectively nil.
  bool low = false, high = false;
  for (int i = 0; i < 2000; i++) {
    Duration d = RandomDurationBetween(20 * Second, 26 * Second);
    ASSERT_GE(d, 20 * Second);
    ASSERT_LT(d, 26 * Second);
    low |= d < 21 * Second;
    high |= d >= 25 * Second;
  }
  EXPECT_TRUE(low && high) << "draws should spread over the whole range";

  // A span wider than the int64 range still stays inside it.
  for (int i = 0; i < 100; i++) {
    // The span is above INT64_MAX here, so the redraw loop is the branch under test.
    Duration d = RandomDurationBetween(base::kMinDuration, base::kMaxDuration);
    ASSERT_LT(d, base::kMaxDuration);
  }
}

TEST(RandomDurationBetweenDeathTest, MinAboveMaxIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RandomDurationBetween(2 * Second, Second), "invalid argument to N");
}

// Code under test takes a Clock&; each form here must stand in for one.
base::Time NowThrough(Clock& c) { return c.Now(); }

TEST(Clocks, StdAndDefaultClockAreTheRealClock) {
  base::Time before = base::Now();
  EXPECT_FALSE(NowThrough(StdClock{}).Before(before));
  EXPECT_FALSE(NowThrough(DefaultClock{}).Before(before));
  EXPECT_EQ(&static_cast<Clock&>(StdClock{}), &base::RealClock());
  EXPECT_EQ(&DefaultClock{}.Get(), &base::RealClock());

  // Now hands around as a plain function, as the loggers take it.
  base::Time (*now)() = &StdClock::Now;
  EXPECT_FALSE(now().Before(before));

  TimerController t = StdClock::NewTimer(Millisecond);
  // Recv waits until the 1 ms timer has fired, so the timer is no longer pending when Stop is
  // called.
  ASSERT_TRUE(t.C().Recv().has_value());
  EXPECT_FALSE(t.Stop()) << "already fired";
}

TEST(Clocks, DefaultClockUsesTheEmbeddedClock) {
  base::FakeClock fake;
  DefaultClock c{&fake};
  EXPECT_EQ(c.Now(), fake.Now());
  EXPECT_EQ(NowThrough(c), fake.Now());

  TimerController timer = c.NewTimer(2 * Second);
  // The callback must have finished by the time Advance returns, since ran is read straight
  // afterwards without a lock.
  int ran = 0;
  TimerController after = c.AfterFunc(Second, [&] { ran++; });
  TickerController tick = c.NewTicker(Second);
  fake.Advance(Second);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(tick.C().TryRecv().has_value());
  EXPECT_FALSE(timer.C().TryRecv().has_value());
  EXPECT_EQ(c.Since(fake.Now().Add(-Second)), Second);
  // The fake clock now stands 2 s past its start, exactly when the first timer is due, so the
  // value received equals the current fake time.
  fake.Advance(Second);
  auto fired = timer.C().TryRecv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(*fired, fake.Now());
  EXPECT_FALSE(after.Stop());
  tick.Stop();
}

}  // namespace
}  // namespace lktime
