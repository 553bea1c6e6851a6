// The Windows configurator and the NRPT rule database on the registry stand-in, each test with
// its own machine root and, where it needs a tunnel interface, its own network namespace.
#include "net/dns/manager.h"
#include "net/dns/manager_windows.h"
#include "net/netmon/netmon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "control/controlknobs/controlknobs.h"
#include "net/dns/nrpt.h"
#include "testing/nettest/nettest.h"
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
#include "winapi/wintun.h"

namespace net::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using winapi::HKEY;
using winapi::Key;
using namespace std::chrono_literals;

constexpr std::string_view kGUID = "{6F1E4C2A-93B5-4D07-8A1E-2C4B9D0F7E31}";

base::netip::Addr WinAddr(std::string_view s) { return base::netip::MustParseAddr(s); }

bool HasKey(std::string_view path) {
  return Key::Open(HKEY::kLocalMachine, path, winapi::KEY_READ).has_value();
}

std::optional<std::string> Str(std::string_view path, std::string_view name) {
  auto k = Key::Open(HKEY::kLocalMachine, path, winapi::KEY_READ);
  if (!k) return std::nullopt;
  auto v = k->GetStringValue(name);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<uint64_t> DWord(std::string_view path, std::string_view name) {
  auto k = Key::Open(HKEY::kLocalMachine, path, winapi::KEY_READ);
  if (!k) return std::nullopt;
  auto v = k->GetIntegerValue(name);
  return v ? std::optional(*v) : std::nullopt;
}

std::vector<std::string> Strings(std::string_view path, std::string_view name) {
  auto k = Key::Open(HKEY::kLocalMachine, path, winapi::KEY_READ);
  if (!k) return {};
  auto v = k->GetStringsValue(name);
  return v ? *v : std::vector<std::string>{};
}

std::vector<std::string> StoredRuleIDs() { return Strings("SOFTWARE\\Brackwood", "NRPTRuleIDs"); }
std::string LocalRule(std::string_view id) {
  return std::string(kNRPTLocalBase) + "\\" + std::string(id);
}
std::string PolicyRule(std::string_view id) {
  return std::string(kNRPTPolicyBase) + "\\" + std::string(id);
}

std::vector<std::string> Domains(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(base::Sprintf("d%d.example.", i));
  return out;
}

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (HKLM of the registry stand-in is root's)"

class NRPTTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_ROOT(); }
  winapi::testutil::ScopedRoot root_;
  types::logger::testing::Capture logs_;
};

TEST_F(NRPTTest, RulesHoldFiftyDomainsEach) {
  struct Case {
    int domains;
    size_t rules;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{50, 1}, Case{51, 2}, Case{101, 3}}) {
    SCOPED_TRACE(c.domains);
    auto db = newNRPTRuleDatabase(logs_.Logf());
    ASSERT_FALSE(
        db->WriteSplitDNSConfig({"100.100.100.100", "fd7a:115c:a1e0::53"}, Domains(c.domains)));
    const auto ids = StoredRuleIDs();
    ASSERT_EQ(ids.size(), c.rules);
    EXPECT_EQ(db->RuleIDsForTest(), ids);
    for (size_t i = 0; i < ids.size(); i++) {
      if (i == 0) {
        EXPECT_EQ(ids[0], kNRPTFirstRuleID);
      } else {
        ASSERT_TRUE(winapi::GUID::Parse(ids[i]));
        EXPECT_EQ(ids[i], winapi::GUID::Parse(ids[i])->String()) << "upper-case braced form";
      }
      const auto names = Strings(LocalRule(ids[i]), "Name");
      const size_t want = std::min<size_t>(50, size_t(c.domains) - 50 * i);
      ASSERT_EQ(names.size(), want);
      EXPECT_EQ(names.front(), base::Sprintf(".d%d.example", 50 * i));
      EXPECT_EQ(DWord(LocalRule(ids[i]), "Version"), 1u);
      EXPECT_EQ(DWord(LocalRule(ids[i]), "ConfigOptions"), 8u);
      EXPECT_EQ(Str(LocalRule(ids[i]), "GenericDNSServers"), "100.100.100.100;fd7a:115c:a1e0::53");
    }
    ASSERT_FALSE(db->DelAllRuleKeys());
    EXPECT_TRUE(StoredRuleIDs().empty());
    for (const auto& id : ids) EXPECT_FALSE(HasKey(LocalRule(id)));
  }
}

TEST_F(NRPTTest, ShrinkingDeletesTheLaterRulesAndCatchAllStaysDot) {
  auto db = newNRPTRuleDatabase(logs_.Logf());
  ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.100"}, Domains(120)));
  const auto three = StoredRuleIDs();
  ASSERT_EQ(three.size(), 3u);
  ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.100"}, {"."}));
  EXPECT_THAT(StoredRuleIDs(), ElementsAre(three[0]));
  EXPECT_THAT(Strings(LocalRule(three[0]), "Name"), ElementsAre("."));
  EXPECT_FALSE(HasKey(LocalRule(three[1])));
  EXPECT_FALSE(HasKey(LocalRule(three[2])));
  ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.100"}, {}));
  EXPECT_FALSE(HasKey(LocalRule(three[0])));
  EXPECT_FALSE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", winapi::KEY_READ)
                   ->GetStringsValue("NRPTRuleIDs"));
}

TEST_F(NRPTTest, ARestartDeletesTheRulesOfTheRunBefore) {
  std::vector<std::string> ids;
  {
    auto db = newNRPTRuleDatabase(logs_.Logf());
    ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.100"}, Domains(60)));
    ids = StoredRuleIDs();
    ASSERT_EQ(ids.size(), 2u);
  }  // the process dies: the rules stay
  ASSERT_TRUE(HasKey(LocalRule(ids[1])));
  auto db = newNRPTRuleDatabase(logs_.Logf());
  EXPECT_FALSE(HasKey(LocalRule(ids[0])));
  EXPECT_FALSE(HasKey(LocalRule(ids[1])));
  EXPECT_TRUE(StoredRuleIDs().empty());
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(NRPTTest, GroupPolicyModeFollowsForeignPolicyRules) {
  // Keys of our own IDs under the policy base (in another case) are not another party's.
  ASSERT_TRUE(Key::Create(HKEY::kLocalMachine, PolicyRule("{2C7D9E14-3B8A-4F61-A0D5-6E9B1F4C8D27}"),
                          winapi::KEY_WRITE));
  auto db = newNRPTRuleDatabase(logs_.Logf());
  EXPECT_FALSE(db->WriteAsGPForTest());
  ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.100"}, Domains(51)));
  const auto ids = StoredRuleIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_FALSE(HasKey(PolicyRule(ids[1])));

  // Another party's rule appears: every rule is copied to the policy base.
  const std::string foreign = PolicyRule("{11111111-2222-3333-4444-555555555555}");
  ASSERT_TRUE(Key::Create(HKEY::kLocalMachine, foreign, winapi::KEY_WRITE));
  ASSERT_FALSE(util::winutil::gp::NotifyMachinePolicyChange());
  ASSERT_TRUE(WaitFor([&] { return db->WriteAsGPForTest() && HasKey(PolicyRule(ids[1])); }));
  EXPECT_EQ(Strings(PolicyRule(ids[1]), "Name"), Strings(LocalRule(ids[1]), "Name"));
  EXPECT_EQ(Str(PolicyRule(ids[0]), "GenericDNSServers"), "100.100.100.100");
  EXPECT_THAT(logs_.Matching("Calling NotifyMachinePolicyChange"),
              ::testing::Not(::testing::IsEmpty()));
  // Writes now go to both bases.
  ASSERT_FALSE(db->WriteSplitDNSConfig({"100.100.100.101"}, {"corp.example."}));
  db->NotifyPolicyChanged();
  EXPECT_EQ(Str(PolicyRule(ids[0]), "GenericDNSServers"), "100.100.100.101");
  EXPECT_FALSE(HasKey(PolicyRule(ids[1])));

  // The other party leaves: our copies go and so does the then empty policy base.
  ASSERT_FALSE(winapi::DeleteKey(HKEY::kLocalMachine, foreign));
  ASSERT_FALSE(util::winutil::gp::NotifyMachinePolicyChange());
  ASSERT_TRUE(WaitFor([&] { return !db->WriteAsGPForTest() && !HasKey(kNRPTPolicyBase); }));
  EXPECT_TRUE(HasKey(LocalRule(ids[0])));
  EXPECT_FALSE(db->Close());
}

TEST_F(NRPTTest, PolicyBaseEmptiness) {
  EXPECT_EQ(isPolicyConfigSubkeyEmpty(), false) << "a missing base is not empty";
  auto base = Key::Create(HKEY::kLocalMachine, kNRPTPolicyBase, winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(base);
  EXPECT_EQ(isPolicyConfigSubkeyEmpty(), true);
  ASSERT_FALSE(base->SetStringValue("", ""));
  EXPECT_EQ(isPolicyConfigSubkeyEmpty(), true) << "an empty default value counts as nothing";
  ASSERT_FALSE(base->SetStringValue("", "x"));
  EXPECT_EQ(isPolicyConfigSubkeyEmpty(), false);
  ASSERT_FALSE(base->DeleteValue(""));
  ASSERT_TRUE(base->CreateSubKey("{X}", winapi::KEY_WRITE));
  EXPECT_EQ(isPolicyConfigSubkeyEmpty(), false);
}

// setLarkspireHosts is pure: no root needed.
struct HostsCase {
  std::string name;
  std::string content;
  std::vector<HostEntry> entries;
  std::optional<std::string> want;  // none: no change
};

const std::string kSection =
    "# BrackwoodHostsSectionStart\r\n"
    "# This section contains Device names for Brackwood.\r\n"
    "# Do not edit this section manually.\r\n\r\n";
const std::string kEnd = "\r\n# BrackwoodHostsSectionEnd\r\n";

TEST(SetLarkspireHosts, Table) {
  const HostEntry a{WinAddr("100.64.0.1"), {"a.ts.example", "a"}};
  const HostEntry b{WinAddr("fd7a:115c:a1e0::2"), {"b.ts.example"}};
  const std::string withAB = "127.0.0.1 localhost\r\n" + kSection +
                             "100.64.0.1 a.ts.example a\r\nfd7a:115c:a1e0::2 b.ts.example\r\n" +
                             kEnd;
  const std::vector<HostsCase> cases = {
      {"empty file, no entries", "", {}, std::nullopt},
      {"missing file gets only the section",
       "",
       {a},
       kSection + "100.64.0.1 a.ts.example a\r\n" + kEnd},
      {"same entries", withAB, {a, b}, std::nullopt},
      {"reordered entries", withAB, {b, a}, std::nullopt},
      {"names reordered is a change",
       withAB,
       {HostEntry{a.Addr, {"a", "a.ts.example"}}, b},
       "127.0.0.1 localhost\r\n" + kSection +
           "100.64.0.1 a a.ts.example\r\nfd7a:115c:a1e0::2 b.ts.example\r\n" + kEnd},
      {"no entries drops the section", withAB, {}, std::string("127.0.0.1 localhost\r\n")},
      {"section in the middle moves to the end, lines trimmed",
       "  127.0.0.1 localhost \n# BrackwoodHostsSectionStart\nbogus line\n100.64.0.9 old\n"
       "# BrackwoodHostsSectionEnd\n\t::1 ip6-localhost\n",
       {a},
       "127.0.0.1 localhost\r\n::1 ip6-localhost\r\n" + kSection + "100.64.0.1 a.ts.example a\r\n" +
           kEnd},
      {"an unended section runs to the end",
       "x\n# BrackwoodHostsSectionStart\n100.64.0.1 a.ts.example a\n",
       {a},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::logger::testing::Capture logs;
    auto got = setLarkspireHosts(logs.Logf(), c.content, c.entries);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SetLarkspireHosts, BadLinesAndLongLines) {
  types::logger::testing::Capture logs;
  auto got = setLarkspireHosts(logs.Logf(), "# BrackwoodHostsSectionStart\nnot-an-ip name\n", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt) << "the bad line is skipped, leaving an empty section";
  EXPECT_THAT(logs.Matching("Parsing address from hosts: "), ::testing::SizeIs(1));
  EXPECT_FALSE(setLarkspireHosts(logs.Logf(), std::string(70000, 'x') + "\n", {}));
}

TEST(SetLarkspireHosts, NamesCannotAddLines) {
  // Names come from the coordination server: one with a line break or a comment mark must not
  // put lines of its own into the hosts file.
  types::logger::testing::Capture logs;
  const std::vector<HostEntry> entries = {
      HostEntry{WinAddr("100.64.0.1"),
                {"ok.ts.example", "evil\r\n203.0.113.66 bank.example", "x#y", "a b"}},
      HostEntry{WinAddr("100.64.0.3"), {"\n"}}};
  auto got = setLarkspireHosts(logs.Logf(), "", entries);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, kSection + "100.64.0.1 ok.ts.example\r\n" + kEnd);
  EXPECT_THAT(logs.Matching("unusable host name"), ::testing::SizeIs(4));
  // The file written from those entries reads back as unchanged.
  auto again = setLarkspireHosts(logs.Logf(), **got, entries);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

// A policy client answering EnableDNSRegistration with opt.
class RegistrationPolicy : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  explicit RegistrationPolicy(std::optional<util::syspolicy::ptype::PreferenceOption> opt)
      : opt_(opt) {}
  std::pair<util::syspolicy::ptype::PreferenceOption, base::Error> GetPreferenceOption(
      const util::syspolicy::policyclient::Key&,
      util::syspolicy::ptype::PreferenceOption def) override {
    return {opt_.value_or(def), {}};
  }

 private:
  std::optional<util::syspolicy::ptype::PreferenceOption> opt_;
};

// Runs body on a thread of its own in a fresh network namespace holding the dummy tunnel link
// t0 (a TUN carrying kGUID) and a second, connected link e0 (a veth).
void InTunnelNetns(bool withIPv6, const std::function<void()>& body) {
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
      return;
    }
    const std::string v6 = withIPv6 ? "" : "sysctl -qw net.ipv6.conf.t0.disable_ipv6=1 && ";
    auto [rc, out] = winapi::testutil::Shell(
        "ip link set lo up && ip tuntap add dev t0 mode tun && "
        "ip link add e0 type veth peer name e1 && " +
        v6 +
        "ip link set t0 up && ip link set e0 up && ip link set e1 up && "
        "ip addr add 100.64.0.1/32 dev t0 && "
        "ip addr add 192.0.2.10/24 dev e0 2>&1");
    if (rc != 0) {
      ADD_FAILURE() << out;
      return;
    }
    const int idx = int(if_nametoindex("t0"));
    if (auto err = winapi::SetInterfaceGuid(idx, *winapi::GUID::Parse(kGUID))) {
      ADD_FAILURE() << err.String();
      return;
    }
    body();
  });
  t.join();
}

class ConfiguratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    hosts_ = root_.path() + "/hosts";
    SetHostsFileForTest(hosts_);
    // Keep resolved of the machine out of reach: the base servers come from a file.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    winapi::SetResolvConfPathsForTest(root_.path() + "/resolv.saved",
                                      root_.path() + "/resolv.conf");
    // The ipconfig stand-in where the configurator runs it from.
    std::filesystem::create_directories(winapi::KnownFolder("System"));
    std::filesystem::copy_file(LK_IPCONFIG_EXE, winapi::KnownFolder("System") + "/ipconfig.exe");
    for (std::string_view p :
         {kTcpipInterfacesPrefix, kTcpip6InterfacesPrefix, kNetBTInterfacesPrefix}) {
      ASSERT_TRUE(
          Key::Create(HKEY::kLocalMachine, std::string(p) + std::string(kGUID), winapi::KEY_WRITE));
    }
  }
  void TearDown() override {
    Quiesce();
    SetHostsFileForTest("");
    winapi::SetResolvConfPathsForTest("", "");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("LK_WINAPI_DOMAIN");
  }
  // Lets the configurators' background work end: it reads the environment, which the
  // fixture changes, and logs into logs_.
  void Quiesce() {
    registerDNSOp().Wait();
    flushDNSOp().Wait();
    testing::nettest::Eventually([&] { return logs_.Matching("WSL: ").size() >= made_; },
                                 5 * base::Second);
  }
  std::shared_ptr<OSConfigurator> New(control::controlknobs::Knobs* knobs = nullptr) {
    auto c = NewOSConfigurator(logs_.Logf(), nullptr, nullptr, &policy_, knobs, std::string(kGUID));
    EXPECT_TRUE(c) << c.error().String();
    made_ += c.has_value();
    return c ? *c : nullptr;
  }
  std::string V4() const { return std::string(kTcpipInterfacesPrefix) + std::string(kGUID); }
  std::string V6() const { return std::string(kTcpip6InterfacesPrefix) + std::string(kGUID); }
  std::string Hosts() const { return base::ReadWholeFile(hosts_).value_or("<missing>"); }

  winapi::testutil::ScopedRoot root_;
  types::logger::testing::Capture logs_;
  RegistrationPolicy policy_{std::nullopt};
  size_t made_ = 0;  // configurators made
  std::string hosts_;
};

OSConfig SplitConfig() {
  OSConfig c;
  c.Nameservers = {WinAddr("100.100.100.100")};
  c.SearchDomains = {"ts.example."};
  c.MatchDomains = Domains(51);
  c.Hosts = {HostEntry{WinAddr("100.64.0.2"), {"peer.ts.example", "peer"}}};
  return c;
}

TEST_F(ConfiguratorTest, SplitTakeoverAndClose) {
  InTunnelNetns(true, [&] {
    auto c = New();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->SupportsSplitDNS());
    // Split: rules per 50 domains, no interface servers, the search list, and the hosts section
    // although the machine is outside a domain.
    ASSERT_FALSE(c->SetDNS(SplitConfig()));
    EXPECT_EQ(StoredRuleIDs().size(), 2u);
    for (const auto& k : {V4(), V6()}) {
      EXPECT_EQ(Str(k, "NameServer"), std::nullopt);
      EXPECT_EQ(Str(k, "SearchList"), "ts.example");
      EXPECT_EQ(DWord(k, "EnableMulticast"), 0u);
      // No policy means "never".
      EXPECT_EQ(DWord(k, "RegistrationEnabled"), 0u);
      EXPECT_EQ(DWord(k, "DisableDynamicUpdate"), 1u);
      EXPECT_EQ(DWord(k, "MaxNumberOfAddressesToRegister"), 0u);
    }
    EXPECT_THAT(Hosts(), HasSubstr("100.64.0.2 peer.ts.example peer\r\n"));

    // Takeover: one rule for ".", servers by family, and off a domain no hosts section.
    OSConfig full = SplitConfig();
    full.MatchDomains.clear();
    full.Nameservers = {WinAddr("100.100.100.100"), WinAddr("fd7a:115c:a1e0::53")};
    ASSERT_FALSE(c->SetDNS(full));
    const auto ids = StoredRuleIDs();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_THAT(Strings(LocalRule(ids[0]), "Name"), ElementsAre("."));
    EXPECT_EQ(Str(LocalRule(ids[0]), "GenericDNSServers"), "100.100.100.100;fd7a:115c:a1e0::53");
    EXPECT_EQ(Str(V4(), "NameServer"), "100.100.100.100");
    EXPECT_EQ(Str(V6(), "NameServer"), "fd7a:115c:a1e0::53");
    EXPECT_THAT(Hosts(), ::testing::Not(HasSubstr("Brackwood")));
    // Joined to a domain, takeover keeps the section.
    Quiesce();
    setenv("LK_WINAPI_DOMAIN", "CORP", 1);
    ASSERT_FALSE(c->SetDNS(full));
    EXPECT_THAT(Hosts(), HasSubstr("100.64.0.2 peer.ts.example peer\r\n"));

    // Close empties everything; a second Close writes nothing.
    ASSERT_FALSE(c->Close());
    EXPECT_TRUE(StoredRuleIDs().empty());
    EXPECT_FALSE(HasKey(LocalRule(ids[0])));
    EXPECT_THAT(Hosts(), ::testing::Not(HasSubstr("Brackwood")));
    for (const auto& k : {V4(), V6()}) {
      EXPECT_EQ(Str(k, "NameServer"), std::nullopt);
      EXPECT_EQ(Str(k, "SearchList"), std::nullopt);
      EXPECT_EQ(DWord(k, "EnableMulticast"), 0u);
    }
    EXPECT_FALSE(c->SupportsSplitDNS());
    ASSERT_FALSE(Key::Open(HKEY::kLocalMachine, V4(), winapi::KEY_SET_VALUE)
                     ->SetStringValue("NameServer", "x"));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(Str(V4(), "NameServer"), "x");
  });
}

TEST_F(ConfiguratorTest, KnobsAndWindowsWithoutNRPT) {
  InTunnelNetns(true, [&] {
    OSConfig full;
    full.Nameservers = {WinAddr("100.100.100.100")};
    control::controlknobs::Knobs knobs;
    knobs.DisableLocalDNSOverrideViaNRPT = true;
    {
      auto c = New(&knobs);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->SetDNS(SplitConfig()));
      ASSERT_FALSE(StoredRuleIDs().empty());
      ASSERT_FALSE(c->SetDNS(full));
      EXPECT_TRUE(StoredRuleIDs().empty()) << "the knob removes every rule";
      EXPECT_EQ(Str(V4(), "NameServer"), "100.100.100.100");
      c->Close();
    }
    ASSERT_FALSE(Key::Open(HKEY::kLocalMachine, kVersionKey, winapi::KEY_SET_VALUE)
                     ->DeleteValue("CurrentMajorVersionNumber"));
    auto c = New();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->SupportsSplitDNS());
    base::Error err = c->SetDNS(full);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), "Split DNS unsupported on this Windows version");
    c->Close();
    auto k = New(&knobs);
    EXPECT_FALSE(k->SetDNS(full));
    k->Close();
  });
}

TEST_F(ConfiguratorTest, RegistrationPolicyAndIPv4Only) {
  InTunnelNetns(false, [&] {
    policy_ = RegistrationPolicy(util::syspolicy::ptype::PreferenceOption::Always());
    auto c = New();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->SetDNS(SplitConfig()));
    EXPECT_EQ(DWord(V4(), "RegistrationEnabled"), 1u);
    EXPECT_EQ(DWord(V4(), "DisableDynamicUpdate"), 0u);
    EXPECT_EQ(DWord(V4(), "MaxNumberOfAddressesToRegister"), 1u);
    EXPECT_EQ(Str(V6(), "SearchList"), std::nullopt) << "no IPv6 interface, no Tcpip6 values";
    // "user-decides" leaves the values as they are.
    policy_ = RegistrationPolicy(util::syspolicy::ptype::PreferenceOption::UserDecides());
    ASSERT_FALSE(Key::Open(HKEY::kLocalMachine, V4(), winapi::KEY_SET_VALUE)
                     ->SetDWordValue("RegistrationEnabled", 7));
    ASSERT_FALSE(c->SetDNS(SplitConfig()));
    EXPECT_EQ(DWord(V4(), "RegistrationEnabled"), 7u);
    c->Close();
  });
}

TEST_F(ConfiguratorTest, HostsFileWrittenOnlyOnChange) {
  InTunnelNetns(true, [&] {
    auto c = New();
    ASSERT_TRUE(c);
    OSConfig cfg = SplitConfig();
    cfg.Hosts.clear();
    ASSERT_FALSE(c->SetDNS(cfg));
    EXPECT_FALSE(std::filesystem::exists(hosts_)) << "no entries, no file";
    cfg = SplitConfig();
    ASSERT_FALSE(c->SetDNS(cfg));
    const auto first = std::filesystem::last_write_time(hosts_);
    struct stat st1 {};
    stat(hosts_.c_str(), &st1);
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(c->SetDNS(cfg));
    struct stat st2 {};
    stat(hosts_.c_str(), &st2);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "the same entries are not written again";
    EXPECT_EQ(std::filesystem::last_write_time(hosts_), first);
    c->Close();
  });
}

TEST_F(ConfiguratorTest, BaseServersSkipTheTunnelAndPlaceholders) {
  InTunnelNetns(true, [&] {
    std::ofstream(root_.path() + "/resolv.conf")
        << "search example\nnameserver fec0:0:0:ffff::1\nnameserver ::ffff:192.0.2.53\n"
           "nameserver fec0:0:0:ffff::3%eth0\n";
    auto c = New();
    ASSERT_TRUE(c);
    auto base = c->GetBaseConfig();
    ASSERT_TRUE(base) << base.error().String();
    EXPECT_THAT(base->Nameservers, ElementsAre(WinAddr("192.0.2.53")));
    EXPECT_TRUE(base->SearchDomains.empty());
    // The saved file wins over the live one.
    std::ofstream(root_.path() + "/resolv.saved") << "nameserver 198.51.100.1\n";
    EXPECT_THAT(c->GetBaseConfig()->Nameservers, ElementsAre(WinAddr("198.51.100.1")));
    c->Close();
  });
}

TEST_F(ConfiguratorTest, TheAdapterBringsItsInterfaceKeysAndCloseOutlivesThem) {
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    auto a = winapi::wintun::CreateAdapter("dnst9", "Brackwood", nullptr, 1);
    ASSERT_TRUE(a) << a.error().String();
    const std::string guid = (*a)->GUID().String();
    const std::string v4 = std::string(kTcpipInterfacesPrefix) + guid;
    ASSERT_TRUE(HasKey(v4));
    auto c = NewOSConfigurator(logs_.Logf(), nullptr, nullptr, &policy_, nullptr, guid);
    ASSERT_TRUE(c) << c.error().String();
    made_++;
    ASSERT_FALSE((*c)->SetDNS(SplitConfig()));
    EXPECT_EQ(Str(v4, "SearchList"), "ts.example");
    a->reset();
    EXPECT_FALSE(HasKey(v4)) << "the keys go with the adapter";
    // The adapter went first: closing still restores the rest and succeeds.
    EXPECT_FALSE((*c)->Close());
    EXPECT_TRUE(StoredRuleIDs().empty());
  });
  t.join();
}

TEST(CleanUp, ATunnelNameThatIsNoGUIDTouchesNothing) {
  winapi::testutil::ScopedRoot root;
  types::logger::testing::Capture logs;
  CleanUp(logs.Logf(), net::netmon::Monitor::NewStatic(), nullptr, nullptr, "Brackwood");
  EXPECT_THAT(logs.Matching("creating dns cleanup: "), ::testing::SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/Registry/HKLM/SOFTWARE/Brackwood"));
}

}  // namespace
}  // namespace net::dns
