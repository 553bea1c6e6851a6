// The peer API between two daemons: one node's curl and nghttp reach the other's peer API over
// the tunnel, HTTP/1.1 and HTTP/2 with prior knowledge on the one advertised port, answered by
// the OS listener on its mesh address; a source that is no node gets a closed connection.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

TEST(MeshPeerAPI, CurlAndNghttpOverTheTunnelAndAStrangerClosedBeforeAnyByte) {
  LK_MESH_REQUIRE("curl", "jq", "nghttp");
  Mesh m({.Tag = "mpapi", .Net = "10.75.9"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string bip = b.MeshIP();

  // B's base URL as A sees it, once B's advertised port has reached A through the server.
  std::string url;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        url = a.Status("[.Peer[]][0].PeerAPIURL[0] // empty");
        return url.starts_with("http://" + bip + ":");
      },
      20 * base::Second))
      << url << m.Logs();
  const std::string port = url.substr(url.rfind(':') + 1);
  // B's OS listener on its mesh address took that port.
  EXPECT_NE(b.Log(100000).find("peerapi: serving on " + url), std::string::npos) << b.Log(100000);

  // No handler serves this path yet; the answer shows the peer API routed the request.
  const std::string want = "unsupported peerapi path\n";
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"curl -sS -m 10 -w ' %{http_code} %{http_version}' " + url + "/nope",
       want + " 404 1.1"},
      {"curl -sS -m 10 --http2-prior-knowledge -w ' %{http_code} %{http_version}' " + url +
           "/nope",
       want + " 404 2"},
      {"nghttp -t 10 " + url + "/nope", want},
  };
  for (const auto& c : cases) {
    auto [rc, out] = a.Run(c.cmd);
    EXPECT_EQ(out, c.want) << c.cmd << " rc=" << rc << "\n" << b.Log();
  }

  // From B's own namespace by its bridge address, which belongs to no node: no byte comes back.
  auto [rc, out] = b.Run(base::Sprintf(
      "got=$(curl -s -m 10 --interface %s http://%s:%s/nope); echo \"rc=$? len=${#got}\"",
      b.LinkIP(), bip, port));
  EXPECT_TRUE(out == "rc=52 len=0\n" || out == "rc=56 len=0\n") << out;
  EXPECT_NE(b.Log(100000).find("peerapi: unknown peer " + b.LinkIP() + ":"), std::string::npos)
      << b.Log();
}

}  // namespace
}  // namespace e2e
