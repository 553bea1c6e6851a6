#include "util/mak/mak.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace util::mak {
namespace {

TEST(Mak, SetCreatesMissingMap) {
  std::optional<std::map<std::string, int>> m;
  Set(m, "a", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 1);
  Set(m, "a", 2);
  EXPECT_EQ(m->at("a"), 2);
}

TEST(Mak, NonNilSlice) {
  EXPECT_TRUE(NonNilSliceForJSON<int>(std::nullopt).has_value());
  EXPECT_EQ(NonNilSliceForJSON<int>(std::vector<int>{1})->size(), 1u);
}

}  // namespace
}  // namespace util::mak
