// DNS through running daemons: the coordination server's DNS config reaches the resolver and the
// OS side. Node 0 serves its resolver on its link address (LK_DEBUG_DNS_TEST_LISTEN) for dig;
// dnsmasq in node 1's namespace is the default upstream and, on a second port, a route
// domain's. Without resolved the name servers go to the stand-in machine's own resolv.conf, and
// the real machine's resolv.conf and hosts stay as they were. The other tests take one road
// each: the listener's replies and its query cap, forwarding to unbound and a scapy upstream,
// and the OS side through systemd-resolved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "mesh_fixture.h"
#include "testing/tmpdir.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr int kListenPort = 5300;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadOr(const std::string& path) { return base::ReadWholeFile(path).value_or("<none>"); }

size_t Count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t i = 0; (i = s.find(sub, i)) != std::string::npos; i += sub.size()) n++;
  return n;
}

// dig's output with runs of tabs and spaces as single spaces.
std::string Squeeze(std::string out) {
  for (char& ch : out) ch = ch == '\t' ? ' ' : ch;
  for (size_t i; (i = out.find("  ")) != std::string::npos;) out.erase(i, 1);
  return out;
}

// Two daemons; node 0 serves its resolver on the test listener at its link address, node 1's
// namespace holds the upstreams that the pushed DNS configuration names.
struct DNSMesh {
  Mesh m;
  std::vector<Node*> n;
  std::string up;  // node 1's link address

  explicit DNSMesh(MeshOptions o) : m(std::move(o)) {}
  // Sets the mesh up with env for node 0's daemon (besides the listener); false on failure.
  bool Setup(const std::string& env = "") {
    if (!m.Setup()) return false;
    n = m.AddNodes(2);
    n[0]->SetEnv(
        base::Sprintf("LK_DEBUG_DNS_TEST_LISTEN=%s:%d %s", n[0]->LinkIP(), kListenPort, env));
    up = n[1]->LinkIP();
    return true;
  }
  // Brings both up with the DNS configuration dnsConfig pushed to node 0, and waits until the
  // listener answers the peer's name. Without resolved the machine has no NRPT, so unless
  // withNRPT the node attribute turns the catch-all rule off.
  bool Up(const std::string& dnsConfig, bool withNRPT = false) {
    if (!m.UpAll() || !n[0]->AcceptDNS(true)) return false;
    if (!withNRPT && !m.SetCapMap(*n[0], R"({"disable-local-dns-override-via-nrpt":null})")) {
      return false;
    }
    if (!m.Push(*n[0], R"({"DNSConfig":)" + dnsConfig + "}")) return false;
    const std::string peer = n[1]->Status(".Self.DNSName"), ip = n[1]->MeshIP();
    return nt::Eventually([&] { return Dig("+short " + peer + " A") == ip; }, 20 * base::Second);
  }
  // dig +norec at the listener from node 0's namespace, blanks squeezed; "dig failed: ..." when
  // it got no reply.
  std::string Dig(const std::string& args) {
    auto [rc, out] = n[0]->Run(base::Sprintf("dig +norec +time=3 +tries=1 @%s -p %d %s",
                                             n[0]->LinkIP(), kListenPort, args));
    return rc == 0 ? Trim(Squeeze(out)) : "dig failed: " + out;
  }
  // Writes a script into the mesh's directory; its path.
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = m.Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // tshark's lines for filter over a capture, one field list per packet; the listener's port is
  // dissected as DNS.
  static std::string Dissect(const std::string& pcap, const std::string& filter,
                             const std::string& fields) {
    return nt::Shell(base::Sprintf("tshark -r %s -d udp.port==%d,dns -d tcp.port==%d,dns -Y '%s' "
                                   "-T fields %s 2>/dev/null",
                                   pcap, kListenPort, kListenPort, filter, fields))
        .second;
  }
};

TEST(MeshDNS, ConfigFromControlAnswersMeshNamesForwardsSplitsAndWritesOnlyTheStandInFiles) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "dig", "dnsmasq");
  const std::string realResolv = ReadOr("/etc/resolv.conf"), realHosts = ReadOr("/etc/hosts");
  {
    Mesh m({.Tag = "mdns", .Net = "10.77.47"});
    ASSERT_TRUE(m.Setup());
    auto n = m.AddNodes(2);
    const std::string listen = base::Sprintf("%s:%d", n[0]->LinkIP(), kListenPort);
    n[0]->SetEnv("LK_DEBUG_DNS_TEST_LISTEN=" + listen);
    const std::string up = n[1]->LinkIP();
    // The default upstream on port 53, the route domain's on 5353; both know split.example, with
    // different answers, so the answer shows which was asked.
    auto dnsmasq = [&](int port, const std::string& records) {
      return n[1]->Ns().Start(base::Sprintf(
          "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
          "--pid-file= --bind-interfaces --listen-address=%s --port=%d %s",
          up, port, records));
    };
    auto def = dnsmasq(53, "--address=/fwd.example/192.0.2.7 --address=/split.example/192.0.2.9");
    auto split = dnsmasq(5353, "--address=/split.example/192.0.2.8");
    ASSERT_TRUE(def && split);
    ASSERT_TRUE(m.UpAll()) << m.Logs();
    ASSERT_TRUE(n[0]->AcceptDNS(true));
    // Without resolved the machine has no NRPT: a full takeover is refused unless the node
    // attribute turns the catch-all rule off.
    ASSERT_TRUE(m.SetCapMap(*n[0], R"({"disable-local-dns-override-via-nrpt":null})"));

    ASSERT_TRUE(m.Push(*n[0], base::Sprintf(R"({"DNSConfig":{"Proxied":true,)"
                                            R"("Resolvers":[{"Addr":"%s"}],)"
                                            R"("Routes":{"split.example":[{"Addr":"%s:5353"}]},)"
                                            R"("Domains":["corp.example"]}})",
                                            up, up)));
    const std::string standIn = n[0]->Root() + "/etc/resolv.conf";
    EXPECT_TRUE(nt::Eventually(
        [&] {
          const std::string t = ReadOr(standIn);
          return t.find("nameserver 100.100.100.100") != std::string::npos &&
                 t.find("corp.example") != std::string::npos;
        },
        20 * base::Second))
        << ReadOr(standIn) << n[0]->Log();

    // dig +norec at the test listener; "+short" unless args choose the output.
    auto dig = [&](const std::string& args, const std::string& format = "+short") {
      auto [rc, out] = n[0]->Run(base::Sprintf("dig +norec %s +time=2 +tries=2 @%s -p %d %s",
                                               format, n[0]->LinkIP(), kListenPort, args));
      return rc == 0 ? Trim(out) : "dig failed: " + out;
    };
    const std::string peerName = n[1]->Status(".Self.DNSName");
    ASSERT_FALSE(peerName.empty());
    const std::string peerIP = n[1]->MeshIP();
    // The mesh name, over UDP and TCP.
    EXPECT_TRUE(nt::Eventually([&] { return dig(peerName + " A") == peerIP; }, 10 * base::Second))
        << dig(peerName + " A") << "\n"
        << n[0]->Log();
    EXPECT_EQ(dig("+tcp " + peerName + " A"), peerIP);
    EXPECT_EQ(dig("-x " + peerIP), peerName);
    // The own name is answered with a TTL of 5 s.
    const std::string self = n[0]->Status(".Self.DNSName"), selfIP = n[0]->MeshIP();
    EXPECT_EQ(dig(self + " A | awk '{print $1, $2, $4, $5}'", "+noall +answer"),
              self + " 5 A " + selfIP);
    // A name of no route goes to the default resolver; one under the route to its own.
    EXPECT_EQ(dig("fwd.example A"), "192.0.2.7") << n[0]->Log();
    EXPECT_EQ(dig("www.split.example A"), "192.0.2.8") << n[0]->Log();

    // Turned off, the daemon puts the stand-in file back as it found it.
    n[0]->Stop();
    EXPECT_TRUE(nt::Eventually([&] { return ReadOr(standIn) == realResolv; }, 5 * base::Second))
        << ReadOr(standIn);
  }
  EXPECT_EQ(ReadOr("/etc/resolv.conf"), realResolv);
  EXPECT_EQ(ReadOr("/etc/hosts"), realHosts);
}

// The listener's replies through the daemon: local answers, the SOA of an NXDOMAIN, NOTIMP and
// FORMERR as dig sees them, every reply clean under tshark's dissector; then 300 queries
// pipelined on 20 TCP connections (a session runs at most 16 at once) toward an upstream that
// never answers, of which the manager admits 256 at once and refuses the rest with "request
// queue full".
TEST(MeshDNS, ListenerRepliesDissectCleanlyAndTheQueueHolds256) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "tshark", "/usr/bin/python3");
  DNSMesh d({.Tag = "mdnsl", .Net = "10.77.147"});
  ASSERT_TRUE(d.Setup());
  // Holds UDP and TCP on port 53 and never answers: TCP connections wait in the backlog.
  auto sink = d.n[1]->Ns().Start("exec /usr/bin/python3 " + d.Script("sink.py", R"PY(
import socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((sys.argv[1], 53))
t = socket.socket()
t.bind((sys.argv[1], 53))
t.listen(1024)
time.sleep(600)
)PY") + " " + d.up);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(
      d.Up(base::Sprintf(R"({"Proxied":true,"Routes":{"hang.example":[{"Addr":"%s"}]}})", d.up)))
      << d.m.Logs();

  const std::string peer = d.n[1]->Status(".Self.DNSName"), peerIP = d.n[1]->MeshIP();
  const std::string zone = peer.substr(peer.find('.') + 1);
  auto cap = nt::Capture::Start(d.n[0]->Ns(), "lo", base::Sprintf("port %d", kListenPort));
  ASSERT_TRUE(cap);
  struct {
    std::string args;
    std::vector<std::string> want;  // substrings of dig's output
  } cases[] = {
      {peer + " A", {"status: NOERROR", peer + " 5 IN A " + peerIP}},
      {"+tcp " + peer + " A", {"status: NOERROR", peer + " 5 IN A " + peerIP}},
      {"-x " + peerIP, {"status: NOERROR", "IN PTR " + peer}},
      {"missing." + zone + " A", {"status: NXDOMAIN", zone + " 10 IN SOA " + zone, " 10 10 10 10"}},
      {peer + " NS", {"status: NOTIMP"}},
      {"+header-only", {"status: FORMERR", "QUERY: 0"}},
  };
  for (const auto& c : cases) {
    const std::string out = d.Dig("+noall +comments +answer +authority " + c.args);
    for (const auto& w : c.want)
      EXPECT_NE(out.find(w), std::string::npos) << c.args << ": " << w << "\n" << out;
  }
  const std::string pcap = cap->Stop();
  const std::string replies =
      DNSMesh::Dissect(pcap, "dns.flags.response == 1", "-e dns.flags.rcode -e dns.resp.ttl");
  EXPECT_EQ(DNSMesh::Dissect(pcap, "_ws.malformed || _ws.expert.severity == error",
                             "-e frame.number -e _ws.expert.message"),
            "");
  // Six replies: three local answers (TTL 5), the NXDOMAIN with its SOA (TTL 10), NOTIMP and
  // FORMERR.
  EXPECT_EQ(Count(replies, "0\t5\n"), 3u) << replies;
  for (const char* w : {"3\t10\n", "4\t\n", "1\t\n"}) {
    EXPECT_EQ(Count(replies, w), 1u) << w << " among\n" << replies;
  }

  // 300 queries, 15 in one write on each of 20 connections; the client holds the connections
  // while they wait upstream.
  constexpr int kQueries = 300;
  auto client = d.n[0]->Ns().Start("exec /usr/bin/python3 " + d.Script("pipeline.py", R"PY(
import socket, struct, sys, time
def query(i):
    name = "q%d.hang.example" % i
    labels = b"".join(bytes([len(l)]) + l.encode() for l in name.split("."))
    m = struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)
    return struct.pack(">H", len(m)) + m
n = int(sys.argv[3])
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(20)]
for c, s in enumerate(conns):
    s.sendall(b"".join(query(i) for i in range(c * n // 20, (c + 1) * n // 20)))
time.sleep(30)
)PY") + base::Sprintf(" %s %d %d", d.n[0]->LinkIP(), kListenPort, kQueries));
  ASSERT_TRUE(client);
  // The shared pool that runs the queries grows by a thread at a time, so the first ones may
  // time out upstream (10 s) before the last start: at most the 44 beyond 256 are refused.
  auto refused = [&] { return Count(ReadOr(d.n[0]->LogPath()), "request queue full"); };
  EXPECT_TRUE(nt::Eventually([&] { return refused() > 0; }, 30 * base::Second)) << d.n[0]->Log();
  EXPECT_LE(refused(), size_t(kQueries - 256));
}

// Forwarding as the coordination server's DNS configuration routes it, through the daemon:
// unbound over UDP, over TCP (a TCP client's answer too big for UDP) and over DoH (a test CA
// through SSL_CERT_FILE; every DoH query on one TLS connection, counted in tshark's handshakes),
// and a scapy upstream that answers with TC, or with a wrong ID before the right one.
TEST(MeshDNS, ForwardsToUnboundOverUDPTCPAndDoHAndToAMisbehavingUpstream) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "tshark", "unbound", "openssl", "/usr/bin/python3");
  if (nt::Shell("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null").first != 0) {
    GTEST_SKIP() << "skipped: needs python3-scapy";
  }
  DNSMesh d({.Tag = "mdnsf", .Net = "10.77.148"});
  const std::string ca = ::testing::TmpDir() + "/mdnsf-ca-" + std::to_string(getpid());
  struct rm {
    std::string dir;
    ~rm() { std::filesystem::remove_all(dir); }
  } rmCA{ca};
  ASSERT_TRUE(d.Setup("SSL_CERT_FILE=" + ca + "/ca.pem"));
  std::filesystem::create_directories(ca);
  ASSERT_EQ(
      nt::Shell(
          base::Sprintf(
              "cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-days 1 -subj /CN=mdnsfca -keyout ca.key -out ca.pem && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=%s "
              "-keyout leaf.key -out leaf.csr && printf 'subjectAltName=IP:%s\n' > ext && "
              "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
              "-extfile ext -out leaf.pem && chmod 0644 leaf.key",
              ca, d.up, d.up))
          .first,
      0);
  std::string conf = base::Sprintf(
      "server:\n  interface: %s@53\n  interface: %s@443\n  https-port: 443\n"
      "  tls-service-key: %s/leaf.key\n  tls-service-pem: %s/leaf.pem\n"
      "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n"
      "  directory: \"%s\"\n  pidfile: \"\"\n  do-ip6: no\n  module-config: \"iterator\"\n"
      "  access-control: 0.0.0.0/0 allow\n  local-zone: \".\" refuse\n"
      "  local-zone: \"ub.example.\" static\n"
      "  local-data: \"www.ub.example. 60 IN A 192.0.2.77\"\n"
      "  local-data: \"doh1.ub.example. 60 IN A 192.0.2.78\"\n"
      "  local-data: \"doh2.ub.example. 60 IN A 192.0.2.79\"\n",
      d.up, d.up, ca, ca, ca);
  for (int i = 0; i < 40; i++) {
    conf +=
        base::Sprintf("  local-data: \"big.ub.example. 60 IN TXT record%dpaddingpadding\"\n", i);
  }
  std::ofstream(ca + "/unbound.conf") << conf;
  auto unbound = d.n[1]->Ns().Start("exec unbound -d -c " + ca + "/unbound.conf");
  // Answers tc.* with TC set, id.* first with a wrong ID (192.0.2.66), then rightly (.67).
  auto scapy = d.n[1]->Ns().Start("exec /usr/bin/python3 " + d.Script("upstream.py", R"PY(
import socket, sys
from scapy.all import DNS, DNSRR, raw
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5353))
while True:
    data, peer = s.recvfrom(4096)
    q = DNS(data)
    name = q.qd.qname.decode()
    def answer(qid, addr, tc=0):
        return raw(DNS(id=qid, qr=1, aa=1, rd=q.rd, ra=1, tc=tc, qd=q.qd,
                       an=DNSRR(rrname=q.qd.qname, type="A", ttl=60, rdata=addr)))
    if name.startswith("tc."):
        s.sendto(answer(q.id, "192.0.2.65", tc=1), peer)
    elif name.startswith("id."):
        s.sendto(answer(q.id ^ 0x5555, "192.0.2.66"), peer)
        s.sendto(answer(q.id, "192.0.2.67"), peer)
)PY") + " " + d.up);
  ASSERT_TRUE(unbound && scapy);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return d.n[1]->Run("dig +short +time=1 +tries=1 @" + d.up + " www.ub.example").second ==
               "192.0.2.77\n";
      },
      10 * base::Second))
      << unbound->Output();
  ASSERT_TRUE(d.Up(base::Sprintf(R"({"Proxied":true,"Routes":{)"
                                 R"("ub.example":[{"Addr":"%s"}],)"
                                 R"("doh1.ub.example":[{"Addr":"https://%s/dns-query"}],)"
                                 R"("doh2.ub.example":[{"Addr":"https://%s/dns-query"}],)"
                                 R"("scapy.example":[{"Addr":"%s:5353"}]}})",
                                 d.up, d.up, d.up, d.up)))
      << d.m.Logs();

  auto cap = nt::Capture::Start(d.n[0]->Ns(), "eth0", "host " + d.up);
  ASSERT_TRUE(cap);
  struct {
    std::string args;
    std::vector<std::string> want;  // substrings of dig's output
  } cases[] = {
      {"www.ub.example A", {"status: NOERROR", "www.ub.example. 60 IN A 192.0.2.77"}},
      {"+tcp big.ub.example TXT", {"ANSWER: 40,", "record39paddingpadding"}},
      {"doh1.ub.example A", {"doh1.ub.example. 60 IN A 192.0.2.78"}},
      {"doh2.ub.example A", {"doh2.ub.example. 60 IN A 192.0.2.79"}},
      {"doh1.ub.example A", {"doh1.ub.example. 60 IN A 192.0.2.78"}},
      {"+ignore tc.scapy.example A", {"flags: qr aa tc", "192.0.2.65"}},
      {"id.scapy.example A", {"id.scapy.example. 60 IN A 192.0.2.67"}},
  };
  for (const auto& c : cases) {
    const std::string out = d.Dig("+noall +comments +answer " + c.args);
    for (const auto& w : c.want)
      EXPECT_NE(out.find(w), std::string::npos) << c.args << ": " << w << "\n" << out;
  }
  EXPECT_EQ(d.Dig("+short id.scapy.example A").find("192.0.2.66"), std::string::npos);
  const std::string pcap = cap->Stop();
  // The TXT answer came over TCP from unbound; the three DoH queries took one TLS handshake.
  EXPECT_NE(
      DNSMesh::Dissect(pcap, "tcp.srcport == 53 && dns.count.answers == 40", "-e frame.number"),
      "");
  const std::string hellos =
      DNSMesh::Dissect(pcap, "tls.handshake.type == 1 && tcp.dstport == 443", "-e frame.number");
  EXPECT_EQ(std::count(hellos.begin(), hellos.end(), '\n'), 1) << hellos;
  EXPECT_EQ(DNSMesh::Dissect(pcap, "_ws.malformed || _ws.expert.severity == error",
                             "-e frame.number -e _ws.expert.message"),
            "");
}

// The OS side through the daemon with systemd-resolved in node 0's namespaces (a private
// D-Bus daemon, a tmpfs /run): the DNS Client stand-in carries each pushed configuration to the
// TUN's link as resolvectl shows it, reverts the link when the daemon stops, and the stand-in
// resolv.conf is never written.
TEST(MeshDNS, ResolvedCarriesSplitAndTakeoverToTheTunnelLink) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "/usr/lib/systemd/systemd-resolved", "resolvectl",
                  "dbus-daemon");
  const std::string dir = ::testing::TmpDir() + "/mdnsr-bus-" + std::to_string(getpid());
  struct rm {
    std::string dir;
    ~rm() { std::filesystem::remove_all(dir); }
  } rmDir{dir};
  std::filesystem::create_directories(dir);
  // Resolved drops to its own user and must reach the bus socket.
  chmod(dir.c_str(), 0755);
  std::ofstream(dir + "/bus.conf") << base::Sprintf(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
      "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n",
      dir);
  auto bus = nt::StartHere("exec dbus-daemon --nofork --config-file=" + dir + "/bus.conf");
  ASSERT_TRUE(bus);
  const std::string busEnv = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/bus";

  DNSMesh d({.Tag = "mdnsr", .Net = "10.77.149"});
  ASSERT_TRUE(d.Setup(busEnv));
  auto resolved = d.n[0]->Ns().Start(
      "exec env " + busEnv +
      " unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/resolve && "
      "chown systemd-resolve: /run/systemd/resolve && exec /usr/lib/systemd/systemd-resolved'");
  ASSERT_TRUE(resolved);
  // The link's view on one line, so that a wrapped list reads the same.
  auto status = [&] {
    std::string s = d.n[0]->Run("env " + busEnv + " resolvectl status " + d.n[0]->Tun()).second;
    std::replace(s.begin(), s.end(), '\n', ' ');
    return Squeeze(s) + " ";
  };
  ASSERT_TRUE(
      nt::Eventually([&] { return d.n[0]->Run("env " + busEnv + " resolvectl status").first == 0; },
                     10 * base::Second))
      << resolved->Output();
  const std::string standIn = d.n[0]->Root() + "/etc/resolv.conf";
  const std::string before = ReadOr(standIn);

  const std::string route =
      base::Sprintf(R"("Routes":{"corp.example":[{"Addr":"%s"}]},"Domains":["lan.example"])", d.up);
  struct {
    std::string name, config;
    std::vector<std::string> has, lacks;  // in resolvectl's view of the link
  } cases[] = {
      {"split",
       base::Sprintf(R"({"Proxied":true,%s})", route),
       {"DNS Servers: 100.100.100.100", "~corp.example", " lan.example", "-DefaultRoute"},
       {"~. "}},
      {"takeover",
       base::Sprintf(R"({"Proxied":true,"Resolvers":[{"Addr":"%s"}],%s})", d.up, route),
       {"DNS Servers: 100.100.100.100", "~. ", " lan.example", "+DefaultRoute"},
       {}},
  };
  bool up = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!up) {
      ASSERT_TRUE(up = d.Up(c.config, true)) << d.m.Logs();
    } else {
      ASSERT_TRUE(d.m.Push(*d.n[0], R"({"DNSConfig":)" + c.config + "}"));
    }
    std::string s;
    EXPECT_TRUE(nt::Eventually(
        [&] {
          s = status();
          return std::all_of(
                     c.has.begin(), c.has.end(),
                     [&](const std::string& h) { return s.find(h) != std::string::npos; }) &&
                 std::none_of(c.lacks.begin(), c.lacks.end(),
                              [&](const std::string& l) { return s.find(l) != std::string::npos; });
        },
        15 * base::Second))
        << s << "\n"
        << d.n[0]->Log();
  }
  EXPECT_EQ(ReadOr(standIn), before);

  d.n[0]->Stop();
  std::string s;
  EXPECT_TRUE(
      nt::Eventually([&] { return (s = status()).find("100.100.100.100") == std::string::npos; },
                     10 * base::Second))
      << s;
}

}  // namespace
}  // namespace e2e
