#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "wireguard/device/queue_test.h"
#include "wireguard/device/serial_queue.h"

namespace wireguard::device {
namespace {

// Producers push bursts and single items into a small queue while workers take shares of up to
// four: every item arrives exactly once, each producer's items in order, and Close ends every
// worker once the queue is drained, also the ones asleep. Tracked workers (counted busy while
// they work, so producers wake no sleeper for them) now and then take long over an item.
void EveryItemOnceInOrderThenClosed(bool tracked) {
  WorkQueue<uint64_t> q(16);
  std::array<WorkQueue<uint64_t>::Worker, 6> selves;
  testing::CheckEveryItemOnceInOrder(
      [&](int, uint64_t next, std::span<uint64_t> burst) -> size_t {
        if (next % 3 != 0) return q.TrySendMany(burst);
        q.Send(burst[0]);
        return 1;
      },
      [&](int w, std::span<uint64_t> out) {
        if (!tracked) return q.RecvMany(out);
        size_t n = q.RecvMany(selves[size_t(w)], out);
        if (n > 0 && (out[0] & 1023) == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        return n;
      },
      [&] { q.Close(); });
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, EveryItemOnceInOrderThenClosed) {
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked workers" : "untracked workers");
    EveryItemOnceInOrderThenClosed(tracked);
  }
}

// TrySendMany takes the prefix that fits; RecvMany leaves the sleeping workers their share and
// returns 0 only once closed and drained.
TEST(WorkQueue, BoundsAndClose) {
  WorkQueue<int> q(4);
  std::array<int, 6> vs = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.TrySendMany(vs), 4u);
  EXPECT_FALSE(q.TrySend(7));
  EXPECT_EQ(q.Len(), 4u);
  std::array<int, 8> out{};
  EXPECT_EQ(q.RecvMany(out), 4u);  // no worker asleep: all of it
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_TRUE(q.TrySend(8));
  q.Close();
  EXPECT_EQ(q.Recv(), 8);
  EXPECT_EQ(q.Recv(), std::nullopt);
  EXPECT_EQ(q.RecvMany(out), 0u);
}

// A container's parts cover its elements once, in order, in runs of at least kMinPartElems (but the
// last) and no more than sixteen runs; the sequential task's wait ends with the last part.
TEST(SplitWork, PartsCoverTheContainer) {
  for (size_t n : {size_t(0), size_t(1), size_t(8), size_t(9), size_t(45), size_t(128), size_t(129),
                   size_t(1000)}) {
    SCOPED_TRACE(n);
    QueueOutboundElementsContainer c;
    c.elems.resize(n);
    std::array<OutboundWork, kMaxParts> parts;
    size_t k = SplitWork(&c, parts);
    ASSERT_GE(k, 1u);
    ASSERT_LE(k, kMaxParts);
    uint32_t at = 0;
    for (size_t i = 0; i < k; i++) {
      EXPECT_EQ(parts[i].c, &c);
      EXPECT_EQ(parts[i].begin, at);
      if (i + 1 < k) {
        EXPECT_GE(parts[i].end - parts[i].begin, kMinPartElems);
      }
      at = parts[i].end;
    }
    EXPECT_EQ(at, n);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < k; i++) workers.emplace_back([&] { c.filling.Done(); });
    c.filling.Wait();
    for (auto& t : workers) t.join();
  }
}

// Containers split into parts that workers finish in any order: each is processed once, in
// push order, only once all its parts are done, by whichever worker completed the head; Close
// with parts still out runs finished once, after the last container, never before.
TEST(SerialQueue, InOrderOnceByTheCompleterThenFinished) {
  constexpr int kContainers = 3000, kWorkers = 4;
  std::vector<QueueOutboundElementsContainer> cs(kContainers);
  std::vector<int> order;
  std::atomic<int> finished{0};
  SerialQueue<QueueOutboundElementsContainer> q(
      8,
      [&](QueueOutboundElementsContainer* c) {
        EXPECT_TRUE(c->filling.Ready());
        EXPECT_EQ(finished.load(), 0);
        order.push_back(int(c - cs.data()));  // one caller at a time: no lock
      },
      [&] { finished.fetch_add(1); });
  WorkQueue<OutboundWork> work(64);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      std::minstd_rand rng{uint32_t(w + 1)};
      WorkQueue<OutboundWork>::Worker self;
      while (auto part = work.Recv(self)) {
        if (rng() % 4 == 0) std::this_thread::yield();  // finish out of order
        part->c->serial->PartDone(part->c);
      }
    });
  }
  for (int i = 0; i < kContainers; i++) {
    QueueOutboundElementsContainer& c = cs[size_t(i)];
    c.elems.resize(size_t(i % 5) * kMinPartElems);  // one to four parts (0 elements: one)
    std::array<OutboundWork, kMaxParts> parts;
    size_t n = SplitWork(&c, parts);
    ASSERT_TRUE(q.Push(&c, int(n)));
    work.SendMany(std::span(parts).first(n));
  }
  q.Close();
  work.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(finished.load(), 1);
  ASSERT_EQ(order.size(), size_t(kContainers));
  for (int i = 0; i < kContainers; i++) ASSERT_EQ(order[size_t(i)], i);
  QueueOutboundElementsContainer late;
  EXPECT_FALSE(q.Push(&late, 1));
}

}  // namespace
}  // namespace wireguard::device
