// The relay server in network namespaces: address discovery with STUN against coturn behind an
// nftables NAT, and two clients that cannot reach each other binding and talking through a relay
// on a bridge, watched by tshark, while a fourth namespace sends hostile datagrams with scapy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net/net.h"
#include "net/udprelay/server.h"
#include "net/udprelay/testclient_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/usermetric/usermetric.h"

namespace net::udprelay {
namespace {

using base::netip::AddrPort;
using testing::BindOverUDP;
using testing::DataPacket;
using testing::Peer;
using testing::WaitOpen;
using ::testing::nettest::Netns;
using ::testing::nettest::Shell;

AddrPort MustParseAddrPort(const std::string& s) {
  auto r = base::netip::ParseAddrPort(s);
  if (!r) base::Fatal("bad address in test");
  return *r;
}

types::logger::Logf Discard() {
  return [](std::string_view, std::span<const types::logger::Arg>) {};
}

// The pieces of s between the separator sep.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& p : s) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The table every namespace of this test names its nftables rules in.
std::string TableName() { return "relay2_" + std::to_string(getpid()); }

// ---- Discovery ----

// A VARU map of two single-node regions whose STUN services are at ips (port 3478).
std::shared_ptr<larkcfg::VARUMap> STUNMap(const std::vector<std::string>& ips) {
  auto dm = std::make_shared<larkcfg::VARUMap>();
  dm->Regions.emplace();
  int id = 0;
  for (const auto& ip : ips) {
    id++;
    larkcfg::VARUNode n;
    n.Name = "stun" + std::to_string(id);
    n.RegionID = id;
    n.HostName = n.Name + ".invalid";
    n.STUNTestIP = ip;
    n.IPv6 = "none";
    larkcfg::VARURegion r;
    r.RegionID = id;
    r.RegionCode = "r" + std::to_string(id);
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    (*dm->Regions)[id] = r;
  }
  return dm;
}

// s with its "%d" (if any) replaced by port.
std::string WithPort(const std::string& s, uint16_t port) {
  size_t at = s.find("%d");
  if (at == std::string::npos) return s;
  return s.substr(0, at) + std::to_string(port) + s.substr(at + 2);
}

struct DiscoveryCase {
  const char* name;
  const char* nat;  // the postrouting statement, %d for the relay's port
  // Candidates besides the relay's own local address, %d for the relay's port; "*" stands for
  // the STUN-observed address, whatever port the NAT chose.
  std::vector<std::string> want;
};

// The relay behind a NAT finds its public address with STUN probes sent from its own socket
// and answered through its reader; the discovery task of a running server installs it.
TEST(RelayNamespaceTest, DiscoveryRunsSTUNAgainstCoturn) {
  LK_NETTEST_REQUIRE_ROOT();
  if (Shell("command -v turnserver").first != 0) {
    GTEST_SKIP() << "skipped: needs coturn (turnserver)";
  }
  auto relay = Netns::New("relay2d");
  auto nat = Netns::New("relay2d");
  auto stun = Netns::New("relay2d");
  ASSERT_TRUE(relay && nat && stun);
  ::testing::nettest::Veth(relay.get(), "r0", "10.81.0.2/24", nat.get(), "n0", "10.81.0.1/24");
  ::testing::nettest::Veth(nat.get(), "n1", "10.81.1.1/24", stun.get(), "s0", "10.81.1.2/24");
  stun->MustRun("ip addr add 10.81.1.3/24 dev s0");
  relay->MustRun("ip route add default via 10.81.0.1");
  nat->MustRun("sysctl -qw net.ipv4.ip_forward=1");
  auto turn = stun->Start(
      "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
      "--pidfile=" +
      ::testing::TmpDir() + "/relay2d-" + std::to_string(getpid()) +
      ".pid -L 10.81.1.2 -L 10.81.1.3");
  ASSERT_TRUE(::testing::nettest::Eventually(
      [&] {
        return nat->Run(
                      "timeout 1 turnutils_stunclient 10.81.1.2 && timeout 1 "
                      "turnutils_stunclient 10.81.1.3")
                   .first == 0;
      },
      10 * base::Second))
      << turn->Output();

  const DiscoveryCase cases[] = {
      // The observed port is the NAT's, not the socket's: the probes left from the relay's
      // socket (only its port is translated) and the answers came back to its reader.
      {"one mapping for every destination",
       "udp sport %d snat to 10.81.1.1:47001",
       {"10.81.1.1:47001"}},
      // A mapping that varies by destination also offers the public address with the
      // socket's own port.
      {"random port per destination", "masquerade random", {"*", "10.81.1.1:%d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    std::shared_ptr<Server> s;
    relay->RunIn([&] {
      ServerOptions opts;
      opts.Clock = &clock;
      opts.BindIPv6 = false;
      auto made = Server::NewServer(Discard(), 0, false, nullptr, opts);
      ASSERT_TRUE(made) << made.error().String();
      s = *made;
    });
    ASSERT_TRUE(s);
    uint16_t port = s->Port4();
    nat->Run("nft delete table ip " + TableName());
    nat->MustRun(base::Sprintf(
        "nft add table ip %s && nft 'add chain ip %s post { type nat hook postrouting "
        "priority 100; }' && nft add rule ip %s post oifname n1 %s",
        TableName(), TableName(), TableName(), WithPort(c.nat, port)));
    s->SetVARUMapView(larkcfg::VARUMapView(STUNMap({"10.81.1.2", "10.81.1.3"})));

    std::set<std::string> want = {base::Sprintf("10.81.0.2:%d", port)};
    for (const auto& w : c.want) want.insert(WithPort(w, port));
    // The next run of the discovery task (20 to 26 s after the first) sees the map.
    std::set<std::string> got;
    bool found = ::testing::nettest::Eventually(
        [&] {
          clock.Advance(26 * base::Second);
          types::key::DiscoPrivate k1 = types::key::NewDisco(), k2 = types::key::NewDisco();
          auto ep = s->AllocateEndpoint(k1.Public(), k2.Public());
          if (!ep) return false;
          got.clear();
          for (const auto& ap : ep->AddrPorts) {
            std::string text = ap.String();
            // The STUN-observed address of a random mapping: any port but the socket's.
            if (want.contains("*") && ap.Addr().String() == "10.81.1.1" && ap.Port() != port) {
              text = "*";
            }
            got.insert(text);
          }
          return got == want;
        },
        10 * base::Second);
    EXPECT_TRUE(found) << "got " << Join(got) << ", want " << Join(want);
    EXPECT_FALSE(s->Close());
  }
}

// ---- Three namespaces on a bridge ----

// tshark's view of one Geneve datagram on the relay's link.
struct GeneveSeen {
  std::string src, dst;
  int payloadLen = 0;
  bool oam = false;
  std::string proto, vni, payload;
};

// The Geneve datagrams of a capture, decoding the relay's port as Geneve.
std::vector<GeneveSeen> ReadGeneve(const std::string& pcap, uint16_t port) {
  auto [rc, out] = Shell(base::Sprintf(
      "tshark -r %s -d udp.port==%d,geneve -Y geneve -T fields -E separator=/t -e ip.src "
      "-e ip.dst -e udp.length -e geneve.flags.oam -e geneve.proto_type -e geneve.vni "
      "-e udp.payload 2>/dev/null",
      pcap, port));
  EXPECT_EQ(rc, 0) << out;
  std::vector<GeneveSeen> seen;
  for (const auto& line : Split(out, '\n')) {
    if (line.empty()) continue;
    auto f = Split(line, '\t');
    if (f.size() < 7) {
      ADD_FAILURE() << "tshark line: " << line;
      continue;
    }
    GeneveSeen g;
    g.src = f[0];
    g.dst = f[1];
    g.payloadLen = std::stoi(f[2]) - 8;
    g.oam = f[3] == "True" || f[3] == "1";
    g.proto = f[4];
    g.vni = f[5];
    g.payload = f[6];
    seen.push_back(g);
  }
  return seen;
}

// Clients A and B on a bridge with relay R, their direct UDP dropped by nftables; D is a
// stranger on the same bridge.
class ThreeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    hub_ = Netns::New("relay2h");
    a_ = Netns::New("relay2a");
    b_ = Netns::New("relay2b");
    r_ = Netns::New("relay2r");
    d_ = Netns::New("relay2x");
    ASSERT_TRUE(hub_ && a_ && b_ && r_ && d_);
    ::testing::nettest::Bridge(*hub_, "br0");
    ::testing::nettest::Attach(*hub_, "br0", *a_, "eth0", "10.82.0.1/24");
    ::testing::nettest::Attach(*hub_, "br0", *b_, "eth0", "10.82.0.2/24");
    ::testing::nettest::Attach(*hub_, "br0", *r_, "eth0", "10.82.0.3/24");
    ::testing::nettest::Attach(*hub_, "br0", *d_, "eth0", "10.82.0.4/24");
    for (auto [ns, other] : {std::pair{a_.get(), "10.82.0.2"}, std::pair{b_.get(), "10.82.0.1"}}) {
      ns->MustRun(base::Sprintf(
          "nft add table inet %s && nft 'add chain inet %s in { type filter hook input "
          "priority 0; }' && nft add rule inet %s in ip saddr %s meta l4proto udp drop",
          TableName(), TableName(), TableName(), other));
    }
    r_->RunIn([&] {
      ServerOptions opts;
      opts.BindIPv6 = false;
      auto s = Server::NewServer(Discard(), 0, false, &registry_, opts);
      ASSERT_TRUE(s) << s.error().String();
      s_ = *s;
    });
    ASSERT_TRUE(s_);
    a_->RunIn([&] { pa_ = std::make_unique<Peer>("0.0.0.0:0"); });
    b_->RunIn([&] { pb_ = std::make_unique<Peer>("0.0.0.0:0"); });
    ASSERT_TRUE(pa_->conn && pb_->conn);
  }
  void TearDown() override {
    if (s_) {
      EXPECT_FALSE(s_->Close());
    }
  }

  // The relay's address as its own discovery reports it.
  AddrPort RelayAddr() const {
    return MustParseAddrPort(base::Sprintf("10.82.0.3:%d", s_->Port4()));
  }

  util::usermetric::Registry registry_;
  std::unique_ptr<Netns> hub_, a_, b_, r_, d_;
  std::shared_ptr<Server> s_;
  std::unique_ptr<Peer> pa_, pb_;
};

TEST_F(ThreeNamespaceTest, BindThenForwardByteForByteAndDropStrangers) {
  // The direct path is closed.
  ASSERT_TRUE(
      pa_->conn->WriteTo(std::vector<uint8_t>(20, 1),
                         MustParseAddrPort(base::Sprintf("10.82.0.2:%d", pb_->addr.Port()))));
  EXPECT_TRUE(pb_->Recv(300 * base::Millisecond).empty()) << "A reached B directly";

  // The first discovery (at start, local addresses only) makes the server ready.
  base::Result<ServerEndpoint> ep;
  ASSERT_TRUE(::testing::nettest::Eventually(
      [&] { return (ep = s_->AllocateEndpoint(pa_->disco.pub, pb_->disco.pub)).has_value(); },
      5 * base::Second));
  const AddrPort relay = RelayAddr();
  ASSERT_NE(std::find(ep->AddrPorts.begin(), ep->AddrPorts.end(), relay), ep->AddrPorts.end());
  const uint16_t port = relay.Port();
  const std::string vni = base::Sprintf("0x%06x", ep->VNI);

  auto cap = ::testing::nettest::Capture::Start(*r_, "eth0", "udp");
  ASSERT_TRUE(cap);
  ASSERT_TRUE(BindOverUDP(*pa_, relay, *ep, pb_->disco.pub, 1));
  ASSERT_TRUE(BindOverUDP(*pb_, relay, *ep, pa_->disco.pub, 1));
  ASSERT_TRUE(WaitOpen(*s_, ep->VNI));
  std::vector<uint8_t> wg = DataPacket(ep->VNI, 1200, 0x5A);
  ASSERT_TRUE(pa_->conn->WriteTo(wg, relay));
  EXPECT_EQ(pb_->Recv(), wg);
  std::vector<uint8_t> back = DataPacket(ep->VNI, 148, 0xA5);
  ASSERT_TRUE(pb_->conn->WriteTo(back, relay));
  EXPECT_EQ(pa_->Recv(), back);
  std::string pcap = cap->Stop();

  // Bind, challenge and answer of each client, then the data both ways.
  struct Want {
    std::string src, dst;
    int len;
    bool oam;
    const char* proto;
  };
  const Want want[] = {
      {"10.82.0.1", "10.82.0.3", 160, true, "0x7a11"},
      {"10.82.0.3", "10.82.0.1", 160, true, "0x7a11"},
      {"10.82.0.1", "10.82.0.3", 160, true, "0x7a11"},
      {"10.82.0.2", "10.82.0.3", 160, true, "0x7a11"},
      {"10.82.0.3", "10.82.0.2", 160, true, "0x7a11"},
      {"10.82.0.2", "10.82.0.3", 160, true, "0x7a11"},
      {"10.82.0.1", "10.82.0.3", 1200, false, "0x7a12"},
      {"10.82.0.3", "10.82.0.2", 1200, false, "0x7a12"},
      {"10.82.0.2", "10.82.0.3", 148, false, "0x7a12"},
      {"10.82.0.3", "10.82.0.1", 148, false, "0x7a12"},
  };
  std::vector<GeneveSeen> seen = ReadGeneve(pcap, port);
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(base::Sprintf("datagram %d", i));
    EXPECT_EQ(seen[i].src, want[i].src);
    EXPECT_EQ(seen[i].dst, want[i].dst);
    EXPECT_EQ(seen[i].payloadLen, want[i].len);
    EXPECT_EQ(seen[i].oam, want[i].oam);
    EXPECT_EQ(seen[i].proto, want[i].proto);
    EXPECT_EQ(seen[i].vni, vni);
  }
  // The relay copies data byte for byte.
  EXPECT_EQ(seen[6].payload, base::HexEncode(wg));
  EXPECT_EQ(seen[7].payload, seen[6].payload);
  EXPECT_EQ(seen[9].payload, seen[8].payload);

  // What the server counted so far, to compare after the strangers.
  auto sessions = s_->GetSessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto& m = s_->metricsForTesting();
  const int64_t forwarded = m.forwardedPackets(true, true);
  const int64_t forwardedBytes = m.forwardedBytes(true, true);
  EXPECT_EQ(forwarded, 2);
  EXPECT_EQ(forwardedBytes, 1200 + 148);

  // A re-binds; its answer, sent by the stranger from another address and port, must not bind.
  ASSERT_TRUE(
      pa_->conn->WriteTo(pa_->disco.Bind(ep->ServerDisco, ep->VNI, 2, pb_->disco.pub), relay));
  auto ch = pa_->disco.OpenChallenge(ep->ServerDisco, pa_->Recv());
  ASSERT_TRUE(ch);
  std::vector<uint8_t> answer = pa_->disco.Answer(ep->ServerDisco, *ch);
  std::vector<uint8_t> bind = pa_->disco.Bind(ep->ServerDisco, ep->VNI, 3, pb_->disco.pub);

  auto cap2 = ::testing::nettest::Capture::Start(*r_, "eth0", "udp");
  ASSERT_TRUE(cap2);
  const std::string script = base::Sprintf(
      "from scapy.all import IP, UDP, Raw, send, conf\n"
      "from scapy.contrib.geneve import GENEVE\n"
      "import sys\n"
      "conf.verb = 0\n"
      "relay, port, vni = '10.82.0.3', %d, %d\n"
      "bind, answer = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
      "def to(payload, sport=40000):\n"
      "    send(IP(dst=relay)/UDP(sport=sport, dport=port)/payload)\n"
      "to(GENEVE(vni=vni + 1000, proto=0x7a12)/Raw(b'\\x00' * 100))  # unallocated VNI\n"
      "to(Raw(b'\\x00' * 7))                                         # 7 bytes\n"
      "to(GENEVE(vni=vni, oam=1, proto=0x7a12)/Raw(bind[8:]))       # control, 0x7a12\n"
      "to(GENEVE(vni=vni, proto=0x7a12)/Raw(b'\\x11' * 100))        # data, third address\n"
      "to(Raw(answer), sport=%d)                                    # answer, other port\n",
      port, ep->VNI, pa_->addr.Port() + 1);
  auto [rc, out] = d_->Run("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " +
                           base::HexEncode(bind) + " " + base::HexEncode(answer));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(pa_->Recv(300 * base::Millisecond).empty()) << "a stranger's datagram reached A";
  EXPECT_TRUE(pb_->Recv(300 * base::Millisecond).empty()) << "a stranger's datagram reached B";
  std::string pcap2 = cap2->Stop();

  auto [trc, fromRelay] = Shell(
      base::Sprintf("tshark -r %s -Y 'ip.src==10.82.0.3' -T fields -e ip.dst 2>/dev/null", pcap2));
  EXPECT_EQ(trc, 0);
  EXPECT_EQ(fromRelay, "") << "the relay answered or forwarded a stranger's datagram";
  auto [crc, toRelay] =
      Shell(base::Sprintf("tshark -r %s -Y 'ip.dst==10.82.0.3' 2>/dev/null | wc -l", pcap2));
  EXPECT_EQ(toRelay, "5\n") << "the five datagrams reached the relay";

  // Counted nowhere: the sessions, the forwarded counters and the endpoint states are as before.
  auto after = s_->GetSessions();
  ASSERT_EQ(after.size(), 1u);
  for (auto [was, now] : {std::pair{&sessions[0].Client1, &after[0].Client1},
                          std::pair{&sessions[0].Client2, &after[0].Client2}}) {
    EXPECT_EQ(now->Endpoint, was->Endpoint);
    EXPECT_EQ(now->PacketsTx, was->PacketsTx);
    EXPECT_EQ(now->BytesTx, was->BytesTx);
  }
  EXPECT_EQ(m.forwardedPackets(true, true), forwarded);
  EXPECT_EQ(m.forwardedBytes(true, true), forwardedBytes);
  EXPECT_EQ(m.endpoints(endpointState::open), 1);
  EXPECT_EQ(m.endpoints(endpointState::connecting), 0);

  // The path still works for the two clients.
  ASSERT_TRUE(pa_->conn->WriteTo(wg, relay));
  EXPECT_EQ(pb_->Recv(), wg);
}

}  // namespace
}  // namespace net::udprelay
