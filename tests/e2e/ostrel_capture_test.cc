// ostrel debug capture and debug portmap against real daemons. The capture of a ping between two
// nodes goes into a "wireshark" on PATH (a shim running tshark), to standard output piped into
// tshark with the command's own dissector, and to a file that capinfos reads; the port-mapping
// probe runs against miniupnpd in the mesh's hub, the nodes' gateway.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

Outcome Script(const Mesh& m, const Node& n, const std::string& script) {
  return e2e::Script(m, n, script, n.Status(".Version"), true);
}

// The lines of out that contain every one of parts.
int CountLines(const std::string& out, const std::vector<std::string>& parts) {
  int n = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
    at = end + 1;
  }
  return n;
}

TEST(OstrelCapture, IntoTheAnalyzerAPipeAndAFile) {
  LK_MESH_REQUIRE("ping", "tshark", "capinfos", "od", "iperf3");
  Mesh m({.Tag = "qa1", .Net = "10.121.1"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node &a = *n[0], &b = *n[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string ipA = a.MeshIP(), ipB = b.MeshIP();
  ASSERT_TRUE(a.Ping(ipB)) << m.Logs();
  const std::string dir = m.Dir() + "/capture";
  Sh(base::Sprintf("mkdir -p %s/bin %s/tmp", dir, dir));

  // The "wireshark" start: the shim keeps its arguments and the dissector, and runs tshark on
  // its input until it has seen 12 packets; its exit ends the command.
  m.WriteFile(
      "capture/bin/wireshark",
      base::Sprintf("#!/bin/sh\necho \"$@\" >%s/args\ncp \"${2#lua_script:}\" %s/dissector.lua\n"
                    "exec tshark -X \"$2\" -i - -c 12 -l -T fields -E separator=, "
                    "-e lkdebug.PATH -e ip.src -e ip.dst >%s/analyzer.out 2>%s/analyzer.err\n",
                    dir, dir, dir, dir));
  Sh("chmod 755 " + dir + "/bin/wireshark");
  Outcome started =
      Script(m, a,
             base::Sprintf("PATH=%s/bin:$PATH TMPDIR=%s/tmp $O debug capture & p=$!; sleep 1; "
                           "ping -c 30 -i 0.2 %s >/dev/null; wait $p",
                           dir, dir, ipB));
  EXPECT_EQ(started.rc, 0) << started.err << Sh("cat " + dir + "/analyzer.err");
  const std::string args = Sh("cat " + dir + "/args");
  EXPECT_TRUE(args.starts_with("-X lua_script:" + dir + "/tmp/lk-dissector")) << args;
  EXPECT_TRUE(args.ends_with(" -k -i -")) << args;
  EXPECT_EQ(Sh("ls -A " + dir + "/tmp"), "") << "the dissector file is removed";
  const std::string analyzed = Sh("cat " + dir + "/analyzer.out");
  EXPECT_GE(CountLines(analyzed, {"FromLocal," + ipA + "," + ipB}), 1) << analyzed;
  EXPECT_GE(CountLines(analyzed, {"FromPeer," + ipB + "," + ipA}), 1) << analyzed;

  // Standard output into tshark with that dissector, long enough for the nodes' disco pings and
  // pongs to pass: each shows its sender's address and port, a pong also what it saw of a.
  const std::string fields =
      "-e lkdebug.PATH -e ip.src -e ip.dst -e lkdisco.IS_VARU -e lkdisco.SRC_IP_4 "
      "-e lkdisco.SRC_PORT -e disco.TYPE -e disco.PONG_SRC -e disco.PONG_SRC_PORT";
  Outcome piped = Script(
      m, a,
      base::Sprintf("{ timeout 12 $O debug capture -o - 2>%s/pipe.err | tshark -X lua_script:%s/"
                    "dissector.lua -i - -l -T fields -E separator=, %s >%s/pipe.out 2>/dev/null; "
                    "} & p=$!; sleep 1; ping -c 40 -i 0.25 %s >/dev/null; wait $p",
                    dir, dir, fields, dir, ipB));
  EXPECT_EQ(piped.rc, 0) << piped.err;
  EXPECT_EQ(Sh("cat " + dir + "/pipe.err"), "Press Ctrl-C to stop the capture.");
  const std::string out = Sh("cat " + dir + "/pipe.out");
  EXPECT_GE(CountLines(out, {"FromLocal," + ipA + "," + ipB + ","}), 1) << out;
  EXPECT_GE(CountLines(out, {"FromPeer," + ipB + "," + ipA + ","}), 1) << out;
  const std::string fromB = ",,,0," + b.LinkIP() + ",41641,";
  EXPECT_GE(CountLines(out, {"Disco frame" + fromB + "Ping,,"}), 1) << out;
  EXPECT_GE(CountLines(out, {"Disco frame" + fromB + "Pong,::ffff:" + a.LinkIP() + ",41641"}), 1)
      << out;

  // A file: a pcap of link type 147 that capinfos reads whole. The command is stopped once the
  // ping is over, so that no record is cut.
  const std::string file = dir + "/cap.pcap";
  Outcome saved = Script(m, a,
                         base::Sprintf("$O debug capture -o %s 2>%s/file.err & p=$!; sleep 1; "
                                       "ping -c 10 -i 0.2 %s >/dev/null; sleep 1; kill $p; wait $p",
                                       file, dir, ipB));
  EXPECT_EQ(Sh("cat " + dir + "/file.err"), "Press Ctrl-C to stop the capture.");
  int rc = 0;
  const std::string info = Sh("capinfos -c -E " + file, &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
  std::smatch count;
  ASSERT_TRUE(std::regex_search(info, count, std::regex("Number of packets: *(\\d+)"))) << info;
  EXPECT_GE(std::stoi(count[1]), 20) << info;
  EXPECT_EQ(Sh("od -An -tu4 -j20 -N4 " + file + " | tr -d ' '"), "147") << "the link type field";

  // A capture whose reader stopped reading holds up neither the packets nor another capture:
  // a bulk transfer and a ping pass while it waits, and a second capture gets them.
  auto stalled = a.Ns().Start(ostrelEnv(a, a.Status(".Version")) +
                              "$O debug capture -o - 2>/dev/null | sleep 120");
  ASSERT_TRUE(stalled);
  auto iperf = b.Ns().Start(base::Sprintf("exec iperf3 -s -1 -B %s", ipB));
  ASSERT_TRUE(nt::Eventually([&] { return b.Run("ss -ltn | grep -q ':5201 '").first == 0; },
                             5 * base::Second));
  std::tie(rc, std::ignore) = a.Run(base::Sprintf("timeout 30 iperf3 -c %s -t 3", ipB));
  EXPECT_EQ(rc, 0) << "the bulk transfer beside a stalled capture";
  const std::string second = dir + "/second.pcap";
  Outcome beside = Script(m, a,
                          base::Sprintf("$O debug capture -o %s 2>/dev/null & p=$!; sleep 1; "
                                        "ping -c 20 -i 0.1 -W 2 %s; sleep 1; kill $p; wait $p",
                                        second, ipB));
  EXPECT_NE(beside.out.find(" 0% packet loss"), std::string::npos) << beside.out;
  const std::string info2 = Sh("capinfos -c " + second);
  ASSERT_TRUE(std::regex_search(info2, count, std::regex("Number of packets: *(\\d+)"))) << info2;
  EXPECT_GE(std::stoi(count[1]), 40) << info2;
  EXPECT_TRUE(stalled->Running()) << "the stalled capture keeps its stream";
  stalled->Stop();

  // A directory that does not exist fails after the stream was opened; the daemon serves the
  // next capture all the same.
  Outcome missing = Script(m, a, "$O debug capture -o /nonexistent-qa1/x.pcap");
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("open /nonexistent-qa1/x.pcap: no such file or directory"),
            std::string::npos)
      << missing.err;
  // (The header goes out with the first records' flush: the ping makes some.)
  Outcome again = Script(
      m, a,
      base::Sprintf("{ timeout 5 $O debug capture -o - 2>/dev/null | head -c 24 | od -An -tx1 | "
                    "tr -d ' \\n'; } & p=$!; sleep 1; ping -c 10 -i 0.2 %s >/dev/null; wait $p",
                    ipB));
  EXPECT_EQ(again.out, "d4c3b2a1020004000000000000000000ffff000093000000");
  EXPECT_TRUE(a.Running()) << a.Log();
}

TEST(OstrelPortmap, AgainstMiniupnpdInTheGateway) {
  LK_MESH_REQUIRE("miniupnpd", "nft");
  Mesh m({.Tag = "qa2", .Net = "10.121.2", .Relay = false});
  ASSERT_TRUE(m.Setup());
  Node& a = *m.AddNode();
  ASSERT_TRUE(a.Start());
  // miniupnpd in the hub: its WAN side an interface of the hub's own with a public-looking
  // address (it refuses to map behind a private one), to which nothing is sent; its rules go to
  // chains that no hook reaches.
  const char* kWan = "11.22.33.44";
  m.Hub().MustRun(
      "ip link add qa2wan type veth peer name qa2wanp && ip link set qa2wan up && "
      "ip link set qa2wanp up && ip addr add " +
      std::string(kWan) + "/32 dev qa2wan");
  m.Hub().MustRun(
      "nft -f - <<'EOF'\ntable inet qa2upnp {\n chain miniupnpd {}\n chain prerouting_miniupnpd "
      "{}\n"
      " chain postrouting_miniupnpd {}\n}\nEOF");
  const std::string conf = m.WriteFile(
      "miniupnpd.conf",
      base::Sprintf("ext_ifname=qa2wan\nlistening_ip=%s/24\nhttp_port=5000\nenable_natpmp=yes\n"
                    "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                    "upnp_table_name=qa2upnp\nupnp_nat_table_name=qa2upnp\n"
                    "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b4a4d46\n"
                    "allow 1024-65535 10.121.2.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
                    m.HubIP()));
  auto gw =
      m.Hub().Start(base::Sprintf("exec miniupnpd -f %s -P %s/miniupnpd.pid -d", conf, m.Dir()));
  ASSERT_TRUE(gw);
  ASSERT_TRUE(nt::Eventually(
      [&] { return gw->Output().find("Listening for NAT-PMP/PCP traffic") != std::string::npos; },
      10 * base::Second))
      << gw->Output();
  const std::string mapped = std::string("cb: mapping: ") + kWan + ":";
  auto dnat = [&] { return m.Hub().MustRun("nft list chain inet qa2upnp prerouting_miniupnpd"); };

  // The probe waits 250 ms for the gateway's answers, and miniupnpd sends each answer to a
  // search after a random delay of up to the search's 2 s, so that on a loaded machine none may
  // come in time (three runs in a row once did): a run that found no service is tried again,
  // seven times at most.
  auto probed = [&](const std::string& cmd, const std::string& want) {
    Outcome o = Script(m, a, cmd);
    for (int i = 0; i < 7 && o.out.find(want) == std::string::npos &&
                    o.out.find("no portmapping services available") != std::string::npos;
         i++) {
      o = Script(m, a, cmd);
    }
    return o;
  };

  // UPnP, with its HTTP exchange in the log: a mapping, released when the run ends.
  Outcome upnp = probed("$O debug portmap --type upnp --log-http --duration 20s",
                        "Probe: {PCP:false PMP:false UPnP:true}\n");
  EXPECT_EQ(upnp.rc, 0) << upnp.err << upnp.out;
  EXPECT_NE(upnp.out.find("Probe: {PCP:false PMP:false UPnP:true}\n"), std::string::npos)
      << upnp.out;
  EXPECT_NE(upnp.out.find("portmapper: request["), std::string::npos) << upnp.out;
  EXPECT_NE(upnp.out.find(mapped), std::string::npos) << upnp.out << gw->Output();
  // The run's own socket, whose mapping the end of the run deletes (the daemon's port mapper may
  // hold one of its own port).
  std::smatch internal;
  ASSERT_TRUE(std::regex_search(upnp.out, internal, std::regex("internal:[0-9.]+:(\\d+)")))
      << upnp.out;
  const std::string to = "dnat ip to " + a.LinkIP() + ":" + internal[1].str() + "\n";
  EXPECT_TRUE(
      nt::Eventually([&] { return dnat().find(to) == std::string::npos; }, 5 * base::Second))
      << dnat();

  // NAT-PMP with the gateway and own address given: they are used, and a mapping comes.
  Outcome pmp = probed(base::Sprintf("$O debug portmap --type pmp --gateway-addr %s --self-addr %s",
                                     m.HubIP(), a.LinkIP()),
                       "Probe: {PCP:false PMP:true UPnP:false}\n");
  EXPECT_EQ(pmp.rc, 0) << pmp.err << pmp.out;
  EXPECT_TRUE(pmp.out.starts_with(base::Sprintf("gw=%s; self=%s\n", m.HubIP(), a.LinkIP())))
      << pmp.out;
  EXPECT_NE(pmp.out.find("Probe: {PCP:false PMP:true UPnP:false}\n"), std::string::npos) << pmp.out;
  EXPECT_NE(pmp.out.find(mapped), std::string::npos) << pmp.out << gw->Output();

  // Errors: one address alone; the daemon's refusal of a type.
  Outcome half = Script(m, a, "$O debug portmap --self-addr " + a.LinkIP());
  EXPECT_EQ(half.rc, 1);
  EXPECT_NE(half.err.find("if one of --gateway-addr and --self-addr is provided, the other must "
                          "be as well"),
            std::string::npos)
      << half.err;
  Outcome badType = Script(m, a, "$O debug portmap --type nat");
  EXPECT_EQ(badType.rc, 1);
  EXPECT_NE(badType.err.find("HTTP 400 Bad Request: unknown portmap debug type"), std::string::npos)
      << badType.err;
  EXPECT_TRUE(a.Running()) << a.Log();
}

}  // namespace
}  // namespace e2e
