#include "util/nocasemaps/nocasemaps.h"

#include <gtest/gtest.h>

namespace util::nocasemaps {
namespace {

TEST(NoCaseMaps, GetOk) {
  std::map<std::string, int> m{{"tcp", 6}, {"straße", 1}, {"ünïcödé", 2},
                               {std::string(40, 'x'), 3}};
  struct {
    std::string key;
    const int* want;
  } cases[] = {
      {"tcp", &m["tcp"]},         {"TCP", &m["tcp"]},
      {"Tcp", &m["tcp"]},         {"STRAßE", &m["straße"]},
      {"ÜNÏCÖDÉ", &m["ünïcödé"]}, {std::string(40, 'X'), &m[std::string(40, 'x')]},
      {"udp", nullptr},           {"TC\xff", nullptr},
  };
  for (auto& c : cases) EXPECT_EQ(GetOk(m, c.key), c.want) << c.key;
}

TEST(NoCaseMaps, InvalidBytesLowerToReplacement) {
  char buf[32];
  std::string spill;
  EXPECT_EQ(detail::Lower("A\xffZ", buf, spill), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(detail::NeedsLowering("tcp"));
  EXPECT_TRUE(detail::NeedsLowering("tcP"));
}

}  // namespace
}  // namespace util::nocasemaps
