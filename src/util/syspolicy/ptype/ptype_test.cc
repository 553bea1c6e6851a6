/*
 * Checks text parsing, including case variants and empty text, and how forced values override a
 * user's choice.
 */
#include "util/syspolicy/ptype/ptype.h"

#include <gtest/gtest.h>

namespace util::syspolicy::ptype {
namespace {

TEST(PreferenceOption, TextAndOverride) {
  struct Case {
    std::string_view in;
    uint8_t want;
  } cases[] = {{"never", 1},  {"always", 2}, {"user-decides", 0}, {"", 0},
               {"Always", 0}, {"Never", 0},  {"ALWAYS", 0}};
  for (const auto& c : cases) {
    // Starting from 7 proves that parsing assigns a value: from the default 0, the cases expecting
    // 0 would pass even if nothing were stored.
    PreferenceOption p(7);
    EXPECT_FALSE(p.UnmarshalText(c.in));
    EXPECT_EQ(p.value(), c.want) << c.in;
  }
  EXPECT_EQ(PreferenceOption(7).String(), "user-decides");
  EXPECT_TRUE(PreferenceOption(7).ShouldEnable(true));
  EXPECT_FALSE(PreferenceOption(7).ShouldEnable(false));
  EXPECT_TRUE(PreferenceOption::Always().ShouldEnable(false));
  EXPECT_FALSE(PreferenceOption::Never().ShouldEnable(true));
  EXPECT_TRUE(PreferenceOption::Always().WillOverride(false));
  EXPECT_FALSE(PreferenceOption::Always().WillOverride(true));
  EXPECT_TRUE(PreferenceOption::Never().WillOverride(true));
  EXPECT_FALSE(PreferenceOption().WillOverride(true));
}

TEST(Visibility, Text) {
  Visibility v;
  EXPECT_EQ(v.String(), "show");
  EXPECT_FALSE(v.UnmarshalText("Hide"));
  // Equality compares the stored byte, so this shows that "Hide" replaced the initial 0 with 'v';
  // String() gives "show" for both.
  EXPECT_EQ(v, Visibility::Visible());
  EXPECT_FALSE(v.UnmarshalText("hide"));
  EXPECT_EQ(v.String(), "hide");
  EXPECT_EQ(v.MarshalText(), "hide");
}

}  // namespace
}  // namespace util::syspolicy::ptype
