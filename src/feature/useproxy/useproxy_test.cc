/*
 * Relies on static initialization having registered the feature and set its hooks, then calls one
 * of them through to the real implementation.
 */
#include "feature/useproxy/useproxy.h"

#include <gtest/gtest.h>

#include "feature/hooks.h"
#include "feature/hooks_http.h"

namespace feature::useproxy {
namespace {

TEST(UseProxy, SetsTheFiveHooks) {
  ASSERT_TRUE(Installed());
  EXPECT_TRUE(feature::IsRegistered("useproxy"));
  EXPECT_TRUE(feature::HookProxyFromEnvironment.IsSet());
  EXPECT_TRUE(feature::HookProxyInvalidateCache.IsSet());
  EXPECT_TRUE(feature::HookProxyGetAuthHeader.IsSet());
  EXPECT_TRUE(feature::HookProxySetSelfProxy.IsSet());
  EXPECT_TRUE(feature::HookProxySetTransportGetProxyConnectHeader.IsSet());
  auto h = (*feature::HookProxyGetAuthHeader.GetOk())("http://u:p@proxy.example:3128");
  ASSERT_TRUE(h);
  // The credentials come from the URL: "dTpw" is the base64 form of "u:p".
  EXPECT_EQ(*h, "Basic dTpw");
}

}  // namespace
}  // namespace feature::useproxy
