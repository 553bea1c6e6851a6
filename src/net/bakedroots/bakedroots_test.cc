#include "net/bakedroots/bakedroots.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace net::bakedroots {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The built-in text is the two ISRG roots exactly as the distribution ships them.
TEST(BakedRoots, MatchesDistributionFiles) {
  std::string x1 = ReadFile("/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt");
  std::string x2 = ReadFile("/usr/share/ca-certificates/mozilla/ISRG_Root_X2.crt");
  if (x1.empty() || x2.empty()) GTEST_SKIP() << "ca-certificates is not installed";
  EXPECT_EQ(PEM(), x1 + x2);
  EXPECT_EQ(Get().Len(), 2u);
  EXPECT_EQ(&Get(), &Get());
}

}  // namespace
}  // namespace net::bakedroots
