#include "vav/prefs.h"

#include <gtest/gtest.h>

namespace vav {
namespace {

TEST(PrefsTest, ViewReadsRecord) {
  auto p = NewPrefs();
  p->ShieldsUp = true;
  PrefsView v = p->View();
  EXPECT_TRUE(v.Valid());
  EXPECT_TRUE(v.ShieldsUp());
  EXPECT_FALSE(v.PostureChecking());
}

}  // namespace
}  // namespace vav
