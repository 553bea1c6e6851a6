#include "util/cloudenv/cloudenv.h"

#include "gtest/gtest.h"

namespace util::cloudenv {
namespace {

TEST(Cloudenv, NoCloudOnThisPlatform) {
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(ResolverIP(Get()), "");
  EXPECT_FALSE(HasInternalTLD(Get()));
}

TEST(Cloudenv, Resolvers) {
  EXPECT_EQ(ResolverIP("aws"), "169.254.169.253");
  EXPECT_EQ(ResolverIP("gcp"), "169.254.169.254");
  EXPECT_EQ(ResolverIP("azure"), "168.63.129.16");
  EXPECT_EQ(ResolverIP("other"), "");
  const std::string d = ResolverIP("digitalocean");
  EXPECT_TRUE(d == "67.207.67.2" || d == "67.207.67.3") << d;
  const std::string h = ResolverIP("hetzner");
  EXPECT_TRUE(h == "185.12.64.1" || h == "185.12.64.2") << h;
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ResolverIP("digitalocean"), d);
    EXPECT_EQ(ResolverIP("hetzner"), h);
  }
  EXPECT_TRUE(HasInternalTLD("aws"));
  EXPECT_TRUE(HasInternalTLD("gcp"));
  EXPECT_FALSE(HasInternalTLD("azure"));
}

}  // namespace
}  // namespace util::cloudenv
