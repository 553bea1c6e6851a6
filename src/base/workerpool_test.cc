#include "base/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEverySubmittedTask) {
  std::atomic<int> n{0};
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.Threads(), 3);
    for (int i = 0; i < 1000; i++) pool.Submit([&] { n++; });
  }  // the destructor runs what is queued
  EXPECT_EQ(n.load(), 1000);
  EXPECT_GE(WorkerPool::Shared().Threads(), 2);
}

TEST(WorkerPool, GrowsWhenTasksBlockOnEachOther) {
  // Eight tasks on two workers, each blocked until all eight have started: a fixed-size pool
  // would deadlock; this one adds threads while starved.
  constexpr int kTasks = 8;
  WorkerPool pool(2);
  std::atomic<int> started{0};
  Chan<int> all_started;  // closed by the last task to start
  Chan<int> finished(kTasks);
  for (int i = 0; i < kTasks; i++) {
    pool.Submit([&] {
      if (++started == kTasks) all_started.Close();
      Timer guard = RealClock().NewTimer(20 * Second);
      int idx = Select(Recv(all_started), Recv(guard.C()));
      finished.Send(idx);
    });
  }
  for (int i = 0; i < kTasks; i++) EXPECT_EQ(finished.Recv(), 0) << "a task starved";
  EXPECT_GE(pool.Threads(), kTasks);
}

// Every work and own run once, whether a worker or the caller takes a work; a work's exception
// comes out only after own and every other work have ended.
TEST(RunAlongside, RunsEachOnceAndPassesExceptionsOnAtTheEnd) {
  for (int round = 0; round < 50; round++) {
    std::atomic<int> a{0}, b{0}, own{0};
    const std::function<void()> works[] = {[&] { a++; }, [&] { b++; }};
    RunAlongside(works, [&] { own++; });
    ASSERT_EQ(a.load(), 1) << round;
    ASSERT_EQ(b.load(), 1) << round;
    ASSERT_EQ(own.load(), 1) << round;
  }
  std::atomic<bool> ownEnded{false}, otherEnded{false};
  const std::function<void()> works[] = {[] { throw std::runtime_error("work failed"); },
                                         [&] {
                                           std::this_thread::sleep_for(20ms);
                                           otherEnded = true;
                                         }};
  EXPECT_THROW(RunAlongside(works,
                            [&] {
                              std::this_thread::sleep_for(20ms);
                              ownEnded = true;
                            }),
               std::runtime_error);
  EXPECT_TRUE(ownEnded.load());
  EXPECT_TRUE(otherEnded.load());
}

TEST(SerialQueue, RunsInOrderOneAtATime) {
  WorkerPool pool(4);
  SerialQueue q(pool);
  std::vector<int> seen;  // touched only by the queue's functions, one at a time
  std::atomic<int> in_flight{0}, overlap{0};
  for (int i = 0; i < 5000; i++) {
    ASSERT_TRUE(q.Add([&, i] {
      if (++in_flight > 1) overlap++;
      seen.push_back(i);
      in_flight--;
    }));
  }
  q.Wait();
  ASSERT_EQ(seen.size(), 5000u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(SerialQueue, ThousandsShareThePool) {
  WorkerPool pool(4);
  constexpr int kQueues = 3000, kEach = 20;
  std::vector<std::unique_ptr<SerialQueue>> qs;
  std::vector<std::vector<int>> seen(kQueues);
  for (int i = 0; i < kQueues; i++) qs.push_back(std::make_unique<SerialQueue>(pool));
  for (int k = 0; k < kEach; k++) {
    for (int i = 0; i < kQueues; i++) qs[i]->Add([&seen, i, k] { seen[i].push_back(k); });
  }
  for (auto& q : qs) q->Wait();
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kEach));
    for (int k = 0; k < kEach; k++) ASSERT_EQ(s[k], k);
  }
  EXPECT_LT(pool.Threads(), 16) << "queues must not cost threads";
}

TEST(SerialQueue, CloseWaitsForTheRunningFunctionAndDropsTheRest) {
  WorkerPool pool(2);
  auto q = std::make_unique<SerialQueue>(pool);
  Chan<int> entered, release;
  std::atomic<int> later_ran{0};
  q->Add([&] {
    entered.Send(1);
    release.Recv();
  });
  for (int i = 0; i < 10; i++) q->Add([&] { later_ran++; });
  entered.Recv();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    q->Close();
    closed = true;
  });
  // Close has begun once the queue refuses work; probes queued before that are dropped with
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (q->Add([] {}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed) << "Close returned while a function was running";
  release.Send(1);
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(q->Add([&] { later_ran++; }));
  q.reset();
  EXPECT_EQ(later_ran.load(), 0);
}

TEST(SerialQueue, CloseFromItsOwnFunction) {
  WorkerPool pool(2);
  SerialQueue q(pool);
  Chan<int> done(1);
  std::atomic<bool> second{false};
  q.Add([&] {
    q.Close();  // must not wait for itself
    done.Send(1);
  });
  q.Add([&] { second = true; });
  done.Recv();
  q.Wait();
  EXPECT_FALSE(second);
}

TEST(SerialQueueDeathTest, WaitFromOwnFunctionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue q;
        q.Add([&] { q.Wait(); });
        std::this_thread::sleep_for(10s);
      },
      "own functions");
}

}  // namespace
}  // namespace base
