/*
 * Checks that Update leaves an equal record untouched and otherwise stores an independent copy.
 */
#include "util/checkchange/checkchange.h"

#include <gtest/gtest.h>

#include <memory>

namespace util::checkchange {
namespace {

struct Rec {
  std::shared_ptr<int> v = std::make_shared<int>(0);
  // Compares the pointed-to numbers, so two records with separate allocations can be equal, which
  // lets the test tell a kept object from a replaced one.
  bool Equal(const Rec& o) const { return *v == *o.v; }
  Rec Clone() const { return Rec{std::make_shared<int>(*v)}; }
};

TEST(CheckChange, Update) {
  Rec stored;
  auto* before = stored.v.get();
  EXPECT_FALSE(Update(stored, Rec{}));
  EXPECT_EQ(stored.v.get(), before);  // unchanged: still the same object
  Rec next{std::make_shared<int>(5)};
  EXPECT_TRUE(Update(stored, next));
  EXPECT_EQ(*stored.v, 5);
  EXPECT_NE(stored.v.get(), next.v.get());  // a clone, not shared
}

}  // namespace
}  // namespace util::checkchange
