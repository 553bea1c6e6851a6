#include "util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace util::backoff {
namespace {

using base::Millisecond;
using base::Second;

const base::Error& kErr = base::Sentinel("poll: connection refused");

class BackoffTest : public ::testing::Test {
 protected:
  void SetUp() override { bo_.Clock = &fake_; }

  // The delay of a line "mapRoutine: [v1] backoff: <ms> msec", or -1.
  static int64_t LoggedMs(std::string_view line) {
    constexpr std::string_view kPrefix = "mapRoutine: [v1] backoff: ", kSuffix = " msec";
    if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return -1;
    line = line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size());
    if (line.empty() || line.find_first_not_of("0123456789") != line.npos) return -1;
    return std::stoll(std::string(line));
  }

  types::logger::Logf Sink() {
    return [this](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lock(mu_);
      lines_.push_back(types::logger::FormatLine(format, args));
    };
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Runs one failing BackOff to its end on the fake clock, checking that it waits exactly the
  // delay it logged; returns that delay in milliseconds.
  int64_t Fail(const base::Context& ctx = base::Background()) {
    size_t before = Lines().size();
    std::atomic<bool> done{false};
    std::thread t([&] {
      bo_.BackOff(ctx, kErr);
      done = true;
    });
    EXPECT_TRUE(fake_.BlockUntil(1));
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines.size(), before + 1);
    int64_t ms = lines.size() == before + 1 ? LoggedMs(lines.back()) : -1;
    if (ms >= 1) {
      // The delay lies in [ms, ms + 1): not over after ms - 1, over after ms + 1.
      fake_.Advance((ms - 1) * Millisecond);
      EXPECT_FALSE(done.load());
      EXPECT_EQ(fake_.Armed(), 1u);
      fake_.Advance(2 * Millisecond);
    } else {
      ADD_FAILURE() << "no backoff line of the expected form";
      fake_.Advance(base::Hour);
    }
    t.join();
    return ms;
  }

  base::FakeClock fake_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  Backoff bo_ = NewBackoff("mapRoutine", Sink(), 30 * Second);
};

TEST_F(BackoffTest, DelaysGrowQuadraticallyWithJitter) {
  // Undithered 10, 40, 90 and 160 ms, times a factor in [0.5, 1.5).
  const int64_t lo[] = {5, 20, 45, 80}, hi[] = {15, 60, 135, 240};
  for (int i = 0; i < 4; i++) {
    int64_t ms = Fail();
    EXPECT_GE(ms, lo[i]) << "failure " << i + 1;
    EXPECT_LT(ms, hi[i]) << "failure " << i + 1;
  }
}

TEST_F(BackoffTest, DelayStopsGrowingAtTheMaximum) {
  bo_ = NewBackoff("mapRoutine", Sink(), 5 * Second);
  bo_.Clock = &fake_;
  for (int n = 1; n <= 24; n++) {
    int64_t ms = Fail();
    if (n == 22) {  // 4.84 s undithered, just under the maximum
      EXPECT_GE(ms, 2420);
      EXPECT_LT(ms, 7260);
    }
    if (n >= 23) {  // 5.29 s undithered, capped at 5 s
      EXPECT_GE(ms, 2500);
      EXPECT_LT(ms, 7500);
    }
  }
}

TEST_F(BackoffTest, SuccessResetsTheCount) {
  for (int i = 0; i < 4; i++) Fail();
  bo_.BackOff(base::Background(), nullptr);  // returns at once: no timer to advance
  EXPECT_EQ(fake_.Armed(), 0u);
  int64_t ms = Fail();
  EXPECT_GE(ms, 5);
  EXPECT_LT(ms, 15);

  for (int i = 0; i < 4; i++) Fail();
  bo_.Reset();
  ms = Fail();
  EXPECT_LT(ms, 15);
}

TEST_F(BackoffTest, CancelledContextReturnsAtOnceWithoutCounting) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Fail();
  Fail();
  cancel();
  size_t lines = Lines().size();
  bo_.BackOff(ctx, kErr);
  EXPECT_EQ(fake_.Armed(), 0u);
  EXPECT_EQ(Lines().size(), lines) << "nothing logged";
  int64_t ms = Fail();  // the third failure, not the fourth
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 135);
}

TEST_F(BackoffTest, CancellationEndsTheWaitAndStopsTheTimer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> done{false};
  std::thread t([&, ctx = ctx] {
    bo_.BackOff(ctx, kErr);
    done = true;
  });
  ASSERT_TRUE(fake_.BlockUntil(1));
  EXPECT_FALSE(done.load());
  cancel();
  t.join();
  EXPECT_EQ(fake_.Armed(), 0u);
}

TEST_F(BackoffTest, LogLongerThanHidesShortDelays) {
  bo_.LogLongerThan = 80 * Millisecond;
  std::thread t([&] { bo_.BackOff(base::Background(), kErr); });  // 5-15 ms: not logged
  ASSERT_TRUE(fake_.BlockUntil(1));
  fake_.Advance(15 * Millisecond);
  t.join();
  EXPECT_TRUE(Lines().empty());
  bo_.LogLongerThan = base::Duration(0);
  Fail();
  Fail();
  bo_.LogLongerThan = 80 * Millisecond;
  int64_t ms = Fail();  // the fourth failure, 80-240 ms: at least the threshold, so logged
  EXPECT_GE(ms, 80);
}

TEST(Backoff, WaitsOnTheRealClockByDefault) {
  std::vector<std::string> lines, formats;
  Backoff bo(
      "lktunNew",
      [&](std::string_view format, std::span<const types::logger::Arg> args) {
        formats.emplace_back(format);
        lines.push_back(types::logger::FormatLine(format, args));
      },
      10 * Second);
  EXPECT_EQ(bo.Clock, &base::RealClock());
  base::Time start = base::Now();
  bo.BackOff(base::Background(), kErr);
  EXPECT_GE(base::Since(start), 5 * Millisecond);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("lktunNew: [v1] backoff: ")) << lines[0];
  // The format reaches the logger unformatted, so its rate limiter keys on it.
  EXPECT_EQ(formats[0], "%s: [v1] backoff: %d msec");

  Backoff quiet("uninstall", types::logger::Discard, 30 * Second);
  quiet.BackOff(base::Background(), kErr);
}

}  // namespace
}  // namespace util::backoff
