#include "control/controlknobs/controlknobs.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace control::controlknobs {
namespace {

larkcfg::NodeCapMap Caps(std::initializer_list<const char*> names) {
  larkcfg::NodeCapMap m;
  for (const char* n : names) m[n] = std::nullopt;
  return m;
}

TEST(ControlknobsTest, FollowLatestMap) {
  Knobs k;
  k.UpdateFromNodeAttributes(
      Caps({"debug-disable-upnp", "one-cgnat?v=true", "one-cgnat?v=false", "cache-network-maps"}));
  EXPECT_TRUE(k.DisableUPnP);
  EXPECT_TRUE(k.CacheNetworkMaps);
  EXPECT_EQ(k.OneCGNAT.Load(), true);  // both present: true wins

  // A capability present with an empty value list still counts; letter case does not match.
  larkcfg::NodeCapMap m = Caps({"Disable-Delta-Updates", "one-cgnat?v=false"});
  m["silent-disco"] = std::vector<larkcfg::RawMessage>{};
  k.UpdateFromNodeAttributes(m);
  EXPECT_FALSE(k.DisableUPnP);
  EXPECT_FALSE(k.DisableDeltaUpdates);
  EXPECT_TRUE(k.SilentDisco);
  EXPECT_EQ(k.OneCGNAT.Load(), false);

  k.UpdateFromNodeAttributes({});
  EXPECT_FALSE(k.SilentDisco);
  EXPECT_EQ(k.OneCGNAT.Load(), std::nullopt);
}

TEST(ControlknobsTest, DebugJSON) {
  EXPECT_FALSE(AsDebugJSON(nullptr));
  UpdateFromNodeAttributes(nullptr, Caps({"silent-disco"}));  // no knobs: nothing happens

  Knobs k;
  k.UpdateFromNodeAttributes(Caps({"one-cgnat?v=false", "scope-quad100-macos"}));
  auto m = AsDebugJSON(&k);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 27u);
  std::string js = base::json::Marshal(*m).value();
  EXPECT_NE(js.find("\"OneCGNAT\":false"), std::string::npos) << js;
  EXPECT_NE(js.find("\"ScopeQuad100OnMacOS\":true"), std::string::npos) << js;
  EXPECT_NE(js.find("\"DisableUPnP\":false"), std::string::npos) << js;

  k.UpdateFromNodeAttributes({});
  js = base::json::Marshal(*AsDebugJSON(&k)).value();
  EXPECT_NE(js.find("\"OneCGNAT\":null"), std::string::npos) << js;
}

}  // namespace
}  // namespace control::controlknobs
