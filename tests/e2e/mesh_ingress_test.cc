// Rurazo ingress between two daemons: python3 in A's namespace plays the ingress peer and hands
// B a public client's request through B's peer API over the tunnel; B relays it into the serve
// port the LocalAPI opened to the ingress, once the packet filter grants A the capability.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

// Hands over one client request and prints what comes back until B closes.
constexpr std::string_view kIngressPeer = R"PY(
import socket, sys
host = sys.argv[3].encode()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.sendall(b"POST /v0/ingress HTTP/1.1\r\nHost: peer\r\nContent-Length: 0\r\n"
          b"Connection: close\r\nLarkspire-Ingress-Src: 203.0.113.7:41000\r\n"
          b"Larkspire-Ingress-Target: " + host + b":443\r\n\r\n")
out = s.recv(65536)
if out.startswith(b"HTTP/1.1 101 "):
    s.sendall(b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
sys.stdout.write(out.decode(errors="replace"))
)PY";

TEST(MeshIngress, GrantedPeerRelaysAClientIntoTheServePort) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  Mesh m({.Tag = "mingr", .Net = "10.75.29"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string aip = a.MeshIP(), bip = b.MeshIP();
  std::string url;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        url = a.Status("[.Peer[]][0].PeerAPIURL[0] // empty");
        return url.starts_with("http://" + bip + ":");
      },
      20 * base::Second))
      << url;
  const std::string port = url.substr(url.rfind(':') + 1);

  // B serves a text on port 443 of its own name, open to the ingress.
  std::string host = b.Status(".Self.DNSName");
  while (!host.empty() && (host.back() == '\n' || host.back() == '.')) host.pop_back();
  ASSERT_FALSE(host.empty());
  int rc = 0;
  b.API("POST", "serve-config",
        base::Sprintf(R"({"TCP":{"443":{"HTTP":true}},"Web":{"%s:443":{"Handlers":{"/":)"
                      R"({"Text":"hello from b"}}}},"AllowFunnel":{"%s:443":true}})",
                      host, host),
        &rc);
  ASSERT_EQ(rc, 0) << b.Log();
  const std::string script = m.Dir() + "/ingress.py";
  std::ofstream(script) << kIngressPeer;
  auto handOff = [&] {
    return a.Run("timeout 20 python3 " + script + " " + bip + " " + port + " " + host).second;
  };

  // Without the capability: an HTTP refusal on the peer API connection.
  std::string out = handOff();
  EXPECT_NE(out.find("HTTP/1.1 403 "), std::string::npos) << out;
  EXPECT_NE(out.find("denied; no ingress cap"), std::string::npos) << out;

  // The packet filter grants A the capability toward B; then the 101 line, and after it the
  // answer of B's serve port to the relayed request.
  ASSERT_TRUE(m.SetPacketFilter(base::Sprintf(
      R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32"],"Caps":["https://larkspire.com/cap/ingress"]}]}])",
      aip, bip)));
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        out = handOff();
        return out.starts_with("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 ");
      },
      20 * base::Second))
      << out << "\n"
      << b.Log();
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello from b")) << out;
}

}  // namespace
}  // namespace e2e
