#include "wireguard/tai64n/tai64n.h"

#include <gtest/gtest.h>

namespace wireguard::tai64n {
namespace {

TEST(Timestamp, LayoutAndWindowing) {
  base::Time t = base::Time::Unix(1, 0x12FFFFFF);  // 1 s and 318767103 ns
  Timestamp ts = Timestamp::Stamp(t);
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 11, 0x12, 0, 0, 0};
  EXPECT_EQ(ts.b, want);
  // Within one 2^24 ns window the stamps are equal; across it they order.
  EXPECT_EQ(Timestamp::Stamp(base::Time::Unix(1, 0x12000000)), ts);
  EXPECT_TRUE(Timestamp::Stamp(base::Time::Unix(1, 0x13000000)).After(ts));
  EXPECT_TRUE(Timestamp::Stamp(base::Time::Unix(2, 0)).After(ts));
  EXPECT_FALSE(ts.After(ts));
}

TEST(Timestamp, StringRoundTripsTheSecond) {
  base::Time t = base::Time::Unix(1700000000, 0);
  EXPECT_EQ(Timestamp::Stamp(t).String(), t.String());
}

}  // namespace
}  // namespace wireguard::tai64n
