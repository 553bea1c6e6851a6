// ostrel debug lk2021 against the test coordination server in a namespace of its own: the port
// flag with nftables rejecting the other port, an IPv6 connect address, a dial plan whose first
// candidate is blackholed, the key fetch through a TLS CONNECT proxy, and a server whose key
// answer is not its channel key. Both attempts failing is exit status 1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace {

namespace nt = ::testing::nettest;

std::string bin(const std::string& name) { return std::string(LK_BINDIR) + "/" + name; }

class LK2021 : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    for (const char* tool : {"nft", "openssl", "/usr/bin/python3"})
      if (nt::Shell(std::string("command -v ") + tool).first != 0)
        GTEST_SKIP() << "skipped: needs " << tool;
    ::testing::TmpName t("lk2021-XXXXXX");
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t.str();
    // The node's namespace holds the coordination server on every address; the second one, linked
    // by a veth, a server whose key answer lies and the two CONNECT proxies.
    ns_ = nt::Netns::New("cl1");
    far_ = nt::Netns::New("cl2");
    ASSERT_TRUE(ns_ && far_);
    nt::Veth(ns_.get(), "cl1v", "10.118.1.1/24", far_.get(), "cl2v", "10.118.1.2/24");
    ns_->MustRun(
        "sysctl -qw net.ipv6.conf.lo.disable_ipv6=0; "
        "for a in 1 2 9; do ip addr add 10.118.0.$a/32 dev lo; done; "
        "ip -6 addr add fd00:118::2/128 dev lo nodad; "
        "nft add table inet cl1; "
        "nft add chain inet cl1 out '{ type filter hook output priority 0; }'; "
        "nft add chain inet cl1 blackhole '{ type filter hook output priority -1; }'; "
        "nft add rule inet cl1 blackhole ip daddr 10.118.0.9 drop");
    far_->MustRun(
        "for a in 3 5 6; do ip addr add 10.118.1.$a/32 dev lo; done; "
        "ip route add 10.118.0.0/24 via 10.118.1.1");
    // One test CA; the server certificate names every address the tests dial by TLS.
    const std::string mk =
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=cl1-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=coord "
        "-keyout key.pem -out req.csr"
        " && printf 'subjectAltName=IP:10.118.0.1,IP:10.118.0.2,"
        "IP:10.118.1.3,IP:10.118.1.5,IP:10.118.1.6,IP:fd00:118::2\\n' >ext"
        " && openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out cert.pem 2>&1";
    auto [rc, out] = nt::Shell(mk + " >/dev/null 2>&1");
    ASSERT_EQ(rc, 0) << out;
    const std::string tls = " --tls-cert " + dir_ + "/cert.pem --tls-key " + dir_ + "/key.pem";
    coord_ = ns_->Start(bin("ostrel-testcoord") + " --listen '[::]:80' --tls-listen '[::]:443'" +
                        tls + " --no-dns");
    liar_ = far_->Start(bin("ostrel-testcoord") +
                        " --listen 10.118.1.3:80 --tls-listen 10.118.1.3:443 --announce-wrong-key" +
                        tls + " --no-dns");
    const std::string proxy = "/usr/bin/python3 " LK_TESTDATA "/ace_proxy.py ";
    ace_ = far_->Start(proxy + "10.118.1.5 443 " + dir_ + "/cert.pem " + dir_ + "/key.pem");
    badACE_ =
        far_->Start(proxy + "10.118.1.6 443 " + dir_ + "/cert.pem " + dir_ + "/key.pem hello");
    ASSERT_TRUE(nt::Eventually(
        [&] {
          return coord_->Output().find("noise-key") != std::string::npos &&
                 liar_->Output().find("noise-key") != std::string::npos &&
                 ace_->Output().find("listening") != std::string::npos &&
                 badACE_->Output().find("listening") != std::string::npos;
        },
        20 * base::Second))
        << coord_->Output() << liar_->Output() << ace_->Output() << badACE_->Output();
  }
  void TearDown() override {
    for (auto* p : {&coord_, &liar_, &ace_, &badACE_})
      if (*p) (*p)->Stop();
    ns_.reset();
    far_.reset();
    if (!dir_.empty()) nt::Shell("rm -rf '" + dir_ + "'");
  }

  // Runs ostrel debug lk2021 with args in the namespace, with only the rule given in the output
  // chain; standard output and error merged.
  std::pair<int, std::string> Run(const std::string& args, const std::string& rule = "") {
    ns_->MustRun("nft flush chain inet cl1 out" +
                 (rule.empty() ? "" : "; nft add rule inet cl1 out " + rule));
    return ns_->Run("cd " + dir_ + " && env SSL_CERT_FILE=" + dir_ +
                    "/ca.pem LK_WINAPI_ROOT=" + dir_ + " timeout 60 " + bin("ostrel") +
                    " debug lk2021 " + args + " </dev/null 2>&1");
  }

  std::string dir_;
  std::unique_ptr<nt::Netns> ns_, far_;
  std::unique_ptr<nt::Proc> coord_, liar_, ace_, badACE_;
};

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(LK2021, PortsAddressesAndPlans) {
  const std::string whoami = "whoami response: \"{\\\"MachineKey\\\":\\\"mkey:";
  struct Case {
    std::string name, args, rule;
    int rc;
    std::vector<std::string> want, notWant;
  };
  const Case cases[] = {
      {"no host", "", "", 1, {"--host is required"}, {"Fetching keys"}},
      {"bad port",
       "--host 10.118.0.1 --force-port 8080",
       "",
       1,
       {"invalid --force-port value \"8080\"; must be \"80\" or \"443\""},
       {"Fetching keys"}},
      {"port 80, 443 rejected",
       "--host 10.118.0.1 --connect-ip 10.118.0.2 --force-port 80 --version 100",
       "ip daddr 10.118.0.2 tcp dport 443 reject with tcp reset",
       0,
       {"Fetching keys from https://10.118.0.1/key?v=100 ...",
        "Dial(\"tcp\", \"10.118.0.2:80\") = ", "GotConn: ", "did noise handshake",
        "final underlying conn: ", whoami},
       {"10.118.0.2:443", "error on attempt"}},
      {"port 443, 80 rejected",
       "--host 10.118.0.1 --connect-ip 10.118.0.2 --force-port 443",
       "ip daddr 10.118.0.2 tcp dport 80 reject with tcp reset",
       0,
       {"Dial(\"tcp\", \"10.118.0.2:443\") = ", whoami},
       {"10.118.0.2:80", "error on attempt"}},
      // The fallback to 443 is refused by the flag: both attempts fail, and so does the command.
      {"port 80, 80 rejected",
       "--host 10.118.0.1 --connect-ip 10.118.0.2 --force-port 80",
       "ip daddr 10.118.0.2 tcp dport 80 reject with tcp reset",
       1,
       {"dial to port 443 disabled by --force-port=80",
        "error on attempt 1/2: ", "error on attempt 2/2: "},
       {whoami}},
      {"IPv6 connect address",
       "--host 10.118.0.1 --connect-ip fd00:118::2 --verbose",
       "",
       0,
       {"Fetching keys from https://10.118.0.1/key?v=148 ...",
        "got public key: mkey:", "Dial(\"tcp\", \"[fd00:118::2]:80\") = ", whoami},
       {"Dial(\"tcp\", \"10.118.0.1:80\")"}},
      {"blackholed candidate",
       "--host 10.118.0.1 --dial-plan plan.json",
       "",
       0,
       {"Dial(\"tcp\", \"10.118.0.9:80\") ...", "falling back to DNS",
        "Dial(\"tcp\", \"10.118.0.1:", whoami},
       {"error on attempt"}},
      {"missing plan",
       "--host 10.118.0.1 --dial-plan nothere.json",
       "",
       1,
       {"reading dial plan JSON file: open nothere.json: No such file or directory"},
       {"Dial("}},
      {"key answer 404",
       "--host 10.118.0.1/x",
       "",
       1,
       {"Status: 404 Not Found\n", "404 Not Found"},
       {"Dial("}},
      {"wrong key answer",
       "--host 10.118.1.3",
       "",
       1,
       {"error on attempt 1/2: ", "error on attempt 2/2: "},
       {whoami}},
  };
  std::ofstream(dir_ + "/plan.json")
      << R"({"Candidates":[{"IP":"10.118.0.9","DialTimeoutSec":1}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rc, out] = Run(c.args, c.rule);
    EXPECT_EQ(rc, c.rc) << out;
    for (const auto& w : c.want) EXPECT_TRUE(has(out, w)) << "want " << w << " in\n" << out;
    for (const auto& w : c.notWant) EXPECT_FALSE(has(out, w)) << "unwanted " << w << " in\n" << out;
    EXPECT_FALSE(has(out, "privkey:")) << out;
  }
}

// The key fetch goes through the ACE server; the channel's ACE candidate is refused by this
// build, so the dialer falls back to the host. A proxy that sends bytes after its answer fails
// the key fetch.
TEST_F(LK2021, ThroughACEServer) {
  auto [rc, out] = Run("--host 10.118.0.1 --ace 10.118.1.5");
  EXPECT_EQ(rc, 0) << out;
  for (const std::string w :
       {"using ACE server \"10.118.1.5\"", "Fetching keys from https://10.118.0.1/key?v=148",
        "feature not included in this build", "falling back to DNS",
        "whoami response: \"{\\\"MachineKey\\\":\\\"mkey:"})
    EXPECT_TRUE(has(out, w)) << "want " << w << " in\n" << out;
  EXPECT_TRUE(has(ace_->Output(), "CONNECT 10.118.0.1:443")) << ace_->Output();

  auto [rc2, out2] = Run("--host 10.118.0.1 --ace 10.118.1.6");
  EXPECT_EQ(rc2, 1) << out2;
  EXPECT_TRUE(has(out2, "Do: ")) << out2;
  EXPECT_TRUE(has(out2, "unexpected 5 bytes of buffered data after ACE CONNECT")) << out2;
  EXPECT_FALSE(has(out2, "Dial(")) << out2;
}

}  // namespace
