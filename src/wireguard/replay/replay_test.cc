#include "wireguard/replay/replay.h"

#include <gtest/gtest.h>

namespace wireguard::replay {
namespace {

constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

// Each step feeds one counter to the same filter and expects its verdict.
TEST(Filter, WindowTable) {
  struct Step {
    uint64_t counter;
    bool want;
  };
  const Step steps[] = {
      {0, true},
      {1, true},
      {1, false},
      {0, false},
      {2, true},
      {2, false},
      {10000, true},
      {1872, true},
      {1872, false},
      {1871, false},
      {9999, true},
      {10000, false},
      {10000 + 8192 * 3, true},  // jump clears the whole ring
      {10000 + 8192 * 3 - 1, true},
      {9999 + 8192 * 3 - 8128 + 1, true},
      {kLimit - 1, true},
      {kLimit, false},
  };
  Filter f;
  f.Reset();
  for (const Step& s : steps) EXPECT_EQ(f.ValidateCounter(s.counter, kLimit), s.want) << s.counter;
}

TEST(Filter, LimitRefusedOnFreshFilterAndResetForgets) {
  Filter f;
  f.Reset();
  EXPECT_FALSE(f.ValidateCounter(100, 100));
  EXPECT_TRUE(f.ValidateCounter(5, 100));
  EXPECT_FALSE(f.ValidateCounter(5, 100));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(5, 100));
}

// A forward jump past the whole ring must clear stale bits: counters that alias an old bit
// (same index modulo 8192) are still accepted.
TEST(Filter, JumpClearsAliasedBits) {
  Filter f;
  f.Reset();
  for (uint64_t c = 0; c < 8192; c++) ASSERT_TRUE(f.ValidateCounter(c, kLimit));
  for (uint64_t c = 8192 * 5; c < 8192 * 5 + 64; c++)
    EXPECT_TRUE(f.ValidateCounter(c + 100, kLimit));
  EXPECT_TRUE(f.ValidateCounter(8192 * 5 + 50, kLimit));
}

}  // namespace
}  // namespace wireguard::replay
