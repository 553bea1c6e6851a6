/*
 * Checks that the client without policy hands back the given defaults and never runs a change
 * callback.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include <gtest/gtest.h>

namespace util::syspolicy::policyclient {
namespace {

TEST(NoPolicyClient, ReturnsTheGivenDefaults) {
  NoPolicyClient c;
  EXPECT_EQ(c.GetBoolean("X", true).first, true);
  EXPECT_EQ(c.GetDuration("X", -5 * base::Second).first, -5 * base::Second);
  EXPECT_EQ(c.GetString("X", "d").first, "d");
  EXPECT_TRUE(c.GetStringArray("X", {}).first.empty());
  EXPECT_EQ(c.GetPreferenceOption("X", ptype::PreferenceOption::Always()).first,
            ptype::PreferenceOption::Always());
  // The snapshot is a null pointer without an error, so checking the error alone is not enough
  // before using it.
  EXPECT_FALSE(c.GetPolicySnapshot("").first);
  EXPECT_FALSE(c.HasAnyOf({"X"}).first);
  bool called = false;
  auto [unregister, err] =
      c.RegisterChangeCallback("", [&](const PolicyChange&) { called = true; });
  EXPECT_FALSE(err);
  unregister();
  // Removing the callback a second time must have no effect.
  unregister();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace util::syspolicy::policyclient
