// The exit node as root: a tunnel in a namespace of its own, a veth to a LAN namespace and a far
// namespace beyond it. With both default routes in the tunnel the router starts the kill-switch
// child; what it lets through, what it blocks, and when it goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "testing/nettest/nettest.h"
#include "wgengine/router/osrouter/firewall_testutil_test.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "winapi/fwpuclnt.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"
#include "winapi/testutil_test.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {
namespace {

namespace fs = std::filesystem;

std::vector<base::netip::Prefix> prefixList(std::initializer_list<const char*> l) {
  std::vector<base::netip::Prefix> out;
  for (const char* s : l) out.push_back(*base::netip::ParsePrefix(s));
  return out;
}

// The display names of the base filters and of the permitted prefixes' filters.
std::multiset<std::string> expectedRuleNames(const std::vector<std::string>& v4,
                                             const std::vector<std::string>& v6) {
  std::multiset<std::string> out;
  auto add = [&](const char* action, const std::string& name, bool v4on, bool v6on, bool in,
                 bool outb) {
    for (auto [fam, on] : {std::pair{"IPv4", v4on}, std::pair{"IPv6", v6on}}) {
      if (!on) continue;
      if (in) out.insert(base::Sprintf("%s inbound %s (%s)", action, name, fam));
      if (outb) out.insert(base::Sprintf("%s outbound %s (%s)", action, name, fam));
    }
  };
  for (const char* n : {"unrestricted traffic for Brackwood service", "on TUN", "DNS",
                        "on loopback"}) {
    add("Permit", n, true, true, true, true);
  }
  add("Block", "all", true, true, true, true);
  add("Permit", "DHCP request", true, true, false, true);
  add("Permit", "DHCP response", true, true, true, false);
  add("Permit", "NDP type 133", false, true, false, true);
  add("Permit", "NDP type 134", false, true, true, false);
  add("Permit", "NDP type 135", false, true, true, true);
  add("Permit", "NDP type 136", false, true, true, true);
  add("Permit", "NDP type 137", false, true, true, false);
  for (const auto& p : v4) {
    for (const char* n : {"local route - ", "link-local multicast - ", "broadcast - "}) {
      add("Permit", n + p, true, false, true, true);
    }
  }
  for (const auto& p : v6) {
    for (const char* n : {"local route - ", "link-local multicast - "}) {
      add("Permit", n + p, false, true, true, true);
    }
  }
  return out;
}

// The kill-switch child of this test binary's file that runs, and its parent: {0, 0} for none.
std::pair<pid_t, pid_t> killswitchChild() {
  const std::string want =
      fs::read_symlink("/proc/self/exe").string() + std::string("\0/firewall\0{", 12);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!cmdline.starts_with(want)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    stat >> pid >> comm >> state >> parent;
    if (state != "Z") return {parent, std::stoi(pid)};
  }
  return {0, 0};
}

// Makes the tunnel `name` and a router over it inside ns, and brings the router up; r stays
// null when that fails.
void startRouter(const nettest::Netns& ns, const std::string& name, types::logger::Logf logf,
                 std::shared_ptr<wireguard::tun::Device>& dev, std::shared_ptr<Router>& r) {
  ns.RunIn([&] {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID(name, nullptr, 1280);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev = std::move(*d);
    NewOpts opts;
    opts.Logf = std::move(logf);
    opts.Tun = dev;
    auto made = newUserspaceRouter(opts);
    ASSERT_TRUE(made) << made.error().String();
    r = *made;
    EXPECT_EQ(r->Up(), nullptr);
  });
}

class ExitNodeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    if (nettest::Shell("command -v nft && command -v jq && command -v socat").first != 0) {
      GTEST_SKIP() << "skipped: needs nft, jq and socat";
    }
    signal(SIGPIPE, SIG_IGN);
    unsetenv(kFakeChildEnv);  // the real kill-switch child
    std::string sys = root_.path() + "/Windows/System32";
    fs::create_directories(sys);
    std::ofstream(sys + "/netsh.exe") << kFakeNetsh;
    fs::permissions(sys + "/netsh.exe", fs::perms(0755));

    ns_ = nettest::Netns::New("fwx");
    lan_ = nettest::Netns::New("fwl");
    far_ = nettest::Netns::New("fwf");
    ASSERT_TRUE(ns_ && lan_ && far_);
    nettest::Veth(ns_.get(), "fwup0", "10.83.0.2/24", lan_.get(), "fwlan0", "10.83.0.1/24");
    nettest::Veth(lan_.get(), "fwlan1", "10.84.0.1/24", far_.get(), "fwfar0", "10.84.0.2/24");
    lan_->MustRun("sysctl -qw net.ipv4.ip_forward=1");
    far_->MustRun("ip route add default via 10.84.0.1");
    // The uplink's default route loses against the tunnel's.
    ns_->MustRun("ip route add default via 10.83.0.1 dev fwup0 metric 5000");
    far_->MustRun("ip link set lo up");
    for (int port : {53, 80}) {
      listeners_.push_back(far_->Start(base::Sprintf(
          "exec socat TCP-LISTEN:%d,fork,reuseaddr SYSTEM:'echo far-%d'", port, port)));
    }
  }
  void TearDown() override {
    if (r_) ns_->RunIn([&] { r_->Close(); });
    if (r_ && ns_) {
      // Close stops the child on the apply task; the namespace goes only after that.
      nettest::Eventually([&] { return ruleNames().empty(); }, base::Second * 10);
    }
    r_.reset();
    dev_.reset();
  }

  void StartRouter() {
    startRouter(*ns_, "fwt0", log_->Logf(), dev_, r_);
    ASSERT_TRUE(r_);
  }
  void Set(const Config& cfg) {
    ns_->RunIn([&] { EXPECT_EQ(r_->Set(&cfg), nullptr); });
  }

  // The comments of the kill switch's nftables rules in the tunnel's namespace.
  std::multiset<std::string> ruleNames() {
    auto [rc, out] = ns_->Run(
        "nft -j list ruleset | jq -r '.nftables[] | select(.rule.comment != null) | "
        ".rule.comment'");
    std::multiset<std::string> names;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) names.insert(l);
    }
    return names;
  }
  std::string handles() {
    return ns_->MustRun("nft -j list ruleset | jq -c '[.nftables[] | .rule.handle // empty]'");
  }
  bool ownerTable() {
    std::string tables = ns_->MustRun("nft list tables");
    std::istringstream in(tables);
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("table ")) continue;
      if (ns_->MustRun("nft list " + l.substr(0, l.find_last_not_of(" \n") + 1))
              .find("flags owner") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Whether a process of another file reaches addr: ping bound to the uplink, or socat's TCP
  // bound to it on port.
  bool pings(const std::string& addr) {
    return ns_->Run("ping -I fwup0 -c1 -W1 " + addr + " >/dev/null 2>&1").first == 0;
  }
  bool connects(const std::string& addr, int port) {
    return ns_->Run(base::Sprintf("socat -T2 - TCP:%s:%d,so-bindtodevice=fwup0,connect-timeout=2 "
                                  "</dev/null 2>/dev/null | grep -q far-%d",
                                  addr, port, port))
               .first == 0;
  }

  static Config exitCfg(const char* local, std::vector<base::netip::Prefix> localRoutes) {
    Config cfg;
    cfg.LocalAddrs = prefixList({local});
    cfg.Routes = prefixList({"0.0.0.0/0", "::/0", "100.64.0.0/10"});
    cfg.LocalRoutes = std::move(localRoutes);
    return cfg;
  }

  winapi::testutil::ScopedRoot root_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<nettest::Netns> ns_, lan_, far_;
  std::vector<std::unique_ptr<nettest::Proc>> listeners_;
  std::shared_ptr<wireguard::tun::Device> dev_;
  std::shared_ptr<Router> r_;
};

TEST_F(ExitNodeRoot, KillSwitchFollowsTheDefaultRoutes) {
  StartRouter();
  ASSERT_TRUE(nettest::Eventually([&] { return connects("10.84.0.2", 80); }, base::Second * 5))
      << "the far namespace is out of reach before any kill switch";
  EXPECT_TRUE(pings("10.84.0.2"));

  Set(exitCfg("100.64.0.1/32", prefixList({"10.83.0.0/24", "fd83::/64"})));
  EXPECT_NE(ns_->MustRun("ip route get 10.84.0.2").find("dev fwt0"), std::string::npos);
  const auto want = expectedRuleNames({"10.83.0.0/24"}, {"fd83::/64"});
  ASSERT_EQ(want.size(), 31u + 6 + 4);
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames() == want; }, base::Second * 10))
      << ::testing::PrintToString(ruleNames()) << "\n" << log_->All();
  EXPECT_TRUE(ownerTable());
  EXPECT_TRUE(log_->Has("firewall: fw-child: killswitch enabled, took ")) << log_->All();

  EXPECT_FALSE(pings("10.84.0.2"));
  EXPECT_FALSE(connects("10.84.0.2", 80));
  EXPECT_TRUE(pings("10.83.0.1")) << "a permitted local route";
  EXPECT_TRUE(connects("10.84.0.2", 53)) << "port 53 goes to any address";

  // The same list again, with another address: the child keeps every filter as it is.
  std::string before = handles();
  Set(exitCfg("100.64.0.2/32", prefixList({"10.83.0.0/24", "fd83::/64"})));
  ASSERT_TRUE(nettest::Eventually(
      [&] { return log_->Has("added Brackwood-In rule to allow 100.64.0.2/32"); },
      base::Second * 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child reads the list
  EXPECT_EQ(handles(), before);
  EXPECT_FALSE(log_->Has("set failed")) << log_->All();

  // No default route: the child ends, and its table with it.
  Config noExit = exitCfg("100.64.0.2/32", prefixList({"10.83.0.0/24"}));
  noExit.Routes = prefixList({"100.64.0.0/10"});
  Set(noExit);
  EXPECT_TRUE(nettest::Eventually([&] { return ruleNames().empty(); }, base::Second * 10));
  EXPECT_FALSE(ownerTable());
  EXPECT_TRUE(log_->Has("fw-child: parent process died or requested exit, exiting (EOF)"));
  EXPECT_TRUE(pings("10.84.0.2"));
}

TEST_F(ExitNodeRoot, DaemonSocketsPassOnTheUplinkOthersDoNot) {
  if (nettest::Shell("command -v tcpdump").first != 0) GTEST_SKIP() << "skipped: needs tcpdump";
  StartRouter();
  Set(exitCfg("100.64.0.1/32", {}));
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames().size() == 31; }, base::Second * 10))
      << log_->All();
  // A UDP socket bound to the uplink, marked as every socket of the daemon's file is, or not.
  auto send = [&](bool tagged, uint16_t port) {
    ns_->RunIn([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      if (tagged) winapi::fwp::TagSocket(fd);
      const char dev[] = "fwup0";
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, "10.84.0.2", &to.sin_addr);
      for (int i = 0; i < 3; i++) {
        (void)sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      close(fd);
    });
  };
  auto cap = nettest::Capture::Start(*lan_, "fwlan0", "udp portrange 41641-41642");
  ASSERT_TRUE(cap);
  send(true, 41641);
  send(false, 41642);
  std::string pcap = cap->Stop();
  std::string seen = nettest::Shell("tcpdump -nr " + pcap + " 2>/dev/null").second;
  EXPECT_NE(seen.find("10.84.0.2.41641"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("10.84.0.2.41642"), std::string::npos) << seen;
}

TEST_F(ExitNodeRoot, KilledChildIsReplacedWithItsTable) {
  StartRouter();
  Set(exitCfg("100.64.0.1/32", prefixList({"10.83.0.0/24"})));
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames().size() == 31u + 6; }, base::Second * 10))
      << log_->All();
  pid_t first = killswitchChild().second;
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames().empty(); }, base::Second * 10));
  EXPECT_TRUE(pings("10.84.0.2")) << "no kill switch while its child is gone";
  // The next apply finds the child gone, and its retry starts another one.
  Set(exitCfg("100.64.0.1/32", prefixList({"10.83.0.0/24", "fd83::/64"})));
  EXPECT_TRUE(nettest::Eventually([&] { return ruleNames().size() == 31u + 6 + 4; },
                                  base::Second * 15))
      << log_->All();
  EXPECT_NE(killswitchChild().second, first);
  EXPECT_FALSE(pings("10.84.0.2"));
}

TEST_F(ExitNodeRoot, KilledDaemonTakesItsChildAndTableAlong) {
  std::string self = fs::read_symlink("/proc/self/exe");
  auto daemon = ns_->Start("exec " + self + " osrouter-daemon-role fwt1 10.83.0.0/24");
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames().size() == 31u + 6; },
                                  base::Second * 15))
      << daemon->Output();
  EXPECT_TRUE(ownerTable());
  // The daemon is the parent of the kill-switch child.
  auto [parent, pid] = killswitchChild();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  EXPECT_TRUE(nettest::Eventually([&] { return kill(pid, 0) != 0; }, base::Second * 10))
      << "the child outlived its parent";
  EXPECT_TRUE(nettest::Eventually([&] { return ruleNames().empty(); }, base::Second * 10));
  EXPECT_FALSE(ownerTable());
}

TEST_F(ExitNodeRoot, ChildFedGarbageEndsAndTakesItsTable) {
  std::unique_ptr<wireguard::tun::Device> dev;
  std::unique_ptr<winapi::Process> child;
  ns_->RunIn([&] {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID("fwt2", nullptr, 1280);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev = std::move(*d);
    auto* native = dynamic_cast<wireguard::tun::NativeTun*>(dev.get());
    auto guid = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{native->LUID()});
    ASSERT_TRUE(guid);
    winapi::Command cmd;
    cmd.path = fs::read_symlink("/proc/self/exe");
    cmd.args = {"/firewall", guid->String()};
    auto p = winapi::Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().String();
    child = std::move(*p);
  });
  ASSERT_TRUE(child);
  ASSERT_TRUE(nettest::Eventually([&] { return ruleNames().size() == 31; }, base::Second * 10));
  const std::string garbage = "[\"10.83.0.0/24\"]\n{\"not\": \"a list\"}\n";
  EXPECT_EQ(child->WriteStdin(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())),
            nullptr);
  std::string out;
  uint8_t buf[4096];
  for (int i = 0; i < 1000; i++) {
    auto n = child->ReadStdout(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  auto* exit = base::As<winapi::ExitError>(child->Wait());
  ASSERT_TRUE(exit) << out;
  EXPECT_EQ(exit->ExitCode(), 1);
  EXPECT_NE(out.find("\nparent process died or requested exit, exiting ("), std::string::npos)
      << out;
  EXPECT_TRUE(nettest::Eventually([&] { return ruleNames().empty(); }, base::Second * 10));
}

// The rules as the machine's netsh keeps them: one "Brackwood-In" per address, and the program
// rule for the daemon's file.
TEST(FirewallRulesRoot, NetshShowsARulePerAddressAndTheProgramRule) {
  LK_NETTEST_REQUIRE_ROOT();
  winapi::testutil::ScopedRoot root;
  ASSERT_TRUE(winapi::testutil::InstallSystemProgram(LK_BINDIR, "netsh"));
  auto ns = nettest::Netns::New("fwr");
  ASSERT_TRUE(ns);
  auto log = std::make_shared<LogLines>();
  std::shared_ptr<wireguard::tun::Device> dev;
  std::shared_ptr<Router> r;
  startRouter(*ns, "fwr0", log->Logf(), dev, r);
  ASSERT_TRUE(r);
  ns->RunIn([&] {
    Config cfg;
    cfg.LocalAddrs = prefixList({"100.64.3.4/32", "fd7a:115c:a1e0::34/128"});
    EXPECT_EQ(r->Set(&cfg), nullptr);
  });
  const std::string netsh = winapi::KnownFolder("System") + "/netsh.exe advfirewall firewall ";
  ASSERT_TRUE(nettest::Eventually(
      [&] { return log->Has("added Brackwood-In rule to allow fd7a:115c:a1e0::34/128"); },
      base::Second * 10))
      << log->All();
  auto [rc, in] = nettest::Shell(netsh + "show rule name=Brackwood-In");
  EXPECT_EQ(rc, 0) << in;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(in, "Rule Name:"), 2u) << in;
  for (const char* addr : {"100.64.3.4/32", "fd7a:115c:a1e0::34/128"}) {
    EXPECT_NE(in.find(base::Sprintf("%-38s%s\n", "LocalIP:", addr)), std::string::npos)
        << addr << "\n" << in;
  }
  EXPECT_EQ(count(in, "Profiles:                             Domain,Private"), 2u) << in;
  auto [prc, proc] = nettest::Shell(netsh + "show rule name=Brackwood-Process");
  EXPECT_EQ(prc, 0) << proc;
  EXPECT_EQ(count(proc, "Rule Name:"), 1u) << proc;
  EXPECT_NE(proc.find(base::Sprintf("%-38s%s\n", "Program:",
                                    fs::read_symlink("/proc/self/exe").string())),
            std::string::npos)
      << proc;
  EXPECT_FALSE(log->Has("set failed")) << log->All();
  ns->RunIn([&] { r->Close(); });
  EXPECT_TRUE(nettest::Eventually(
      [&] { return nettest::Shell(netsh + "show rule name=Brackwood-In").first != 0; },
      base::Second * 10))
      << "Close leaves the address rules";
}

}  // namespace
}  // namespace wgengine::router::osrouter
