#include "util/cmpver/cmpver.h"

#include <gtest/gtest.h>

namespace util::cmpver {
namespace {

TEST(Cmpver, Compare) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1", 1},
      {"1.2.3", "1.2.3", 0},
      {"6.1.7601", "6.3", -1},
      {"10.0.19045", "6.3", 1},
      {"6.3", "6.3.0", -1},  // the "." before the missing 0 is a longer non-digit run
      {"1a", "1b", -1},
      {"", "0", 0},
      {"", "", 0},
      {"x2", "2", 1},
      {"1.01", "1.1", 0},
      {"1.2-beta", "1.2", 1},
      {"v1.2", "v1.10", -1},
      {"1.ä", "1.a", 1},  // non-ASCII bytes are non-digits, compared as bytes
      {"18446744073709551615", "18446744073709551614", 1},
      // Digit runs past the 64-bit range still order as numbers.
      {"1.99999999999999999999999", "1.100000000000000000000000", -1},
      {"1.000000000000000000000000000001", "1.1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace util::cmpver
