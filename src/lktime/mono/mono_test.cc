/*
 * Exercises monotonic readings against real sleeps, the estimated wall time, the text and JSON
 * forms, and atomic access from two threads. No fake clock is involved, so elapsed times are
 * checked only from below.
 */
#include "lktime/mono/mono.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json.h"
#include "base/reflect.h"

namespace lktime::mono {
namespace {

using base::Millisecond;
using base::Second;

TEST(Mono, ReadingsAreFarFromZeroAndAdvance) {
  Time a = Now();
  EXPECT_FALSE(a.IsZero());
  EXPECT_GE(a.Nanos(), int64_t{1} << 55);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Time b = Now();
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_GE(b.Sub(a), 2 * Millisecond);
  EXPECT_GE(Since(a), 2 * Millisecond);
  EXPECT_EQ(a.Add(b.Sub(a)), b);
  // 5 - 7 gives -2: Add does not clamp at zero.
  EXPECT_EQ(Time(5).Add(-base::Duration(7)).Nanos(), -2);
}

TEST(Mono, WallTimeEstimatesTheClock) {
  base::Time wall = base::Now();
  base::Time est = Now().WallTime();
  EXPECT_FALSE(est.HasMono());
  // The estimate is the wall time at program start plus monotonic time elapsed, so stepping the
  // system clock during the run could widen this gap.
  EXPECT_LT(est.Sub(wall).Abs(), Second);
  // A reading one hour later maps one hour later.
  Time t = Now();
  EXPECT_EQ(t.Add(base::Hour).WallTime().Sub(t.WallTime()), base::Hour);
}

TEST(Mono, ZeroIsTheZeroTimeAndBack) {
  Time z;
  EXPECT_TRUE(z.WallTime().IsZero());
  EXPECT_EQ(z.String(), "mono.Time(ns=0, estimated wall=0001-01-01 00:00:00 +0000 UTC)");
  EXPECT_EQ(z.MarshalText(), "0001-01-01T00:00:00Z");
  // Starts from a real reading, so the zero below must have been stored by UnmarshalText.
  Time back = Now();
  ASSERT_EQ(back.UnmarshalText(z.MarshalText()), nullptr);
  EXPECT_TRUE(back.IsZero());
}

struct Stamped {
  Time At;
  LK_RECORD(Stamped, LK_FIELD(At));
};

TEST(Mono, JSONIsTheWallTimeAndReadsBackExactly) {
  // The trip is exact because both directions use the same origin and the text keeps nanoseconds:
  // a reading of 2^55 + 500 is written as the origin plus 500 ns and read back as 2^55 + 500.
  Stamped s{Now().Add(base::Duration(123))};
  auto text = base::json::Marshal(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"At\":\"" + s.At.WallTime().FormatRFC3339Nano() + "\"}");
  Stamped back;
  ASSERT_EQ(base::json::Unmarshal(*text, back), nullptr);
  EXPECT_EQ(back.At, s.At);

  EXPECT_EQ(*base::json::Marshal(Stamped{}), R"({"At":"0001-01-01T00:00:00Z"})");
  ASSERT_EQ(base::json::Unmarshal(R"({"At":"0001-01-01T00:00:00Z"})", back), nullptr);
  EXPECT_TRUE(back.At.IsZero());

  Time keep(42);
  EXPECT_NE(keep.UnmarshalText("yesterday"), nullptr);
  EXPECT_EQ(keep.Nanos(), 42);
}

TEST(Mono, StringShowsCountAndWallTime) {
  Time t = Now();
  EXPECT_EQ(t.String(), "mono.Time(ns=" + std::to_string(t.Nanos()) +
                            ", estimated wall=" + t.WallTime().String() + ")");
}

TEST(Mono, AtomicAccessFromSeveralThreads) {
  Time shared;
  std::thread writer([&] {
    for (int i = 1; i <= 10000; i++) shared.StoreAtomic(Time(i));
  });
  int64_t last = 0;
  for (int i = 0; i < 10000; i++) {
    // The reader may see a value twice or skip some, so only a step backwards is an error.
    int64_t v = shared.LoadAtomic().Nanos();
    ASSERT_GE(v, last) << "stores of one writer are seen in order";
    last = v;
  }
  writer.join();
  EXPECT_EQ(shared.LoadAtomic().Nanos(), 10000);
}

}  // namespace
}  // namespace lktime::mono
