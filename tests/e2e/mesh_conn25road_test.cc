// The connector's whole road through real daemons: client C resolves an app's name at its own
// resolver and gets a magic address, C's traffic to it reaches nginx on R behind connector K
// (tagged at the coordination server), K's LAN leg carries only C's mesh address and R, an
// unassigned magic address fails at once, and a restarted K gets C's registration back through
// its reject.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = testing::nettest;

constexpr const char* kCaps = R"({
  "larkspire.com/app-connectors-experimental": [
    {"name":"app","domains":["app.example","*.app.example"],"connectors":["tag:k"]}],
  "larkspire.com/app-connectors-experimental-ippools": [
    {"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],
     "v6MagicIPPool":["fd00:1::-fd00:1::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]}]})";

constexpr const char *kLanK = "10.117.5.1", *kLanR = "10.117.5.2";

// The first name server of the machine's resolv.conf: K's peer DNS resolves through the
// machine's resolver, so the test answers at that address inside its own namespaces.
std::string MachineNameServer() {
  return Sh("awk '/^nameserver/ && $2 ~ /^[0-9.]+$/ {print $2; exit}' /etc/resolv.conf");
}

struct Road {
  Mesh m;
  Node* k = nullptr;
  Node* c = nullptr;
  std::unique_ptr<nt::Netns> r;
  std::unique_ptr<nt::Proc> nginx, dns;
  std::string ns;

  std::string tag;

  Road(std::string t, std::string net) : m({.Tag = t, .Net = net}), tag(t) {}

  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = m.Dir() + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

  // The mesh, R behind K, the name server and nginx; K tagged tag:k and offering itself as
  // connector.
  bool Base() {
    ns = MachineNameServer();
    if (ns.empty()) return false;
    if (!m.Setup()) return false;
    k = m.AddNode("rk");
    // K hands forwarded traffic to the OS rather than proxying it in its own stack, so R sees
    // C's mesh address.
    k->SetEnv("LK_DEBUG_NETSTACK_SUBNETS=false");
    c = m.AddNode("rc");
    r = nt::Netns::New(tag + "r");
    if (!r) return false;
    // R sits on K's LAN; it routes the mesh range back through K, and holds the machine's name
    // server address for K's resolver.
    nt::Veth(&k->Ns(), "lan0", std::string(kLanK) + "/24", r.get(), "lan0",
             std::string(kLanR) + "/24");
    r->MustRun("ip route add 100.64.0.0/10 via " + std::string(kLanK));
    const bool loopNS = ns.starts_with("127.");
    if (loopNS) {
      dns = k->Ns().Start(DNSCmd(ns));
    } else {
      r->MustRun("ip addr add " + ns + "/32 dev lan0");
      k->Ns().MustRun("ip route add " + ns + "/32 via " + kLanR);
      dns = r->Start(DNSCmd(ns));
    }
    k->Ns().MustRun("sysctl -qw net.ipv4.ip_forward=1");
    const std::string conf = Write(
        "nginx.conf", base::Sprintf(R"(daemon off; pid %s/nginx.pid;
error_log stderr; events {} http { access_log off; client_body_temp_path %s;
proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
server { listen %s:80; location / { return 200 "R\n"; } } })",
                                    m.Dir(), m.Dir(), m.Dir(), m.Dir(), m.Dir(), m.Dir(), kLanR));
    nginx = r->Start("exec nginx -c " + conf + " -p " + m.Dir());
    if (!m.UpAll()) return false;
    if (!m.SetTags(*k, R"(["tag:k"])")) return false;
    if (!m.SetPacketFilter(base::Sprintf(
            R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
            R"({"SrcIPs":["*"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{)"
            R"("larkspire.com/cap/conn25/app":null}}]}])",
            k->MeshIP()))) {
      return false;
    }
    int rc = 0;
    k->API("PATCH", "prefs", R"({"AppConnectorSet":true,"AppConnector":{"Advertise":true}})", &rc);
    return rc == 0;
  }
  bool Setup() {
    if (!Base()) return false;
    if (!m.SetCapMap(*k, kCaps) || !m.SetCapMap(*c, kCaps) || !c->AcceptDNS(true)) return false;
    if (!m.Push(*c, R"({"DNSConfig":{"Routes":{"app.example":[{"Addr":"larkspire-app:app"}]}}})"))
      return false;
    for (Node* n : {k, c}) {
      if (!nt::Eventually([&] { return Sh(State(*n) + " | jq -r .configured") == "true"; },
                          20 * base::Second))
        return false;
    }
    return true;
  }
  // dnsmasq answering the app zone on addr, every record with its own TTL of 123: a CNAME chain
  // ending at R, an HTTPS record with address hints (priority 1, target ".", alpn h2, port 8443,
  // ipv4hint R, ipv6hint fd00:5::2), an AAAA and an IPv4-mapped AAAA.
  static std::string DNSCmd(const std::string& addr) {
    return base::Sprintf(
        "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
        "--bind-interfaces --listen-address=%s --port=53 --local-ttl=123 "
        "--host-record=srv.app.example,%s --cname=www.app.example,srv.app.example "
        "--cname=app.example,www.app.example --host-record=six.app.example,fd00:5::2 "
        "--host-record=v4m.app.example,::ffff:192.0.2.1 "
        "--dns-rr=svc.app.example,65,00:01:00:00:01:00:03:02:68:32:00:03:00:02:20:fb:00:04:00:04:"
        "0a:75:05:02:00:06:00:10:fd:00:00:05:00:00:00:00:00:00:00:00:00:00:00:02",
        addr, kLanR);
  }
  static std::string State(const Node& n) {
    return "curl -s -m 5 --unix-socket " + n.Pipe() +
           " http://larkspire-localapi/localapi/v0/conn25/state";
  }
  // C's answers of type t for name at its own resolver: "<ttl> <data>" lines.
  std::string Dig(const std::string& name, const std::string& t) const {
    return c
        ->Run("dig +noall +answer +time=3 +tries=1 @100.100.100.100 " + name + " " + t +
              " | awk '$4 == \"" + t + "\" {$1 = $3 = $4 = \"\"; print substr($0, 2)}' | tr -s ' '")
        .second;
  }
  std::string DigA() const { return Dig("app.example", "A"); }
  std::string Curl(const std::string& ip) const {
    return c->Run("curl -s -m 5 -o - -w ' %{http_code}' http://" + ip + "/").second;
  }
};

TEST(MeshConn25Road, ClientReachesAppServerThroughConnector) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "dnsmasq", "nginx", "tcpdump", "tshark");
  if (MachineNameServer().empty())
    GTEST_SKIP() << "skipped: /etc/resolv.conf names no IPv4 name server to stand in for";
  Road w("kd1", "10.117.0");
  ASSERT_TRUE(w.Setup()) << w.m.Logs();

  // C's resolver hands out a magic address of the pool for the app's name.
  std::string ans;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        ans = w.DigA();
        return ans.find(" 100.80.0.") != std::string::npos;
      },
      20 * base::Second))
      << ans << "\n"
      << w.m.Logs();
  const std::string magic = ans.substr(ans.rfind(' ') + 1, ans.find('\n') - ans.rfind(' ') - 1);
  // The answer keeps the upstream's TTL: K passes its name server's reply on as it is.
  EXPECT_EQ(ans, "123 " + magic + "\n");
  // An HTTPS answer loses its address hints and keeps the rest; an AAAA gets a magic address of
  // the IPv6 pool, an IPv4-mapped one is dropped.
  EXPECT_EQ(w.Dig("svc.app.example", "HTTPS"), "123 1 . alpn=\"h2\" port=8443\n");
  const std::string six = w.Dig("six.app.example", "AAAA");
  EXPECT_TRUE(six.starts_with("123 fd00:1::")) << six;
  EXPECT_EQ(w.Dig("v4m.app.example", "AAAA"), "");

  auto cap = nt::Capture::Start(w.k->Ns(), "lan0", "tcp port 80");
  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = w.Curl(magic);
        return got == "R\n 200";
      },
      20 * base::Second))
      << got << "\n"
      << w.m.Logs();
  const std::string pcap = cap->Stop();
  // K's LAN leg carries C's mesh address and R, nothing else: no transit or magic address.
  EXPECT_EQ(Sh("tshark -r " + pcap + " -T fields -e ip.src -e ip.dst 2>/dev/null | sort -u"),
            std::string(kLanR) + "\t" + w.c->MeshIP() + "\n" + w.c->MeshIP() + "\t" + kLanR);

  // A magic address no DNS answer handed out fails at once, not after a timeout: C's curl
  // gets an ICMP error of the given kind to C's own mesh address (ip, ipv6), quoting the
  // unassigned address.
  auto refused = [&](const std::string& url, const std::string& proto, const std::string& kind,
                     const std::string& want) {
    auto icmp = nt::Capture::Start(w.c->Ns(), w.c->Tun(), proto);
    const std::string t0 = Sh("date +%s%N");
    const auto [crc, cout] = w.c->Run("curl -s -m 5 -o /dev/null '" + url + "'; echo $?");
    const long ms = (std::stoll(Sh("date +%s%N")) - std::stoll(t0)) / 1000000;
    EXPECT_EQ(cout, "7\n") << url;
    EXPECT_LT(ms, 2000) << url;
    const std::string ip = proto == "icmp" ? "ip" : "ipv6";
    EXPECT_EQ(Sh("tshark -r " + icmp->Stop() + " -Y '" + kind + "' -T fields -e " + ip +
                 ".dst 2>/dev/null | sort -u"),
              want)
        << url;
  };
  // IPv4: host unreachable (3/1).
  refused("http://100.80.0.250/", "icmp", "icmp.type == 3 && icmp.code == 1",
          w.c->MeshIP() + ",100.80.0.250");
  // IPv6: address unreachable (1/3).
  const std::string c6 =
      Sh("ip netns exec " + w.c->Ns().Name() + " ip -6 -o addr show dev " + w.c->Tun() +
         " scope global | awk '{sub(/\\/.*/, \"\", $4); print $4; exit}'");
  ASSERT_FALSE(c6.empty());
  refused("http://[fd00:1::f0]/", "icmp6", "icmpv6.type == 1 && icmpv6.code == 3",
          c6 + ",fd00:1::f0");

  // K restarts and forgets C's registration: its reject makes C register again, and C's next
  // request gets through within 5 s.
  w.k->Kill();
  ASSERT_TRUE(w.k->Start()) << w.k->Log();
  ASSERT_TRUE(nt::Eventually(
      [&] { return Sh(Road::State(*w.k) + " | jq -r .configured") == "true"; }, 30 * base::Second))
      << w.k->Log();
  ASSERT_TRUE(w.k->Ping(w.c->MeshIP(), 30 * base::Second)) << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return w.Curl(magic) == "R\n 200"; }, 5 * base::Second))
      << w.Curl(magic) << "\n"
      << w.m.Logs();
}

// The app connector of the first generation on K: a peer's DNS-over-HTTP query to K's peer API
// makes K advertise the answer's addresses as host routes, which the coordination server sees in
// its routable addresses; the stored route information outlives a restart; K's metrics parse.
TEST(MeshConn25Road, AppConnectorAdvertisesRoutesFromPeerDNS) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "dnsmasq", "nginx", "promtool");
  if (MachineNameServer().empty())
    GTEST_SKIP() << "skipped: /etc/resolv.conf names no IPv4 name server to stand in for";
  Road w("kd2", "10.117.1");
  ASSERT_TRUE(w.Base()) << w.m.Logs();
  ASSERT_TRUE(w.m.SetCapMap(*w.k, R"({"larkspire.com/app-connectors":[{"name":"web",)"
                                  R"("domains":["app.example"],"connectors":["tag:k"]}],)"
                                  R"("store-appc-routes":null})"));
  auto routes = [&] {
    return w.m.Admin(
        "'http://coord/nodes' | jq -c '[.[] | select(.LastMap.Hostinfo.Hostname == "
        "\"rk\") | .LastMap.Hostinfo.RoutableIPs // [] | .[]]'");
  };
  EXPECT_EQ(routes(), "[]");
  std::string url;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        url = w.c->Status(".Peer[] | select(.HostName == \"rk\") | .PeerAPIURL[0] // empty");
        return url.starts_with("http://");
      },
      20 * base::Second))
      << w.c->Status(".");
  const std::string hostport = url.substr(7);
  const std::string host = hostport.substr(0, hostport.rfind(':')),
                    port = hostport.substr(hostport.rfind(':') + 1);
  std::string ans;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        ans = w.c->Run("dig +noall +answer +time=3 +tries=1 +http-plain=/dns-query @" + host +
                       " -p " + port + " app.example A | awk '$4 == \"A\" {print $5}'")
                  .second;
        return ans == std::string(kLanR) + "\n";
      },
      20 * base::Second))
      << ans << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return routes() == "[\"10.117.5.2/32\"]"; }, 20 * base::Second))
      << routes() << w.k->Log();

  // The learned domain is stored for K's profile and read back when K starts again.
  auto info = [&] {
    return Sh("jq -r 'to_entries[] | select(.key | endswith(\"||_routeInfo\")) | .value' " +
              w.k->StateFile() + " | base64 -d | jq -c .Domains");
  };
  const std::string want = R"({"app.example":["10.117.5.2"]})";
  EXPECT_TRUE(nt::Eventually([&] { return info() == want; }, 10 * base::Second)) << info();
  w.k->Kill();
  ASSERT_TRUE(w.k->Start()) << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return routes() == "[\"10.117.5.2/32\"]"; }, 20 * base::Second))
      << routes() << w.k->Log();
  EXPECT_EQ(info(), want);
  const std::string metrics = w.m.Dir() + "/metrics.txt";
  Sh("curl -s -m 5 --unix-socket " + w.k->Pipe() +
     " http://larkspire-localapi/localapi/v0/usermetrics > " + metrics);
  int rc = 0;
  const std::string check = Sh("promtool check metrics < " + metrics + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << check;
}

}  // namespace
}  // namespace e2e
