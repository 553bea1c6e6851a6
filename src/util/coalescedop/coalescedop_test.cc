#include "util/coalescedop/coalescedop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace util::coalescedop {
namespace {

TEST(CoalescedOp, CallsDuringARunFoldIntoOneMore) {
  std::atomic<int> runs{0};
  base::Chan<int> started(10), release;
  {
    CoalescedOp op([&] {
      started.Send(++runs);
      release.Recv();
    });
    op.Do();
    ASSERT_EQ(started.Recv(), 1);
    for (int i = 0; i < 5; i++) op.Do();  // returns at once although fn is blocked
    release.Send(0);
    ASSERT_EQ(started.Recv(), 2);
    release.Send(0);
    // The destructor waits for the op to go idle.
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(started.Len(), 0u);
}

TEST(CoalescedOp, DoAfterIdleRunsAgain) {
  base::Chan<int> ran(10);
  CoalescedOp op([&] { ran.Send(1); });
  op.Do();
  ran.Recv();
  op.Do();
  ran.Recv();
}

TEST(CoalescedOp, NeverRunsTwiceAtOnceAndServesTheLastCall) {
  std::atomic<int> inFlight{0}, runs{0}, maxInFlight{0};
  std::atomic<int> requests{0};
  std::atomic<int> seenAtStart{0};  // requests made before the latest run began
  {
    CoalescedOp op([&] {
      seenAtStart = requests.load();
      int n = ++inFlight;
      if (n > maxInFlight) maxInFlight = n;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inFlight;
      runs++;
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
      callers.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
          requests++;
          op.Do();
        }
      });
    }
    for (auto& c : callers) c.join();
  }
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_LT(runs.load(), 800);
  // Every request is followed by a run that started after it.
  EXPECT_EQ(seenAtStart.load(), 800);
}

}  // namespace
}  // namespace util::coalescedop
