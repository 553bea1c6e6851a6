// The configurator end to end: its registry state carried to systemd-resolved by the DNS client
// service, checked with resolvectl. Resolved runs in the test's own network namespace and mount
// namespace (tmpfs /run) on a private D-Bus daemon; nothing of the machine's is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "net/dns/manager.h"
#include "net/dns/manager_windows.h"
#include "net/dns/nrpt.h"
#include "net/netmon/netmon.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "util/coalescedop/coalescedop.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/winutil/gp/gp.h"
#include "winapi/dnsclient.h"
#include "winapi/guid.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/knownfolders.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"

namespace net::dns {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using winapi::HKEY;
using winapi::Key;
using namespace std::chrono_literals;

constexpr std::string_view kTunGUID = "{0B7C2E5D-4A91-4F3E-9D62-7E1A3C8B5F40}";

base::netip::Addr IP(std::string_view s) { return base::netip::MustParseAddr(s); }

class ResolvedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::nettest::MissingPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool :
         {"/usr/lib/systemd/systemd-resolved", "/usr/bin/resolvectl", "/usr/bin/dbus-daemon"}) {
      if (access(tool, X_OK) != 0)
        GTEST_SKIP() << "needs " << tool << " (systemd-resolved, dbus-daemon)";
    }
    ::testing::TmpName tmpl("dnsresolved.XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Resolved drops to its own user and must reach the bus socket.
    chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/bus.conf") << base::Sprintf(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
        "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n",
        dir_);
    bus_ = testing::nettest::StartHere("exec dbus-daemon --nofork --config-file=" + dir_ +
                                       "/bus.conf");
    ASSERT_TRUE(testing::nettest::Eventually([&] { return std::filesystem::exists(dir_ + "/bus"); },
                                             5 * base::Second));
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldBus_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);

    ns_ = testing::nettest::Netns::New("dnsrsv");
    ASSERT_TRUE(ns_);
    ns_->MustRun(
        "ip tuntap add dev t0 mode tun && ip link set t0 up && ip addr add 100.64.0.1/32 dev t0 && "
        "ip link add e0 type veth peer name e1 && ip link set e0 up && ip link set e1 up && "
        "ip addr add 192.0.2.10/24 dev e0");
    ns_->RunIn([] {
      auto err = winapi::SetInterfaceGuid(if_nametoindex("t0"), *winapi::GUID::Parse(kTunGUID));
      EXPECT_FALSE(err) << err.String();
    });
    // The adapter's interface keys, as the tunnel driver makes them.
    for (std::string_view p :
         {kTcpipInterfacesPrefix, kTcpip6InterfacesPrefix, kNetBTInterfacesPrefix}) {
      ASSERT_TRUE(Key::Create(HKEY::kLocalMachine, std::string(p) + std::string(kTunGUID),
                              winapi::KEY_WRITE));
    }
    std::filesystem::create_directories(winapi::KnownFolder("System"));
    std::filesystem::copy_file(LK_IPCONFIG_EXE, winapi::KnownFolder("System") + "/ipconfig.exe");
    hosts_ = root_.path() + "/hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n";
    SetHostsFileForTest(hosts_);
    StartResolved();
  }

  void StartResolved() {
    resolved_ = ns_->Start(
        "exec unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/resolve && "
        "chown systemd-resolve: /run/systemd/resolve && exec /usr/lib/systemd/systemd-resolved'");
    ASSERT_TRUE(
        testing::nettest::Eventually([] { return winapi::ResolvedAnswers(); }, 10 * base::Second))
        << resolved_->Output();
  }

  void TearDown() override {
    Quiesce();
    SetHostsFileForTest("");
    resolved_.reset();
    ns_.reset();
    bus_.reset();
    if (oldBus_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Status(const std::string& link) {
    return ns_->Run("resolvectl status " + link).second;
  }
  // Waits until resolvectl's view of link satisfies pred; returns the last view.
  std::string StatusWhen(const std::string& link,
                         const std::function<bool(const std::string&)>& pred) {
    std::string s;
    testing::nettest::Eventually([&] { return pred(s = Status(link)); }, 10 * base::Second);
    return s;
  }
  static auto Has(std::string sub) {
    return [sub](const std::string& s) { return s.find(sub) != std::string::npos; };
  }
  // All of has and none of lacks: the service applies a change in several calls.
  static auto State(std::vector<std::string> has, std::vector<std::string> lacks = {}) {
    return [has, lacks](const std::string& s) {
      return std::all_of(has.begin(), has.end(),
                         [&](const std::string& h) { return s.find(h) != std::string::npos; }) &&
             std::none_of(lacks.begin(), lacks.end(),
                          [&](const std::string& l) { return s.find(l) != std::string::npos; });
    };
  }
  // Lets the configurators' background work end: it reads the environment, which the
  // fixture changes, and logs into logs_.
  void Quiesce() {
    registerDNSOp().Wait();
    flushDNSOp().Wait();
    testing::nettest::Eventually([&] { return logs_.Matching("WSL: ").size() >= made_; },
                                 5 * base::Second);
  }
  std::shared_ptr<OSConfigurator> New() {
    auto c =
        NewOSConfigurator(logs_.Logf(), nullptr, nullptr, &policy_, nullptr, std::string(kTunGUID));
    EXPECT_TRUE(c) << c.error().String();
    made_ += c.has_value();
    return c ? *c : nullptr;
  }

  winapi::testutil::ScopedRoot root_;
  types::logger::testing::Capture logs_;
  size_t made_ = 0;  // configurators made
  util::syspolicy::policyclient::NoPolicyClient policy_;
  std::string dir_, hosts_;
  std::optional<std::string> oldBus_;
  std::unique_ptr<testing::nettest::Proc> bus_, resolved_;
  std::unique_ptr<testing::nettest::Netns> ns_;
};

OSConfig Split(int domains) {
  OSConfig c;
  c.Nameservers = {IP("100.100.100.100")};
  c.SearchDomains = {"ts.example."};
  for (int i = 0; i < domains; i++) c.MatchDomains.push_back(base::Sprintf("d%d.example.", i));
  c.Hosts = {HostEntry{IP("100.64.0.2"), {"peer.ts.example", "peer"}}};
  return c;
}

TEST_F(ResolvedTest, SplitTakeoverEmptyAndCleanUp) {
  ns_->RunIn([&] {
    auto svc = winapi::DnsClientService::Start(nullptr);
    ASSERT_TRUE(svc) << svc.error().String();
    auto c = New();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->SupportsSplitDNS()) << "resolved answers, so the NRPT is there";

    // Split: every match domain of both rules routes to the mesh resolver, the search list
    // searches, and the link takes no other names.
    ASSERT_FALSE(c->SetDNS(Split(51)));
    std::string s = StatusWhen("t0", State({"~d50.example", " ts.example", "-DefaultRoute"}));
    EXPECT_THAT(s, HasSubstr("DNS Servers: 100.100.100.100"));
    EXPECT_THAT(s, HasSubstr("~d0.example"));
    EXPECT_THAT(s, HasSubstr(" ts.example"));
    EXPECT_THAT(s, HasSubstr("-DefaultRoute"));
    // The managed section reaches glibc through /etc/hosts, CR LF and all.
    auto [rc, out] =
        ns_->Run("unshare -m sh -c 'mount --bind " + hosts_ + " /etc/hosts && getent hosts peer'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr("100.64.0.2"));
    EXPECT_THAT(out, Not(HasSubstr("\r")));

    // Takeover: "." routes everything here.
    OSConfig full = Split(0);
    full.Nameservers.push_back(IP("fd7a:115c:a1e0::53"));
    ASSERT_FALSE(c->SetDNS(full));
    s = StatusWhen("t0", State({"~.", "+DefaultRoute", "fd7a:115c:a1e0::53"}, {"~d0.example"}));
    EXPECT_THAT(s, HasSubstr("+DefaultRoute"));
    EXPECT_THAT(s, HasSubstr("100.100.100.100"));
    EXPECT_THAT(s, HasSubstr("fd7a:115c:a1e0::53"));
    EXPECT_THAT(s, Not(HasSubstr("~d0.example")));

    // The base servers are the other link's, as resolved knows them.
    ns_->MustRun("resolvectl dns e0 192.0.2.53");
    auto base = c->GetBaseConfig();
    ASSERT_TRUE(base) << base.error().String();
    EXPECT_THAT(base->Nameservers, ::testing::ElementsAre(IP("192.0.2.53")));

    // ipconfig /flushdns reaches resolved.
    auto [frc, fout] =
        winapi::testutil::Shell(winapi::KnownFolder("System") + "/ipconfig.exe /flushdns 2>&1");
    EXPECT_EQ(frc, 0) << fout;

    // Empty: the link is reverted.
    ASSERT_FALSE(c->Close());
    s = StatusWhen("t0", State({}, {"DNS Servers", "~."}));
    EXPECT_THAT(s, Not(HasSubstr("DNS Servers")));
    EXPECT_THAT(s, Not(HasSubstr("~.")));

    // A run that died leaves its settings; the next start's clean-up removes them.
    auto crashed = New();
    ASSERT_FALSE(crashed->SetDNS(Split(3)));
    StatusWhen("t0", State({"~d2.example", "DNS Servers"}));
    ASSERT_FALSE(winapi::GetInterfaceDnsServers(if_nametoindex("t0"))->empty());
    CleanUp(logs_.Logf(), net::netmon::Monitor::NewStatic(), nullptr, nullptr, std::string(kTunGUID));
    s = StatusWhen("t0", State({}, {"~d2.example", "DNS Servers"}));
    EXPECT_THAT(s, Not(HasSubstr("~d2.example")));
    EXPECT_THAT(s, Not(HasSubstr("DNS Servers")));
    (*svc)->Stop();
  });
}

TEST_F(ResolvedTest, PolicyRulesWinAndNoResolvedMeansNoNRPT) {
  ns_->RunIn([&] {
    auto svc = winapi::DnsClientService::Start(nullptr);
    ASSERT_TRUE(svc) << svc.error().String();
    // Another adapter with empty interface keys keeps what others gave its link.
    const std::string other = "{5D2E8F10-6B3A-4C7D-9E21-0F4A8B6C3D95}";
    ASSERT_FALSE(winapi::SetInterfaceGuid(if_nametoindex("e0"), *winapi::GUID::Parse(other)));
    ASSERT_TRUE(Key::Create(HKEY::kLocalMachine, std::string(kTcpipInterfacesPrefix) + other,
                            winapi::KEY_WRITE));
    ns_->MustRun("resolvectl dns e0 192.0.2.53");
    ASSERT_FALSE((*svc)->Apply());
    EXPECT_THAT(Status("e0"), HasSubstr("192.0.2.53"));

    auto c = New();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->SetDNS(Split(2)));
    StatusWhen("t0", Has("~d1.example"));
    // Another party's policy rule: the policy base now rules, with our rules copied into it.
    auto k = Key::Create(HKEY::kLocalMachine,
                         std::string(kNRPTPolicyBase) + "\\{AAAAAAAA-1111-2222-3333-444444444444}",
                         winapi::KEY_WRITE);
    ASSERT_TRUE(k);
    ASSERT_FALSE(writeNRPTValues(*k, "192.0.2.99", {".foreign.example"}));
    ASSERT_FALSE(util::winutil::gp::NotifyMachinePolicyChange());
    std::string s =
        StatusWhen("t0", State({"~foreign.example", "~d0.example", "~d1.example", "192.0.2.99"}));
    EXPECT_THAT(s, HasSubstr("~foreign.example"));
    EXPECT_THAT(s, HasSubstr("~d0.example"));
    EXPECT_THAT(s, HasSubstr("192.0.2.99"));
    ASSERT_FALSE(c->Close());

    // Resolved gone: the service withdraws the NRPT, so a new configurator has none.
    resolved_->Stop();
    ASSERT_FALSE((*svc)->Apply());
    auto v = Key::Open(HKEY::kLocalMachine, kVersionKey, winapi::KEY_READ);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->GetIntegerValue("CurrentMajorVersionNumber"));
    auto bare = New();
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->SupportsSplitDNS());
    EXPECT_EQ(bare->SetDNS(Split(0)).String(), "Split DNS unsupported on this Windows version");
    bare->Close();
    (*svc)->Stop();
  });
}

}  // namespace
}  // namespace net::dns
