#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wireguard/device/queue_test.h"

namespace wireguard::device {
namespace {

// Producers push bursts and single items into a small queue while workers take shares of up to
// four: every item arrives exactly once, each producer's items in order, and Close ends every
// worker once the queue is drained, also the ones asleep.
TEST(WorkQueue, EveryItemOnceInOrderThenClosed) {
  WorkQueue<uint64_t> q(16);
  testing::CheckEveryItemOnceInOrder(
      [&](int, uint64_t next, std::span<uint64_t> burst) -> size_t {
        if (next % 3 != 0) return q.TrySendMany(burst);
        q.Send(burst[0]);
        return 1;
      },
      [&](int, std::span<uint64_t> out) { return q.RecvMany(out); }, [&] { q.Close(); });
  EXPECT_EQ(q.Len(), 0u);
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

}  // namespace
}  // namespace wireguard::device
