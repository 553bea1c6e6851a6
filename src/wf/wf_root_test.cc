// The kill switch in a namespace of its own, against a peer namespace over a veth: what
// `nft -j list ruleset` shows and what traffic gets through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "wf/wf.h"
#include "winapi/iphlpapi_netlink.h"
#include "wireguard/tun/native.h"

namespace wf {
namespace {

namespace nettest = ::testing::nettest;

// Started as "<test> /firewall <GUID>" with LK_WF_TEST_CHILD set, the binary is the daemon's
// kill-switch child: it runs the loop on standard input and exits with its status. It runs as a
// test environment, once every static object of the program is made.
class ChildMode : public ::testing::Environment {
 public:
  // Returning here lets an ordinary test run go on; in child mode both ways out call _Exit, so no
  // test runs in the child.
  void SetUp() override {
    if (std::getenv("LK_WF_TEST_CHILD") == nullptr) return;
    std::ifstream f("/proc/self/cmdline");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a NUL byte, so splitting at NUL gives the arguments
    // without an empty one at the end.
    std::vector<std::string> args;
    std::stringstream ss(all);
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    // Status 2 sets a wrong command line apart from the 1 that the loop returns.
    if (args.size() != 3 || args[1] != "/firewall") std::_Exit(2);
    int status = RunKillswitchChild(
        args[2], 0, [](std::string_view format, std::span<const types::logger::Arg> a) {
          std::string line;
          base::fmt_detail::Format(line, format, a, nullptr);
          std::fprintf(stderr, "%s\n", line.c_str());
        });
    // _Exit flushes no stdio buffers, so this is done by hand.
    std::fflush(stderr);
    std::_Exit(status);
  }
};
// The initialiser registers the environment before main runs; gtest owns the object and deletes
// it.
[[maybe_unused]] const auto* kChildMode = ::testing::AddGlobalTestEnvironment(new ChildMode);

// Two namespaces joined by a veth: the firewall under test goes into ns_, and peer_ runs a TCP
// server that greets with "hi". The tunnel device supplies the LUID that the firewall is built
// for.
class KillswitchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    ns_ = nettest::Netns::New("oswf");
    peer_ = nettest::Netns::New("oswfp");
    ASSERT_TRUE(ns_ && peer_);
    nettest::Veth(ns_.get(), "oswf0", "10.71.0.1/24", peer_.get(), "oswf1", "10.71.0.2/24");
    ns_->RunIn([&] {
      auto d = wireguard::tun::CreateTUNWithRequestedGUID("oswft", nullptr, 1280);
      ASSERT_TRUE(d.has_value()) << d.error().String();
      dev_.reset(dynamic_cast<wireguard::tun::NativeTun*>(d->release()));
    });
    // A failed ASSERT inside the lambda leaves only the lambda, and a dynamic_cast to the wrong
    // type gives null, so the device is checked again here.
    ASSERT_TRUE(dev_);
    server_ =
        peer_->Start("exec socat TCP-LISTEN:8071,bind=10.71.0.2,fork,reuseaddr SYSTEM:'echo hi'");
    // The server is a process of its own. Without this wait, a refused connection could be
    // mistaken for a blocked one.
    ASSERT_TRUE(nettest::Eventually(
        [&] { return peer_->Run("ss -ltn | grep -q 10.71.0.2:8071").first == 0; },
        base::Second * 5));
  }

  // The comments of the kill switch's rules, one per line, in order. A listing that overlaps a
  // change another process is committing can come out cut short; it is taken again.
  std::string Rules() {
    // A rule without a comment prints as "-", so it still takes up a line and is counted by
    // RuleCount.
    const std::string cmd =
        "nft -j list ruleset | jq -r '.nftables[] | select(.rule and "
        "(.rule.table | startswith(\"wfp_\"))) | .rule.comment // \"-\"'";
    std::pair<int, std::string> r;
    for (int attempt = 0; attempt < 5; attempt++) {
      r = ns_->Run(cmd);
      if (r.first == 0) return r.second;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "listing the ruleset failed: " << r.second;
    return r.second;
  }
  // Rules prints one line per rule, so the number of newlines is the number of rules, and an empty
  // listing gives 0.
  int RuleCount() {
    std::string r = Rules();
    return int(std::count(r.begin(), r.end(), '\n'));
  }
  bool Ping() { return ns_->Run("ping -c1 -W1 10.71.0.2 >/dev/null 2>&1").first == 0; }
  // The pipeline's status is that of grep: success means the greeting arrived, not merely that a
  // connection opened. The time limit ends the attempt when packets are dropped.
  bool Curl() {
    return ns_->Run("curl -sS --max-time 2 telnet://10.71.0.2:8071 </dev/null | grep -q hi")
               .first == 0;
  }
  // A TCP connection from this program, its socket tagged as the program's own.
  bool OwnConnect() {
    bool ok = false;
    ns_->RunIn([&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The tag must be on the socket before connect, because the filters already judge the first
      // packet.
      winapi::fwp::TagSocket(fd);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(8071);
      inet_pton(AF_INET, "10.71.0.2", &sa.sin_addr);
      ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
    });
    return ok;
  }

  // Members are destroyed in reverse order, so the server and the device go before the namespaces
  // they live in.
  std::unique_ptr<nettest::Netns> ns_, peer_;
  std::unique_ptr<wireguard::tun::NativeTun> dev_;
  std::unique_ptr<nettest::Proc> server_;
};

TEST_F(KillswitchRoot, BlocksAndAdmits) {
  // Proves that the link works without the firewall, so that a failed ping further down means
  // blocking.
  ASSERT_TRUE(Ping());
  std::unique_ptr<Firewall> fw;
  // The firewall is made inside ns_ so that its filters land there. If New fails, fw stays null
  // and the check after the lambda ends the test.
  ns_->RunIn([&] {
    auto f = Firewall::New(dev_->LUID());
    ASSERT_TRUE(f) << f.error().String();
    fw = std::move(*f);
  });
  ASSERT_TRUE(fw);
  // 31 base filters, after one flow rule per chain.
  EXPECT_EQ(RuleCount(), 33);
  std::string rules = Rules();
  for (const char* name : {"Permit inbound unrestricted traffic for Brackwood service (IPv4)",
                           "Permit outbound DNS (IPv6)", "Permit inbound NDP type 134 (IPv6)",
                           "Permit outbound DHCP request (IPv4)", "Block outbound all (IPv6)"}) {
    EXPECT_NE(rules.find(name), std::string::npos) << name;
  }
  // Ping and curl carry no tag and their destination is not a permitted route yet, so they are
  // blocked. The tagged socket and loopback get through under the base filters.
  EXPECT_FALSE(Ping());
  EXPECT_FALSE(Curl());
  EXPECT_TRUE(OwnConnect());
  EXPECT_EQ(ns_->Run("ping -c1 -W1 127.0.0.1 >/dev/null").first, 0);

  // Applies the list inside ns_ and brings the error out through a captured variable. The prefixes
  // are dereferenced unchecked, so they must be valid literals.
  auto update = [&](std::vector<const char*> ps) {
    std::vector<base::netip::Prefix> v;
    for (const char* p : ps) v.push_back(*base::netip::ParsePrefix(p));
    base::Error err;
    ns_->RunIn([&] { err = fw->UpdatePermittedRoutes(v); });
    return err;
  };
  ASSERT_EQ(update({"10.71.0.0/24", "fd00:71::/64"}), nullptr);
  // The IPv4 prefix adds 6 rules and the IPv6 prefix 4; the IPv6 one gets no broadcast rule, as
  // checked below.
  EXPECT_EQ(RuleCount(), 33 + 6 + 4);
  EXPECT_NE(Rules().find("Permit inbound local route - 10.71.0.0/24 (IPv4)"), std::string::npos);
  EXPECT_EQ(Rules().find("broadcast - fd00:71::/64"), std::string::npos);
  EXPECT_TRUE(Ping());
  EXPECT_TRUE(Curl());

  // The same list again changes nothing on the platform: the rules keep their handles.
  std::string before = ns_->MustRun("nft -a list ruleset");
  ASSERT_EQ(update({"10.71.0.0/24", "fd00:71::/64"}), nullptr);
  EXPECT_EQ(ns_->MustRun("nft -a list ruleset"), before);

  // An empty list withdraws both routes and leaves the 33 base rules in place, so the peer is out
  // of reach again.
  ASSERT_EQ(update({}), nullptr);
  EXPECT_EQ(RuleCount(), 33);
  EXPECT_FALSE(Ping());

  // Closing the engine handle, as the process's end does, removes every filter.
  ns_->RunIn([&] { EXPECT_EQ(winapi::fwp::FwpmEngineClose0(fw->Session().Handle()), 0u); });
  EXPECT_EQ(RuleCount(), 0);
  EXPECT_TRUE(Ping());
}

TEST_F(KillswitchRoot, ChildFollowsItsPipeAndExitsWhenItCloses) {
  std::string guid;
  ns_->RunIn([&] {
    auto g = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{dev_->LUID()});
    ASSERT_TRUE(g);
    guid = g->String();
  });
  ::testing::TmpName dir("oswf-XXXXXX");
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminator, which is also why it was given one byte less than the buffer
  // holds.
  self[n] = 0;
  auto child = ns_->Start(
      base::Sprintf("LK_WF_TEST_CHILD=1 %s /firewall '%s' < %s; echo status=$?", self, guid, fifo));
  signal(SIGPIPE, SIG_IGN);  // a child that died makes writes fail, not the test
  // Opening a fifo for writing blocks until a reader opens it, so this returns once the shell has
  // opened it as the child's standard input.
  int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  std::string msg = "[\"10.71.0.0/24\"]\n";
  ASSERT_EQ(write(w, msg.data(), msg.size()), ssize_t(msg.size()));
  // The child works at its own pace, so the count is polled: 33 base rules plus 6 for one IPv4
  // prefix make 39.
  EXPECT_TRUE(nettest::Eventually([&] { return RuleCount() == 39; }, base::Second * 10))
      << child->Output();
  EXPECT_TRUE(Ping());
  // A null decodes to a list without prefixes, which takes the route's 6 rules away again.
  msg = "null\n";
  ASSERT_EQ(write(w, msg.data(), msg.size()), ssize_t(msg.size()));
  EXPECT_TRUE(nettest::Eventually([&] { return RuleCount() == 33; }, base::Second * 10));
  EXPECT_FALSE(Ping());
  // This is the fifo's only writer, so closing it gives the child the end of its input.
  close(w);
  EXPECT_TRUE(nettest::Eventually([&] { return !child->Running(); }, base::Second * 10));
  std::string out = child->Output();
  EXPECT_NE(out.find("killswitch subprocess starting, larkspire GUID is " + guid),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("killswitch enabled, took "), std::string::npos) << out;
  EXPECT_NE(out.find("parent process died or requested exit, exiting (EOF)"), std::string::npos)
      << out;
  // The shell prints the child's status; 1 is expected here too, although the input ended in the
  // normal way.
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  // The child's session ended with its process and took the base rules along.
  EXPECT_EQ(RuleCount(), 0);
  unlink(fifo.c_str());
  rmdir(dir);
}

// Both calls are expected to fail before any input is read, so -1 will do as the descriptor. The
// error is the second of two logged lines.
TEST(KillswitchChild, BadArguments) {
  std::vector<std::string> lines;
  auto logf = [&](std::string_view format, std::span<const types::logger::Arg> a) {
    std::string line;
    base::fmt_detail::Format(line, format, a, nullptr);
    lines.push_back(line);
  };
  EXPECT_EQ(RunKillswitchChild("not-a-guid", -1, logf), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "invalid GUID \"not-a-guid\": invalid GUID syntax");
  lines.clear();
  EXPECT_EQ(RunKillswitchChild("{00000000-0000-0000-0000-0000000000AB}", -1, logf), 1);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(
      lines[1].rfind("no interface with GUID \"{00000000-0000-0000-0000-0000000000AB}\": ", 0), 0u);
}

// The connect layer reads as outbound and the receive/accept layer as inbound; a zero GUID is none
// of the four layers and gives an empty name.
TEST(RuleName, ActionDirectionFamily) {
  EXPECT_EQ(ruleName(wfp::Action::Block, wfp::LayerALEAuthConnectV6, "all"),
            "Block outbound all (IPv6)");
  EXPECT_EQ(
      ruleName(wfp::Action::Permit, wfp::LayerALEAuthRecvAcceptV4, "local route - 10.0.0.0/8"),
      "Permit inbound local route - 10.0.0.0/8 (IPv4)");
  EXPECT_EQ(ruleName(wfp::Action::Permit, winapi::GUID{}, "x"), "");
}

}  // namespace
}  // namespace wf
