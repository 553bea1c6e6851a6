#include "wireguard/device/handshake_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wireguard::device {
namespace {

// Producers push bursts into a small queue, retrying what did not fit, while workers take
// batches of up to four, half of them spinning before they sleep and half sleeping at once:
// every item arrives exactly once, each producer's items in order at any one worker, and Close
// ends every worker once the queue is drained, also the ones asleep.
TEST(LockFreeWorkQueue, EveryItemOnceInOrderThenClosed) {
  constexpr int kProducers = 3, kWorkers = 6, kPerProducer = 20000;
  LockFreeWorkQueue<uint64_t> q(16);
  std::vector<std::vector<uint64_t>> seen(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      std::array<uint64_t, 4> got;
      for (;;) {
        size_t n = q.RecvMany(std::span(got).first(size_t(1 + w % 4)), w % 2 == 0 ? 100 : 0);
        if (n == 0) return;
        seen[size_t(w)].insert(seen[size_t(w)].end(), got.begin(), got.begin() + ptrdiff_t(n));
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      uint64_t next = 0;
      while (next < kPerProducer) {
        std::array<uint64_t, 5> burst;
        size_t k = std::min<size_t>(1 + next % burst.size(), kPerProducer - next);
        for (size_t i = 0; i < k; i++) burst[i] = uint64_t(p) << 32 | (next + i);
        size_t sent = q.TrySendMany(std::span(burst).first(k));
        next += sent;
        if (sent == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(q.Len(), 0u);
  std::vector<int> count(size_t(kProducers) * kPerProducer);
  for (const auto& s : seen) {
    std::vector<int64_t> last(kProducers, -1);
    for (uint64_t v : s) {
      size_t p = v >> 32, i = v & 0xffffffff;
      ASSERT_LT(p, size_t(kProducers));
      count[p * kPerProducer + i]++;
      EXPECT_GT(int64_t(i), last[p]);
      last[p] = int64_t(i);
    }
  }
  for (size_t i = 0; i < count.size(); i++) ASSERT_EQ(count[i], 1) << i;
}

// The capacity is the next power of two; a full queue takes the prefix that fits, and a closed
// one still hands out what it holds before reporting the end.
TEST(LockFreeWorkQueue, BoundsAndClose) {
  LockFreeWorkQueue<int> q(3);
  std::array<int, 6> in = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.TrySendMany(in), 4u);
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.TrySendMany(std::span(in).subspan(4)), 0u);
  std::array<int, 3> out{};
  EXPECT_EQ(q.RecvMany(out, 0), 3u);
  EXPECT_EQ(out, (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(q.TrySendMany(std::span(in).subspan(4)), 2u);
  q.Close();
  EXPECT_EQ(q.RecvMany(out, 0), 3u);
  EXPECT_EQ(out, (std::array<int, 3>{4, 5, 6}));
  EXPECT_EQ(q.RecvMany(out, 10), 0u);
}

}  // namespace
}  // namespace wireguard::device
