// Pins and service client preferences through a real daemon's pipe with curl: each profile's
// own, kept in files of their own under the state directory (read back with jq and base64), a
// new empty profile with no store, and the switch back.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

// A LocalAPI request over n's pipe: "<body> <status>".
std::string Call(const Node& n, const std::string& args, const std::string& route) {
  return Sh(
      base::Sprintf("curl -s --max-time 10 --unix-socket %s -w ' %%{http_code}' %s "
                    "'http://larkspire-localapi/localapi/v0/%s'",
                    n.Pipe(), args, route));
}

TEST(MeshPins, PerProfileStoresThroughTheDaemon) {
  LK_MESH_REQUIRE("curl", "jq", "base64");
  Mesh m({.Tag = "oe", .Net = "10.98.7"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNodes(1)[0];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string id = Sh("curl -s --unix-socket " + n.Pipe() +
                            " http://larkspire-localapi/localapi/v0/profiles/current | jq -r .ID");
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(Call(n, "", "pins"), "{}\n 200");
  EXPECT_EQ(Call(n, "-X POST -d '{\"Pins\":{\"Devices\":[{\"ID\":\"n1\"}]},\"DevicesSet\":true}'",
                 "pins"),
            "{\"Devices\":[{\"ID\":\"n1\"}]}\n 200");
  EXPECT_EQ(Call(n, "-X POST -d '{\"Pins\":{},\"ExitNodesSet\":true}'", "pins"),
            "{\"Devices\":[{\"ID\":\"n1\"}]}\n 200");
  EXPECT_EQ(Call(n, "-X PUT", "pins"), "use GET or POST\n 405");
  const std::string pref =
      Call(n, "-X POST -d '{\"Key\":\"svc:db\",\"Client\":\"psql\"}'", "prefs/service-clients");
  EXPECT_TRUE(pref.starts_with("{\"svc:db\":{\"Client\":\"psql\",\"LastUsed\":\"")) << pref;
  EXPECT_EQ(Call(n, "-X POST -d '{\"Client\":\"x\"}'", "prefs/service-clients"),
            "service client pref key is required\n 400");

  const std::string dir = n.Root() + "/state/profile-data/" + id;
  EXPECT_EQ(Sh("jq -r .favorites " + dir + "/favorites/6661766f7269746573 | base64 -d"),
            "{\"Devices\":[{\"ID\":\"n1\"}]}");
  EXPECT_EQ(Sh("jq -r '.[\"service-client-prefs\"]' " + dir +
               "/service-client-prefs/736572766963652d636c69656e742d7072656673 | base64 -d | "
               "jq -r '.[\"svc:db\"].Client'"),
            "psql");

  // A new empty profile has no ID and so no store: reads are empty, writes fail.
  Call(n, "-X PUT", "profiles/");
  EXPECT_EQ(Sh("curl -s --unix-socket " + n.Pipe() +
               " http://larkspire-localapi/localapi/v0/profiles/current | jq -r .ID"),
            "");
  EXPECT_EQ(Call(n, "", "pins"), "{}\n 200");
  EXPECT_EQ(Call(n, "-X POST -d '{\"DevicesSet\":true}'", "pins"),
            "no store available to persist pinned favorites\n 500");
  EXPECT_EQ(Call(n, "", "prefs/service-clients"), "{}\n 200");
  EXPECT_EQ(Call(n, "-X POST -d '{\"Key\":\"k\"}'", "prefs/service-clients"),
            "no store available to persist service client prefs\n 500");

  Call(n, "-X POST", "profiles/" + id);
  EXPECT_EQ(Call(n, "", "pins"), "{\"Devices\":[{\"ID\":\"n1\"}]}\n 200");
  EXPECT_EQ(Sh("curl -s --unix-socket " + n.Pipe() +
               " http://larkspire-localapi/localapi/v0/prefs/service-clients | jq -r "
               "'.[\"svc:db\"].Client'"),
            "psql");
}

}  // namespace
}  // namespace e2e
