#include "util/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace util::singleflight {
namespace {

using base::Background;

// Opens once; Pass blocks until then.
struct Gate {
  base::Chan<std::monostate> ch;
  void Open() { ch.Close(); }
  void Pass() const { ch.Recv(); }
};

TEST(GroupTest, DoSharesOneRun) {
  // A caller that reaches the group only after the run has finished starts a run of its own,
  // which makes a round inconclusive; a busy machine can delay a thread that long, so a round is
  // repeated until every caller joined the first run. A group that never shares fails them all.
  constexpr int kCallers = 10;
  bool conclusive = false;
  for (int round = 0; round < 20 && !conclusive; round++) {
    Group<std::string, int> g;
    std::atomic<int> calls{0}, entered{0};
    Gate gate;
    std::vector<Result<int>> got(kCallers);
    std::vector<std::thread> ts;
    for (int i = 0; i < kCallers; i++) {
      ts.emplace_back([&, i] {
        entered++;
        got[i] = g.Do("", [&]() -> base::Result<int> {
          calls++;
          gate.Pass();
          return 7;
        });
      });
    }
    while (entered.load() < kCallers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the joiners join
    gate.Open();
    for (auto& t : ts) t.join();
    if (calls.load() != 1) continue;
    conclusive = true;
    for (auto& r : got) {
      EXPECT_EQ(r.Val, 7);
      EXPECT_FALSE(r.Err);
      EXPECT_TRUE(r.Shared);  // the first caller too, since others joined
    }
  }
  EXPECT_TRUE(conclusive) << "no round had all callers share one run";
}

TEST(GroupTest, SingleCallNotSharedAndNothingCached) {
  Group<int, std::string> g;
  int calls = 0;
  auto fn = [&]() -> base::Result<std::string> {
    calls++;
    return base::Unexpected(base::NewError("lookup failed"));
  };
  Result<std::string> r = g.Do(1, fn);
  EXPECT_FALSE(r.Shared);
  EXPECT_EQ(r.Err.String(), "lookup failed");
  g.Do(1, fn);
  EXPECT_EQ(calls, 2);
}

TEST(GroupTest, DoRaisesFailureInEveryCaller) {
  // As above, a joiner delayed past the run starts its own; such a round is repeated.
  bool conclusive = false;
  for (int round = 0; round < 20 && !conclusive; round++) {
    Group<int, int> g;
    Gate started;
    std::atomic<int> raised{0};
    std::atomic<bool> ownRun{false};
    std::thread joiner([&] {
      started.Pass();
      try {
        g.Do(1, [&]() -> base::Result<int> {
          ownRun = true;
          return 0;
        });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "boom") raised++;
      }
    });
    try {
      g.Do(1, [&]() -> base::Result<int> {
        started.Open();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::runtime_error("boom");
      });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "boom") raised++;
    }
    joiner.join();
    if (ownRun) continue;
    conclusive = true;
    EXPECT_EQ(raised.load(), 2);
  }
  EXPECT_TRUE(conclusive) << "the joiner never joined the failing run";
}

TEST(GroupTest, DoChan) {
  Group<int, int> g;
  auto ch = g.DoChan(1, []() -> base::Result<int> { return 5; });
  auto r = ch.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 5);
  EXPECT_FALSE(r->Shared);
}

TEST(GroupTest, DoChanContextCancelledCallerGetsItsError) {
  Group<std::string, int> g;
  std::atomic<bool> fn_returned{false};
  std::atomic<bool> saw_cancel{false};
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  auto ch = g.DoChanContext(ctx, "h", [&](const base::Context& cctx) -> base::Result<int> {
    cctx.Wait();  // returns once the last caller gave up
    saw_cancel = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fn_returned = true;
    return 1;
  });
  auto r = ch.Recv();
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is(r->Err, base::Canceled));
  EXPECT_EQ(r->Val, 0);
  EXPECT_FALSE(r->Shared);
  // The waiter waited for the function to return before it reported.
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(fn_returned);
}

TEST(GroupTest, DoChanContextOtherCallerStillServed) {
  Group<std::string, int> g;
  Gate gate;
  auto fn = [&](const base::Context& cctx) -> base::Result<int> {
    gate.Pass();
    if (cctx.Err()) return base::Unexpected(cctx.Err());
    return 42;
  };
  auto [ctx1, cancel1] = base::WithCancel(Background());
  auto ch1 = g.DoChanContext(ctx1, "h", fn);
  auto ch2 = g.DoChanContext(Background(), "h", fn);
  cancel1();
  auto r1 = ch1.Recv();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(base::Is(r1->Err, base::Canceled));
  gate.Open();
  auto r2 = ch2.Recv();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Val, 42);
  EXPECT_FALSE(r2->Err);
  EXPECT_TRUE(r2->Shared);
}

TEST(GroupTest, LateCallerJoinsCancelledCall) {
  Group<std::string, int> g;
  Gate gate, cancelled;
  auto fn = [&](const base::Context& cctx) -> base::Result<int> {
    cctx.Wait();
    cancelled.Open();
    gate.Pass();
    return base::Unexpected(cctx.Err());
  };
  auto [ctx1, cancel1] = base::WithCancel(Background());
  auto ch1 = g.DoChanContext(ctx1, "h", fn);
  cancel1();
  cancelled.Pass();  // the only caller gave up; the function has not returned yet
  auto ch2 = g.DoChanContext(Background(), "h", fn);
  gate.Open();
  auto r2 = ch2.Recv();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(base::Is(r2->Err, base::Canceled));  // the cancelled call's own outcome
  EXPECT_TRUE(r2->Shared);
  ch1.Recv();
}

void FailInChannelForm() {
  Group<int, int> g;
  auto ch = g.DoChanContext(Background(), 1, [](const base::Context&) -> base::Result<int> {
    throw std::runtime_error("exploded");
  });
  ch.Recv();
}

TEST(GroupDeathTest, ChannelFormFailureEndsProcess) {
  EXPECT_DEATH(FailInChannelForm(), "exploded");
}

}  // namespace
}  // namespace util::singleflight
