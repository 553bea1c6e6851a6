// A's outbound proxies (--socks5-server, --outbound-http-proxy-listen) carry curl's requests
// through the mesh to an HTTP server in B's namespace, reached by B's mesh address and by its
// name: SOCKS5 with the name resolved by the daemon, plain HTTP forwarding and CONNECT.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

TEST(OutboundProxies, CurlReachesAServerInBThroughTheDaemonsProxies) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  Mesh m({.Tag = "fltp", .Net = "10.76.6"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node &a = *nodes[0], &b = *nodes[1];
  ASSERT_TRUE(m.UpAll());
  // A comes back with its proxies; its stored login brings it into the mesh again.
  a.Stop();
  ASSERT_TRUE(
      a.Start("--socks5-server=127.0.0.1:1080 --outbound-http-proxy-listen=127.0.0.1:3128"));
  const std::string ipB = b.MeshIP();
  ASSERT_FALSE(ipB.empty());
  ASSERT_TRUE(a.Ping(ipB, 30 * base::Second)) << a.Log();

  // B serves one page; only the tunnel reaches its mesh address.
  const std::string site = m.Dir() + "/site";
  Sh("mkdir -p " + site + " && echo 'hello from B' >" + site + "/index.html");
  auto server =
      b.Ns().Start(base::Sprintf("cd %s && exec /usr/bin/python3 -m http.server 8000", site));
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return b.Run("curl -sf http://127.0.0.1:8000/").first == 0; }, 10 * base::Second))
      << server->Output();

  struct Case {
    const char* what;
    std::string curlArgs;
  };
  const Case cases[] = {
      {"SOCKS5, address", "--socks5-hostname 127.0.0.1:1080 http://" + ipB + ":8000/"},
      {"SOCKS5, name", "--socks5-hostname 127.0.0.1:1080 http://" + b.Name() + ":8000/"},
      {"SOCKS5, full name",
       "--socks5-hostname 127.0.0.1:1080 http://" + b.Name() + ".test.example:8000/"},
      {"HTTP forwarding", "-x http://127.0.0.1:3128 http://" + ipB + ":8000/"},
      {"HTTP forwarding, name", "-x http://127.0.0.1:3128 http://" + b.Name() + ":8000/"},
      {"CONNECT", "-p -x http://127.0.0.1:3128 http://" + ipB + ":8000/"},
      {"CONNECT, name", "-p -x http://127.0.0.1:3128 http://" + b.Name() + ":8000/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [rc, out] = a.Run("curl -sS --max-time 10 " + c.curlArgs);
    EXPECT_EQ(rc, 0) << out << "\n" << a.Log();
    EXPECT_EQ(out, "hello from B\n");
  }
  // A port nothing listens on in B: the CONNECT answer names the dial error.
  auto [rc, out] = a.Run("curl -sv -o /dev/null --max-time 10 -p -x http://127.0.0.1:3128 http://" +
                         ipB + ":9/ 2>&1");
  EXPECT_NE(out.find("Larkspire-Connect-Error"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
