// The relay-region check against real servers in network namespaces: the test VARU server
// (TLS on IPv4 and IPv6), coturn for STUN, a plain HTTP server on port 80, a load balancer
// (nftables round-robin) in front of two VARU servers with different keys, a closed port, a
// port-80 server that accepts and never answers, and a STUN port nobody serves. The check runs
// in a client namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/time.h"
#include "net/tlsdial/tlsdial.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "vav/localapi/varuregion/varuregion.h"

namespace localapi::varuregion {
namespace {

namespace nt = ::testing::nettest;
namespace vs = ::testing::varuserver;

using Lines = std::optional<std::vector<std::string>>;

constexpr const char* kHub = "10.73.1.1";    // VARU server A (443), coturn, HTTP on 80
constexpr const char* kHub6 = "fd73::1";     // VARU server A on IPv6
constexpr const char* kVIP = "10.73.1.3";    // round-robin to A and B
constexpr const char* kB = "10.73.1.4";      // VARU server B, another key
constexpr const char* kStall = "10.73.1.6";  // port 80 accepts and never answers
constexpr const char* kClient = "10.73.1.2";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

larkcfg::VARUNode node(std::string host, std::string v6, int varuPort = 443) {
  larkcfg::VARUNode n;
  n.Name = n.HostName = std::move(host);
  n.IPv6 = std::move(v6);
  n.VARUPort = varuPort;
  return n;
}

class VARURegionNs : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    if (nt::Shell("command -v turnserver").first != 0) GTEST_SKIP() << "skipped: needs coturn";
    hub_ = nt::Netns::New("regionh");
    cli_ = nt::Netns::New("regionc");
    ASSERT_TRUE(hub_ && cli_);
    for (auto* ns : {hub_.get(), cli_.get()}) {
      ns->MustRun("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
    }
    nt::Bridge(*hub_, "br0");
    hub_->MustRun(
        base::Sprintf("ip addr add %s/24 dev br0 && ip addr add %s/64 dev br0", kHub, kHub6));
    for (const char* a : {kVIP, kB, kStall}) {
      hub_->MustRun(base::Sprintf("ip addr add %s/32 dev br0", a));
    }
    nt::Attach(*hub_, "br0", *cli_, "eth0", std::string(kClient) + "/24");
    cli_->MustRun("ip addr add fd73::2/64 dev eth0");
    // A load balancer: new connections to the VIP go to A and B in turn.
    const int pid = getpid();
    hub_->MustRun(base::Sprintf(
        "nft add table ip region%d && "
        "nft 'add chain ip region%d pre { type nat hook prerouting priority -100; }' && "
        "nft 'add rule ip region%d pre ip daddr %s tcp dport 443 dnat to numgen inc mod 2 map "
        "{ 0 : %s, 1 : %s }'",
        pid, pid, pid, kVIP, kHub, kB));

    ::testing::TmpName tmpl("region-XXXXXX");
    dir_ = mkdtemp(tmpl);
    base::tls::CertPool roots;
    startVARU("a", {kHub, kHub6, kVIP}, {std::string(kHub) + ":443", "[fd73::1]:443"}, roots);
    startVARU("b", {kVIP}, {std::string(kB) + ":443"}, roots);
    net::tlsdial::SetSystemRootsForTest(roots);

    procs_.push_back(hub_->Start(base::Sprintf(
        "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
        "--pidfile=%s/region-turn-%d.pid -L %s -L %s",
        ::testing::TmpDir(), pid, kHub, kVIP)));
    procs_.push_back(
        hub_->Start(base::Sprintf("exec /usr/bin/python3 -m http.server 80 --bind %s", kHub)));
    procs_.push_back(hub_->Start(
        base::Sprintf("exec /usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
                      "s.bind((\"%s\",80)); s.listen(); time.sleep(120)'",
                      kStall)));
    ASSERT_TRUE(nt::Eventually(
        [&] {
          return cli_->Run(base::Sprintf("timeout 1 turnutils_stunclient %s", kHub)).first == 0 &&
                 cli_->Run(base::Sprintf("curl -s -o /dev/null http://%s/", kHub)).first == 0;
        },
        10 * base::Second))
        << procs_[0]->Output() << procs_[1]->Output();
  }

  void TearDown() override {
    net::tlsdial::SetSystemRootsForTest(std::nullopt);
    for (auto& p : procs_) p->Stop();
    servers_.clear();
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }

  // Starts a VARU server with a key of its own on each address, its certificate for names.
  void startVARU(const std::string& tag, const std::vector<std::string>& names,
                 const std::vector<std::string>& addrs, base::tls::CertPool& roots) {
    const std::string d = dir_ + "/" + tag;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    auto key = types::key::NewNode();
    auto files = vs::MakeTestCerts(d, names, key.Public());
    ASSERT_TRUE(files) << files.error().String();
    ASSERT_EQ(roots.AppendCertsFromPEM(readFile(files->CAFile)), nullptr);
    if (certFileA_.empty()) certFileA_ = files->CertFile;
    auto cert = vs::LoadCert(*files, true);
    ASSERT_TRUE(cert) << cert.error().String();
    for (const auto& a : addrs) {
      vs::Options o;
      o.PrivateKey = key;
      o.TLSCert = *cert;
      o.ListenAddr = a;
      hub_->RunIn([&] {
        servers_.push_back(std::make_unique<vs::Server>(o));
        ASSERT_EQ(servers_.back()->Start(), nullptr) << a;
      });
    }
  }

  // Runs the check of region "r" (ID 1) holding nodes, inside the client namespace, beside a
  // second region so that the single-region warning stays out.
  vav::ipnstate::DebugVARURegionReport check(std::vector<larkcfg::VARUNode> nodes,
                                             base::Duration* took = nullptr) {
    larkcfg::VARUMap dm;
    dm.Regions.emplace();
    for (int id : {1, 2}) {
      larkcfg::VARURegion r;
      (void)r.RegionID.UnmarshalText(std::to_string(id));
      r.RegionCode = id == 1 ? "r" : "other";
      r.Nodes.emplace();
      for (auto& n : nodes) r.Nodes->push_back(n);
      (*dm.Regions)[r.RegionID] = r;
    }
    vav::ipnstate::DebugVARURegionReport rep;
    cli_->RunIn([&] {
      const base::Time start = base::Now();
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 30 * base::Second);
      rep = CheckVARURegion(ctx, &dm, "r", {});
      cancel();
      if (took) *took = base::Now().Sub(start);
    });
    return rep;
  }

  std::unique_ptr<nt::Netns> hub_, cli_;
  std::vector<std::unique_ptr<vs::Server>> servers_;
  std::vector<std::unique_ptr<nt::Proc>> procs_;
  std::string dir_;
  std::string certFileA_;  // server A's leaf certificate
};

TEST_F(VARURegionNs, GoodRegionClosedPortAndChangingKey) {
  const std::string host = base::Sprintf("\"%s\"", kHub);
  {
    SCOPED_TRACE("good region");
    auto rep = check({node(kHub, kHub6)});
    ASSERT_TRUE(rep.Info) << "no info lines";
    ASSERT_EQ(rep.Info->size(), 4u);
    EXPECT_EQ((*rep.Info)[0], "Region 1 == \"r\"");
    EXPECT_EQ((*rep.Info)[1], "Node " + host + " has working IPv4 and IPv6 connectivity");
    EXPECT_EQ((*rep.Info)[2], "Successfully established a VARU connection with node " + host);
    EXPECT_EQ(
        (*rep.Info)[3].rfind("Node " + host + " returned IPv4 STUN response: " + kClient + ":", 0),
        0u)
        << (*rep.Info)[3];
    EXPECT_EQ(rep.Warnings, Lines{});
    EXPECT_EQ(rep.Errors, Lines{});
    // Five logins, over either family (the VARU client races them).
    EXPECT_EQ(servers_[0]->Logins() + servers_[1]->Logins(), 5u);
  }
  {
    SCOPED_TRACE("closed port: no VARU and no STUN lines");
    auto rep = check({node(kHub, kHub6, 4444)});
    EXPECT_EQ(rep.Info, Lines{{"Region 1 == \"r\""}});
    EXPECT_EQ(rep.Warnings, Lines{});
    ASSERT_TRUE(rep.Errors);
    ASSERT_EQ(rep.Errors->size(), 2u);
    EXPECT_EQ((*rep.Errors)[0].rfind(
                  "Error connecting to node " + host + " @ \"" + kHub + ":4444\" over IPv4: ", 0),
              0u)
        << (*rep.Errors)[0];
    EXPECT_EQ((*rep.Errors)[1].rfind(
                  "Error connecting to node " + host + " @ \"[fd73::1]:4444\" over IPv6: ", 0),
              0u)
        << (*rep.Errors)[1];
  }
  {
    SCOPED_TRACE("a server key that changes between logins");
    const std::string vip = base::Sprintf("\"%s\"", kVIP);
    // IPv4 only, so that every login goes through the balancer (the VARU client would race
    // IPv6 to server A alone): the IPv6 leg fails, and the logins alternate between A and B.
    auto rep = check({node(kVIP, "none")});
    ASSERT_TRUE(rep.Info);
    EXPECT_EQ(std::count(rep.Info->begin(), rep.Info->end(),
                         "Successfully established a VARU connection with node " + vip),
              1);
    ASSERT_TRUE(rep.Errors);
    ASSERT_EQ(rep.Errors->size(), 2u);
    EXPECT_EQ((*rep.Errors)[0].rfind(
                  "Error connecting to node " + vip + " @ \"none:443\" over IPv6: ", 0),
              0u)
        << (*rep.Errors)[0];
    EXPECT_EQ((*rep.Errors)[1],
              "Received multiple server public keys (2); is the VARU server behind a load "
              "balancer?");
  }
}

TEST_F(VARURegionNs, CertificatePins) {
  auto [rc, pin] =
      nt::Shell("openssl x509 -in " + certFileA_ + " -outform DER | sha256sum | cut -d' ' -f1");
  ASSERT_EQ(rc, 0) << pin;
  pin.erase(pin.find_last_not_of('\n') + 1);
  const std::string host = base::Sprintf("\"%s\"", kHub);
  larkcfg::VARUNode n = node(kHub, kHub6);
  n.STUNPort = -1;  // no STUN: only the TLS and VARU lines matter here
  n.CertName = "sha256-raw:" + pin;
  auto rep = check({n});
  EXPECT_EQ(rep.Info,
            Lines({"Region 1 == \"r\"", "Node " + host + " has working IPv4 and IPv6 connectivity",
                   "Successfully established a VARU connection with node " + host}));
  EXPECT_EQ(rep.Errors, Lines{});

  n.CertName = "sha256-raw:" + std::string(64, '0');
  rep = check({n});
  EXPECT_EQ(rep.Info, Lines{{"Region 1 == \"r\""}});
  ASSERT_TRUE(rep.Errors);
  ASSERT_EQ(rep.Errors->size(), 2u);
  EXPECT_EQ((*rep.Errors)[0].rfind("Error upgrading connection to node " + host + " @ \"" + kHub +
                                       ":443\" to TLS over IPv4: ",
                                   0),
            0u)
      << (*rep.Errors)[0];
  EXPECT_EQ((*rep.Errors)[1].rfind("Error upgrading connection to node " + host +
                                       " @ \"[fd73::1]:443\" to TLS over IPv6: ",
                                   0),
            0u)
      << (*rep.Errors)[1];
}

TEST_F(VARURegionNs, SilentServersCostFiveSecondsEach) {
  {
    // The port-80 server takes the connection and never answers: the GET gives up at 5 s.
    SCOPED_TRACE("captive portal that never answers");
    base::Duration took;
    auto rep = check({node(kStall, "", 4444)}, &took);
    ASSERT_TRUE(rep.Warnings);
    ASSERT_EQ(rep.Warnings->size(), 1u);
    EXPECT_EQ((*rep.Warnings)[0].rfind(base::Sprintf("Error making request to the captive portal "
                                                     "check \"http://%s/generate_204?t=",
                                                     kStall),
                                       0),
              0u)
        << (*rep.Warnings)[0];
    EXPECT_NE((*rep.Warnings)[0].find("\"; is port 80 blocked?"), std::string::npos);
    EXPECT_GE(took.Milliseconds(), 4500);
    EXPECT_LT(took.Milliseconds(), 8000);
  }
  {
    SCOPED_TRACE("STUN port nobody serves");
    larkcfg::VARUNode n = node("stun.invalid", "");
    n.IPv4 = kHub;
    n.STUNOnly = true;
    n.STUNPort = 3490;  // coturn also answers on 3479
    base::Duration took;
    auto rep = check({n}, &took);
    EXPECT_EQ(rep.Info,
              Lines({"Region 1 == \"r\"",
                     "Node \"stun.invalid\" is marked STUNOnly; skipped non-STUN checks"}));
    EXPECT_EQ(rep.Warnings, Lines{{"Node \"stun.invalid\" did not return an IPv4 STUN response"}});
    EXPECT_EQ(rep.Errors, Lines{});
    EXPECT_GE(took.Milliseconds(), 4500);
    EXPECT_LT(took.Milliseconds(), 8000);
  }
}

}  // namespace
}  // namespace localapi::varuregion
