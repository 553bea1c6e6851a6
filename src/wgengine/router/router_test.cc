#include "wgengine/router/router.h"

#include <gtest/gtest.h>

namespace wgengine::router {
namespace {

TEST(RouterConfig, EqualAndClone) {
  Config a;
  a.Routes = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.0/10")};
  a.LocalRoutes = std::vector<base::netip::Prefix>{};
  Config kind = a;
  kind.NetfilterKind = "nftables";
  Config absent = a;
  absent.LocalRoutes.reset();
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(&a, &kind));
  EXPECT_FALSE(Equal(&a, &absent));  // an empty list is not an absent one
  auto c = Clone(&a);
  ASSERT_TRUE(c);
  EXPECT_TRUE(Equal(&a, &*c));
  EXPECT_FALSE(Clone(nullptr));
}

TEST(FakeRouter, LogsAndSucceeds) {
  std::vector<std::string> lines;
  auto r = NewFake([&](std::string_view f, std::span<const types::logger::Arg> a) {
    lines.push_back(types::logger::FormatLine(f, a));
  });
  EXPECT_EQ(r->Up(), nullptr);
  EXPECT_EQ(r->Set(nullptr), nullptr);
  EXPECT_EQ(r->Close(), nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"[v1] warning: fakeRouter.Up: not implemented.",
                                             "[v1] warning: fakeRouter.Set: not implemented.",
                                             "[v1] warning: fakeRouter.Close: not implemented."}));
}

TEST(New, WithoutTheHookIsUnsupportedAndCleanUpDoesNothing) {
  auto r = New({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "unsupported OS \"windows\"");
  CleanUp({}, nullptr, "Brackwood");
}

}  // namespace
}  // namespace wgengine::router
