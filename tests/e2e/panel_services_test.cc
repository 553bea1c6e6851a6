// The Panel's Services and reports through real daemons. A signs in through the test Panel (an
// auth-key login, ShieldsUp on) and serves; B is a mesh peer; T, on a link of A's own, holds the
// targets: nginx echoing the headers it got, a TCP counter and an iperf3 server. The Panel's
// configuration gives A a web Service and a TCP Service in 100.96.0.0/12; B reaches both, and the
// reports A sends the Panel show the path to B (direct, relayed, unreachable), the traffic and
// the Services' health. No device token or auth key leaks into A's log or LocalAPI answers. A
// second mesh shows what B gets from Services that refuse it or whose target is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/format.h"
#include "panel_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kTargetIP = "10.76.152.2";
constexpr const char* kServiceIP = "100.96.0.7";
constexpr const char* kWebHost = "web.psvc.test";

// The newest report's connection to peer: "mode relay latency" with latency "null" or "ms".
std::string Path(const std::string& report, const std::string& peer) {
  return Jq(report, base::Sprintf(".connections[] | select(.peer_address == \"%s\") | "
                                  "\"\\(.mode) \\(.relay) \\(if .latency_ms == null then "
                                  "\"null\" else \"ms\" end)\"",
                                  peer));
}

// T, the targets' namespace, on a link of A's own: A forwards nothing, so T sees only what A's
// Services dial.
std::unique_ptr<nt::Netns> Targets(Node& a) {
  auto t = nt::Netns::New("psvct");
  if (t)
    nt::Veth(&a.Ns(), "lan0", "10.76.152.1/24", t.get(), "eth0", std::string(kTargetIP) + "/24");
  return t;
}

TEST(PanelServices, WebAndTCPServicesAndTheReports) {
  LK_MESH_REQUIRE("curl", "jq", "nginx", "socat", "iperf3", "tcpdump", "nft");
  PanelMesh pm({.Tag = "psvc", .Net = "10.76.52"});
  Mesh& m = pm.m;
  ASSERT_TRUE(m.Setup());
  pm.AddPanelAndNodes();
  Node& a = *pm.a;
  Node& b = *pm.b;
  const std::string& authKey = pm.authKey;

  auto t = Targets(a);
  ASSERT_TRUE(t);
  const std::string conf = m.Dir() + "/nginx.conf";
  std::ofstream(conf) << EchoNginxConf(m.Dir(), std::string(kTargetIP) + ":80");
  auto nginx = t->Start("exec nginx -c " + conf + " 2>&1");
  // The TCP target answers with the count of bytes it got, only once the client's FIN reached it.
  auto counter = t->Start(
      base::Sprintf("exec socat TCP-LISTEN:7007,bind=%s,fork,reuseaddr SYSTEM:'wc -c'", kTargetIP));
  auto iperf = t->Start(base::Sprintf("exec iperf3 -s -B %s", kTargetIP));
  ASSERT_TRUE(nginx && counter && iperf);

  ASSERT_TRUE(pm.Up());
  const std::string &ipA = pm.ipA, &ipB = pm.ipB;

  // A user's own route, kept beside the Service prefixes.
  int rc = 0;
  a.API("PATCH", "prefs", R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":["10.0.0.0/24"]})", &rc);
  ASSERT_EQ(rc, 0) << a.Log();

  const std::string config = base::Sprintf(
      R"({"poll_seconds":1,"services":[)"
      R"({"id":"web","name":"Web","hostnames":["%s"],"kind":"web",)"
      R"("target":"http://%s:80/ignored?x=1","identity_headers":true,"allowed_sources":["%s"]},)"
      R"({"id":"tcp","name":"Counter","kind":"tcp","target":"%s","address":"%s",)"
      R"("ports":[7007,5201],"allowed_sources":["%s"]}],)"
      R"("identities":{"%s":{"device_id":"dev-b","device_name":"b","member_id":"m-1",)"
      R"("email":"ann@example.com","name":"Ann Lee"}}})",
      kWebHost, kTargetIP, ipB, kTargetIP, kServiceIP, ipB, ipB);
  auto report = [&] { return pm.Report(config); };
  const std::string first = report();

  // ---- Web Service ----
  const std::string curl = base::Sprintf(
      "curl -sS -m 10 --resolve %s:80:%s 'http://%s/p/q?x=1' -H 'Ostrel-Extra: spoof1' "
      "-H 'ostrel_other: spoof2' -H 'Brackwood-Extra: spoof3' -H 'X_Real_IP: spoof4' "
      "-H 'X-Real-IP: spoof5' -H 'Forwarded: for=spoof6' -H 'X-Forwarded-For: 6.6.6.6' "
      "-H 'Ostrel-Device-Id: spoof7' -H 'brackwood_email: spoof8'",
      kWebHost, ipA, kWebHost);
  const std::string want = base::Sprintf(
      "uri=/p/q?x=1\nhost=%s\nx_forwarded_for=%s\nx_forwarded_host=%s\nx_forwarded_proto=http\n"
      "x_real_ip=\nforwarded=\nostrel_device=b\nostrel_device_id=dev-b\nostrel_member_id=m-1\n"
      "ostrel_email=ann@example.com\nostrel_name=Ann%%20Lee\nostrel_extra=\nostrel_other=\n"
      "brackwood_device=b\nbrackwood_device_id=dev-b\nbrackwood_member_id=m-1\n"
      "brackwood_email=ann@example.com\nbrackwood_name=Ann%%20Lee\nbrackwood_extra=\n",
      kWebHost, ipB, kWebHost);
  std::string got;
  EXPECT_TRUE(WaitFor(
      [&] {
        got = b.Run(curl + " 2>&1").second;
        return got == want;
      },
      20 * base::Second))
      << got << "\n"
      << a.Log() << Sh("cat " + m.Dir() + "/nginx-error.log");

  // ---- TCP Service ----
  EXPECT_EQ(Jq(Call(a, "", "", "prefs").body, ".AdvertiseRoutes | join(\" \")"),
            std::string(kServiceIP) + "/32 10.0.0.0/24");
  const std::string aNode = pm.ANode();
  EXPECT_TRUE(WaitFor([&] {
    return m.Admin(aNode + ".Hostinfo.RoutableIPs | sort'") ==
           base::Sprintf(R"(["10.0.0.0/24","%s/32"])", kServiceIP);
  })) << m.Admin(aNode + "'");
  ASSERT_TRUE(pm.RouteToA({kServiceIP}));

  // Half-close: the target answers only after the client's FIN, and the answer still arrives.
  const std::string hello =
      base::Sprintf("printf hello | socat -t 5 -T 10 - TCP:%s:7007,connect-timeout=5", kServiceIP);
  EXPECT_TRUE(WaitFor([&] { return b.Run(hello + " 2>&1").second == "5\n"; }, 20 * base::Second))
      << b.Run(hello + " 2>&1").second << "\n"
      << a.Log();

  // A port the Service does not list is reset; UDP to the Service address is dropped by A's
  // stack and never reaches A's OS.
  auto capB = nt::Capture::Start(b.Ns(), b.Tun(), std::string("host ") + kServiceIP);
  auto capA = nt::Capture::Start(a.Ns(), a.Tun(), std::string("host ") + kServiceIP);
  ASSERT_TRUE(capB && capA);
  auto [wrongRC, wrong] = b.Run(
      base::Sprintf("socat -T 5 - TCP:%s:7008,connect-timeout=5 </dev/null 2>&1", kServiceIP));
  EXPECT_NE(wrongRC, 0);
  EXPECT_THAT(wrong, HasSubstr("Connection refused"));
  b.Run(base::Sprintf("echo dgram | socat -T 1 - UDP:%s:7007 2>&1", kServiceIP));
  const std::string pcapB = capB->Stop(), pcapA = capA->Stop();
  auto count = [](const std::string& pcap, const std::string& filter) {
    return Sh(base::Sprintf("tcpdump -nr %s '%s' 2>/dev/null | wc -l", pcap, filter));
  };
  EXPECT_EQ(
      count(pcapB, "src host 100.96.0.7 and tcp src port 7008 and tcp[tcpflags] & tcp-rst != 0"),
      "1");
  EXPECT_EQ(count(pcapB, "udp and dst port 7007"), "1") << "B sent the datagram";
  EXPECT_EQ(count(pcapA, "udp"), "0") << "A's OS saw no datagram for the Service address";

  // ---- Reports ----
  EXPECT_EQ(Jq(first, "[.services[] | \"\\(.id) \\(.ok) \\(.error)\"] | join(\",\")"),
            "web true null,tcp true null")
      << first;
  std::string last;
  EXPECT_TRUE(WaitFor([&] {
    last = report();
    return Path(last, ipB) == "direct null ms";
  })) << last;

  // The traffic totals grow by at least what iperf3's receiver in T got through the TCP Service.
  const std::string before = report();
  auto [iperfRC, iperfOut] =
      b.Run(base::Sprintf("iperf3 -J -c %s -n 4M --connect-timeout 5000 2>&1", kServiceIP));
  EXPECT_EQ(iperfRC, 0) << iperfOut;
  // The receiver's count stops when the client says it has sent all: on a loaded machine a
  // quarter of the 4 MiB may still be in flight then (3.06 MiB seen).
  const long long received = std::atoll(Jq(iperfOut, ".end.sum_received.bytes").c_str());
  EXPECT_GT(received, 1ll << 20) << iperfOut;
  const std::string after = report();
  EXPECT_EQ(Jq(before, ".traffic.since"), Jq(after, ".traffic.since"));
  const long long grown = std::atoll(Jq(after, ".traffic.direct_rx_bytes").c_str()) -
                          std::atoll(Jq(before, ".traffic.direct_rx_bytes").c_str());
  EXPECT_GE(grown, received) << before << "\n" << after;

  // No UDP in or out of A: relayed through the test VARU server, whose code the ping names.
  a.Nft("add rule inet @T out meta l4proto udp drop\nadd rule inet @T in meta l4proto udp drop");
  EXPECT_TRUE(WaitFor([&] {
    a.Ping(ipB, 2 * base::Second);
    last = report();
    return Path(last, ipB) == "relayed e2e ms";
  })) << last
      << "\n"
      << a.Log();
  // Without the relay the ping fails: no latency.
  m.StopRelay();
  EXPECT_TRUE(WaitFor([&] {
    last = report();
    return Path(last, ipB) == "relayed e2e null";
  })) << last
      << "\n"
      << a.Log();
  EXPECT_EQ(Jq(last, "[.services[].ok] | all"), "true") << last;

  // ---- Secrets ----
  std::string token;
  for (const auto& f : std::filesystem::directory_iterator(a.Root() + "/state/ostrel-devices")) {
    token = Sh("jq -r .device_token " + f.path().string());
  }
  ASSERT_FALSE(token.empty());
  for (const char* route :
       {"status", "prefs", "ostrel/sign-in", "ostrel/device", "ostrel/profiles"}) {
    const std::string body = Call(a, "", "", route).body;
    EXPECT_THAT(body, Not(HasSubstr(token))) << route;
    EXPECT_THAT(body, Not(HasSubstr(authKey))) << route;
  }
  const std::string log = Sh("cat " + a.LogPath());
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr(authKey)));
}

// What B gets from Services that do not let it in or whose target is down: the web router's
// error pages as chromium shows them, and a reset for each refused TCP Service flow. The targets
// that B may not use are alive, so a missing allow-list check would answer instead.
TEST(PanelServices, RefusedSourcesAndDeadTargets) {
  LK_MESH_REQUIRE("curl", "jq", "nginx", "socat", "tcpdump");
  ASSERT_FALSE(Sh("command -v chromium").empty()) << "needs chromium (Debian package chromium)";
  PanelMesh pm({.Tag = "psvr", .Net = "10.76.55"});
  ASSERT_TRUE(pm.m.Setup());
  pm.AddPanelAndNodes();
  Node& a = *pm.a;
  Node& b = *pm.b;
  auto t = Targets(a);
  ASSERT_TRUE(t);
  const std::string conf = pm.m.Dir() + "/nginx.conf";
  std::ofstream(conf) << EchoNginxConf(pm.m.Dir(), std::string(kTargetIP) + ":80");
  auto nginx = t->Start("exec nginx -c " + conf + " 2>&1");
  auto echo = t->Start(
      base::Sprintf("exec socat TCP-LISTEN:7007,bind=%s,fork,reuseaddr EXEC:cat", kTargetIP));
  ASSERT_TRUE(nginx && echo);
  ASSERT_TRUE(pm.Up());
  const std::string &ipA = pm.ipA, &ipB = pm.ipB;

  // Nothing listens on port 81 or 7009 in T. Another device's address stands for the allowed.
  constexpr const char* kOther = "100.100.1.1";
  const std::string config = base::Sprintf(
      R"({"poll_seconds":1,"services":[)"
      R"({"id":"closed","name":"Closed","hostnames":["closed.psvc.test"],"kind":"web",)"
      R"("target":"http://%s:80","allowed_sources":["%s"]},)"
      R"({"id":"dead","name":"Dead","hostnames":["dead.psvc.test"],"kind":"web",)"
      R"("target":"http://%s:81","allowed_sources":["%s"]},)"
      R"({"id":"tclosed","name":"Closed","kind":"tcp","target":"%s:7007","address":"100.96.0.8",)"
      R"("ports":[7007],"allowed_sources":["%s"]},)"
      R"({"id":"tdead","name":"Dead","kind":"tcp","target":"%s:7009","address":"100.96.0.9",)"
      R"("ports":[7009],"allowed_sources":["%s"]}]})",
      kTargetIP, kOther, kTargetIP, ipB, kTargetIP, kOther, kTargetIP, ipB);
  const std::string report = pm.Report(config);
  EXPECT_EQ(Jq(report, "[.services[] | \"\\(.id) \\(.ok)\"] | join(\",\")"),
            "closed true,dead false,tclosed true,tdead false")
      << report;

  // ---- Web Services: the pages in a browser ----
  const std::string profile = pm.m.Dir() + "/chromium";
  struct Page {
    const char* host;
    const char* code;
    const char* title;
    const char* message;
  } pages[] = {
      {"nosuch.psvc.test", "404", "No Service here", "This Device has no Service with that name."},
      {"closed.psvc.test", "403", "Not allowed", "Your Device may not use this Service."},
      {"dead.psvc.test", "502", "Service unreachable", "This Device could not reach the Service."},
  };
  for (const Page& p : pages) {
    const std::string dom =
        b.Run(base::Sprintf("timeout 60 chromium --headless --no-sandbox --disable-gpu "
                            "--user-data-dir=%s --virtual-time-budget=5000 "
                            "--host-resolver-rules='MAP *.psvc.test %s' --dump-dom http://%s/ "
                            "2>/dev/null",
                            profile, ipA, p.host))
            .second;
    EXPECT_THAT(dom, HasSubstr(base::Sprintf("<title>%s</title>", p.title))) << p.host << "\n"
                                                                             << dom;
    EXPECT_THAT(dom, HasSubstr(base::Sprintf("<div class=\"code\">%s</div><h1>%s</h1><p>%s</p>",
                                             p.code, p.title, p.message)))
        << p.host;
  }

  // ---- TCP Services: a reset, seen on B's TUN ----
  ASSERT_TRUE(pm.RouteToA({"100.96.0.8", "100.96.0.9"}));
  auto cap = nt::Capture::Start(b.Ns(), b.Tun(), "tcp and net 100.96.0.0/12");
  ASSERT_TRUE(cap);
  struct Flow {
    const char* addr;
    int port;
    const char* why;
  } flows[] = {{"100.96.0.8", 7007, "a source the Service does not allow"},
               {"100.96.0.9", 7009, "a target that is down"}};
  for (const Flow& f : flows) {
    auto [rc, out] = b.Run(
        base::Sprintf("socat -T 5 - TCP:%s:%d,connect-timeout=5 </dev/null 2>&1", f.addr, f.port));
    EXPECT_NE(rc, 0) << f.why;
    EXPECT_THAT(out, HasSubstr("Connection refused")) << f.why;
  }
  const std::string pcap = cap->Stop();
  for (const Flow& f : flows) {
    EXPECT_EQ(Sh(base::Sprintf("tcpdump -nr %s 'src host %s and tcp src port %d and "
                               "tcp[tcpflags] & tcp-rst != 0' 2>/dev/null | wc -l",
                               pcap, f.addr, f.port)),
              "1")
        << f.why << "\n"
        << Sh("tcpdump -nr " + pcap + " 2>&1");
  }
}

}  // namespace
}  // namespace e2e
