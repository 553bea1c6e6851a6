#include "util/rands/rands.h"

#include <gtest/gtest.h>

#include <set>

namespace util::rands {
namespace {

TEST(Rands, IntNIsTheSeededDraw) {
  // Reference values from an independent implementation of the same generator and bounding.
  struct Case {
    uint64_t seed;
    int64_t n, want;
  };
  const Case cases[] = {
      {0u, 10, 2},
      {1u, 10, 9},
      {42u, 7, 4},
      {12345678901234567890u, 1000, 263},
      {18446744073709551615u, 3, 1},
      {7u, 64, 62},  // power of two: masked
      {99u, 1099511627776, 185415571771},
      {5u, 9223372036854775807, 6500587889403840580},
      {3u, 4611686018427387905, 1299992970286566830},
      {5u, 4611686018427387905, 2496485094057876756},  // first draw rejected
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntN(c.seed, c.n), c.want) << c.seed << " " << c.n;
    EXPECT_EQ(IntN(c.seed, c.n), c.want) << "not deterministic";
  }
  for (uint64_t seed = 0; seed < 100; seed++) {
    EXPECT_EQ(IntN(seed, 1), 0);
    int64_t v = IntN(seed, 3);
    EXPECT_TRUE(v >= 0 && v < 3);
  }
  EXPECT_DEATH(IntN(1, 0), "IntN");
}

TEST(Rands, HexString) {
  for (size_t n : {0, 1, 5, 32, 64, 65, 200}) {
    std::string s = HexString(n);
    ASSERT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // Random, not fixed: 40 draws of 16 characters do not repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 40; i++) seen.insert(HexString(16));
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace util::rands
