// The port-mapping client in a node namespace N behind the test gateway in G, with a WAN peer
// W beyond: each kind of mapping end to end, its release, and the fallbacks.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdlib.h>

#include <iostream>
#include <regex>
#include <string>

#include "base/format.h"
#include "testing/nettest/natlan.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace testing::portmapclient {
namespace {

constexpr int kLocalPort = 41641;

class PortMapNs : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    for (const char* tool : {"upnpc", "socat", "nft"}) {
      if (nettest::Shell(base::Sprintf("command -v %s", tool)).first != 0)
        GTEST_SKIP() << "skipped: needs " << tool;
    }
    // With unsolicited WAN traffic dropped, only a mapping lets the test datagrams in.
    lan_ = nettest::NatLan::New({.DropUnsolicited = true});
    ASSERT_TRUE(lan_);
  }
  void TearDown() override {
    if (client_) client_->Stop();
    if (gw_) gw_->Stop();
  }

  void StartGateway(const std::string& flags) {
    gw_ = nettest::StartPortmapGateway(*lan_->G, std::string(LK_BINDIR) + "/ostrel-testportmapgw",
                                       nettest::NatLan::kGatewayLan, nettest::NatLan::kGatewayWan,
                                       flags);
    ASSERT_TRUE(gw_);
  }

  // Starts the client in N and returns the external port of its first mapping (0: none).
  int StartClient(const std::string& type) {
    client_ = lan_->N->Start(
        base::Sprintf("exec %s/ostrel-testportmapclient --gw %s --self %s --port %d %s", LK_BINDIR,
                      nettest::NatLan::kGatewayLan, nettest::NatLan::kNode, kLocalPort,
                      type.empty() ? "" : "--type " + type));
    if (!client_) return 0;
    return WaitMapping(1);
  }

  // Waits for the n-th "mapping TYPE 10.45.0.1:PORT" line and returns its port.
  int WaitMapping(int n) {
    int port = 0;
    nettest::Eventually(
        [&] {
          const std::string out = client_->Output();
          std::regex re("\nmapping (\\w+) 10\\.45\\.0\\.1:([0-9]+)");
          int i = 0;
          for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
               it != std::sregex_iterator(); ++it) {
            if (++i == n) {
              lastType_ = (*it)[1];
              port = std::stoi((*it)[2]);
              return true;
            }
          }
          return out.find("no mapping") != std::string::npos;
        },
        10 * base::Second);
    return port;
  }

  // Whether a datagram from the WAN peer to the gateway's port ext reaches N's local port.
  bool WanDatagramArrives(int ext) { return lan_->WanDatagramArrives(ext, kLocalPort); }

  bool GatewayLogged(const std::string& s, base::Duration within = 3 * base::Second) {
    return nettest::Eventually([&] { return gw_->Output().find(s) != std::string::npos; }, within);
  }

  std::string UpnpcList() {
    std::smatch m;
    const std::string out = gw_->Output();
    if (!std::regex_search(out, m, std::regex("ready (http://\\S+)"))) return "";
    return lan_->N->Run("upnpc -i -u " + m[1].str() + " -l").second;
  }

  std::unique_ptr<nettest::NatLan> lan_;
  std::unique_ptr<nettest::Proc> gw_, client_;
  std::string lastType_;
};

// Each kind: a mapping that a WAN datagram goes through, released on a local-port change; a
// second mapping released at Close; a network-down that tells the gateway nothing.
TEST_F(PortMapNs, EachKindMapsAndReleases) {
  struct Case {
    const char* type;
    const char* serve;
  };
  const Case cases[] = {
      {"pmp", "--serve pmp"},
      {"pcp", "--serve pcp"},
      {"upnp", "--serve upnp --igd 2"},
      {"upnp", "--serve upnp --igd 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serve);
    StartGateway(tc.serve);
    if (HasFatalFailure()) return;
    const int ext = StartClient(tc.type);
    ASSERT_NE(ext, 0) << client_->Output();
    EXPECT_EQ(lastType_, tc.type);
    EXPECT_TRUE(WanDatagramArrives(ext));
    if (std::string(tc.type) == "upnp") {
      EXPECT_NE(UpnpcList().find("'larkspire-portmap'"), std::string::npos) << UpnpcList();
    }
    const std::string unmap = base::Sprintf("unmap %s UDP %d", tc.type, ext);
    kill(client_->Pid(), SIGUSR1);
    EXPECT_TRUE(GatewayLogged(unmap)) << gw_->Output();
    if (std::string(tc.type) == "upnp") {
      EXPECT_EQ(UpnpcList().find("larkspire-portmap"), std::string::npos);
    }

    // Network down: the mapping is forgotten, and nothing reaches the gateway.
    kill(client_->Pid(), SIGHUP);
    const int ext2 = WaitMapping(2);
    ASSERT_NE(ext2, 0) << client_->Output();
    kill(client_->Pid(), SIGUSR2);
    ASSERT_TRUE(nettest::Eventually(
        [&] { return client_->Output().find("network down") != std::string::npos; },
        2 * base::Second));
    const std::string unmap2 = base::Sprintf("unmap %s UDP %d", tc.type, ext2);
    EXPECT_FALSE(GatewayLogged(unmap2, 500 * base::Millisecond));

    // The gateway still holds that mapping (PCP ties it to the forgotten nonce): map another
    // local port; Close releases the mapping it holds.
    kill(client_->Pid(), SIGUSR1);
    ASSERT_TRUE(nettest::Eventually(
        [&] { return client_->Output().find("local port 41643") != std::string::npos; },
        2 * base::Second));
    EXPECT_FALSE(GatewayLogged(unmap2, 300 * base::Millisecond));
    kill(client_->Pid(), SIGHUP);
    const int ext3 = WaitMapping(3);
    ASSERT_NE(ext3, 0) << client_->Output();
    client_->Stop();
    EXPECT_NE(client_->Output().find("closed"), std::string::npos) << client_->Output();
    EXPECT_TRUE(GatewayLogged(base::Sprintf("unmap %s UDP %d", tc.type, ext3))) << gw_->Output();
    client_.reset();
    gw_->Stop();
    gw_.reset();
  }
}

// A gateway that refuses the PCP MAP but offers UPnP: the refusal ends the attempt with no
// mapping, and the UPnP device is asked for none.
TEST_F(PortMapNs, RefusedPCPMapEndsWithoutUPnP) {
  StartGateway("--serve pcp,upnp --pcp-result 2");
  if (HasFatalFailure()) return;
  EXPECT_EQ(StartClient(""), 0) << client_->Output();
  const std::string out = client_->Output();
  EXPECT_NE(out.find("probe {PCP:false PMP:false UPnP:true}"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to get PCP mapping: PCP is implemented but not enabled in the router"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nno mapping"), std::string::npos) << out;
  EXPECT_EQ(out.find("saw UPnP type"), std::string::npos) << out;
  EXPECT_EQ(gw_->Output().find("map upnp"), std::string::npos) << gw_->Output();
}

// natpmpc as a second NAT-PMP client on the same node: each gets a mapping of its own port, and
// our release deletes ours only.
TEST_F(PortMapNs, NatpmpcBesideOurClientKeepsItsMapping) {
  if (nettest::Shell("command -v natpmpc").first != 0) GTEST_SKIP() << "skipped: needs natpmpc";
  StartGateway("--serve pmp");
  if (HasFatalFailure()) return;
  const int ext = StartClient("pmp");
  ASSERT_NE(ext, 0) << client_->Output();

  const std::string add = lan_->N->MustRun(
      base::Sprintf("natpmpc -g %s -a 40010 4010 udp 3600", nettest::NatLan::kGatewayLan));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      add, m, std::regex("Mapped public port ([0-9]+) protocol UDP to local port 4010 ")))
      << add;
  const int natExt = std::stoi(m[1]);
  EXPECT_NE(natExt, ext);
  EXPECT_TRUE(WanDatagramArrives(ext));
  EXPECT_TRUE(lan_->WanDatagramArrives(natExt, 4010));
  // Asked again, our client still holds its own mapping.
  kill(client_->Pid(), SIGHUP);
  EXPECT_EQ(WaitMapping(2), ext) << client_->Output();

  kill(client_->Pid(), SIGUSR1);
  EXPECT_TRUE(GatewayLogged(base::Sprintf("unmap pmp UDP %d ", ext)))
      << gw_->Output() << client_->Output();
  EXPECT_TRUE(lan_->WanDatagramArrives(natExt, 4010));
  EXPECT_EQ(gw_->Output().find(base::Sprintf("unmap pmp UDP %d ", natExt)), std::string::npos)
      << gw_->Output();
}

// miniupnpd refuses every mapping behind a private WAN address: NAT-PMP answers result 3 and a
// PCP MAP is refused, which ends the attempt without asking UPnP; a UPnP-only client then finds
// no external address. Each client ends with no mapping and counts what it saw.
TEST_F(PortMapNs, MiniupnpdRefusesPrivateWANAddress) {
  if (nettest::Shell("command -v miniupnpd").first != 0) GTEST_SKIP() << "skipped: needs miniupnpd";
  ::testing::TmpName dir("portmapns-XXXXXX");
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct cleanup {
    std::string d;
    ~cleanup() { nettest::Shell("rm -rf " + d); }
  } rm{dir};
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1 ? "IGD v1" : "IGD v2");
    const std::string conf = std::string(dir) + "/miniupnpd.conf";
    nettest::Shell(base::Sprintf(
        "cat > %s <<'EOF'\n"
        "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=5000\nenable_natpmp=yes\n"
        "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n%s"
        "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b4a4d45\n"
        "allow 1024-65535 192.168.45.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\nEOF",
        conf, v1 ? "force_igd_desc_v1=yes\n" : ""));
    gw_ = lan_->G->Start(base::Sprintf("exec miniupnpd -f %s -P %s/pid -d", conf, dir));
    ASSERT_TRUE(gw_);
    ASSERT_TRUE(GatewayLogged("Listening for NAT-PMP/PCP traffic", 5 * base::Second))
        << gw_->Output();
    EXPECT_NE(gw_->Output().find("Port forwarding is impossible"), std::string::npos);
    // miniupnpd answers a search after a random delay of up to the search's MX (2 s), and its PCP
    // answers often take about the client's 250 ms here: any of them may come too late for the
    // client. The client is run again (at most three times) until it saw the probe's PCP answer
    // and the MAP's refusal, UPnP's answer too if it can. Whatever came too late, the client
    // ends with no mapping; what came in time is checked.
    std::string out;
    auto refused = [&] {
      return out.find("failed to get PCP mapping: PCP response not ok, code 8") !=
             std::string::npos;
    };
    for (int attempt = 0; attempt < 3; attempt++) {
      if (attempt > 0) client_->Stop();
      EXPECT_EQ(StartClient(""), 0);
      out = client_->Output();
      if (out.find("probe {PCP:true PMP:false UPnP:true}") != std::string::npos && refused()) break;
    }
    if (out.find("probe {PCP:true PMP:false UPnP:") == std::string::npos) {
      std::cout << "miniupnpd's PCP answers came too late in three probes\n";
    }
    EXPECT_NE(out.find("metric portmap_pmp_network_failure 1"), std::string::npos) << out;
    EXPECT_NE(out.find("PMP probe failed due result code: {OpCode:128 ResultCode:NetworkFailure"),
              std::string::npos);
    if (refused()) EXPECT_EQ(out.find("saw UPnP type"), std::string::npos) << out;
    EXPECT_NE(out.find("\nno mapping"), std::string::npos);
    std::string upnp;
    for (int attempt = 0; attempt < 3; attempt++) {
      client_->Stop();
      EXPECT_EQ(StartClient("upnp"), 0);
      upnp = client_->Output();
      if (upnp.find("saw UPnP type") != std::string::npos) break;
    }
    if (upnp.find("saw UPnP type") == std::string::npos) {
      std::cout << "miniupnpd answered none of three searches within 250 ms\n";
    } else {
      EXPECT_NE(upnp.find(v1 ? "saw UPnP type WANIPConnection1" : "saw UPnP type WANIPConnection2"),
                std::string::npos)
          << upnp;
      EXPECT_NE(upnp.find("client.GetExternalIPAddress: , <nil>"), std::string::npos) << upnp;
    }
    EXPECT_NE(upnp.find("\nno mapping"), std::string::npos) << upnp;
    client_->Stop();
    client_.reset();
    gw_->Stop();
    gw_.reset();
  }
}

}  // namespace
}  // namespace testing::portmapclient
