#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Aborts the test binary, naming the test, when one test runs longer than kLimit, so that a
// deadlock in a concurrency test fails instead of hanging.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  static constexpr auto kLimit = std::chrono::seconds(120);

  // The state outlives the listener (which gtest deletes at exit) because the detached thread
  // keeps waiting on it.
  Watchdog() : s_(new State) {
    std::thread([s = s_] { s->Loop(); }).detach();
  }
  void OnTestStart(const testing::TestInfo& t) override {
    std::lock_guard lk(s_->mu);
    s_->name = std::string(t.test_suite_name()) + "." + t.name();
    s_->deadline = std::chrono::steady_clock::now() + kLimit;
    s_->armed = true;
    s_->cv.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lk(s_->mu);
    s_->armed = false;
  }

 private:
  struct State {
    void Loop() {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return armed; });
        auto d = deadline;
        if (cv.wait_until(lk, d, [&] { return !armed || deadline != d; })) continue;
        std::fprintf(stderr, "\n*** %s did not finish within %lld s (deadlock?)\n", name.c_str(),
                     static_cast<long long>(kLimit.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
    std::mutex mu;  // guards name, deadline, armed
    std::condition_variable cv;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
  };
  State* s_;
};

const bool kWatchdogInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

TEST(Mutex, OwnerTracking) {
  Mutex mu;
  EXPECT_FALSE(mu.HeldByMe());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(mu.HeldByMe());
    mu.AssertHeld();
    // Another thread neither holds it nor can take it.
    bool other_held = true, other_took = true;
    std::thread([&] {
      other_held = mu.HeldByMe();
      other_took = mu.TryLock();
    }).join();
    EXPECT_FALSE(other_held);
    EXPECT_FALSE(other_took);
  }
  EXPECT_FALSE(mu.HeldByMe());
  ASSERT_TRUE(mu.TryLock());
  mu.AssertHeld();
  mu.Unlock();
}

TEST(MutexDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "mutex is not locked");
  EXPECT_DEATH(mu.Unlock(), "not held");
  EXPECT_DEATH(
      {
        mu.Lock();
        mu.Lock();
      },
      "holds it");
  // Held by another thread is still "not locked" for the caller.
  std::unique_lock lk(mu);
  EXPECT_DEATH(std::thread([&] { mu.AssertHeld(); }).join(), "mutex is not locked");
}

TEST(Mutex, WorksWithConditionVariableAny) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;  // guarded by mu
  std::thread t([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ready; });
  mu.AssertHeld();  // re-acquired by the wait with the owner recorded
  lk.unlock();
  t.join();
}

TEST(Mutex, ExcludesUnderContention) {
  Mutex mu;
  RWMutex rw;
  int64_t a = 0, b = 0;  // a guarded by mu, b by rw
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; k++) {
        {
          std::lock_guard lk(mu);
          a++;
        }
        if (k % 4 == 0) {
          std::unique_lock lk(rw);
          b++;
        } else {
          std::shared_lock lk(rw);
          reads += b >= 0;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(a, 16000);
  EXPECT_EQ(b, 4000);
  EXPECT_EQ(reads.load(), 12000);
}

TEST(RWMutex, ReadersShareWritersExclude) {
  RWMutex rw;
  rw.RLock();
  bool second_reader = false, writer = true;
  std::thread([&] {
    second_reader = rw.TryRLock();
    if (second_reader) rw.RUnlock();
    writer = rw.TryLock();
  }).join();
  EXPECT_TRUE(second_reader);
  EXPECT_FALSE(writer);
  rw.RUnlock();
  rw.Lock();
  std::thread([&] { second_reader = rw.TryRLock(); }).join();
  EXPECT_FALSE(second_reader);
  rw.Unlock();
}

TEST(WaitGroup, GoAndAddDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 16; i++) wg.Go([&] { n++; });
  wg.Add(3);
  std::thread t([&] {
    for (int i = 0; i < 3; i++) {
      n++;
      wg.Done();
    }
  });
  wg.Wait();
  EXPECT_EQ(n.load(), 19);
  t.join();
  wg.Wait();  // zero again: returns at once
}

TEST(WaitGroupDeathTest, NegativeCounterIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

TEST(Once, RunsOnceAndCallersWaitForIt) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      once.Do([&] {
        runs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      });
      if (!finished) saw_unfinished++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
  EXPECT_TRUE(once.Done());
}

// Polling follows only traffic that comes close to the traffic before it: a lone packet opens
// no polling while, a second within the window opens one, later ones extend it, and it ends a
// window after the last.
TEST(TrafficPoll, PollsOnlyAfterTrafficThatComesClose) {
  constexpr int64_t kWindow = 200;
  struct Step {
    int64_t at;    // traffic at this time, or -1 for none
    bool opens;    // whether that traffic opens or extends a polling while
    int64_t ask;   // then: is it polling at this time?
    bool polling;  // the answer
  };
  const Step steps[] = {
      {1'000, false, 1'001, false},  // the first packet ever: alone
      {1'500, false, 1'501, false},  // 500 after it: alone too
      {1'600, true, 1'601, true},    // 100 after: a while opens, until 1'800
      {-1, false, 1'799, true},
      {-1, false, 1'800, false},
      {1'750, true, 1'900, true},    // within the window of the last: extended to 1'950
      {-1, false, 1'950, false},
      {5'000, false, 5'001, false},  // long after: alone again
  };
  TrafficPoll p(kWindow);
  for (const Step& s : steps) {
    if (s.at >= 0) {
      EXPECT_EQ(p.Note(s.at), s.opens) << "traffic at " << s.at;
    }
    EXPECT_EQ(p.Polling(s.ask), s.polling) << "traffic at " << s.at << ", asked at " << s.ask;
  }
  TrafficPoll off;  // no window: never polls
  EXPECT_FALSE(off.Note(1));
  EXPECT_FALSE(off.Note(2));
  EXPECT_FALSE(off.Polling(2));
}

}  // namespace
}  // namespace base

