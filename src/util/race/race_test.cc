/*
 * Runs races on the real clock with short delays and checks who wins, which context is cancelled
 * and how two errors are joined. Start runs the primary on the test's own thread and the fallback
 * on the shared pool, so channels and atomics carry what each function saw back to the test.
 * Functions that wait do so on their context, which lets the losing one end promptly.
 */
#include "util/race/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace util::race {
namespace {

using base::Millisecond;
using base::Second;

// Sentinels keep their identity inside a joined error, so the tests can look for them with
// base::Is as well as by text.
const base::Error& kPrimaryFailed = base::Sentinel("primary failed");
const base::Error& kFallbackFailed = base::Sentinel("fallback failed");

// Waits for ctx to end, at most 10 s; returns its error (null on timeout).
base::Error WaitDone(const base::Context& ctx) {
  // The limit turns a missed cancellation into a failed comparison instead of a hang.
  ctx.WaitFor(10 * Second);
  return ctx.Err();
}

base::Result<std::string> Sleep(const base::Context& ctx, base::Duration d) {
  // WaitFor returns true when the context ended before d had passed.
  if (ctx.WaitFor(d)) return base::Unexpected(ctx.Err());
  return std::string();
}

TEST(Race, PrimaryFailureStartsTheFallbackAtOnce) {
  auto r = New<std::string>(
      2 * Second,
      [](const base::Context& ctx) -> base::Result<std::string> {
        if (!Sleep(ctx, 10 * Millisecond)) return base::Unexpected(ctx.Err());
        return base::Unexpected(kPrimaryFailed);
      },
      [](const base::Context&) -> base::Result<std::string> { return "fallback"; });
  base::Time start = base::Now();
  base::Result<std::string> got = r.Start(base::Background());
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(*got, "fallback");
  // The delay is 2 s and the primary fails after about 10 ms, so finishing within 1 s shows that
  // the failure started the fallback, not the timer.
  EXPECT_LT(base::Since(start), Second) << "the fallback waited for its delay";
}

TEST(Race, PrimaryWinsAndTheFallbackIsCancelled) {
  base::Chan<int> fallbackStarted(1);
  base::Chan<base::Error> fallbackSaw(1);
  auto r = New<int>(
      base::Duration(0),
      [&](const base::Context&) -> base::Result<int> {
        // Holds the primary back until the fallback is running; otherwise it could win first, and
        // there would be no running fallback to cancel.
        fallbackStarted.Recv();
        return 1;
      },
      [&](const base::Context& ctx) -> base::Result<int> {
        fallbackStarted.Send(1);
        base::Error err = WaitDone(ctx);
        fallbackSaw.Send(err);
        return base::Unexpected(err);
      });
  base::Result<int> got = r.Start(base::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1);
  // Start does not wait for the losing fallback, so this receive does. The error shows that
  // returning from Start cancelled its context.
  EXPECT_EQ(*fallbackSaw.Recv(), base::Canceled);
}

TEST(Race, FallbackWinsAfterTheDelayAndCancelsTheSlowPrimary) {
  base::Chan<base::Error> primarySaw(1);
  auto r = New<int>(
      50 * Millisecond,
      [&](const base::Context& ctx) -> base::Result<int> {
        // This primary can end only through its context, so Start returns before the 10 s limit
        // only if the fallback's success cancels it.
        base::Error err = WaitDone(ctx);
        primarySaw.Send(err);
        return base::Unexpected(err);
      },
      [](const base::Context&) -> base::Result<int> { return 2; });
  base::Time start = base::Now();
  base::Result<int> got = r.Start(base::Background());
  ASSERT_TRUE(got.has_value());
  // The primary returns its cancellation error first to Start, which then takes the fallback's
  // waiting result and returns that success.
  EXPECT_EQ(*got, 2);
  // The lower bound shows that the fallback did not start before its delay, as the primary had not
  // failed.
  EXPECT_GE(base::Since(start), 50 * Millisecond);
  EXPECT_EQ(*primarySaw.Recv(), base::Canceled);
}

TEST(Race, QuickPrimaryNeverStartsTheFallback) {
  // A try counts only when the primary's win returned well inside the delay: on a loaded
  // machine the pool may start the primary after the delay, and then the fallback rightly runs.
  for (base::Duration delay : {100 * Millisecond, 400 * Millisecond, 1600 * Millisecond}) {
    // Shared: a fallback started in a try that does not count may run after the try.
    auto fallbackCalls = std::make_shared<std::atomic<int>>(0);
    base::Time start = base::Now();
    {
      auto r = New<int>(
          delay, [](const base::Context&) -> base::Result<int> { return 1; },
          [fallbackCalls](const base::Context&) -> base::Result<int> {
            (*fallbackCalls)++;
            return 2;
          });
      EXPECT_EQ(*r.Start(base::Background()), 1);
    }
    // With a delay of 100 ms, a try that took 50 ms or more proves nothing, and the next one uses
    // a delay four times as long.
    if (base::Since(start) >= delay / 2) continue;
    base::Context().WaitFor(2 * delay);  // well past the delay
    EXPECT_EQ(fallbackCalls->load(), 0);
    return;
  }
  GTEST_SKIP() << "the primary never returned within half the delay";
}

TEST(Race, BothFailingJoinsTheErrorsInArrivalOrder) {
  auto failAfter = [](base::Duration d, base::Error err) {
    // A function cancelled during its wait returns the context's error instead of err, which would
    // show in the joined text.
    return [d, err](const base::Context& ctx) -> base::Result<int> {
      if (ctx.WaitFor(d)) return base::Unexpected(ctx.Err());
      return base::Unexpected(err);
    };
  };
  // The primary fails first, which starts the fallback.
  auto r1 = New<int>(Second, failAfter(10 * Millisecond, kPrimaryFailed),
                     failAfter(Millisecond, kFallbackFailed));
  base::Result<int> got = r1.Start(base::Background());
  ASSERT_FALSE(got.has_value());
  // The primary's outcome is numbered 0 at about 10 ms and the fallback's 1 afterwards, so the
  // primary's text comes first.
  EXPECT_EQ(got.error().String(), "primary failed\nfallback failed");
  EXPECT_TRUE(base::Is(got.error(), kPrimaryFailed));
  EXPECT_TRUE(base::Is(got.error(), kFallbackFailed));

  // The fallback starts at once and fails before the slow primary.
  auto r2 = New<int>(base::Duration(0), failAfter(100 * Millisecond, kPrimaryFailed),
                     failAfter(Millisecond, kFallbackFailed));
  got = r2.Start(base::Background());
  ASSERT_FALSE(got.has_value());
  // The fallback fails after about 1 ms and takes number 0. Its failure does not cancel the
  // primary, which runs its full 100 ms, takes number 1 and is placed second.
  EXPECT_EQ(got.error().String(), "fallback failed\nprimary failed");
}

TEST(Race, CancelledParentEndsTheRace) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> fallbackCalls{0};
  auto r = New<int>(
      Second,
      [](const base::Context& c) -> base::Result<int> { return base::Unexpected(WaitDone(c)); },
      [&](const base::Context&) -> base::Result<int> {
        fallbackCalls++;
        return 2;
      });
  // Start occupies the test's thread until the race ends, so the parent context has to be
  // cancelled from another one.
  std::thread canceller([cancel = cancel] {
    base::Context().WaitFor(20 * Millisecond);
    cancel();
  });
  base::Time start = base::Now();
  base::Result<int> got = r.Start(ctx);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  // The first line is the primary's own error. The second is the context's error, which
  // DecideFallback sends in place of a fallback that it does not start.
  EXPECT_EQ(got.error().String(), "context canceled\ncontext canceled");
  EXPECT_LT(base::Since(start), Second);
  EXPECT_EQ(fallbackCalls.load(), 0) << "the context ended before the fallback's delay";
}

}  // namespace
}  // namespace util::race
