// The send and receive paths of the rebinding socket allocate nothing per batch.
#include <gtest/gtest.h>

#include "net/packet/allocs_test.h"
#include "wgengine/magicsock/rebinding_conn.h"

namespace wgengine::magicsock {
namespace {

TEST(RebindingUDPConnAllocs, BatchedPathsAllocateNothing) {
  for (int batch : {1, 64}) {
    RebindingUDPConn tx, rx;
    BindOptions o;
    o.batchSize = batch;
    ASSERT_FALSE(bindSocket(tx, "udp4", o));
    ASSERT_FALSE(bindSocket(rx, "udp4", o));
    epAddr dst{base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), rx.Port()), {}};
    epAddr relayed = dst;
    relayed.vni.Set(7);
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(8 + 1000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<uint8_t> buf(64 * 2048);
    std::vector<ReceivedPacket> slots(64);
    auto round = [&](const epAddr& to) {
      ASSERT_FALSE(tx.WriteWireGuardBatchTo(bufs, to, 8));
      size_t got = 0;
      while (got < bufs.size()) {
        auto r = rx.ReadBatch(buf, slots);
        ASSERT_TRUE(r.has_value());
        got += *r;
      }
    };
    round(dst);  // first use: thread-local scratch and wake descriptors
    // The count is the whole program's: another thread of the process (a pool worker ending its
    // idle spell) may allocate during a window, so the least of three windows counts. An
    // allocation of the paths themselves shows in every window.
    long least = -1;
    for (int w = 0; w < 3 && least != 0; w++) {
      const long before = net::packet::testing::Allocations();
      for (int i = 0; i < 50; i++) {
        round(dst);
        round(relayed);
      }
      const long n = net::packet::testing::Allocations() - before;
      if (least < 0 || n < least) least = n;
    }
    EXPECT_EQ(least, 0) << "batch " << batch;
    tx.Close();
    rx.Close();
  }
}

}  // namespace
}  // namespace wgengine::magicsock
