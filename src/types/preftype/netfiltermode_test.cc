/*
 * Checks that each mode survives the trip to text and back, and what other values and texts give.
 */
#include "types/preftype/netfiltermode.h"

#include <gtest/gtest.h>

namespace types::preftype {
namespace {

TEST(NetfilterMode, TextAndParse) {
  for (auto m : {NetfilterMode::NetfilterOff, NetfilterMode::NetfilterNoDivert,
                 NetfilterMode::NetfilterOn}) {
    auto back = ParseNetfilterMode(String(m));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(String(NetfilterMode::NetfilterNoDivert), "nodivert");
  EXPECT_EQ(String(NetfilterMode(3)), "???");
  // Case, a trailing space and a hyphen all count: the parser neither trims nor folds its input.
  for (std::string bad : {"On", "", "off ", "no-divert"}) {
    EXPECT_EQ(ParseNetfilterMode(bad).error().String(), "unknown netfilter mode \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace types::preftype
