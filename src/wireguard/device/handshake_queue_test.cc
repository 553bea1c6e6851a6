#include "wireguard/device/handshake_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "wireguard/device/queue_test.h"

namespace wireguard::device {
namespace {

// Producers push bursts into a small queue, retrying what did not fit, while workers take
// batches of up to four, half of them polling before they sleep and half sleeping at once:
// every item arrives exactly once, each producer's items in order at any one worker, and Close
// ends every worker once the queue is drained, also the ones asleep.
TEST(LockFreeWorkQueue, EveryItemOnceInOrderThenClosed) {
  LockFreeWorkQueue<uint64_t> q(16);
  testing::CheckEveryItemOnceInOrder(
      [&](int, uint64_t, std::span<uint64_t> burst) {
        size_t sent = q.TrySendMany(burst);
        if (sent == 0) std::this_thread::yield();
        return sent;
      },
      [&](int w, std::span<uint64_t> out) {
        return q.RecvMany(out.first(size_t(1 + w % 4)), w % 2 == 0 ? 100 : 0);
      },
      [&] { q.Close(); });
  EXPECT_EQ(q.Len(), 0u);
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
