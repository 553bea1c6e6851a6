// Network reports in namespaces: the node N behind nftables masquerade on a gateway G, measuring
// coturn STUN services beyond it (also over links delayed by vde_switch and wirefilter), and
// the test VARU server's latency check and ICMP echo when G drops UDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/net/net.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/test_peer.h"
#include "net/netmon/netmon.h"
#include "net/stun/stun.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"

namespace net::netcheck {
namespace {

using base::Millisecond;
using base::netip::AddrPort;
using testing::nettest::Netns;
using testing::nettest::Shell;

// One node per region; region id's node sits at ip(id).
std::shared_ptr<larkcfg::VARUMap> Regions(const std::vector<int>& ids,
                                          const std::function<std::string(int)>& ip) {
  auto dm = std::make_shared<larkcfg::VARUMap>();
  dm->Regions.emplace();
  for (int id : ids) {
    larkcfg::VARUNode n;
    n.Name = "stun" + std::to_string(id);
    n.RegionID = id;
    n.HostName = n.Name + ".test";
    n.STUNTestIP = n.IPv4 = ip(id);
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

struct RunResult {
  std::shared_ptr<const Report> rep;
  std::vector<std::string> logs;
};

// Runs one report inside ns over a UDP socket of its own, as the magic socket does.
RunResult RunReport(const Netns& ns, std::shared_ptr<larkcfg::VARUMap> dm,
                    const GetReportOpts* opts, const std::optional<base::tls::Config>& tls = {}) {
  RunResult out;
  std::mutex mu;
  ns.RunIn([&] {
    auto pc = base::net::ListenPacket("udp4", "0.0.0.0:0");
    ASSERT_TRUE(pc) << pc.error().String();
    Client cl;
    cl.NetMon = net::netmon::Monitor::NewStatic();
    cl.Logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      out.logs.push_back(types::logger::FormatLine(f, a));
    };
    if (tls) ClientTestPeer::SetVARUTLS(cl, *tls);
    cl.SendPacket = [&](std::span<const uint8_t> b, AddrPort dst) {
      return (*pc)->WriteTo(b, dst);
    };
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      uint8_t buf[1500];
      while (!stop) {
        (*pc)->SetReadDeadline(base::Now().Add(50 * Millisecond));
        auto n = (*pc)->ReadFrom(buf);
        if (n && net::stun::Is(std::span(buf, n->first))) {
          cl.ReceiveSTUNPacket(std::span(buf, n->first), n->second);
        }
      }
    });
    auto r = cl.GetReport(base::Background(), dm, opts);
    stop = true;
    reader.join();
    ASSERT_TRUE(r) << r.error().String();
    out.rep = *r;
  });
  return out;
}

size_t CountLines(const std::vector<std::string>& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& l : logs) n += l.starts_with(prefix);
  return n;
}

bool HaveTools(const char* tools) {
  return Shell(std::string("for t in ") + tools + "; do command -v $t || exit 1; done").first == 0;
}

// A coturn STUN service in ns on the given addresses, answering once started.
std::unique_ptr<testing::nettest::Proc> StartSTUN(const Netns& ns, const std::string& probeFrom,
                                                  const Netns& prober,
                                                  const std::vector<std::string>& addrs) {
  std::string cmd =
      "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
      "--pidfile=" +
      ::testing::TmpDir() + "/" + ns.Name() + ".pid";
  std::string check = "true";
  for (const auto& a : addrs) {
    cmd += " -L " + a;
    check += " && timeout 1 turnutils_stunclient " + a + " >/dev/null";
  }
  auto turn = ns.Start(cmd);
  EXPECT_TRUE(
      testing::nettest::Eventually([&] { return prober.Run(check).first == 0; }, 10 * base::Second))
      << probeFrom << ": " << turn->Output();
  return turn;
}

// N (10.78.0.2) behind G, which NATs it onto 10.78.1.1 towards S (10.78.1.2 and 10.78.1.3),
// where coturn serves STUN on both addresses and the test VARU server HTTPS on port 443.
TEST(NetcheckNATTest, ReportThroughGateway) {
  LK_NETTEST_REQUIRE_ROOT();
  ASSERT_TRUE(HaveTools("turnserver turnutils_natdiscovery conntrack nft tshark"))
      << "needs the Debian packages coturn, conntrack, nftables and tshark";
  auto node = Netns::New("ncnat");
  auto gw = Netns::New("ncnat");
  auto srv = Netns::New("ncnat");
  ASSERT_TRUE(node && gw && srv);
  testing::nettest::Veth(node.get(), "c0", "10.78.0.2/24", gw.get(), "n0", "10.78.0.1/24");
  testing::nettest::Veth(gw.get(), "n1", "10.78.1.1/24", srv.get(), "s0", "10.78.1.2/24");
  srv->MustRun("ip addr add 10.78.1.3/24 dev s0");
  node->MustRun("ip route add default via 10.78.0.1");
  gw->MustRun("sysctl -qw net.ipv4.ip_forward=1");
  auto turn = StartSTUN(*srv, "gateway", *gw, {"10.78.1.2", "10.78.1.3"});

  // Mapping behaviour as our report and coturn's RFC 5780 discovery see it.
  struct NATCase {
    const char* statement;   // the nftables masquerade statement
    const char* wantVaries;  // MappingVariesByDestIP
    const char* discovery;   // turnutils_natdiscovery -m's verdict
  } cases[] = {
      {"masquerade", "false", "NAT with Endpoint Independent Mapping!"},
      {"masquerade fully-random", "true", "NAT with Address and Port Dependent Mapping!"},
  };
  auto dm = Regions({1, 2}, [](int id) { return "10.78.1." + std::to_string(id + 1); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    gw->Run("nft delete table ip ncnat; conntrack -F");
    gw->MustRun(std::string("nft add table ip ncnat && nft 'add chain ip ncnat post { type nat "
                            "hook postrouting priority 100; }' && nft add rule ip ncnat post "
                            "oifname n1 ") +
                c.statement);
    auto [rc, verdict] = node->Run("timeout 20 turnutils_natdiscovery -m 10.78.1.2");
    EXPECT_NE(verdict.find(c.discovery), std::string::npos) << verdict;
    gw->MustRun("conntrack -F");

    auto cap = testing::nettest::Capture::Start(*srv, "s0", "udp port 3478");
    auto res = RunReport(*node, dm, nullptr);
    ASSERT_TRUE(res.rep);
    const Report& rep = *res.rep;
    std::string pcap = cap->Stop();
    EXPECT_TRUE(rep.UDP);
    EXPECT_EQ(rep.RegionLatency.size(), 2u);
    EXPECT_NE(rep.PreferredVARU.value(), 0);
    EXPECT_EQ(rep.MappingVariesByDestIP.String(), c.wantVaries);
    // The published address is the reply tuple of one of the gateway's connections, and the
    // source the relay saw.
    ASSERT_TRUE(rep.GlobalV4.IsValid());
    std::string reply =
        base::Sprintf("dst=%v sport=3478 dport=%d", rep.GlobalV4.Addr(), int(rep.GlobalV4.Port()));
    auto [crc, conns] = gw->Run("conntrack -L -p udp --orig-src 10.78.0.2 2>/dev/null");
    EXPECT_NE(conns.find(reply), std::string::npos) << reply << " in\n" << conns;
    auto [trc, seen] = Shell("tshark -r " + pcap +
                             " -Y 'ip.dst==10.78.1.2 || ip.dst==10.78.1.3' -T fields -e ip.src "
                             "-e udp.srcport 2>/dev/null | sort -u");
    EXPECT_EQ(trc, 0) << seen;
    EXPECT_NE(seen.find("10.78.1.1\t" + std::to_string(rep.GlobalV4.Port())), std::string::npos)
        << "report " << rep.GlobalV4.String() << ", relay saw:\n"
        << seen;
    EXPECT_EQ(seen.find("10.78.0.2"), std::string::npos) << "the node's own address leaked";
    auto [v4, v6] = rep.GetGlobalAddrs();
    ASSERT_FALSE(v4.empty());
    EXPECT_EQ(v4[0], rep.GlobalV4);
    EXPECT_TRUE(rep.OSHasIPv6);
  }

  // The test VARU server answers the HTTPS latency check on S for both regions' host names.
  ::testing::TmpName tmpl("ncnat-certs-XXXXXX");
  std::string dir = mkdtemp(tmpl);
  auto key = types::key::NewNode();
  auto files = testing::varuserver::MakeTestCerts(dir, {"stun1.test", "stun2.test"}, key.Public());
  ASSERT_TRUE(files) << files.error().String();
  auto cert = testing::varuserver::LoadCert(*files, false);
  ASSERT_TRUE(cert);
  auto tls = TrustingCA(files->CAFile);
  ASSERT_TRUE(tls);
  testing::varuserver::Options o;
  o.PrivateKey = key;
  o.TLSCert = *cert;
  o.ListenAddr = "0.0.0.0:443";
  std::unique_ptr<testing::varuserver::Server> varu;
  srv->RunIn([&] {
    varu = std::make_unique<testing::varuserver::Server>(o);
    ASSERT_FALSE(varu->Start());
  });
  Shell("rm -rf " + dir);

  // UDP dropped at G: HTTPS and ICMP measure the regions.
  gw->MustRun(
      "nft 'add chain ip ncnat udpdrop { type filter hook forward priority 0; }' && "
      "nft add rule ip ncnat udpdrop meta l4proto udp drop");
  auto res = RunReport(*node, dm, nullptr, *tls);
  ASSERT_TRUE(res.rep);
  EXPECT_FALSE(res.rep->UDP);
  EXPECT_TRUE(res.rep->ICMPv4);
  EXPECT_TRUE(res.rep->IPv4);
  EXPECT_EQ(res.rep->RegionLatency.size(), 2u);
  EXPECT_TRUE(res.rep->RegionV4Latency.empty());
  EXPECT_NE(res.rep->PreferredVARU.value(), 0);
  EXPECT_EQ(CountLines(res.logs, "[v1] netcheck: measuring HTTPS latency"), 0u);
  EXPECT_EQ(CountLines(res.logs, "[v1] ICMP latency of "), 2u);

  // Over TCP 443 only, HTTPS alone fills the latencies.
  GetReportOpts tcp;
  tcp.OnlyTCP443 = true;
  res = RunReport(*node, dm, &tcp, *tls);
  ASSERT_TRUE(res.rep);
  EXPECT_FALSE(res.rep->ICMPv4);
  EXPECT_TRUE(res.rep->IPv4);
  EXPECT_EQ(res.rep->RegionLatency.size(), 2u);
  EXPECT_EQ(CountLines(res.logs, "UDP is blocked, trying ICMP"), 0u);

  // STUN only: no fallback at all.
  GetReportOpts onlySTUN;
  onlySTUN.OnlySTUN = true;
  res = RunReport(*node, dm, &onlySTUN, *tls);
  ASSERT_TRUE(res.rep);
  EXPECT_FALSE(res.rep->ICMPv4);
  EXPECT_TRUE(res.rep->RegionLatency.empty());

  // N's own firewall refuses the echo requests (the send fails with EPERM): no ICMP result and
  // no error, while HTTPS still measures. N without IPv6 reports so.
  node->MustRun(
      "nft add table ip ncdrop && nft 'add chain ip ncdrop out { type filter hook output "
      "priority 0; }' && nft add rule ip ncdrop out icmp type echo-request drop && "
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1");
  res = RunReport(*node, dm, nullptr, *tls);
  ASSERT_TRUE(res.rep);
  EXPECT_FALSE(res.rep->ICMPv4);
  EXPECT_EQ(res.rep->RegionLatency.size(), 2u);
  EXPECT_EQ(CountLines(res.logs, "[v1] measuring ICMP latency"), 0u);
  EXPECT_EQ(CountLines(res.logs, "[v1] ICMP latency of "), 0u);
  EXPECT_FALSE(res.rep->OSHasIPv6);
  srv->RunIn([&] { varu.reset(); });
}

// S1 and S2 behind links that wirefilter delays by 10 and 25 ms each way: the STUN latencies of
// their regions are the round trips, within 5 ms.
TEST(NetcheckDelayTest, STUNLatencyFollowsTheLinkDelay) {
  LK_NETTEST_REQUIRE_ROOT();
  ASSERT_TRUE(HaveTools("turnserver vde_switch wirefilter"))
      << "needs the Debian packages coturn, vde-switch and vde-wirefilter";
  const int delayMs[] = {10, 25};
  auto node = Netns::New("ncdly");
  ASSERT_TRUE(node);
  std::vector<std::unique_ptr<Netns>> servers;
  std::vector<std::unique_ptr<testing::nettest::Proc>> procs;
  std::string sockBase = ::testing::TmpDir() + "/ncdly-" + std::to_string(getpid());
  for (int r = 1; r <= 2; r++) {
    auto s = Netns::New("ncdly");
    ASSERT_TRUE(s);
    std::string net = "10.78." + std::to_string(10 + r) + ".";
    std::string R = std::to_string(r);
    // N's stack -> bridge bA (address) -> tap tA -> vde hub -> wirefilter -> tap tB -> bridge
    // bB -> veth -> S.
    testing::nettest::Veth(node.get(), "w" + R, "", s.get(), "s0", net + "2/24");
    node->MustRun("ip tuntap add dev tA" + R + " mode tap && ip tuntap add dev tB" + R +
                  " mode tap && ip link add bA" + R + " type bridge && ip link add bB" + R +
                  " type bridge && ip link set tA" + R + " master bA" + R + " && ip link set tB" +
                  R + " master bB" + R + " && ip link set w" + R + " master bB" + R +
                  " && for d in tA" + R + " tB" + R + " bA" + R + " bB" + R +
                  "; do ip link set $d up; done && ip addr add " + net + "1/24 dev bA" + R);
    std::string sock = sockBase + "-" + R;
    procs.push_back(
        node->Start("sleep infinity | exec vde_switch --hub --tap tA" + R + " --sock " + sock));
    ASSERT_TRUE(testing::nettest::Eventually(
        [&] { return Shell("test -S " + sock + "/ctl").first == 0; }, 5 * base::Second))
        << procs.back()->Output();
    procs.push_back(node->Start("sleep infinity | exec wirefilter -v " + sock + ":tap://tB" + R +
                                " -d " + std::to_string(delayMs[r - 1])));
    procs.push_back(StartSTUN(*s, "node", *node, {net + "2"}));
    servers.push_back(std::move(s));
  }
  // Static neighbours, so no address resolution rides on the first probes.
  for (int r = 1; r <= 2; r++) {
    std::string net = "10.78." + std::to_string(10 + r) + ".";
    auto mac = [](const Netns& ns, const std::string& dev) {
      auto [rc, m] = ns.Run("cat /sys/class/net/" + dev + "/address");
      while (!m.empty() && m.back() == '\n') m.pop_back();
      return m;
    };
    std::string R = std::to_string(r);
    node->MustRun("ip neigh replace " + net + "2 lladdr " + mac(*servers[r - 1], "s0") + " dev bA" +
                  R);
    servers[r - 1]->MustRun("ip neigh replace " + net + "1 lladdr " + mac(*node, "bA" + R) +
                            " dev s0");
  }
  auto dm = Regions({1, 2}, [](int id) { return "10.78." + std::to_string(10 + id) + ".2"; });
  // The best of three runs, as the machine's load only ever adds to a round trip.
  std::map<int, base::Duration> best;
  for (int i = 0; i < 3; i++) {
    auto res = RunReport(*node, dm, nullptr);
    ASSERT_TRUE(res.rep);
    EXPECT_TRUE(res.rep->UDP);
    EXPECT_EQ(res.rep->PreferredVARU.value(), 1);
    for (auto [id, d] : res.rep->RegionV4Latency) {
      if (!best.contains(id.value()) || d < best[id.value()]) best[id.value()] = d;
    }
  }
  for (int r = 1; r <= 2; r++) {
    base::Duration want = 2 * delayMs[r - 1] * Millisecond;
    ASSERT_TRUE(best.contains(r)) << "region " << r;
    // The emulated link's own round trip, the best of a few pings: on a loaded machine its
    // forwarding processes add to the delay, for ping as for STUN.
    auto [rc, out] = node->Run("ping -n -q -c 5 -i 0.2 -W 2 10.78." + std::to_string(10 + r) +
                               ".2 | sed -n 's|.* = \\([0-9.]*\\)/.*|\\1|p'");
    const double pingMs = rc == 0 && !out.empty() ? std::atof(out.c_str()) : 0;
    const base::Duration link =
        std::max(want, base::Duration(int64_t(pingMs * 1e6)));
    EXPECT_GE(best[r], want - Millisecond) << "region " << r << ": " << best[r].String();
    EXPECT_LE(best[r], link + 5 * Millisecond)
        << "region " << r << ": " << best[r].String() << ", want " << want.String()
        << " (the link's ping " << pingMs << " ms)";
  }
  procs.clear();
  Shell("rm -rf " + sockBase + "-1 " + sockBase + "-2");
}

}  // namespace
}  // namespace net::netcheck
