/*
 * Tests that OrderedMap keeps first-set order and stops when told to, and that RepopulateNonzero
 * drops entries its refill leaves out.
 */
#include "types/mapx/mapx.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace types::mapx {
namespace {

TEST(OrderedMap, KeepsFirstInsertionOrder) {
  OrderedMap<std::string, int> m;
  m.Set("a", 1);
  m.Set("b", 2);
  // Overwrites the value but keeps the first place, so the values read 3, 2.
  m.Set("a", 3);
  std::vector<int> got;
  m.Values([&](int v) {
    got.push_back(v);
    return true;
  });
  EXPECT_EQ(got, (std::vector<int>{3, 2}));
  EXPECT_TRUE(m.Contains("b"));
  EXPECT_FALSE(m.Contains("c"));
  got.clear();
  m.Values([&](int v) {
    got.push_back(v);
    return false;
  });
  EXPECT_EQ(got, std::vector<int>{3});
}

TEST(RepopulateNonzero, RebuildsInPlace) {
  std::optional<std::map<std::string, int>> m;
  RepopulateNonzero(m, [](auto& mm) { mm["x"] = 1; });
  EXPECT_EQ(m->size(), 1u);
  (*m)["y"] = 2;
  // Both entries are zeroed first; "x" is not refilled and is erased.
  RepopulateNonzero(m, [](auto& mm) { mm["y"] = 5; });
  EXPECT_EQ(*m, (std::map<std::string, int>{{"y", 5}}));
}

}  // namespace
}  // namespace types::mapx
