/*
 * Checks that a full log drops its oldest values first and that a null log pointer reads as empty.
 */
#include "util/ringlog/ringlog.h"

#include <gtest/gtest.h>

namespace util::ringlog {
namespace {

TEST(RingLog, WrapsAround) {
  RingLog<int> l(3);
  for (int i = 1; i <= 5; i++) l.Add(i);
  // The buffer now holds 4, 5, 3 with pos_ at 2, where reading starts.
  EXPECT_EQ(l.GetAll(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(l.Len(), 3u);
  RingLog<int> partial(3);
  partial.Add(1);
  EXPECT_EQ(partial.GetAll(), std::vector<int>{1});
}

TEST(RingLog, MissingLogIsEmptyAndDisabled) {
  RingLog<int>* none = nullptr;
  Add(none, 1);
  EXPECT_EQ(Len(none), 0u);
  EXPECT_FALSE(GetAll(none));
}

}  // namespace
}  // namespace util::ringlog
