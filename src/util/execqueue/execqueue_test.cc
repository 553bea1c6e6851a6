/*
 * Checks order, waiting and shutdown of the queue through its public calls. Most tests hold the
 * first function at a latch, so that later ones pile up behind it before the test waits or shuts
 * down. The functions capture the test's locals by reference, so a test has to let them finish
 * before it returns, because destroying the queue does not wait.
 */
#include "util/execqueue/execqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/workerpool.h"

namespace util::execqueue {
namespace {

using base::Background;

// A latch a test opens to let a blocked queue function return.
struct Gate {
  base::Chan<std::monostate> ch;
  void Open() { ch.Close(); }
  void Pass() const { ch.Recv(); }
};

TEST(ExecQueueTest, RunsInOrderOnOneRunner) {
  ExecQueue q;
  Gate gate, started;
  std::vector<int> order;  // touched only by queue functions
  std::vector<std::thread::id> ids;
  q.Add([&] {
    started.Open();
    gate.Pass();
    order.push_back(0);
    ids.push_back(std::this_thread::get_id());
  });
  started.Pass();
  for (int i = 1; i <= 3; i++) {
    q.Add([&, i] {
      order.push_back(i);
      ids.push_back(std::this_thread::get_id());
    });
  }
  gate.Open();
  // Wait returns only after the runner has gone idle under the queue's mutex, so the plain vectors
  // can be read here without a lock.
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(ExecQueueTest, FunctionMayAddToItsOwnQueue) {
  ExecQueue q;
  std::vector<int> order;
  q.Add([&] {
    // The runner calls functions with the mutex released, so this Add does not deadlock. It finds
    // a task in flight and queues 2 behind the running function, which pushes 1 first.
    q.Add([&] { order.push_back(2); });
    order.push_back(1);
  });
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ExecQueueTest, WaitIdleAndShutDown) {
  ExecQueue q;
  EXPECT_FALSE(q.Wait(Background()));
  q.Shutdown();
  // Nothing is in flight, yet Wait reports the shutdown because it tests the closed flag before
  // looking for work to wait for.
  EXPECT_TRUE(base::Is(q.Wait(Background()), ErrExecQueueShutdown));
  EXPECT_EQ(ErrExecQueueShutdown.String(), "execqueue shut down");
}

TEST(ExecQueueTest, WaitGivesUpWithCallerContext) {
  ExecQueue q;
  Gate gate;
  std::atomic<bool> ran_after{false};
  q.Add([&] { gate.Pass(); });
  q.Add([&] { ran_after = true; });
  auto [ctx, cancel] = base::WithTimeout(Background(), 20 * base::Millisecond);
  EXPECT_TRUE(base::Is(q.Wait(ctx), base::DeadlineExceeded));
  cancel();
  gate.Open();  // the queue kept going
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_TRUE(ran_after);
}

TEST(ExecQueueTest, ShutdownDropsQueuedFunctions) {
  ExecQueue q;
  Gate gate, started;
  std::atomic<int> ran{0};
  q.Add([&] {
    started.Open();
    gate.Pass();
    ran++;
  });
  started.Pass();
  q.Add([&] { ran += 10; });
  q.Add([&] { ran += 100; });
  // A waiter blocked while the queue is shut down hears about it.
  base::Error waited;
  std::thread waiter([&] { waited = q.Wait(Background()); });
  // Gives the waiter time to block. If it is late, Wait sees the closed flag and returns the same
  // error.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Shutdown();
  waiter.join();
  EXPECT_TRUE(base::Is(waited, ErrExecQueueShutdown));
  q.Add([&] { ran += 1000; });  // dropped
  gate.Open();
  ASSERT_FALSE(q.ShutdownAndWait(Background()));
  // Only the function in flight counts: 10 and 100 were queued and discarded by the runner, and
  // 1000 was refused by Add.
  EXPECT_EQ(ran.load(), 1);
}

TEST(ExecQueueTest, ShutdownAndWaitWaitsForFunctionInFlight) {
  ExecQueue idle;
  EXPECT_FALSE(idle.ShutdownAndWait(Background()));

  ExecQueue q;
  Gate started;
  std::atomic<bool> done{false};
  q.Add([&] {
    started.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done = true;
  });
  started.Pass();
  ASSERT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_TRUE(done);

  ExecQueue slow;
  Gate gate;
  slow.Add([&] { gate.Pass(); });
  auto [ctx, cancel] = base::WithTimeout(Background(), 10 * base::Millisecond);
  EXPECT_TRUE(base::Is(slow.ShutdownAndWait(ctx), base::DeadlineExceeded));
  cancel();
  gate.Open();
  // The timed-out call left the function running. This second wait keeps gate alive until that
  // function has returned.
  EXPECT_FALSE(slow.ShutdownAndWait(Background()));
}

// Thousands of busy queues share the pool's threads instead of holding one each.
TEST(ExecQueueTest, ManyQueuesNoThreadEach) {
  constexpr int kQueues = 2000;
  std::vector<std::unique_ptr<ExecQueue>> qs;
  std::atomic<int> ran{0};
  for (int i = 0; i < kQueues; i++) {
    qs.push_back(std::make_unique<ExecQueue>());
    for (int j = 0; j < 3; j++) qs.back()->Add([&] { ran++; });
  }
  for (auto& q : qs) ASSERT_FALSE(q->Wait(Background()));
  EXPECT_EQ(ran.load(), kQueues * 3);
  // One thread per queue would need up to 2000.
  EXPECT_LT(base::SharedPool().Threads(), 200);
}

}  // namespace
}  // namespace util::execqueue
