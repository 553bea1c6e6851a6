/*
 * Checks the list helpers on small literal lists, including how a missing list differs from an
 * empty one.
 */
#include "util/slicesx/slicesx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace util::slicesx {
namespace {

using V = std::vector<int>;

TEST(Slicesx, Interleave) {
  EXPECT_EQ(Interleave(V{1, 2, 3}, V{9}), (V{1, 9, 2, 3}));
  EXPECT_EQ(Interleave(V{}, V{4, 5}), (V{4, 5}));
  EXPECT_FALSE(Interleave<int>(std::nullopt, std::nullopt));
  // One missing list counts as empty, so the result is present; only two missing lists give a
  // missing result.
  EXPECT_EQ(*Interleave<int>(std::nullopt, V{1}), V{1});
}

TEST(Slicesx, EqualSameNil) {
  EXPECT_FALSE(EqualSameNil<int>(std::nullopt, V{}));
  EXPECT_TRUE(EqualSameNil<int>(std::nullopt, std::nullopt));
  EXPECT_TRUE(EqualSameNil<int>(V{1, 2}, V{1, 2}));
  EXPECT_FALSE(EqualSameNil<int>(V{1, 2}, V{2, 1}));
}

TEST(Slicesx, PartitionFilterNonzero) {
  auto [even, odd] = Partition(V{1, 2, 3, 4}, [](int x) { return x % 2 == 0; });
  EXPECT_EQ(even, (V{2, 4}));
  EXPECT_EQ(odd, (V{1, 3}));
  // Starts non-empty so that the expected 7, 2, 3 shows Filter appending rather than replacing.
  V dst{7};
  EXPECT_EQ(Filter(dst, V{1, 2, 3}, [](int x) { return x > 1; }), (V{7, 2, 3}));
  std::vector<std::string> s;
  EXPECT_EQ(AppendNonzero(s, {"a", "", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(Slicesx, ShuffleIsAPermutationAndMoves) {
  V v(50);
  for (int i = 0; i < 50; i++) v[size_t(i)] = i;
  V orig = v;
  Shuffle(v);
  // A uniform shuffle leaves 50 distinct elements in place with odds of 1 in 50!, so a chance
  // failure is negligible.
  EXPECT_NE(v, orig);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, orig);
}

TEST(Slicesx, MapKeysValues) {
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_EQ(MapKeys(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(MapValues(m), (V{1, 2}));
}

}  // namespace
}  // namespace util::slicesx
