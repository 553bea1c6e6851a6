// The connector feature through real daemons: a connector K configured by the coordination
// server's capabilities answers a permitted peer's transit-IP registrations over its peer API
// with each result code, keeps the mappings in its state report, and one peer's slow, idle and
// oversized registration requests leave another peer served and the daemon's threads bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = testing::nettest;

constexpr const char* kCaps = R"({
  "larkspire.com/app-connectors-experimental": [
    {"name":"app","domains":["app.example"],"connectors":["tag:k"]},
    {"name":"gone2","domains":["gone.example"]}],
  "larkspire.com/app-connectors-experimental-ippools": [
    {"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],
     "v6MagicIPPool":["fd00:1::-fd00:1::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]}]})";

// The port of n's peer API on its first mesh address, from its log.
int PeerAPIPort(Node& n) {
  const std::string prefix = "peerapi: serving on http://" + n.MeshIP() + ":";
  int port = 0;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        const std::string log = n.Log(100000);
        auto at = log.find(prefix);
        if (at == std::string::npos) return false;
        port = std::atoi(log.c_str() + at + prefix.size());
        return port > 0;
      },
      20 * base::Second))
      << n.Log();
  return port;
}

// n's control-to-node answer to request (HTTP/1.1 wire form), through the coordination server.
std::string C2N(const Mesh& m, const Node& n, const std::string& request) {
  const std::string req = m.Dir() + "/c2n-request", ans = m.Dir() + "/c2n-answer";
  std::ofstream(req, std::ios::binary | std::ios::trunc) << request;
  std::remove(ans.c_str());
  const std::string code =
      m.Admin(base::Sprintf("-o %s -w '%%{http_code}' -X POST --data-binary @%s "
                            "'http://coord/c2n?machine=%s&timeout=10s'",
                            ans, req, n.MachineKey()));
  std::stringstream ss;
  ss << std::ifstream(ans, std::ios::binary).rdbuf();
  return code + " " + ss.str();
}

struct Conn {
  Mesh m;
  Node* k = nullptr;  // the connector
  Node* c = nullptr;  // clients
  Node* d = nullptr;
  std::string kip;
  int port = 0;

  explicit Conn(std::string tag, std::string net) : m({.Tag = tag, .Net = net}) {}

  bool Setup() {
    if (!m.Setup()) return false;
    k = m.AddNode("ck");
    c = m.AddNode("cc");
    d = m.AddNode("cd");
    if (!m.UpAll()) return false;
    kip = k->MeshIP();
    // Every peer may reach every port; peers reaching K hold the "app" and "gone" capabilities.
    if (!m.SetPacketFilter(base::Sprintf(
            R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
            R"({"SrcIPs":["*"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{)"
            R"("larkspire.com/cap/conn25/app":null,"larkspire.com/cap/conn25/gone":null}}]}])",
            kip))) {
      return false;
    }
    port = PeerAPIPort(*k);
    return port > 0;
  }
  bool Configure() {
    if (!m.SetCapMap(*k, kCaps)) return false;
    return nt::Eventually([&] { return Sh(Q(*k) + " | jq -r .configured") == "true"; },
                          20 * base::Second);
  }
  // The curl command reading K's state report.
  static std::string Q(const Node& n) {
    return "curl -s -m 5 --unix-socket " + n.Pipe() +
           " http://larkspire-localapi/localapi/v0/conn25/state";
  }
  // A request from n to K's transit-IP route: "<body> <status>".
  std::string Post(const Node& n, const std::string& method, const std::string& body) const {
    const std::string f = m.Dir() + "/body-" + n.Name();
    std::ofstream(f, std::ios::trunc) << body;
    return n
        .Run(base::Sprintf("curl -s -m 10 -X %s --data-binary @%s -w ' %%{http_code}' "
                           "'http://%s:%d/v0/connector/transit-ip'",
                           method, f, kip, port))
        .second;
  }
};

std::string Req(std::string transit, std::string dst, std::string app) {
  return base::Sprintf(R"({"transitIP":"%s","destinationIP":"%s","app":"%s"})", transit, dst, app);
}

TEST(MeshConn25, TransitIPRegistrationCodesAndState) {
  LK_MESH_REQUIRE("curl", "jq");
  Conn w("ac1", "10.104.0");
  ASSERT_TRUE(w.Setup()) << w.m.Logs();
  EXPECT_EQ(w.Post(*w.c, "POST", "{}"), "conn25 not configured\n 503");
  EXPECT_EQ(Sh(Conn::Q(*w.k)), R"({"configured":false})");
  ASSERT_TRUE(w.Configure()) << w.k->Log();

  EXPECT_EQ(w.Post(*w.c, "GET", ""), "Method should be POST\n 405");
  EXPECT_EQ(w.Post(*w.c, "POST", "{}"), "{} 200");
  EXPECT_EQ(w.Post(*w.c, "POST", "{\"transitIPs\":[" + std::string(1100000, ' ') + "]}"),
            "Error decoding JSON\n 400");
  const std::string body =
      "{\"transitIPs\":[" + Req("169.254.10.1", "192.0.2.1", "app") + "," +
      Req("169.254.10.1", "192.0.2.2", "app") + "," + Req("169.254.10.2", "192.0.2.2", "other") +
      "," + Req("169.254.10.3", "192.0.2.2", "gone") + "," +
      Req("169.254.10.3", "2001:db8::1", "app") + "," + Req("169.254.99.1", "192.0.2.1", "app") +
      "," + Req("169.254.10.4", "127.0.0.1", "app") + "," + Req("169.254.10.5", w.kip, "app") +
      "," + Req("169.254.10.6", "192.0.2.6", "app") + "]}";
  const std::string got = w.Post(*w.c, "POST", body);
  ASSERT_TRUE(got.ends_with(" 200")) << got;
  const std::string f = w.m.Dir() + "/codes.json";
  std::ofstream(f) << got.substr(0, got.size() - 4);
  EXPECT_EQ(Sh("jq -c '[.transitIPs[] | .code // 0]' " + f), "[0,2,6,5,4,7,6,6,0]") << got;

  // The state report lists C's two mappings; its client part holds only the pool statistics.
  const std::string st = w.m.Dir() + "/state.json";
  Sh(Conn::Q(*w.k) + " > " + st);
  EXPECT_EQ(Sh("jq -S -c '.connector' " + st),
            "{\"peers\":[{\"apps\":[{\"addresses\":[{\"destinationIP\":\"192.0.2.1\","
            "\"transitIP\":\"169.254.10.1\"},{\"destinationIP\":\"192.0.2.6\",\"transitIP\":"
            "\"169.254.10.6\"}],\"app\":\"app\"}],\"clientIP\":\"" +
                w.c->MeshIP() + "\"}]}")
      << Sh("cat " + st);
  EXPECT_EQ(Sh("jq -c '.client.ipPoolStats.ipv4MagicIPsCapacity' " + st), "256");
  // The coordination server reads the same document; K runs no app connector of the first
  // generation, so its learned routes are null.
  const std::string c2n = C2N(w.m, *w.k, "GET /conn25/state HTTP/1.1\r\nHost: node\r\n\r\n");
  ASSERT_TRUE(c2n.starts_with("200 HTTP/1.1 200 OK\r\n")) << c2n;
  const std::string cf = w.m.Dir() + "/c2n.json";
  std::ofstream(cf) << c2n.substr(c2n.find("\r\n\r\n") + 4);
  EXPECT_EQ(Sh("jq -S -c .connector " + cf), Sh("jq -S -c .connector " + st));
  const std::string routes =
      C2N(w.m, *w.k, "GET /appconnector/routes HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_TRUE(routes.ends_with("\r\n\r\n{\"Domains\":null}\n")) << routes;
  ASSERT_TRUE(w.k->Running()) << w.k->Log();
}

TEST(MeshConn25, OnePeersSlowIdleAndOversizedRequestsLeaveOthersServed) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  Conn w("ac2", "10.104.1");
  ASSERT_TRUE(w.Setup()) << w.m.Logs();
  ASSERT_TRUE(w.Configure()) << w.k->Log();
  const std::string ok = "{\"transitIPs\":[" + Req("169.254.10.9", "192.0.2.9", "app") + "]}";
  ASSERT_EQ(w.Post(*w.d, "POST", ok), "{\"transitIPs\":[{}]} 200");

  const std::string script = w.m.Dir() + "/conn25_flood.py";
  std::ofstream(script) << kSlowRequestFlood;
  auto innocent = [&] { return w.Post(*w.d, "POST", ok).ends_with(" 200"); };
  FloodWatch fw(
      *w.k,
      {.Innocent = innocent, .Pinger = w.d, .InnocentLimit = 2 * base::Second, .LossAllowed = 1});
  fw.Start();
  auto [rc, out] =
      w.c->Run(base::Sprintf("timeout 60 python3 %s %s %d 240 8 'POST /v0/connector/transit-ip' '' "
                             "'{\"transitIPs\":[' ' '",
                             script, w.kip, w.port));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_LE(fw.Peak().threads, fw.Rest().threads + 2 * 64 + 32) << fw.Report();
  fw.EndFlood();
  fw.ExpectServed();
  EXPECT_TRUE(w.k->Running()) << w.k->Log();
}

}  // namespace
}  // namespace e2e
