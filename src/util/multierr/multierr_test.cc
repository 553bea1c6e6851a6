#include "util/multierr/multierr.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/format.h"

namespace util::multierr {
namespace {

TEST(Range, StopsAtFirstFalse) {
  base::Error a = base::NewError("a"), b = base::NewError("b"), c = base::NewError("c");
  base::Error joined = base::Join(a, b, c);
  std::vector<base::Error> seen;
  bool done = Range(joined, [&](const base::Error& e) {
    seen.push_back(e);
    return e != b;
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(seen, (std::vector<base::Error>{joined, a, b}));
}

TEST(Range, DepthFirstParentsBeforeChildren) {
  base::Error leaf1 = base::NewError("leaf1"), leaf2 = base::NewError("leaf2");
  base::Error mid = base::Errorf("mid: %w", leaf1);
  base::Error top = base::Join(mid, leaf2);
  std::vector<base::Error> seen;
  EXPECT_TRUE(Range(top, [&](const base::Error& e) {
    seen.push_back(e);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<base::Error>{top, mid, leaf1, leaf2}));
}

TEST(Range, NullErrorNeverCallsFunction) {
  int calls = 0;
  EXPECT_TRUE(Range(base::Error(), [&](const base::Error&) { return ++calls, false; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace util::multierr
