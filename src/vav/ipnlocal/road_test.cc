// Two complete backends join one mesh through the test coordination server: each runs the real
// userspace engine (fake TUN device, magic socket on loopback UDP), an in-memory store and the
// real coordination client, logs in with an auth key, reaches Running (a test relay on loopback
// is its home region), sees the other as a peer and pings it directly with disco and LKMP; a
// filter the server then sends admits and drops packets made by scapy as its rules say.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/encoding.h"
#include "net/packet/packet.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/road_fixture_test.h"
#include "wgengine/filter/filter.h"

namespace ipnlocal::roadtest {
namespace {

using wgengine::filter::Response;

// The packets a python script prints as "name hex" lines, by name.
std::map<std::string, std::vector<uint8_t>> ScapyPackets(const std::string& script) {
  auto [rc, out] = ::testing::nettest::Shell("/usr/bin/python3 -c \"" + script + "\" 2>&1");
  EXPECT_EQ(rc, 0) << out;
  std::map<std::string, std::vector<uint8_t>> pkts;
  std::istringstream in(out);
  for (std::string name, hex; in >> name >> hex;) {
    auto b = base::HexDecode(hex);
    EXPECT_TRUE(b.has_value()) << name;
    if (b) pkts[name].assign(b->begin(), b->end());
  }
  return pkts;
}

TEST(Road, TwoBackendsJoinOneMeshAndPingEachOther) {
  Mesh mesh;
  ASSERT_TRUE(mesh.Start());
  Coord& coord = mesh.coord;
  ::testing::varuserver::Server& relay = mesh.relay;
  const std::string& key = mesh.key;

  RoadNode a, c;
  ASSERT_EQ(a.BuildWithRealClient("road-log-a"), nullptr);
  ASSERT_EQ(c.BuildWithRealClient("road-log-c"), nullptr);
  ASSERT_EQ(a.Up(coord.url, key, "alpha"), nullptr) << a.logs.All();
  ASSERT_EQ(c.Up(coord.url, key, "gamma"), nullptr) << c.logs.All();
  // Once registered, each node learns the relay region, its way to be reachable.
  for (RoadNode* n : {&a, &c}) {
    const auto m = n->b->machinePrivateKey().Public();
    ASSERT_TRUE(WaitLong([&] { return coord.ctl.PushMessage(m, RelayMap(relay)); }))
        << n->logs.All();
  }

  for (RoadNode* n : {&a, &c}) {
    ASSERT_TRUE(WaitLong([&] { return n->b->State() == vav::State::Running; }))
        << "state " << vav::String(n->b->State()) << "; seen " << Names(n->States()) << "\n"
        << n->logs.All();
  }

  // Each watcher saw every state once, from NoState to Running through Starting.
  for (RoadNode* n : {&a, &c}) {
    ASSERT_TRUE(WaitLong([&] {
      auto s = n->States();
      return !s.empty() && s.back() == vav::State::Running;
    })) << Names(n->States());
    auto states = n->States();
    SCOPED_TRACE(Names(states));
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), vav::State::NoState);
    EXPECT_EQ(states.back(), vav::State::Running);
    EXPECT_EQ(states[states.size() - 2], vav::State::Starting);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
  }

  // Each sees the other as a peer, with its mesh address.
  auto peerOf = [](RoadNode& n,
                   const std::string& host) -> std::shared_ptr<vav::ipnstate::PeerStatus> {
    auto st = n.Status();
    if (!st->Peer) return nullptr;
    for (const auto& [k, p] : *st->Peer) {
      if (p->HostName == host) return p;
    }
    return nullptr;
  };
  std::shared_ptr<vav::ipnstate::PeerStatus> ofA, ofC;
  ASSERT_TRUE(WaitLong([&] { return (ofC = peerOf(a, "gamma")) && (ofA = peerOf(c, "alpha")); }))
      << a.logs.All() << c.logs.All();
  EXPECT_EQ(a.Status()->BackendState, "Running");
  ASSERT_TRUE(ofA->LarkspireIPs && !ofA->LarkspireIPs->empty());
  ASSERT_TRUE(ofC->LarkspireIPs && !ofC->LarkspireIPs->empty());
  EXPECT_EQ(ofC->PublicKey, c.Status()->Self->PublicKey);
  EXPECT_EQ(ofA->PublicKey, a.Status()->Self->PublicKey);

  // A disco ping passes both ways over loopback.
  struct Dir {
    RoadNode *from, *peer;
    base::netip::Addr to;
  } dirs[] = {{&a, &c, ofC->LarkspireIPs->front()}, {&c, &a, ofA->LarkspireIPs->front()}};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.to.String());
    auto r = PingUntilAnswered(*d.from, d.to);
    ASSERT_TRUE(r) << r.error().String() << "\n" << d.from->logs.All();
    EXPECT_EQ(r->Err, "");
    EXPECT_EQ(r->NodeIP, d.to.String());
    // The pong came straight from the peer's socket: its loopback endpoint or the machine's own
    // interface address, which the network monitor also reports.
    const std::string port = ":" + std::to_string(d.peer->sys->MagicSock.Get()->LocalPort());
    EXPECT_TRUE(r->Endpoint.ends_with(port)) << r->Endpoint << " vs " << port;
    EXPECT_EQ(r->VARURegionID, larkcfg::VARURegionID()) << "answered over the relay";
    EXPECT_GT(r->LatencySeconds, 0);
  }

  // An LKMP ping crosses the tunnel itself and is answered by the peer's packet path.
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.to.String());
    auto r = PingUntilAnswered(*d.from, d.to, larkcfg::kPingLKMP);
    ASSERT_TRUE(r) << r.error().String() << "\n" << d.from->logs.All();
    EXPECT_EQ(r->Err, "");
    EXPECT_EQ(r->NodeIP, d.to.String());
    EXPECT_GT(r->LatencySeconds, 0);
  }

  // The server narrows the filter: gamma may reach SSH, anyone HTTPS.
  auto addrOf = [](const vav::ipnstate::PeerStatus& p, bool v6) {
    for (const auto& ip : *p.LarkspireIPs) {
      if (ip.Is6() == v6) return ip.String();
    }
    return std::string();
  };
  const std::string a4 = addrOf(*ofA, false), a6 = addrOf(*ofA, true);
  const std::string c4 = addrOf(*ofC, false), c6 = addrOf(*ofC, true);
  ASSERT_FALSE(a4.empty() || a6.empty() || c4.empty() || c6.empty());
  larkcfg::FilterRule ssh, https;
  ssh.SrcIPs = std::vector<std::string>{c4, c6};
  ssh.DstPorts = {{"*", std::nullopt, {22, 22}}};
  https.SrcIPs = std::vector<std::string>{"*"};
  https.DstPorts = {{"*", std::nullopt, {443, 443}}};
  coord.ctl.SetPacketFilter({ssh, https});

  const auto pkts = ScapyPackets(
      "from scapy.all import IP, IPv6, TCP, UDP, raw\n"
      "a4, a6, c4, c6 = '" +
      a4 + "', '" + a6 + "', '" + c4 + "', '" + c6 +
      "'\n"
      "pk = {\n"
      " 'ssh-from-gamma': IP(src=c4, dst=a4)/TCP(sport=40000, dport=22, flags='S'),\n"
      " 'ssh6-from-gamma': IPv6(src=c6, dst=a6)/TCP(sport=40000, dport=22, flags='S'),\n"
      " 'https-from-gamma': IP(src=c4, dst=a4)/TCP(sport=40000, dport=443, flags='S'),\n"
      " 'http-from-gamma': IP(src=c4, dst=a4)/TCP(sport=40000, dport=80, flags='S'),\n"
      " 'dns-from-gamma': IP(src=c4, dst=a4)/UDP(sport=40000, dport=53),\n"
      " 'ssh-from-elsewhere': IP(src='100.64.9.9', dst=a4)/TCP(sport=40000, dport=22, flags='S'),\n"
      " 'https-from-elsewhere': IP(src='100.64.9.9', dst=a4)/TCP(sport=40000, dport=443, "
      "flags='S'),\n"
      "}\n"
      "for k, v in pk.items(): print(k, raw(v).hex())\n");
  const std::map<std::string, Response> want = {
      {"ssh-from-gamma", Response::Accept},      {"ssh6-from-gamma", Response::Accept},
      {"https-from-gamma", Response::Accept},    {"http-from-gamma", Response::Drop},
      {"dns-from-gamma", Response::Drop},        {"ssh-from-elsewhere", Response::Drop},
      {"https-from-elsewhere", Response::Accept}};
  ASSERT_EQ(pkts.size(), want.size());
  auto verdict = [&](const std::string& name) {
    std::vector<uint8_t> b = pkts.at(name);
    net::packet::Parsed p;
    p.Decode(b);
    return a.sys->Tun.Get()->GetFilter()->RunIn(p, 0);
  };
  // Until the new map arrives, the filter admitting everyone lets plain HTTP in.
  ASSERT_TRUE(WaitLong([&] { return verdict("http-from-gamma") == Response::Drop; }))
      << a.logs.All();
  for (const auto& [name, w] : want) EXPECT_EQ(verdict(name), w) << name;

  // The packets from gamma go through alpha's inbound path as the tunnel hands them over: the
  // refused ones, and only they, count as dropped by the filter.
  auto aclDrops = [&] {
    auto v = a.metrics.DroppedPacketsInbound()->Get({"acl"});
    return v ? std::stoll(v->String()) : 0;
  };
  const int64_t before = aclDrops();
  int64_t refused = 0;
  for (const auto& [name, w] : want) {
    if (name.find("-from-gamma") == std::string::npos) continue;
    SCOPED_TRACE(name);
    std::vector<uint8_t> buf(16);  // room in front, as the device leaves it
    buf.insert(buf.end(), pkts.at(name).begin(), pkts.at(name).end());
    std::span<uint8_t> one(buf);
    (void)a.sys->Tun.Get()->Write(std::span<const std::span<uint8_t>>(&one, 1), 16);
    refused += w == Response::Drop;
    EXPECT_EQ(aclDrops() - before, refused);
  }
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace ipnlocal::roadtest
