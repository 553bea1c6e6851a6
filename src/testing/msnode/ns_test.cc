// End-to-end tests of the magic socket in network namespaces: two nodes (ostrel-testnode, each
// a magic socket and a WireGuard device over a TUN) and the test VARU server, each in a
// namespace of its own on one bridge. With all UDP dropped at the nodes traffic goes through
// the VARU server; with UDP allowed disco moves it to a direct path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/time.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/key/testaccess_test.h"

namespace testing::msnode {
namespace {

namespace nt = ::testing::nettest;
namespace vs = ::testing::varuserver;

constexpr int kUDPPort = 41641;
constexpr const char* kHTTP = "127.0.0.1:8088";
const char* const kMeshIP[2] = {"100.64.0.1", "100.64.0.2"};
const char* const kLinkIP[2] = {"10.61.0.12", "10.61.0.13"};
constexpr const char* kHubIP = "10.61.0.1";

std::string bin(const std::string& name) { return std::string(LK_BINDIR) + "/" + name; }

// The node, disco and VARU server keys of one mesh.
struct Keys {
  types::key::NodePrivate node[3] = {types::key::NewNode(), types::key::NewNode(),
                                     types::key::NewNode()};
  std::string discoHex[3];
  types::key::DiscoPublic disco[3];
  Keys() {
    for (int i = 0; i < 3; i++) {
      std::array<uint8_t, 32> raw;
      base::CryptoRandom(raw);
      raw[0] &= 248, raw[31] = uint8_t((raw[31] & 127) | 64);
      discoHex[i] = base::HexEncode(raw);
      disco[i] = types::key::internal::TestAccess::DiscoPrivateFrom(raw).Public();
    }
  }
  // Makes node 0's disco key the higher of the two in byte order.
  void OrderDiscoHighFirst() {
    if (disco[0].Compare(disco[1]) < 0) {
      std::swap(discoHex[0], discoHex[1]);
      std::swap(disco[0], disco[1]);
    }
  }
  std::string PrivText(int i) const {
    std::string s;
    node[i].AppendText(s);
    return s;
  }
};

// Starts the test VARU server in hub on kHubIP, with certificates in a new temporary directory
// (dir, named after tag) for the name kHubIP. The CA file's path, or empty after a failure.
std::string StartVARU(const nt::Netns& hub, const std::string& tag, std::string& dir,
                      std::unique_ptr<vs::Server>& server) {
  std::string tmpl = ::testing::TmpDir() + "/" + tag + "-XXXXXX";
  dir = mkdtemp(tmpl.data());
  auto serverKey = types::key::NewNode();
  auto files = vs::MakeTestCerts(dir, {kHubIP}, serverKey.Public(), 2);
  if (!files) {
    ADD_FAILURE() << files.error().String();
    return "";
  }
  auto cert = vs::LoadCert(*files, true);
  if (!cert) {
    ADD_FAILURE() << cert.error().String();
    return "";
  }
  vs::Options o;
  o.PrivateKey = serverKey;
  o.TLSCert = *cert;
  o.ListenAddr = std::string(kHubIP) + ":0";
  bool ok = false;
  hub.RunIn([&] {
    server = std::make_unique<vs::Server>(o);
    base::Error err = server->Start();
    if (err) ADD_FAILURE() << err.String();
    ok = !err;
  });
  return ok ? files->CAFile : "";
}

// The counters a node in ns serves on /metrics.
std::map<std::string, int64_t> NodeMetrics(const nt::Netns& ns) {
  std::map<std::string, int64_t> m;
  std::istringstream in(ns.Run(base::Sprintf("curl -sf http://%s/metrics", kHTTP)).second);
  std::string k;
  int64_t v;
  while (in >> k >> v) m[k] = v;
  return m;
}

// Waits until node i in ns serves its pages; a failure names it with its output.
void WaitUp(const nt::Netns& ns, nt::Proc& node, int i) {
  bool up = nt::Eventually(
      [&] { return ns.Run(base::Sprintf("curl -sf http://%s/metrics", kHTTP)).first == 0; },
      15 * base::Second);
  if (!up) ADD_FAILURE() << "node " << i << " did not come up: " << node.Output();
}

// Two nodes and the VARU server on one bridge in the hub namespace.
class Mesh {
 public:
  struct Options {
    bool blockUDP = false;  // the nodes' nftables drop every UDP datagram in and out
    // Node 0 sits behind a router namespace that masquerades it onto the bridge (its own link
    // is 10.62.0.2/24), and the hub runs a STUN server (coturn) on the VARU server's address.
    bool natNode0 = false;
    // With natNode0: both nodes probe UDP path lifetimes, the router forgets an idle UDP
    // mapping after 20 s, and node 0 holds the higher disco key, so node 1 is the prober.
    bool probeLifetime = false;
    // Node 0 has a second link (eth1, 10.63.0.2/24 on a second bridge) with a default route
    // of a higher metric, which takes over when eth0 goes down.
    bool secondLink0 = false;
  };
  explicit Mesh(Options opt) {
    if (opt.probeLifetime) keys.OrderDiscoHighFirst();
    hub_ = nt::Netns::New("varuh");
    for (auto& n : ns) n = nt::Netns::New("varun");
    if (opt.natNode0) nat_ = nt::Netns::New("varut");
    if (!hub_ || !ns[0] || !ns[1] || (opt.natNode0 && !nat_)) return;
    nt::Bridge(*hub_, "br0");
    hub_->MustRun(base::Sprintf("ip addr add %s/24 dev br0", kHubIP));
    for (int i = 0; i < 2; i++) {
      if (i == 0 && opt.natNode0) {
        nt::Attach(*hub_, "br0", *nat_, "eth0", std::string(kLinkIP[0]) + "/24");
        nt::Veth(ns[0].get(), "eth0", "10.62.0.2/24", nat_.get(), "lan0", "10.62.0.1/24");
        ns[0]->MustRun("ip route add default via 10.62.0.1");
        nat_->MustRun(base::Sprintf(
            "sysctl -qw net.ipv4.ip_forward=1 && nft add table ip varu%d && "
            "nft 'add chain ip varu%d post { type nat hook postrouting priority 100; }' && "
            "nft add rule ip varu%d post oifname eth0 masquerade",
            getpid(), getpid(), getpid()));
        if (opt.probeLifetime)
          nat_->MustRun(
              "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=20 "
              "net.netfilter.nf_conntrack_udp_timeout_stream=20");
        continue;
      }
      nt::Attach(*hub_, "br0", *ns[i], "eth0", std::string(kLinkIP[i]) + "/24");
      ns[i]->MustRun(base::Sprintf("ip route add default via %s", kHubIP));
    }
    if (opt.secondLink0) {
      nt::Bridge(*hub_, "br1");
      hub_->MustRun("ip addr add 10.63.0.1/24 dev br1");
      nt::Attach(*hub_, "br1", *ns[0], "eth1", "10.63.0.2/24");
      ns[0]->MustRun("ip route add default via 10.63.0.1 metric 200");
    }
    for (int i = 0; i < 2 && opt.blockUDP; i++)
      ns[i]->MustRun(base::Sprintf(
          "nft add table inet varu%d && "
          "nft add chain inet varu%d out '{ type filter hook output priority 0; }' && "
          "nft add chain inet varu%d in '{ type filter hook input priority 0; }' && "
          "nft add rule inet varu%d out meta l4proto udp drop && "
          "nft add rule inet varu%d in meta l4proto udp drop",
          getpid(), getpid(), getpid(), getpid(), getpid()));
    std::string stunFlag;
    if (opt.natNode0) {
      turn_ = hub_->Start(base::Sprintf(
          "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
          "--pidfile=%s/varu-turn-%d.pid -L %s",
          ::testing::TmpDir(), getpid(), kHubIP));
      if (!nt::Eventually(
              [&] {
                return ns[1]
                           ->Run(base::Sprintf("timeout 1 turnutils_stunclient %s", kHubIP))
                           .first == 0;
              },
              10 * base::Second)) {
        ADD_FAILURE() << "coturn did not answer: " << turn_->Output();
        return;
      }
      stunFlag = " --stun-port 3478";
      stunCapture = nt::Capture::Start(*hub_, "br0", "udp port 3478");
    }
    std::string caFile = StartVARU(*hub_, "varu-ns", dir_, server);
    if (caFile.empty()) return;
    for (int i = 0; i < 2; i++) {
      std::string cmd = base::Sprintf(
          "%s --key %s --disco %s --peer-key %s --peer-disco %s --ip %s --peer-ip %s "
          "--peer-endpoints %s:%d --port %d --varu %s:%d --ca %s --tun msn0 --http %s",
          bin("ostrel-testnode"), keys.PrivText(i), keys.discoHex[i],
          keys.node[1 - i].Public().String(), keys.disco[1 - i].String(), kMeshIP[i],
          kMeshIP[1 - i], kLinkIP[1 - i], kUDPPort, kUDPPort, kHubIP, server->Port(), caFile,
          kHTTP);
      node[i] = ns[i]->Start(cmd + stunFlag + (opt.probeLifetime ? " --probe-lifetime 1" : ""));
    }
    for (int i = 0; i < 2; i++) WaitUp(*ns[i], *node[i], i);
    ok_ = !::testing::Test::HasFailure();
  }
  ~Mesh() {
    for (auto& p : node)
      if (p) p->Stop();
    if (turn_) turn_->Stop();
    if (server) server->Close();
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }

  // Node i's counters.
  std::map<std::string, int64_t> Metrics(int i) { return NodeMetrics(*ns[i]); }
  // Whether node 0 reaches node 1 through the tunnel within limit.
  bool Ping(base::Duration limit = 20 * base::Second) {
    return nt::Eventually(
        [&] { return ns[0]->Run(base::Sprintf("ping -c 1 -W 1 %s", kMeshIP[1])).first == 0; },
        limit);
  }
  std::string Logs(int i) { return node[i]->Output(); }

  Keys keys;
  std::unique_ptr<nt::Netns> ns[2];
  std::unique_ptr<vs::Server> server;
  std::unique_ptr<nt::Proc> node[2];
  std::unique_ptr<nt::Capture> stunCapture;  // with natNode0: the STUN traffic on the bridge

 private:
  std::unique_ptr<nt::Netns> hub_, nat_;
  std::unique_ptr<nt::Proc> turn_;
  std::string dir_;
  bool ok_ = false;
};

// The number of lines that `cmd` prints.
int lines(const nt::Netns& ns, const std::string& cmd) {
  auto [rc, out] = ns.Run(cmd);
  if (rc != 0) return -1;
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

TEST(MagicsockNamespaces, RelayWhenUDPIsBlocked) {
  LK_NETTEST_REQUIRE_ROOT();
  Mesh m({.blockUDP = true});
  ASSERT_TRUE(m.ok());
  auto cap = nt::Capture::Start(*m.ns[0], "eth0", "udp");
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  // TCP through the tunnel, over the relay.
  auto srv = m.ns[1]->Start(base::Sprintf("iperf3 -s -1 -B %s", kMeshIP[1]));
  ASSERT_TRUE(nt::Eventually([&] { return m.ns[1]->Run("ss -ltn | grep -q :5201").first == 0; },
                             5 * base::Second));
  auto [rc, out] = m.ns[0]->Run(base::Sprintf("timeout 30 iperf3 -c %s -t 2", kMeshIP[1]));
  EXPECT_EQ(rc, 0) << out;
  auto a = m.Metrics(0), b = m.Metrics(1);
  EXPECT_GT(a["outbound_varu"], 100);
  EXPECT_GT(b["inbound_varu"], 100);
  EXPECT_EQ(a["inbound_ipv4"] + b["inbound_ipv4"], 0);
  EXPECT_EQ(a["home"], 1);
  EXPECT_EQ(a["varu_conns"], 1);
  std::string pcap = cap->Stop();
  EXPECT_EQ(lines(*m.ns[0], "tcpdump -nn -r " + pcap + " 2>/dev/null"), 0);

  // The server drops everyone: the client reconnects (or, when the endpoint refresh that the
  // receive error asks for rebinds first, is replaced) and the tunnel carries on.
  auto connected = [&] {
    std::string l = m.Logs(0);
    int n = 0;
    for (size_t at = 0; (at = l.find("varu-1 connected; connGen=", at)) != std::string::npos; at++)
      n++;
    return n;
  };
  int before = connected();
  size_t logins = m.server->Logins();
  m.server->DropAll();
  ASSERT_TRUE(nt::Eventually([&] { return connected() > before; }, 15 * base::Second)) << m.Logs(0);
  // Both nodes log in again; the second may still be on its way when the first is back.
  EXPECT_TRUE(nt::Eventually([&] { return m.server->Logins() >= logins + 2; }, 15 * base::Second))
      << m.server->Logins() << " logins, " << logins << " before the drop";
  EXPECT_TRUE(m.Ping()) << m.Logs(0);
  EXPECT_GE(m.server->PreferredNotes(), 4u);
}

// The debug page parses as HTML, shows the home region and links every path to its peer.
TEST(MagicsockNamespaces, DebugPageParses) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v xmllint").first != 0) GTEST_SKIP() << "skipped: xmllint missing";
  Mesh m({.blockUDP = true});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  std::string url = base::Sprintf("http://%s/debug/magicsock", kHTTP);
  auto [rc, out] = m.ns[0]->Run("curl -sf " + url + " | xmllint --html --noout -");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
  auto [rc2, page] = m.ns[0]->Run("curl -sf " + url);
  ASSERT_EQ(rc2, 0);
  EXPECT_NE(page.find("<li>\U0001F3E0 1 - ns: created "), std::string::npos) << page;
  EXPECT_NE(page.find(" - peer1</h3>"), std::string::npos) << page;
  EXPECT_NE(page.find(base::Sprintf("<li>%s:%d: ...<ul>", kLinkIP[1], kUDPPort)), std::string::npos)
      << page;
}

// A new address on the link rebinds: the VARU connection whose local address left is closed
// and remade, and the tunnel carries on. Which check closes it depends on what the rebinds
// see: one while the link has no address closes it at once; once the new address (in the
// same /24) is there, its post-rebind ping fails.
TEST(MagicsockNamespaces, RebindClosesRelayConnectionWhoseAddressLeft) {
  LK_NETTEST_REQUIRE_ROOT();
  Mesh m({.blockUDP = true});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  m.ns[0]->MustRun(
      base::Sprintf("ip addr flush dev eth0 && ip addr add 10.61.0.22/24 dev eth0 && "
                    "ip route add default via %s",
                    kHubIP));
  ASSERT_TRUE(nt::Eventually(
      [&] {
        std::string l = m.Logs(0);
        return l.find("(rebind-default-route-change)") != std::string::npos ||
               l.find("(rebind-no-localaddr)") != std::string::npos ||
               l.find("(rebind-ping-fail)") != std::string::npos;
      },
      20 * base::Second))
      << m.Logs(0);
  EXPECT_TRUE(m.Ping()) << m.Logs(0);
}

// The node's link going down moves the default route to its second link: the rebind closes the
// VARU connection whose local address went with the first, the node reconnects over the second
// and the tunnel carries on; it does again when the first link comes back.
TEST(MagicsockNamespaces, LinkDownClosesRelayConnection) {
  LK_NETTEST_REQUIRE_ROOT();
  Mesh m({.blockUDP = true, .secondLink0 = true});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  auto count = [&](const std::string& what) {
    std::string l = m.Logs(0);
    int n = 0;
    for (size_t at = 0; (at = l.find(what, at)) != std::string::npos; at++) n++;
    return n;
  };
  const int connected = count("varu-1 connected; connGen="),
            changed = count("closing connection to varu-1 (rebind-default-route-change)");
  m.ns[0]->MustRun("ip link set eth0 down");
  EXPECT_TRUE(nt::Eventually(
      [&] {
        return count("closing connection to varu-1 (rebind-default-route-change)") > changed &&
               count("varu-1 connected; connGen=") > connected;
      },
      20 * base::Second))
      << m.Logs(0);
  EXPECT_NE(m.Logs(0).find("Rebind; defIf=\"eth1\", ips=[10.63.0.2/24"), std::string::npos);
  EXPECT_TRUE(m.Ping()) << m.Logs(0);
  m.ns[0]->MustRun(base::Sprintf("ip link set eth0 up && ip route replace default via %s", kHubIP));
  EXPECT_TRUE(m.Ping()) << m.Logs(0);
}

// With UDP allowed, disco finds the direct path. Every disco datagram on the wire starts with
// the magic, and its box opens (python3-nacl) with the receiver's disco key; pings are 124 bytes
// of UDP payload and pongs 110.
TEST(MagicsockNamespaces, DirectPathThroughDisco) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("/usr/bin/python3 -c 'import nacl'").first != 0)
    GTEST_SKIP() << "skipped: python3-nacl missing";
  Mesh m({});
  ASSERT_TRUE(m.ok());
  auto cap = nt::Capture::Start(*m.ns[0], "eth0", "udp");
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        (void)m.ns[0]->Run(base::Sprintf("ping -c 1 -W 1 %s", kMeshIP[1]));
        return m.Metrics(1)["inbound_ipv4"] > 0;
      },
      20 * base::Second))
      << m.Logs(1);
  std::string pcap = cap->Stop();
  // Disco datagrams to node 1: magic, sender key, nonce, box.
  std::string script = base::Sprintf(R"PY(
import struct, sys
from nacl.public import Box, PrivateKey, PublicKey
priv = PrivateKey(bytes.fromhex("%s"))
data = open("%s", "rb").read()
off, magic, opened, bad, sizes = 24, bytes.fromhex("4c4bf09f92ac"), 0, 0, set()
while off + 16 <= len(data):
    caplen = struct.unpack("<I", data[off+8:off+12])[0]
    frame = data[off+16:off+16+caplen]
    off += 16 + caplen
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        continue
    ihl = (frame[14] & 15) * 4
    udp = frame[14+ihl:]
    dst = ".".join(str(b) for b in frame[30:34])
    payload = udp[8:]
    if dst != "%s" or not payload.startswith(magic):
        continue
    try:
        plain = Box(priv, PublicKey(payload[6:38])).decrypt(payload[62:], payload[38:62])
        opened += 1
        sizes.add("{}:{}".format(plain[0], len(payload)))
    except Exception:
        bad += 1
print(opened, bad, " ".join(sorted(sizes)))
)PY",
                                     m.keys.discoHex[1], pcap, kLinkIP[1]);
  auto [rc, out] = m.ns[0]->Run("/usr/bin/python3 - <<'EOF'\n" + script + "\nEOF");
  ASSERT_EQ(rc, 0) << out;
  int opened = 0, bad = 0;
  std::istringstream(out) >> opened >> bad;
  EXPECT_GT(opened, 0) << out;
  EXPECT_EQ(bad, 0) << out;
  // Message type 1 is a ping, 2 a pong: each has one size only.
  EXPECT_NE(out.find("1:124"), std::string::npos) << out;
  EXPECT_NE(out.find("2:110"), std::string::npos) << out;
  EXPECT_EQ(out.find("1:", out.find("1:124") + 5), std::string::npos) << out;
}

// Dropping the nodes' UDP on a direct path moves the traffic to VARU once the path's trust has
// run out; when the rule goes the direct path comes back.
TEST(MagicsockNamespaces, DirectPathFallsBackToVARUAndReturns) {
  LK_NETTEST_REQUIRE_ROOT();
  Mesh m({});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Ping()) << m.Logs(0);
  auto pingUntil = [&](const std::function<bool()>& pred) {
    return nt::Eventually(
        [&] {
          (void)m.ns[0]->Run(base::Sprintf("ping -c 2 -i 0.2 -W 1 %s", kMeshIP[1]));
          return pred();
        },
        40 * base::Second);
  };
  ASSERT_TRUE(pingUntil([&] { return m.Metrics(1)["inbound_ipv4"] > 0; })) << m.Logs(0);
  m.ns[0]->MustRun(
      base::Sprintf("nft add table inet varu%d && "
                    "nft add chain inet varu%d out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet varu%d out ip daddr %s udp dport %d drop",
                    getpid(), getpid(), getpid(), kLinkIP[1], kUDPPort));
  int64_t varuBefore = m.Metrics(0)["outbound_varu"];
  ASSERT_TRUE(pingUntil([&] { return m.Metrics(0)["outbound_varu"] > varuBefore + 5; }))
      << m.Logs(0);
  // Replies come back; the drop only stops node 0's datagrams to node 1.
  EXPECT_TRUE(m.Ping(5 * base::Second));
  // The drop makes sends fail with EPERM, which rebinds, at most once every 5 s.
  std::vector<base::Time> rebinds;
  std::istringstream logs(m.Logs(0));
  for (std::string line; std::getline(logs, line);) {
    if (line.find("performing rebind due to \"operation-not-permitted\"") == std::string::npos ||
        line.find("not performing") != std::string::npos)
      continue;
    auto t = base::ParseRFC3339(line.substr(0, line.find(' ')));
    ASSERT_TRUE(t.has_value()) << line;
    rebinds.push_back(*t);
  }
  EXPECT_FALSE(rebinds.empty()) << m.Logs(0);
  for (size_t i = 1; i < rebinds.size(); i++)
    EXPECT_GE(rebinds[i].Sub(rebinds[i - 1]), 5 * base::Second) << m.Logs(0);
  m.ns[0]->MustRun(base::Sprintf("nft delete table inet varu%d", getpid()));
  int64_t directBefore = m.Metrics(1)["inbound_ipv4"];
  EXPECT_TRUE(pingUntil([&] { return m.Metrics(1)["inbound_ipv4"] > directBefore + 5; }))
      << m.Logs(0);
}

// A node behind a masquerading router publishes the mapping the STUN server saw as its "stun"
// endpoint, besides its own local address.
TEST(MagicsockNamespaces, STUNEndpointBehindMasquerade) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v turnserver").first != 0) GTEST_SKIP() << "skipped: needs coturn";
  Mesh m({.natNode0 = true});
  ASSERT_TRUE(m.ok());
  std::string eps;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        eps = m.ns[0]->Run(base::Sprintf("curl -sf http://%s/endpoints", kHTTP)).second;
        return eps.find(base::Sprintf("stun %s:", kLinkIP[0])) != std::string::npos;
      },
      20 * base::Second))
      << eps << m.Logs(0);
  EXPECT_NE(eps.find(base::Sprintf("local 10.62.0.2:%d", kUDPPort)), std::string::npos) << eps;
  std::string pcap = m.stunCapture->Stop();
  size_t at = eps.find(base::Sprintf("stun %s:", kLinkIP[0]));
  std::string port = eps.substr(at + 6 + std::string(kLinkIP[0]).size());
  port = port.substr(0, port.find('\n'));
  auto [rc, seen] = nt::Shell("tshark -r " + pcap + " -Y 'ip.dst==" + kHubIP +
                              "' -T fields -e ip.src -e udp.srcport 2>/dev/null | sort -u");
  ASSERT_EQ(rc, 0) << seen;
  EXPECT_NE(seen.find(std::string(kLinkIP[0]) + "\t" + port), std::string::npos)
      << "published " << eps << "the STUN server saw:\n"
      << seen;
  EXPECT_EQ(seen.find("10.62.0.2"), std::string::npos) << "the node's own address leaked";
}

// Idle path lifetime through a real NAT: the router in front of node 0 forgets an idle UDP
// mapping after 20 s. Once the heartbeats stop, node 1 (the lower disco key, so the prober)
// probes the direct path at 8 s idle, which node 0 answers, and at 28 s idle, which the router
// drops: the cycle completes at the 10 s cliff.
TEST(MagicsockNamespaces, UDPLifetimeThroughNAT) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v turnserver").first != 0) GTEST_SKIP() << "skipped: needs coturn";
  Mesh m({.natNode0 = true, .probeLifetime = true});
  ASSERT_TRUE(m.ok());
  // A direct path first: node 1 receives over IPv4 from node 0's mapping.
  ASSERT_TRUE(nt::Eventually(
      [&] {
        (void)m.ns[0]->Run(base::Sprintf("ping -c 1 -W 1 %s", kMeshIP[1]));
        return m.Metrics(1)["inbound_ipv4"] > 0 && m.Metrics(0)["inbound_ipv4"] > 0;
      },
      30 * base::Second))
      << m.Logs(0) << m.Logs(1);
  // Then nothing: 45 s of heartbeats, a probe 8 s later, one 28 s after its pong, 5 s for the
  // lost one to time out.
  const std::string suffix = "_10s30s60s_86400s";
  std::map<std::string, int64_t> got;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        got = m.Metrics(1);
        return got["magicsock_udp_lifetime_cycles_completed" + suffix] > 0;
      },
      150 * base::Second))
      << m.Logs(1);
  EXPECT_EQ(got["magicsock_udp_lifetime_cycle_complete_at_10s_cliff" + suffix], 1) << m.Logs(1);
  EXPECT_EQ(got["magicsock_udp_lifetime_cycle_complete_no_cliff_reached" + suffix], 0);
  EXPECT_EQ(got["magicsock_udp_lifetime_cliffs_completed" + suffix], 2);
  // Node 0 holds the higher key and never probes.
  EXPECT_EQ(m.Metrics(0)["magicsock_udp_lifetime_cliffs_scheduled" + suffix], 0);
}

// Three nodes on the bridge that cannot all reach each other: A and B drop each other's UDP,
// and R runs a peer-relay server that both may use. A's and B's traffic moves from VARU to a
// path through R, allocated over VARU and bound with R's Geneve handshake.
class RelayMesh {
 public:
  static constexpr int kRelayPort = 7777;
  static constexpr const char* kRelayLinkIP = "10.61.0.14";
  static constexpr const char* kRelayMeshIP = "100.64.0.3";

  RelayMesh() {
    hub_ = nt::Netns::New("prelh");
    for (auto& n : ns) n = nt::Netns::New("preln");
    if (!hub_ || !ns[0] || !ns[1] || !ns[2]) return;
    nt::Bridge(*hub_, "br0");
    hub_->MustRun(base::Sprintf("ip addr add %s/24 dev br0", kHubIP));
    const char* link[3] = {kLinkIP[0], kLinkIP[1], kRelayLinkIP};
    for (int i = 0; i < 3; i++) {
      nt::Attach(*hub_, "br0", *ns[i], "eth0", std::string(link[i]) + "/24");
      ns[i]->MustRun(base::Sprintf("ip route add default via %s", kHubIP));
    }
    for (int i = 0; i < 2; i++)
      ns[i]->MustRun(base::Sprintf(
          "nft add table inet prel%d && "
          "nft add chain inet prel%d out '{ type filter hook output priority 0; }' && "
          "nft add chain inet prel%d in '{ type filter hook input priority 0; }' && "
          "nft add rule inet prel%d out ip daddr %s meta l4proto udp drop && "
          "nft add rule inet prel%d in ip saddr %s meta l4proto udp drop",
          getpid(), getpid(), getpid(), getpid(), link[1 - i], getpid(), link[1 - i]));
    std::string caFile = StartVARU(*hub_, "prel-ns", dir_, server);
    if (caFile.empty()) return;
    const char* mesh[3] = {kMeshIP[0], kMeshIP[1], kRelayMeshIP};
    for (int i = 0; i < 3; i++) {
      // A and B know each other and R; R knows both.
      int p1 = i == 2 ? 0 : 1 - i, p2 = i == 2 ? 1 : 2;
      std::string cmd = base::Sprintf(
          "%s --key %s --disco %s --peer-key %s --peer-disco %s --ip %s --peer-ip %s "
          "--peer-endpoints %s:%d --peer2-key %s --peer2-disco %s --peer2-ip %s "
          "--peer2-endpoints %s:%d --port %d --varu %s:%d --ca %s --tun msn0 --http %s",
          bin("ostrel-testnode"), keys.PrivText(i), keys.discoHex[i],
          keys.node[p1].Public().String(), keys.disco[p1].String(), mesh[i], mesh[p1], link[p1],
          kUDPPort, keys.node[p2].Public().String(), keys.disco[p2].String(), mesh[p2], link[p2],
          kUDPPort, kUDPPort, kHubIP, server->Port(), caFile, kHTTP);
      if (i == 2) {
        cmd += base::Sprintf(
            " --cap-from %s=larkspire.com/cap/relay,%s=larkspire.com/cap/relay "
            "--relay-server %d@%s",
            kMeshIP[0], kMeshIP[1], kRelayPort, kRelayLinkIP);
      } else {
        cmd += base::Sprintf(" --cap-from %s=larkspire.com/cap/relay-target", kRelayMeshIP);
      }
      node[i] = ns[i]->Start(cmd);
    }
    for (int i = 0; i < 3; i++) WaitUp(*ns[i], *node[i], i);
    ok_ = !::testing::Test::HasFailure();
  }
  ~RelayMesh() {
    for (auto& p : node)
      if (p) p->Stop();
    if (server) server->Close();
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }
  std::map<std::string, int64_t> Metrics(int i) { return NodeMetrics(*ns[i]); }
  std::string Logs(int i) { return node[i]->Output(); }

  Keys keys;
  std::unique_ptr<nt::Netns> ns[3];
  std::unique_ptr<vs::Server> server;
  std::unique_ptr<nt::Proc> node[3];

 private:
  std::unique_ptr<nt::Netns> hub_;
  std::string dir_;
  bool ok_ = false;
};

// A and B, which cannot reach each other over UDP, move from VARU to a peer-relay path through
// R: tshark's Geneve dissector on R's link shows the bind handshake (160-byte control datagrams,
// protocol 0x7a11, one VNI) and then forwarded data (0x7a12); ping and iperf3 cross, and R's
// server lists one session with both clients bound.
TEST(MagicsockNamespaces, PeerRelayBetweenNodesThatCannotMeet) {
  LK_NETTEST_REQUIRE_ROOT();
  RelayMesh m;
  ASSERT_TRUE(m.ok());
  auto cap = nt::Capture::Start(*m.ns[2], "eth0", base::Sprintf("udp port %d", m.kRelayPort));
  ASSERT_TRUE(nt::Eventually(
      [&] {
        (void)m.ns[0]->Run(base::Sprintf("ping -c 2 -i 0.3 -W 1 %s", kMeshIP[1]));
        return m.Metrics(0)["outbound_peer_relay"] > 0 && m.Metrics(1)["inbound_peer_relay"] > 0;
      },
      60 * base::Second))
      << m.Logs(0) << "\n---- B\n"
      << m.Logs(1) << "\n---- R\n"
      << m.Logs(2);
  EXPECT_TRUE(nt::Eventually(
      [&] { return m.ns[0]->Run(base::Sprintf("ping -c 1 -W 1 %s", kMeshIP[1])).first == 0; },
      10 * base::Second));
  auto srv = m.ns[1]->Start(base::Sprintf("iperf3 -s -1 -B %s", kMeshIP[1]));
  ASSERT_TRUE(nt::Eventually([&] { return m.ns[1]->Run("ss -ltn | grep -q :5201").first == 0; },
                             5 * base::Second));
  auto [rc, out] = m.ns[0]->Run(base::Sprintf("timeout 30 iperf3 -c %s -t 2", kMeshIP[1]));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GT(m.Metrics(0)["outbound_peer_relay"], 100);

  auto [src, sessions] = m.ns[2]->Run(base::Sprintf("curl -sf http://%s/relay-sessions", kHTTP));
  ASSERT_EQ(src, 0);
  auto [jrc, bound] = nt::Shell(
      "jq -r '.Sessions | length, (.[0] | [.Client1.Endpoint, .Client2.Endpoint] | sort | "
      "join(\" \"))' <<'EOF'\n" +
      sessions + "\nEOF");
  EXPECT_EQ(jrc, 0) << sessions;
  EXPECT_EQ(bound, base::Sprintf("1\n%s:%d %s:%d\n", kLinkIP[0], kUDPPort, kLinkIP[1], kUDPPort))
      << sessions;

  // The relay server's metrics are valid exposition text and count the forwarded packets.
  auto [mrc, metrics] = m.ns[2]->Run(base::Sprintf("curl -sf http://%s/usermetrics", kHTTP));
  ASSERT_EQ(mrc, 0);
  if (nt::Shell("command -v promtool").first == 0) {
    auto [prc, pout] = nt::Shell("promtool check metrics <<'EOF'\n" + metrics + "EOF");
    EXPECT_EQ(prc, 0) << pout << metrics;
  }
  EXPECT_NE(metrics.find("larkspired_peer_relay_forwarded_packets_total"), std::string::npos)
      << metrics;

  std::string pcap = cap->Stop();
  auto [trc, seen] = nt::Shell(base::Sprintf(
      "tshark -r %s -d udp.port==%d,geneve -T fields -e udp.length -e geneve.flags.oam "
      "-e geneve.proto_type -e geneve.vni 2>/dev/null | sort | uniq -c",
      pcap, m.kRelayPort));
  ASSERT_EQ(trc, 0) << seen;
  // Control datagrams (the O bit): 160 bytes of UDP payload (168 with the UDP header), protocol
  // 0x7a11; data 0x7a12; one VNI throughout.
  EXPECT_NE(seen.find("168\t1\t0x7a11\t"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\t0\t0x7a12\t"), std::string::npos) << seen;
  std::set<std::string> vnis;
  std::istringstream lines(seen);
  for (std::string l; std::getline(lines, l);) {
    vnis.insert(l.substr(l.rfind('\t') + 1));
    if (l.find("\t1\t") == std::string::npos) continue;
    EXPECT_NE(l.find(" 168\t1\t0x7a11\t"), std::string::npos) << l;
  }
  EXPECT_EQ(vnis.size(), 1u) << seen;
}

}  // namespace
}  // namespace testing::msnode
