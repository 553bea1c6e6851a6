// The peer API between two daemons: one node's curl and nghttp reach the other's peer API over
// the tunnel, HTTP/1.1 and HTTP/2 with prior knowledge on the one advertised port, answered by
// the OS listener on its mesh address; a source that is no node gets a closed connection. The
// request checks, the browser headers, the greeting and debug pages (jq, xmllint, promtool), and
// DNS over the peer API through dig's plain-HTTP transport and curl, with its access rules.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

// B's peer API base URL as A sees it, once B's advertised port has reached A.
std::string PeerAPIURL(Node& a, Node& b) {
  std::string url;
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] {
        url = a.Status("[.Peer[]][0].PeerAPIURL[0] // empty");
        return url.starts_with("http://" + b.MeshIP() + ":");
      },
      20 * base::Second))
      << url;
  return url;
}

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
  const std::string url = PeerAPIURL(a, b);
  ASSERT_FALSE(url.empty()) << m.Logs();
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

TEST(MeshPeerAPI, ChecksPagesAndDNSOverThePeerAPI) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "xmllint", "promtool", "dnsmasq");
  Mesh m({.Tag = "mpdns", .Net = "10.75.19"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  // B's own resolver, as the exit-node service asks the system's: a dnsmasq in B's namespace
  // that "ip netns exec" names in B's resolv.conf.
  const std::string etc = "/etc/netns/" + b.Ns().Name();
  struct RemoveEtc {
    std::string dir;
    ~RemoveEtc() { Sh("rm -rf " + dir + "; rmdir /etc/netns 2>/dev/null || true"); }
  } removeEtc{etc};
  ASSERT_EQ(Sh("mkdir -p " + etc + " && echo 'nameserver " + b.LinkIP() + "' > " + etc +
               "/resolv.conf && echo ok"),
            "ok");
  auto dnsmasq = b.Ns().Start(
      "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
      "--pid-file= --bind-interfaces --listen-address=" +
      b.LinkIP() +
      " --local=/example.test/ --address=/www.example.test/192.0.2.44 "
      "--address=/www.example.test/2001:db8::44 --address=/www.blocked.example/192.0.2.45");
  ASSERT_TRUE(dnsmasq);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string url = PeerAPIURL(a, b);
  ASSERT_FALSE(url.empty()) << m.Logs();
  const std::string bip = b.MeshIP(), port = url.substr(url.rfind(':') + 1);
  // curl from A: the body, then the status code on a line of its own.
  auto curl = [&](const std::string& args) {
    return a.Run("curl -sS -m 10 -w '\\n%{http_code}' " + args).second;
  };

  // Request checks and the greeting: the owner's other node is greeted as such.
  struct Case {
    std::string args, want;
  } checks[] = {
      {url + "/", "<p>You are the owner of this node.\n\n200"},
      {"-H 'Host: peer' " + url + "/", "<p>You are the owner of this node.\n\n200"},
      {"-H 'Referer: http://x/' " + url + "/", "invalid peerapi request\n\n403"},
      {"-H 'Origin: http://x' " + url + "/", "invalid peerapi request\n\n403"},
      {"-H 'Host: 192.0.2.1:80' " + url + "/", "invalid peerapi request\n\n403"},
      {"-H 'Host: " + bip + "' " + url + "/", "invalid peerapi request\n\n403"},
      {url + "/v0/env", "denied; no debug access\n\n403"},
      {url + "/v0/dnsfwd", "denied; no debug access\n\n403"},
  };
  for (const auto& c : checks) {
    const std::string out = curl(c.args);
    EXPECT_TRUE(out.ends_with(c.want)) << c.args << "\n" << out;
  }
  EXPECT_NE(b.Log(100000).find("peerapi: invalid request from " + a.MeshIP() + ":"),
            std::string::npos);
  // A browser gets the hardening headers; curl does not.
  auto headers = [&](const std::string& args) {
    return a.Run("curl -sS -m 10 -o /dev/null -D - " + args + " " + url + "/ | tr -d '\\r' | "
                 "grep -ci -e '^x-frame-options: DENY$' -e '^x-content-type-options: nosniff$' "
                 "-e \"^content-security-policy: default-src 'none'\"")
        .second;
  };
  EXPECT_EQ(headers("-A 'Mozilla/5.0 (X11)'"), "3\n");
  EXPECT_EQ(headers("--compressed"), "3\n");  // Accept-Encoding: deflate, gzip, ...
  EXPECT_EQ(headers(""), "0\n");

  // Debug pages once B holds the debug capability.
  ASSERT_TRUE(m.SetCapMap(b, R"({"https://larkspire.com/cap/debug":null})"));
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return curl(url + "/v0/env -o /dev/null") == "\n200"; }, 20 * base::Second))
      << b.Log();
  EXPECT_EQ(a.Run("curl -sS -m 10 " + url +
                  "/v0/env | jq -r '[(keys_unsorted|join(\",\")), .Uid, (.Env|length > 0)] | "
                  "@tsv'")
                .second,
            "Hostinfo,Uid,Args,Env\t-1\ttrue\n");
  auto [xrc, xout] = a.Run("curl -sS -m 10 " + url +
                           "/v0/interfaces | xmllint --html --xpath "
                           "'concat(//h1, \" \", count(//table/tr[td]) > 0)' - 2>&1");
  EXPECT_EQ(xout, "Interfaces true\n") << xout;
  auto [prc, pout] = a.Run("curl -sS -m 10 " + url +
                           "/v0/metrics | promtool check metrics 2>&1; echo rc=$?");
  EXPECT_EQ(pout.find("error while linting"), std::string::npos) << pout;
  EXPECT_NE(pout.find("peerapi_invalid_requests"), std::string::npos) << pout;
  EXPECT_TRUE(curl(url + "/v0/dnsfwd").ends_with("\n200"));

  // DNS for the owner's other node: dig over plain HTTP/2, POST and GET, and the JSON form.
  auto dig = [&](const std::string& how, const std::string& q) {
    return a.Run(base::Sprintf("dig @%s -p %s +%s=/dns-query +tries=1 +timeout=5 %s", bip, port,
                               how, q))
        .second;
  };
  for (const char* how : {"http-plain", "http-plain-get"}) {
    std::string out = dig(how, "www.example.test A");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << how << "\n" << out << b.Log();
    EXPECT_NE(out.find("IN\tA\t192.0.2.44"), std::string::npos) << how << "\n" << out;
    out = dig(how, "nx.example.test AAAA");
    EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << how << "\n" << out;
  }
  EXPECT_EQ(curl("'" + url + "/dns-query?q=www.example.test'"), "[\"192.0.2.44\"]\n\n200");
  EXPECT_EQ(curl("'" + url + "/dns-query?q=www.example.test&t=aaaa'"),
            "[\"2001:db8::44\"]\n\n200");
  EXPECT_EQ(curl("'" + url + "/dns-query?q=nx.example.test'"),
            "{\"Error\":\"DNS RCode = RCodeNameError\"}\n\n200");
  // The size limits: one byte over is refused; a full-size body is read and is no DNS query.
  const std::string big = m.Dir() + "/big.bin", over = m.Dir() + "/over.bin";
  ASSERT_EQ(a.Run("head -c 262144 /dev/zero > " + big + " && head -c 262145 /dev/zero > " + over)
                .first,
            0);
  const std::string post = "-H 'Content-Type: application/dns-message' --data-binary @";
  EXPECT_EQ(curl(post + over + " " + url + "/dns-query"), "query too large\n\n400");
  EXPECT_EQ(curl(post + big + " " + url + "/dns-query"), "DNS forwarding error\n\n500");
  EXPECT_EQ(curl("-H 'Content-Type: application/dns-message; charset=utf-8' --data-binary x " +
                 url + "/dns-query"),
            "unexpected Content-Type\n\n400");
  // A name the network's DNS settings keep from the exit-node service comes back refused.
  ASSERT_TRUE(m.Push(b, R"({"DNSConfig":{"ExitNodeFilteredSet":[".blocked.example"]}})"));
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] { return dig("http-plain", "www.blocked.example A").find("status: REFUSED") !=
                   std::string::npos; },
      10 * base::Second))
      << dig("http-plain", "www.blocked.example A");

  // A as another user's node: denied until B offers an exit node that lets A reach the
  // internet (the mesh's packet filter allows everything). The map edit lasts until the next
  // full map, so it is made again until the answer shows it took.
  const std::string aKey = a.NodeKey();
  ASSERT_FALSE(aKey.empty());
  auto pushForeignA = [&] {
    const std::string node = m.Admin(
        "http://coord/nodes | jq -c '.[] | select(.Node.Key == \"" + aKey +
        "\") | .Node | .User = 4242'");
    return !node.empty() &&
           m.Push(b, "{\"PeersChanged\":[" + node +
                         "],\"UserProfiles\":[{\"ID\":4242,\"LoginName\":\"other@example\","
                         "\"DisplayName\":\"Other\"}]}");
  };
  auto foreign = [&] {
    const std::string page = curl(url + "/");
    return page.starts_with("<html>") && page.find("owner") == std::string::npos;
  };
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] {
        return pushForeignA() && curl("'" + url + "/dns-query?q=www.example.test'") ==
                                     "DNS access denied\n\n403";
      },
      20 * base::Second))
      << b.Log();
  EXPECT_TRUE(foreign());
  ASSERT_TRUE(b.AdvertiseExitNode(true));
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] {
        return pushForeignA() &&
               curl("'" + url + "/dns-query?q=www.example.test'") == "[\"192.0.2.44\"]\n\n200" &&
               foreign();
      },
      30 * base::Second))
      << curl("'" + url + "/dns-query?q=www.example.test'") << b.Log();
}

}  // namespace
}  // namespace e2e
