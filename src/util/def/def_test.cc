/*
 * Runs Bool and Duration over tables of accepted and refused texts and checks that refused ones
 * give back the default.
 */
#include "util/def/def.h"

#include <gtest/gtest.h>

namespace util::def {
namespace {

TEST(Def, Bool) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(Bool(t, false)) << t;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(Bool(f, true)) << f;
  }
  // Each refused text is tried with both defaults, since one alone could not tell a fallback from
  // a parsed value.
  for (auto bad : {"", "yes", "tRUE", "2", " true", "true "}) {
    EXPECT_TRUE(Bool(bad, true)) << bad;
    EXPECT_FALSE(Bool(bad, false)) << bad;
  }
}

TEST(Def, Duration) {
  // No accepted text below means seven seconds, so getting it back shows the default was used.
  const base::Duration def = 7 * base::Second;
  struct Case {
    std::string_view text;
    base::Duration want;
  };
  const Case cases[] = {
      {"", def},
      {"300ms", 300 * base::Millisecond},
      {"1.5h", 90 * base::Minute},
      {"1h30m", 90 * base::Minute},
      {"-2s", -2 * base::Second},
      {"+5us", 5 * base::Microsecond},
      {"5µs", 5 * base::Microsecond},  // micro sign
      {"5μs", 5 * base::Microsecond},  // Greek mu
      {"0", base::Duration()},
      {"5", def},  // missing unit
      {"5d", def},
      {"soon", def},
      {"99999999999h", def},  // out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration(c.text, def), c.want) << c.text;
  }
}

}  // namespace
}  // namespace util::def
