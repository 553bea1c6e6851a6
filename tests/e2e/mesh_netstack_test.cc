// The userspace network stack through running daemons, one road per test: quad-100 from the
// node's own namespace through its TUN, the peer API served only by the stack, subnet routes the
// stack serves without OS routes or forwarding, a netstack-only node serving its loopback
// services to the mesh, a long copy to such a node under loss, and the stack's counters on the
// debug server.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

size_t Count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t i = 0; (i = s.find(sub, i)) != std::string::npos; i += sub.size()) n++;
  return n;
}

// Writes a script into the mesh's directory; its path.
std::string Script(const Mesh& m, const std::string& name, const std::string& text) {
  const std::string path = m.Dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A TCP service that answers each connection with the client's "ip:port" line, then holds the
// connection until the client closes it. Arguments: listen address, port.
constexpr const char* kWhoAmI = R"(import socket, sys, threading
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
def serve(c, a):
    c.sendall(('%s:%d\n' % (a[0], a[1])).encode())
    c.settimeout(30)
    try:
        while c.recv(4096): pass
    except OSError: pass
    c.close()
while True:
    c, a = s.accept()
    threading.Thread(target=serve, args=(c, a), daemon=True).start()
)";

TEST(MeshNetstack, Quad100ThroughTheTunOverUDPAndTCPAndASecondQueryOnTheSameFlow) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "python3");
  Mesh m({.Tag = "mnsq", .Net = "10.76.41"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  // The forwarder logs each new UDP flow.
  a.SetEnv("LK_DEBUG_NETSTACK=true");
  ASSERT_TRUE(m.UpWith(a, "--verbose=2")) << a.Log();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  ASSERT_TRUE(a.AcceptDNS(true));
  // Without resolved the machine has no NRPT: the node attribute turns the catch-all rule off.
  ASSERT_TRUE(m.SetCapMap(a, R"({"disable-local-dns-override-via-nrpt":null})"));
  ASSERT_TRUE(m.Push(a, R"({"DNSConfig":{"Proxied":true}})"));
  const std::string name = b.Status(".Self.DNSName"), bip = b.MeshIP();
  ASSERT_FALSE(name.empty());

  for (const char* quad100 : {"100.100.100.100", "fd7a:115c:a1e0::53"}) {
    EXPECT_TRUE(nt::Eventually(
        [&] {
          return a.Run(std::string("ip route get ") + quad100).second.find("dev " + a.Tun()) !=
                 std::string::npos;
        },
        20 * base::Second))
        << quad100 << "\n"
        << a.Run("ip route show table all").second;
  }
  for (const char* quad100 : {"100.100.100.100", "fd7a:115c:a1e0::53"}) {
    for (const char* transport : {"+notcp", "+tcp"}) {
      std::string out;
      EXPECT_TRUE(nt::Eventually(
          [&] {
            out = Trim(a.Run(base::Sprintf("dig +short +time=3 +tries=1 %s @%s %s A", transport,
                                           quad100, name))
                           .second);
            return out == bip;
          },
          20 * base::Second))
          << quad100 << " " << transport << ": " << out << "\n"
          << a.Log();
    }
  }

  // Two queries from one source port 50 ms apart share one flow; a third after the flow's
  // 150 ms wait opens a new one. Each is answered.
  const std::string client = Script(m, "flow.py", R"(import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 0))
s.settimeout(3)
q = b''.join(bytes([len(l)]) + l.encode() for l in sys.argv[1].strip('.').split('.')) + b'\0'
out = [str(s.getsockname()[1])]
for i, pause in enumerate([0.05, 0.6, 0]):
    s.sendto(struct.pack('>HHHHHH', 0x4a00 + i, 0x0100, 1, 0, 0, 0) + q + b'\0\1\0\1',
             ('100.100.100.100', 53))
    r = s.recv(512)
    out.append('%d:%d' % (struct.unpack('>H', r[:2])[0] - 0x4a00, struct.unpack('>H', r[6:8])[0]))
    time.sleep(pause)
print(' '.join(out))
)");
  auto [rc, out] = a.Run("python3 " + client + " " + name);
  ASSERT_EQ(rc, 0) << out;
  const std::string port = out.substr(0, out.find(' '));
  EXPECT_EQ(out.substr(out.find(' ') + 1), "0:1 1:1 2:1\n") << out;
  const std::string flow =
      base::Sprintf("UDP ForwarderRequest: %s:%s -> 100.100.100.100:53", a.MeshIP(), port);
  EXPECT_EQ(Count(a.Log(100000), flow), 2u) << flow << "\n" << a.Log(200);
}

TEST(MeshNetstack, PeerAPIServedThroughTheStackWhenNoOSListenerCanBind) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "mnsp", .Net = "10.76.42"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  // Every bind of a TCP socket to a mesh address fails in B's daemon.
  b.SetEnv("LD_PRELOAD=" + BinPath("e2e_failbind.so"));
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  // B advertises port 1, which only the stack serves.
  const std::string url = "http://" + b.MeshIP() + ":1";
  ASSERT_TRUE(nt::Eventually(
      [&] { return a.Status("[.Peer[]][0].PeerAPIURL[0] // empty") == url; }, 20 * base::Second))
      << a.Status("[.Peer[]][0].PeerAPIURL") << "\n"
      << b.Log();
  EXPECT_NE(b.Log(100000).find(
                "peerapi: failed to do peerAPI listen, harmless (netstack available) but error "
                "was: "),
            std::string::npos)
      << b.Log();

  struct Case {
    std::string args, want;
  } cases[] = {
      {url + "/nope", "unsupported peerapi path\n 404 1.1"},
      {"--http2-prior-knowledge " + url + "/nope", "unsupported peerapi path\n 404 2"},
      {url + "/", " 200 1.1"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = a.Run("curl -sS -m 10 -w ' %{http_code} %{http_version}' " + c.args);
    EXPECT_TRUE(out.ends_with(c.want)) << c.args << " rc=" << rc << "\n" << out << "\n" << b.Log();
  }
}

TEST(MeshNetstack, SubnetRouteServedByTheStackWithoutOSRoutesOrForwarding) {
  LK_MESH_REQUIRE("curl", "jq", "python3", "socat", "ping");
  Mesh m({.Tag = "mnss", .Net = "10.76.43"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  // A host behind B on a link of its own. It has no route beyond that link and B forwards
  // nothing: what reaches it comes from B's own address there.
  auto host = nt::Netns::New("mnssh");
  ASSERT_TRUE(host);
  nt::Veth(&b.Ns(), "lan0", "10.76.143.1/24", host.get(), "eth0", "10.76.143.2/24");
  b.Ns().MustRun("sysctl -qw net.ipv4.ip_forward=0");
  const std::string who = Script(m, "whoami.py", R"(import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ('%s:%d\n' % self.client_address).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(('10.76.143.2', 8080), H).serve_forever()
)");
  auto web = host->Start("exec python3 " + who);
  auto echo = host->Start("exec socat UDP-RECVFROM:5007,fork,reuseaddr SYSTEM:'echo echo; cat'");
  ASSERT_TRUE(web && echo);

  ASSERT_TRUE(m.UpAll()) << m.Logs();
  int rc = 0;
  b.API("PATCH", "prefs", R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":["10.76.143.0/24"]})",
        &rc);
  ASSERT_EQ(rc, 0) << b.Log();
  a.API("PATCH", "prefs", R"({"RouteAllSet":true,"RouteAll":true})", &rc);
  ASSERT_EQ(rc, 0) << a.Log();
  // The test coordination server approves exit routes only: A is told of B's subnet route
  // directly, again until A routes it (a full map undoes the edit).
  const std::string bKey = b.NodeKey();
  ASSERT_FALSE(bKey.empty());
  ASSERT_TRUE(nt::Eventually(
      [&] {
        const std::string node = m.Admin(
            "http://coord/nodes | jq -c '.[] | select(.Node.Key == \"" + bKey +
            "\") | .Node | .AllowedIPs += [\"10.76.143.0/24\"] | "
            ".PrimaryRoutes = [\"10.76.143.0/24\"]'");
        if (node.empty() || !m.Push(a, "{\"PeersChanged\":[" + node + "]}")) return false;
        return a.Run("ip route get 10.76.143.2").second.find("dev " + a.Tun()) !=
               std::string::npos;
      },
      30 * base::Second))
      << a.Run("ip route show table all").second << m.Logs();

  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = a.Run("curl -sS -m 5 http://10.76.143.2:8080/").second;
        return got.starts_with("10.76.143.1:");
      },
      20 * base::Second))
      << got << "\n"
      << b.Log();
  EXPECT_EQ(a.Run("echo hello | socat -T3 - UDP:10.76.143.2:5007").second, "echo\nhello\n");
  EXPECT_TRUE(a.Ping("10.76.143.2", 10 * base::Second)) << b.Log();
}

TEST(MeshNetstack, NetstackOnlyNodeAnswersPingsServesItsLoopbackAndTheProxyMapperNamesThePeer) {
  LK_MESH_REQUIRE("curl", "jq", "python3", "socat", "ping");
  Mesh m({.Tag = "mnsl", .Net = "10.76.44"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  ASSERT_TRUE(m.UpWith(b, "--tun=userspace-networking")) << b.Log();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  // No TUN on B: its mesh address belongs to no interface there.
  EXPECT_EQ(b.Run("ip -o addr | grep -c ' 100\\.' || true").second, "0\n");
  // B's own addresses answer pings, although its stack's kernel answers none.
  const std::string bip6 = b.Status(".Self.LarkspireIPs[] | select(contains(\":\"))");
  ASSERT_FALSE(bip6.empty());
  for (const std::string& ip : {b.MeshIP(), bip6}) {
    EXPECT_TRUE(a.Ping(ip, 10 * base::Second)) << ip << "\n" << b.Log();
  }

  const std::string who = Script(m, "whoami.py", kWhoAmI);
  auto web = b.Ns().Start("exec python3 " + who + " 127.0.0.1 8080");
  ASSERT_TRUE(web);
  const std::string bip = b.MeshIP(), seen = m.Dir() + "/seen";
  // A's connection stays open while B's LocalAPI is asked who its loopback client is.
  auto conn = a.Ns().Start(base::Sprintf(
      "for i in $(seq 50); do (sleep 10) | socat -T 12 - TCP:%s:8080 > %s && "
      "test -s %s && exit 0; sleep 0.2; done",
      bip, seen, seen));
  ASSERT_TRUE(conn);
  std::string client;
  ASSERT_TRUE(nt::Eventually(
      [&] { return (client = Trim(Sh("cat " + seen + " 2>/dev/null"))).starts_with("127.0.0.1:"); },
      20 * base::Second))
      << client << "\n"
      << b.Log();
  const std::string whois = b.API("GET", "whois?proto=tcp&addr=" + client);
  EXPECT_EQ(Trim(Sh("echo '" + whois + "' | jq -r '.Node.Name'")), a.Status(".Self.DNSName"))
      << whois;
  conn->Stop();
}

// A 32 MiB copy (about 20 s through the sanitized daemons' tunnel) from A to a service on
// netstack-only B's loopback while B's namespace drops 2% of the tunnel's datagrams reaching it:
// the stack's retransmissions deliver every byte in order.
TEST(MeshNetstack, CopyToANetstackOnlyNodeUnderLossArrivesWhole) {
  LK_MESH_REQUIRE("jq", "socat", "nft", "openssl", "sha256sum");
  Mesh m({.Tag = "mnsc", .Net = "10.76.46"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  ASSERT_TRUE(m.UpWith(b, "--tun=userspace-networking")) << b.Log();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string sum = m.Dir() + "/received.sum";
  auto sink = b.Ns().Start(base::Sprintf(
      "socat -u TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr - | sha256sum > %s.part && "
      "mv %s.part %s",
      sum, sum, sum));
  ASSERT_TRUE(sink);
  ASSERT_TRUE(nt::Eventually(
      [&] { return b.Run("ss -Hltn 'sport = :9000' | grep -q .").first == 0; },
      10 * base::Second));
  // On input only: a datagram dropped on output fails its send with EPERM, on which the daemon
  // rebinds its sockets, so output drops would test rebinding instead of loss.
  b.Nft("add rule inet @T in meta l4proto udp numgen random mod 100 < 2 counter drop");
  // A keyed stream cipher over zeros: the same bytes on both ends without a file, none repeated.
  const std::string data =
      "openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f "
      "-iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null | head -c 33554432";
  auto [rc, out] = a.Run(base::Sprintf("%s | timeout 120 socat -u - TCP:%s:9000 2>&1", data,
                                       b.MeshIP()));
  EXPECT_EQ(rc, 0) << out << "\n" << b.Log();
  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] { return !(got = Trim(Sh("cat " + sum + " 2>/dev/null"))).empty(); },
      30 * base::Second))
      << b.Log();
  EXPECT_EQ(got, Trim(Sh(data + " | sha256sum")));
  // The loss was real.
  const std::string rules = b.Run("nft list table inet " + b.NftTable()).second;
  EXPECT_NE(rules.find("counter packets "), std::string::npos) << rules;
  EXPECT_EQ(rules.find("counter packets 0 "), std::string::npos) << rules;
  sink->Stop();
}

TEST(MeshNetstack, ExpVarOnTheDebugServerPassesPromtool) {
  LK_MESH_REQUIRE("curl", "jq", "promtool");
  Mesh m({.Tag = "mnse", .Net = "10.76.45"});
  ASSERT_TRUE(m.Setup());
  Node& b = *m.AddNodes(2)[1];
  ASSERT_TRUE(m.UpWith(b, "--debug=127.0.0.1:8099")) << b.Log();
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string page = m.Dir() + "/metrics";
  auto [rc, out] = b.Run(base::Sprintf(
      "curl -sS -f -m 10 -o %s http://127.0.0.1:8099/debug/metrics && "
      "promtool check metrics < %s 2>&1; echo rc=$?",
      page, page));
  // Exit status 3 is lint findings only (help texts, suffixes); 1 would be a page that does not
  // parse.
  EXPECT_TRUE(out.ends_with("rc=0\n") || out.ends_with("rc=3\n")) << out;
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  // The stack's set is on the page, kernel-counted names and our own.
  const std::string text = Sh("cat " + page);
  for (const char* name : {"netstack_tcp_segments_sent", "netstack_tcp_forward_in_flight_limit"}) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name << "\n"
                                                                             << text;
  }
}

}  // namespace
}  // namespace e2e
