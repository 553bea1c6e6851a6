#include "wgengine/router/router.h"

#include <gtest/gtest.h>

namespace wgengine::router {
namespace {

TEST(RouterConfig, EqualAndClone) {
  Config empty, empty2;
  Config a;
  a.Routes = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.0/10")};
  a.LocalRoutes = std::vector<base::netip::Prefix>{};
  Config kind = a;
  kind.NetfilterKind = "nftables";
  Config absent = a;
  absent.LocalRoutes.reset();
  Config emptyRoutes;
  emptyRoutes.Routes = std::vector<base::netip::Prefix>{};
  struct Case {
    const char* name;
    const Config *x, *y;
    bool equal;
  };
  const Case cases[] = {
      {"no configurations", nullptr, nullptr, true},
      {"none against the empty one", nullptr, &empty, false},
      {"the empty one against none", &empty, nullptr, false},
      {"two empty ones", &empty, &empty2, true},
      {"a field the router does not read", &a, &kind, false},
      {"an empty list against an absent one", &a, &absent, false},
      {"empty Routes against absent Routes", &emptyRoutes, &empty, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.x, c.y), c.equal) << c.name;
    // A clone is absent for none and equal to its source otherwise, empty lists kept.
    auto clone = Clone(c.x);
    EXPECT_EQ(clone.has_value(), c.x != nullptr) << c.name;
    EXPECT_TRUE(Equal(clone ? &*clone : nullptr, c.x)) << c.name;
    EXPECT_EQ(Equal(clone ? &*clone : nullptr, c.y), c.equal) << c.name;
  }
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
