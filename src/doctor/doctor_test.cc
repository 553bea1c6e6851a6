/*
 * Runs three checks through RunChecks with a logger that collects formatted lines, to pin down the
 * prefixes, the late failure reports and the empty list.
 */
#include "doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace doctor {
namespace {

using ::testing::ElementsAre;

TEST(RunChecks, PrefixesLinesAndReportsFailuresAfterEveryCheck) {
  std::mutex mu;
  std::vector<std::string> got;
  types::logger::Logf logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    // Checks log from their own threads, so appending needs the lock; the reads below need none,
    // as RunChecks has joined those threads by then.
    std::lock_guard lk(mu);
    got.push_back(types::logger::FormatLine(f, a));
  };
  // "late" logs only after "early" has failed; early's failure line still comes after it.
  std::promise<void> earlyDone;
  std::shared_future<void> earlyDoneF = earlyDone.get_future().share();
  std::vector<std::shared_ptr<Check>> checks = {
      CheckFunc("late",
                [earlyDoneF](const base::Context&, types::logger::Logf l) {
                  // If the checks ran one after another in list order, this wait would never end,
                  // because "early" comes second.
                  earlyDoneF.wait();
                  l("saw %d%%", 100);
                  return base::NewError("late broke");
                }),
      CheckFunc("early",
                [&earlyDone](const base::Context&, types::logger::Logf) {
                  earlyDone.set_value();
                  return base::NewError("early broke");
                }),
      CheckFunc("fine", [](const base::Context&, types::logger::Logf) { return base::Error(); }),
  };
  RunChecks(base::Background(), logf, checks);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "late: saw 100%");
  // The two failure lines may come in either order, since that depends on which thread takes the
  // results lock first.
  EXPECT_THAT(
      std::vector<std::string>(got.begin() + 1, got.end()),
      ::testing::UnorderedElementsAre("check late: late broke", "check early: early broke"));
  RunChecks(base::Background(), logf, {});
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace doctor
