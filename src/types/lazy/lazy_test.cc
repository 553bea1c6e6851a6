#include "types/lazy/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

namespace types::lazy {
namespace {

const base::Error& ErrBoom = base::Sentinel("boom");

TEST(SyncValue, ConcurrentGetRunsOnce) {
  SyncValue<std::string> sv;
  std::atomic<int> runs{0};
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[size_t(i)] = sv.Get([&] {
        runs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("computed");
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& s : got) EXPECT_EQ(s, "computed");
}

TEST(SyncValue, SetDecidesOnlyBeforeFirstUse) {
  SyncValue<int> sv;
  EXPECT_TRUE(sv.Set(7));
  EXPECT_FALSE(sv.Set(8));
  bool ran = false;
  EXPECT_EQ(sv.Get([&] {
    ran = true;
    return 1;
  }),
            7);
  EXPECT_FALSE(ran);

  SyncValue<int> got;
  EXPECT_EQ(got.Get([] { return 3; }), 3);
  EXPECT_FALSE(got.Set(4));
  EXPECT_EQ(got.Get([] { return 5; }), 3);
  auto [v, err] = got.GetErr([] { return std::pair{9, ErrBoom}; });
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(err);
}

TEST(SyncValue, GetErrKeepsFailure) {
  SyncValue<int> sv;
  int runs = 0;
  auto fail = [&] {
    runs++;
    return std::pair{42, ErrBoom};
  };
  for (int i = 0; i < 3; i++) {
    auto [v, err] = sv.GetErr(fail);
    EXPECT_EQ(v, 42);  // the value the failing function returned
    EXPECT_EQ(err, ErrBoom);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sv.Set(1));
  EXPECT_EQ(sv.Get([] { return 0; }), 42);
}

TEST(DeferredInit, RunsInOrderUntilFirstFailure) {
  DeferredInit d;
  std::string trace;
  EXPECT_TRUE(d.Defer([&] {
    trace += "A";
    return base::Error();
  }));
  d.MustDefer([&] {
    trace += "B";
    return ErrBoom;
  });
  EXPECT_TRUE(d.Defer([&] {
    trace += "C";
    return base::Error();
  }));
  EXPECT_EQ(d.Do(), ErrBoom);
  EXPECT_EQ(d.Do(), ErrBoom);
  EXPECT_EQ(trace, "AB");
  EXPECT_FALSE(d.Defer([] { return base::Error(); }));
}

TEST(DeferredInit, SuccessAndLateDefer) {
  DeferredInit d;
  int runs = 0;
  d.MustDefer([&] {
    runs++;
    return base::Error();
  });
  EXPECT_FALSE(d.Do());
  EXPECT_FALSE(d.Do());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(d.Defer([] { return base::Error(); }));
  EXPECT_DEATH(d.MustDefer([] { return base::Error(); }), "deferred init already completed");
}

TEST(DeferredInit, ConcurrentDoWaitsForTheRun) {
  DeferredInit d;
  std::atomic<bool> finished{false};
  d.MustDefer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished = true;
    return ErrBoom;
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      base::Error err = d.Do();
      if (finished.load() && err == ErrBoom) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace types::lazy
