// The Panel's Services and reports through real daemons. A signs in through the test Panel (an
// auth-key login, ShieldsUp on) and serves; B is a mesh peer; T, on a link of A's own, holds the
// targets: nginx echoing the headers it got, a TCP counter and an iperf3 server. The Panel's
// configuration gives A a web Service and a TCP Service in 100.96.0.0/12; B reaches both, and the
// reports A sends the Panel show the path to B (direct, relayed, unreachable), the traffic and
// the Services' health. No device token or auth key leaks into A's log or LocalAPI answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// nginx in T answering every request with the headers it got that the router sets or strips
// (underscores kept, so "ostrel_x" and "Ostrel-X" both read as $http_ostrel_x).
std::string NginxConf(const std::string& dir) {
  std::string vars;
  for (const char* h :
       {"host", "x_forwarded_for", "x_forwarded_host", "x_forwarded_proto", "x_real_ip",
        "forwarded", "ostrel_device", "ostrel_device_id", "ostrel_member_id", "ostrel_email",
        "ostrel_name", "ostrel_extra", "ostrel_other", "brackwood_device", "brackwood_device_id",
        "brackwood_member_id", "brackwood_email", "brackwood_name", "brackwood_extra"}) {
    vars += base::Sprintf("%s=$http_%s\\n", h, h);
  }
  return base::Sprintf(R"(daemon off;
master_process off;
pid %s/nginx.pid;
error_log %s/nginx-error.log;
events {}
http {
  access_log off;
  underscores_in_headers on;
  client_body_temp_path %s/ngx-body;
  proxy_temp_path %s/ngx-proxy;
  fastcgi_temp_path %s/ngx-fcgi;
  uwsgi_temp_path %s/ngx-uwsgi;
  scgi_temp_path %s/ngx-scgi;
  server {
    listen %s:80;
    location / {
      default_type text/plain;
      return 200 "uri=$request_uri\n%s";
    }
  }
}
)",
                       dir, dir, dir, dir, dir, dir, dir, kTargetIP, vars);
}

// The newest report's connection to peer: "mode relay latency" with latency "null" or "ms".
std::string Path(const std::string& report, const std::string& peer) {
  return Jq(report, base::Sprintf(".connections[] | select(.peer_address == \"%s\") | "
                                  "\"\\(.mode) \\(.relay) \\(if .latency_ms == null then "
                                  "\"null\" else \"ms\" end)\"",
                                  peer));
}

class Services {
 public:
  Services(Mesh& m, TestPanel& p, std::string config) : m_(m), p_(p), config_(std::move(config)) {}
  // Puts the configuration again under a new ETag, so that A fetches and applies it and reports
  // at once; the first report recorded after that.
  std::string Report() {
    const std::string before = Jq(p_.Admin("GET", "/reports"), "length");
    p_.Admin("PUT", "/config", config_);
    std::string reports;
    if (!WaitFor(
            [&] {
              reports = p_.Admin("GET", "/reports");
              return Jq(reports, "length") != before;
            },
            30 * base::Second)) {
      ADD_FAILURE() << "no new report\n" << m_.Logs();
      return "";
    }
    return Jq(reports, ".[" + before + "]");
  }

 private:
  Mesh& m_;
  TestPanel& p_;
  std::string config_;
};

TEST(PanelServices, WebAndTCPServicesAndTheReports) {
  LK_MESH_REQUIRE("curl", "jq", "nginx", "socat", "iperf3", "tcpdump", "nft");
  Mesh m({.Tag = "psvc", .Net = "10.76.52"});
  ASSERT_TRUE(m.Setup());
  TestPanel panel(m);
  const std::string authKey = m.AuthKey();
  panel.SetCredentials(m.ControlURL(), authKey);
  panel.Admin("PUT", "/config", R"({"poll_seconds":1,"services":[]})");
  Node& a = *m.AddNode("a");
  Node& b = *m.AddNode("b");

  // T on a link of A's own; A forwards nothing, so T sees only what A's Services dial.
  auto t = nt::Netns::New("psvct");
  ASSERT_TRUE(t);
  nt::Veth(&a.Ns(), "lan0", "10.76.152.1/24", t.get(), "eth0", std::string(kTargetIP) + "/24");
  const std::string conf = m.Dir() + "/nginx.conf";
  std::ofstream(conf) << NginxConf(m.Dir());
  auto nginx = t->Start("exec nginx -c " + conf + " 2>&1");
  // The TCP target answers with the count of bytes it got, only once the client's FIN reached it.
  auto counter = t->Start(
      base::Sprintf("exec socat TCP-LISTEN:7007,bind=%s,fork,reuseaddr SYSTEM:'wc -c'", kTargetIP));
  auto iperf = t->Start(base::Sprintf("exec iperf3 -s -B %s", kTargetIP));
  ASSERT_TRUE(nginx && counter && iperf);

  // A: the daemon-side sign-in, approved by the Panel, logs in with the Panel's auth key.
  a.SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
  ASSERT_TRUE(a.Start());
  Answer start =
      Call(a, "",
           JSONArgs(base::Sprintf(R"({"panel_url":"%s","client":"e2e","name":"a"})", panel.URL())),
           "ostrel/sign-in");
  ASSERT_EQ(start.code, 200) << start.body;
  EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve"), "");
  ASSERT_TRUE(WaitFor([&] {
    return Jq(Call(a, "", "", "ostrel/sign-in").body, ".state") == "signed_in";
  })) << a.Log();
  ASSERT_TRUE(m.PushRelayMap(a));
  ASSERT_TRUE(WaitFor([&] { return a.Status(".BackendState") == "Running"; })) << a.Log();
  ASSERT_EQ(Jq(Call(a, "", "", "prefs").body, ".ShieldsUp"), "true");
  ASSERT_TRUE(b.Start() && b.Up(m.AuthKey()) && m.PushRelayMap(b));
  ASSERT_TRUE(WaitFor([&] { return b.Status(".BackendState") == "Running"; })) << b.Log();
  ASSERT_TRUE(m.WaitPeers()) << m.Logs();
  const std::string ipA = a.MeshIP(), ipB = b.MeshIP();
  ASSERT_FALSE(ipA.empty() || ipB.empty());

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
  Services svc(m, panel, config);
  const std::string first = svc.Report();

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
  const std::string aKey = a.NodeKey();
  ASSERT_FALSE(aKey.empty());
  const std::string aNode =
      "http://coord/nodes | jq -c '.[] | select(.Node.Key == \"" + aKey + "\") | .Node";
  EXPECT_TRUE(WaitFor([&] {
    return m.Admin(aNode + ".Hostinfo.RoutableIPs | sort'") ==
           base::Sprintf(R"(["10.0.0.0/24","%s/32"])", kServiceIP);
  })) << m.Admin(aNode + "'");
  // The test coordination server approves exit routes only: B is told of A's Service route
  // directly, again until B routes it (a full map undoes the edit).
  b.API("PATCH", "prefs", R"({"RouteAllSet":true,"RouteAll":true})", &rc);
  ASSERT_EQ(rc, 0) << b.Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string node =
            m.Admin(base::Sprintf("%s | .AllowedIPs += [\"%s/32\"] | .PrimaryRoutes = [\"%s/32\"]'",
                                  aNode, kServiceIP, kServiceIP));
        if (node.empty() || !m.Push(b, "{\"PeersChanged\":[" + node + "]}")) return false;
        return b.Run(std::string("ip route get ") + kServiceIP).second.find("dev " + b.Tun()) !=
               std::string::npos;
      },
      30 * base::Second))
      << b.Run("ip route show table all").second << m.Logs();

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
  std::string report;
  EXPECT_TRUE(WaitFor([&] {
    report = svc.Report();
    return Path(report, ipB) == "direct null ms";
  })) << report;

  // The traffic totals grow by at least what iperf3's receiver in T got through the TCP Service.
  const std::string before = svc.Report();
  auto [iperfRC, iperfOut] =
      b.Run(base::Sprintf("iperf3 -J -c %s -n 4M --connect-timeout 5000 2>&1", kServiceIP));
  EXPECT_EQ(iperfRC, 0) << iperfOut;
  const long long received = std::atoll(Jq(iperfOut, ".end.sum_received.bytes").c_str());
  EXPECT_GT(received, 3ll << 20) << iperfOut;
  const std::string after = svc.Report();
  EXPECT_EQ(Jq(before, ".traffic.since"), Jq(after, ".traffic.since"));
  const long long grown = std::atoll(Jq(after, ".traffic.direct_rx_bytes").c_str()) -
                          std::atoll(Jq(before, ".traffic.direct_rx_bytes").c_str());
  EXPECT_GE(grown, received) << before << "\n" << after;

  // No UDP in or out of A: relayed through the test VARU server, whose code the ping names.
  a.Nft("add rule inet @T out meta l4proto udp drop\nadd rule inet @T in meta l4proto udp drop");
  EXPECT_TRUE(WaitFor([&] {
    a.Ping(ipB, 2 * base::Second);
    report = svc.Report();
    return Path(report, ipB) == "relayed e2e ms";
  })) << report
      << "\n"
      << a.Log();
  // Without the relay the ping fails: no latency.
  m.StopRelay();
  EXPECT_TRUE(WaitFor([&] {
    report = svc.Report();
    return Path(report, ipB) == "relayed e2e null";
  })) << report
      << "\n"
      << a.Log();
  EXPECT_EQ(Jq(report, "[.services[].ok] | all"), "true") << report;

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

}  // namespace
}  // namespace e2e
