// Wake-on-LAN through real daemons: the coordination server's control-to-node POST /wol and a
// peer's /v0/wol make one 102-byte magic packet per MAC and IPv4 interface, seen by tcpdump and
// tshark on a LAN leg of the node's own, with the payload computed here. One peer's slow, idle and
// oversized wake requests leave another peer's served and the daemon's threads bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = testing::nettest;

const std::string kMAC1 = "aa:bb:cc:01:02:03", kMAC2 = "10:00:00:00:00:01";

// The hex payload of the magic packet for mac: 6 x ff, then the MAC 16 times.
std::string Magic(std::string mac) {
  std::string m;
  for (char c : mac) {
    if (c != ':') m += c;
  }
  std::string p = "ffffffffffff";
  for (int i = 0; i < 16; ++i) p += m;
  return p;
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

// The wake packets of a pcap: "src dst dport udp-length payload" per packet.
std::string WakePackets(const std::string& pcap) {
  return Sh("tshark -r " + pcap +
            " -Y wol -T fields -e ip.src -e ip.dst -e udp.dstport -e udp.length -e udp.payload "
            "2>/dev/null | tr '\\t' ' ' | tr -d ':'");
}

struct Wol {
  Mesh m{{.Tag = "oa", .Net = "10.98.4"}};
  Node* b = nullptr;  // the waker
  Node* c = nullptr;  // peers of the same user, untagged
  Node* d = nullptr;
  std::unique_ptr<nt::Netns> lan;
  std::string bip;
  int port = 0;

  bool Setup() {
    if (!m.Setup()) return false;
    b = m.AddNode("wb");
    c = m.AddNode("wc");
    d = m.AddNode("wd");
    // B's LAN leg, with a machine to wake behind it.
    lan = nt::Netns::New("ob");
    if (!lan) return false;
    nt::Veth(&b->Ns(), "wl0", "10.98.5.1/24", lan.get(), "wl1", "");
    if (!m.UpAll()) return false;
    bip = b->MeshIP();
    port = PeerAPIPort(*b);
    return port > 0;
  }
  // A POST of query to B's /v0/wol from n: "<status> <body>".
  std::string Peer(const Node& n, const std::string& method, const std::string& query) const {
    return n
        .Run(base::Sprintf("curl -s -m 10 -X %s -w ' %%{http_code}' 'http://%s:%d/v0/wol?%s'",
                           method, bip, port, query))
        .second;
  }
};

TEST(MeshWol, ControlAndPeerRequestsWakeOnEveryIPv4Interface) {
  LK_MESH_REQUIRE("curl", "jq", "tshark", "tcpdump");
  Wol w;
  ASSERT_TRUE(w.Setup()) << w.m.Logs();
  auto cap = nt::Capture::Start(w.b->Ns(), "wl0", "udp");

  // Two MACs through the control-to-node request: each IPv4 interface twice.
  const std::string body = "mac=" + kMAC1 + "&mac=" + kMAC2;
  const std::string c2n =
      C2N(w.m, *w.b,
          "POST /wol HTTP/1.1\r\nHost: node\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(c2n.starts_with("200 HTTP/1.1 200 OK\r\n")) << c2n << w.b->Log();
  const std::string json = c2n.substr(c2n.find("\r\n\r\n") + 4);
  const std::string jf = w.m.Dir() + "/c2n.json";
  std::ofstream(jf) << json;
  EXPECT_EQ(Sh("jq -c '[.SentTo[] | select(. == \"wl0\")], .Errors' " + jf),
            "[\"wl0\",\"wl0\"]\nnull")
      << json;
  EXPECT_EQ(Sh("jq -c '.SentTo == (.SentTo | sort) and ([.SentTo | group_by(.)[] | length] | "
               "all(. == 2))' " +
               jf),
            "true")
      << json;
  // A bad MAC among good ones: nothing is sent.
  EXPECT_NE(C2N(w.m, *w.b, "POST /wol?mac=" + kMAC1 + "&mac=zz HTTP/1.1\r\nHost: node\r\n\r\n")
                .find("\r\n\r\nbad 'mac' param\n"),
            std::string::npos);

  // The same user's untagged peer may wake without the capability; its GET is refused by
  // method, with access.
  EXPECT_EQ(w.Peer(*w.c, "POST", "mac=" + kMAC1),
            "{\"SentTo\":" + Sh("jq -c '[.SentTo[] ] | unique' " + jf) + ",\"Errors\":null}\n 200");
  EXPECT_EQ(w.Peer(*w.c, "GET", "mac=" + kMAC1), "bad method\n 405");
  EXPECT_EQ(w.Peer(*w.c, "POST", ""), "missing 'mac' param\n 400");
  EXPECT_EQ(w.Peer(*w.c, "POST", "mac=zz"), "bad 'mac' param\n 400");
  // An 8-byte address parses, and every interface reports it cannot be woken.
  std::string got = w.Peer(*w.c, "POST", "mac=0000.5e00.5301.0203");
  EXPECT_TRUE(got.starts_with("{\"SentTo\":null,\"Errors\":[\"wol: bad MAC address\"")) << got;
  EXPECT_TRUE(got.ends_with(" 200")) << got;
  EXPECT_TRUE(w.Peer(*w.c, "POST", "mac=" + kMAC2).ends_with(" 200"));

  // On the LAN leg: c2n's two and C's two, each from B's LAN address to the limited
  // broadcast address, port 0, 8 + 102 bytes, the payload as computed here.
  const std::string pcap = cap->Stop();
  const std::string from = "10.98.5.1 255.255.255.255 0 110 ";
  EXPECT_EQ(WakePackets(pcap), from + Magic(kMAC1) + "\n" + from + Magic(kMAC2) + "\n" + from +
                                   Magic(kMAC1) + "\n" + from + Magic(kMAC2))
      << pcap;
  ASSERT_TRUE(w.b->Running()) << w.b->Log();
}

// LK_WAKE_MAC=auto: the coordination server sees the MACs of the first 10 suitable adapters in
// the system's order, past those of virtual machines' OUIs and 02:42.
TEST(MeshWol, AutoReportsTheFirstTenSuitableAdapters) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "oc", .Net = "10.98.6"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("wm");
  auto sink = nt::Netns::New("od");
  ASSERT_TRUE(sink);
  // The mesh link comes first; then two ignored adapters and twelve good ones.
  std::vector<std::string> macs = {"52:54:00:98:00:01", "02:42:ac:98:00:02"};
  for (int i = 0; i < 12; ++i) macs.push_back(base::Sprintf("10:98:00:00:00:%02x", i));
  for (size_t i = 0; i < macs.size(); ++i) {
    const std::string v = base::Sprintf("wv%d", int(i));
    nt::Veth(&n.Ns(), v, "", sink.get(), base::Sprintf("ws%d", int(i)), "");
    n.Ns().MustRun("ip link set " + v + " down && ip link set " + v + " address " + macs[i] +
                   " && ip link set " + v + " up");
  }
  const std::string first =
      n.Run("ip -j link show | jq -r '[.[] | select(.link_type == \"ether\")][0].address'").second;
  std::string want = "[\"" + first.substr(0, first.find('\n')) + "\"";
  for (int i = 0; i < 9; ++i) want += ",\"" + macs[2 + i] + "\"";
  want += "]";
  n.SetEnv("LK_WAKE_MAC=auto");
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = m.Admin(
            "http://coord/nodes | jq -c '[.[] | select(.LastMap.Hostinfo.Hostname == "
            "\"wm\")][0].LastMap.Hostinfo.WoLMACs'");
        return got == want;
      },
      20 * base::Second))
      << got << " want " << want;
}

TEST(MeshWol, OnePeersSlowIdleAndOversizedRequestsLeaveOthersServed) {
  LK_MESH_REQUIRE("curl", "python3");
  Wol w;
  ASSERT_TRUE(w.Setup()) << w.m.Logs();
  std::string got;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        got = w.Peer(*w.c, "POST", "mac=" + kMAC1);
        return got.ends_with(" 200");
      },
      20 * base::Second))
      << got;

  // An oversized body is not read whole: the answer comes, from the query alone.
  const std::string big = w.m.Dir() + "/big";
  Sh("head -c 3000000 /dev/zero | tr '\\0' 'a' > " + big);
  EXPECT_EQ(w.c->Run(base::Sprintf("curl -s -m 20 -w ' %%{http_code}' -H 'Content-Type: "
                                   "application/x-www-form-urlencoded' --data-binary @%s "
                                   "'http://%s:%d/v0/wol'",
                                   big, w.bip, w.port))
                .second,
            "missing 'mac' param\n 400");

  const std::string script = w.m.Dir() + "/wol_flood.py";
  std::ofstream(script) << kSlowRequestFlood;
  auto innocent = [&] { return w.Peer(*w.d, "POST", "mac=" + kMAC2).ends_with(" 200"); };
  FloodWatch fw(
      *w.b,
      {.Innocent = innocent, .Pinger = w.d, .InnocentLimit = 2 * base::Second, .LossAllowed = 1});
  fw.Start();
  auto [rc, out] =
      w.c->Run(base::Sprintf("timeout 60 python3 %s %s %d 240 8 'POST /v0/wol' "
                             "'application/x-www-form-urlencoded' 'mac=' a",
                             script, w.bip, w.port));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_LE(fw.Peak().threads, fw.Rest().threads + 2 * 64 + 32) << fw.Report();
  fw.EndFlood();
  fw.ExpectServed();
  EXPECT_TRUE(w.b->Running()) << w.b->Log();
}

}  // namespace
}  // namespace e2e
