/*
 * Follows a firewall rule through the stages it passes: command line to Command, Rule to registry
 * text and back, Rule to `show` output, and rules plus adapters to an nftables script. Those
 * stages are called directly with values built in the tests, while the last test drives them
 * together through RunNetsh and the registry, and is skipped unless run as root. Full() supplies
 * one richly filled rule to both the storage and the layout test, so a change to it affects both.
 */
#include "winapi/firewallrules.h"

#include <unistd.h>

#include <optional>

#include "gtest/gtest.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"

namespace winapi::firewall {
namespace {

using base::netip::MustParseAddr;
using base::netip::PrefixFrom;

// Prepends the two context words so that a case spells out just what follows them. Cases that test
// the context words themselves build their vector by hand.
std::vector<std::string> Args(std::initializer_list<const char*> rest) {
  std::vector<std::string> out = {"advfirewall", "firewall"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(FirewallArgs, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for success
  };
  // Each failing case is built to break one thing, so the expected message can come from that
  // alone. The bad port cases pass protocol=tcp, for instance, because without it they would stop
  // at the "only when protocol is TCP or UDP" error that localport=80 is there to provoke. "all"
  // is refused as a name since a selector reads it as every rule, and "|" since it separates
  // fields in the stored form.
  const Case cases[] = {
      {Args({"add", "rule", "name=Brackwood-In", "dir=in", "action=allow",
             "localip=100.101.102.103/32", "profile=private,domain", "enable=yes"}),
       ""},
      {Args({"ADD", "Rule", "NAME=x", "Dir=IN", "action=Block", "protocol=6", "localport=80,1000-2000",
             "remoteip=any", "edge=deferuser"}),
       ""},
      {Args({"delete", "rule", "name=Brackwood-In", "dir=in"}), ""},
      {Args({"show", "rule", "name=all"}), ""},
      {{"advfirewall"}, "The following command was not found"},
      {{"interface", "show", "rule", "x"}, "The following command was not found"},
      {Args({"set", "rule", "name=x"}), "The following command was not found: advfirewall firewall set rule name=x."},
      {Args({"add", "rule", "dir=in", "action=allow"}), "The parameter name is required."},
      {Args({"add", "rule", "name=x", "action=allow"}), "The parameter dir is required."},
      {Args({"add", "rule", "name=x", "dir=in"}), "The parameter action is required."},
      {Args({"add", "rule", "name=x", "dir=sideways", "action=allow"}), "dir=sideways"},
      {Args({"add", "rule", "name=x", "dir=in", "action=bypass"}), "action=bypass"},
      {Args({"add", "rule", "name=all", "dir=in", "action=allow"}), "name=all"},
      {Args({"add", "rule", "name=a|b", "dir=in", "action=allow"}), "name=a|b"},
      {Args({"add", "rule", "name=a\nb", "dir=in", "action=allow"}), "not valid"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "program=/a|b"}), "program="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "localip=300.1.1.1"}), "localip="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "localip=fe80::1%eth0"}), "localip="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "localip=10.0.0.0/33"}), "localip="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "localip=1.2.3.4,"}), "localip="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "protocol=256"}), "protocol=256"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "protocol=tcp", "localport=0"}),
       "localport=0"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "protocol=tcp", "localport=9-8"}),
       "localport=9-8"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "protocol=tcp", "remoteport=70000"}),
       "remoteport=70000"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "localport=80"}),
       "only when protocol is TCP or UDP"},
      {Args({"add", "rule", "name=x", "dir=out", "action=allow", "edge=yes"}), "only for inbound rules"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "profile=home"}), "profile=home"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "enable=maybe"}), "enable=maybe"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "colour=red"}),
       "The parameter colour is not valid"},
      {Args({"add", "rule", "name=x", "name=y", "dir=in", "action=allow"}), "more than once"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "program="}), "program="},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "=x"}), "=x"},
      {Args({"add", "rule", "name=x", "dir=in", "action=allow", "verbose"}), "verbose"},
      {Args({"delete", "rule", "dir=in"}), "The parameter name is required."},
      {Args({"delete", "rule", "name=x", "program=/bin/sh"}), "The parameter program is not valid"},
      {Args({"show", "rule", "name=x", "dir=both"}), "dir=both"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto got = ParseArgs(c.args);
    if (c.err.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got) << line << ": " << got.error().String();
    } else {
      // ASSERT rather than EXPECT: the next statement reads error(), which needs a failed result.
      ASSERT_FALSE(got) << line;
      // A substring match lets a case pin a whole sentence or just the name=value pair that the
      // message has to quote back.
      EXPECT_NE(got.error().String().find(c.err), std::string::npos)
          << line << ": " << got.error().String();
    }
  }
}

TEST(FirewallArgs, AddFields) {
  // edge=yes is accepted here because dir=in; the same parameter with dir=out is an error in the
  // table above.
  auto c = ParseArgs(Args({"add", "rule", "name=Brackwood-Process", "dir=in", "action=allow",
                           "edge=yes", "program=/opt/ostrel/ostreld", "protocol=udp",
                           "profile=any", "enable=yes", "localip=10.1.2.3/8,fd7a::1"}));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->verb, Command::Verb::kAdd);
  const Rule& r = c->rule;
  EXPECT_EQ(r.name, "Brackwood-Process");
  EXPECT_EQ(r.program, "/opt/ostrel/ostreld");
  // The keyword is stored as its IP protocol number, udp as 17, so protocol=udp and protocol=17
  // would compare equal in a Rule.
  EXPECT_EQ(r.protocol, 17);
  EXPECT_EQ(r.profiles, kProfileAny);
  EXPECT_EQ(r.edge, Edge::kYes);
  // Host bits are cleared; a bare address is a single-address prefix.
  ASSERT_EQ(r.localIPs.size(), 2u);
  EXPECT_EQ(r.localIPs[0].String(), "10.0.0.0/8");
  EXPECT_EQ(r.localIPs[1].String(), "fd7a::1/128");
}

// Sets each field of Rule except dir to something other than its default, so that a field lost on
// the way shows up as a difference. dir stays inbound because edge traversal is valid only there.
// A field added to Rule should get a non-default value here, or the round trip proves nothing
// about it.
Rule Full() {
  Rule r;
  // The "=" in the name checks that a stored field is split at its first "=": Name=web=1 has to
  // come back as web=1.
  r.name = "web=1";
  r.enabled = false;
  r.action = Action::kBlock;
  // 4 | 1 = 5 leaves out the middle bit, private, so the profiles cannot be mistaken for a
  // contiguous range.
  r.profiles = kProfilePublic | kProfileDomain;
  // One address of each family, because the stored form keeps them under different keys: LA4
  // refuses an IPv6 prefix.
  r.localIPs = {PrefixFrom(MustParseAddr("100.64.0.1"), 32), PrefixFrom(MustParseAddr("fd7a::"), 48)};
  r.remoteIPs = {PrefixFrom(MustParseAddr("10.0.0.0"), 8)};
  r.protocol = 6;
  // A single port is a range with equal ends; {80, 80} prints as 80 and {1000, 2000} as 1000-2000.
  r.localPorts = {{80, 80}, {1000, 2000}};
  r.remotePorts = {{53, 53}};
  r.edge = Edge::kDeferApp;
  r.program = "/usr/bin/some program";
  return r;
}

TEST(FirewallStore, EncodeDecode) {
  Rule plain;
  plain.name = "Brackwood-In";
  Rule out = Full();
  out.dir = Direction::kOut;
  // Needed once dir is outbound: Decode rejects EdgeTrav together with Dir=Out, so keeping
  // kDeferApp would break the round trip.
  out.edge = Edge::kNo;
  for (const Rule& r : {plain, Full(), out}) {
    auto back = Decode(Encode(r));
    ASSERT_TRUE(back) << Encode(r) << ": " << back.error().String();
    EXPECT_EQ(*back, r) << Encode(r);
  }
  // Pins the exact text, since equality after a round trip would not notice Encode and Decode
  // changing together, and values already in the registry must still decode. Any profile, any
  // protocol, empty address lists, no edge and no program are left out, while Active and Dir are
  // written even at their defaults.
  EXPECT_EQ(Encode(plain), "v2.30|Action=Allow|Active=TRUE|Dir=In|Name=Brackwood-In|");

  for (std::string_view bad : {
           "", "v2.30|", "v1.0|Action=Allow|Active=TRUE|Dir=In|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|Name=x",         // no closing bar
           "v2.30|Action=Allow|Active=TRUE|Name=x|",               // no direction
           "v2.30|Action=Allow|Active=TRUE|Dir=In|",               // no name
           "v2.30|Action=Allow|Active=TRUE|Dir=In||Name=x|",       // empty field
           "v2.30|Action=Allow|Action=Block|Active=TRUE|Dir=In|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|LA4=fd00::1/128|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|LA4=10.0.0.1/8|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|LPort=80|Name=x|",  // ports without TCP/UDP
           "v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=0|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=Out|EdgeTrav=TRUE|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|Profile=Domain|Profile=Domain|Name=x|",
           "v2.30|Action=Allow|Active=TRUE|Dir=In|Colour=Red|Name=x|",
       }) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

TEST(FirewallShow, Layout) {
  Rule in;
  in.name = "Brackwood-In";
  // 2 | 1 = 3 prints as Domain,Private, lowest bit first.
  in.profiles = kProfilePrivate | kProfileDomain;
  in.localIPs = {PrefixFrom(MustParseAddr("100.101.102.103"), 32)};
  // An unrestricted address prints as Any, but the port lines are absent without TCP or UDP, and
  // so is the Program line when there is no program.
  EXPECT_EQ(Show(in),
            "\n"
            "Rule Name:                            Brackwood-In\n"
            "----------------------------------------------------------------------\n"
            "Enabled:                              Yes\n"
            "Direction:                            In\n"
            "Profiles:                             Domain,Private\n"
            "Grouping:                             \n"
            "LocalIP:                              100.101.102.103/32\n"
            "RemoteIP:                             Any\n"
            "Protocol:                             Any\n"
            "Edge traversal:                       No\n"
            "Action:                               Allow\n");
  Rule full = Full();
  EXPECT_EQ(Show(full),
            "\n"
            "Rule Name:                            web=1\n"
            "----------------------------------------------------------------------\n"
            "Enabled:                              No\n"
            "Direction:                            In\n"
            "Profiles:                             Domain,Public\n"
            "Grouping:                             \n"
            "LocalIP:                              100.64.0.1/32,fd7a::/48\n"
            "RemoteIP:                             10.0.0.0/8\n"
            "Protocol:                             TCP\n"
            "LocalPort:                            80,1000-2000\n"
            "RemotePort:                           53\n"
            "Edge traversal:                       Defer to application\n"
            "Program:                              /usr/bin/some program\n"
            "Action:                               Block\n");
}

TEST(FirewallEnforce, Script) {
  Rule in;
  in.name = "Brackwood-In";
  // The mask is 2 | 1 = 3. It shares no bit with the public adapter (3 & 4 = 0) but does with the
  // private one (3 & 2 = 2), so this rule appears for ifindex 4 alone.
  in.profiles = kProfilePrivate | kProfileDomain;
  in.localIPs = {PrefixFrom(MustParseAddr("100.64.0.1"), 32), PrefixFrom(MustParseAddr("fd7a::1"), 128)};
  Rule off = in;
  off.enabled = false;
  // The disabled and outbound rules get addresses of their own, .9 and .8, so that a leak into the
  // script is an extra line naming its source.
  off.localIPs = {PrefixFrom(MustParseAddr("100.64.0.9"), 32)};
  Rule outbound = in;
  outbound.dir = Direction::kOut;
  outbound.localIPs = {PrefixFrom(MustParseAddr("100.64.0.8"), 32)};
  // Keeps the default of all profiles and so must appear under both adapters. It is passed after
  // the allow rule to show that the order comes from the action, not from the list.
  Rule block;
  block.name = "deny";
  block.action = Action::kBlock;
  block.protocol = 17;
  // For an inbound packet the remote end is the source, hence sport and saddr in the script, while
  // localIPs become daddr.
  block.remotePorts = {{53, 53}};
  block.remoteIPs = {PrefixFrom(MustParseAddr("10.0.0.0"), 8)};
  Rule missing;
  missing.name = "gone";
  // A rule whose program does not exist has to vanish whole. It has no other limit, so dropping
  // just the program condition would leave an accept for all traffic on both adapters.
  missing.program = "/nonexistent/program";
  std::string s = Script({in, off, outbound, block, missing},
                         {{.ifindex = 3, .profile = kProfilePublic},
                          {.ifindex = 4, .profile = kProfilePrivate}});
  // The public adapter admits none of the private rules; each adapter ends in a drop, with the
  // block rule ahead of the allows; disabled, outbound and unmatched rules add nothing.
  std::string want =
      "    meta iif 3 ip saddr { 10.0.0.0/8 } meta l4proto 17 th sport { 53 } drop\n"
      "    meta iif 3 drop\n"
      "    meta iif 4 ip saddr { 10.0.0.0/8 } meta l4proto 17 th sport { 53 } drop\n"
      "    meta iif 4 ip daddr { 100.64.0.1/32 } accept\n"
      "    meta iif 4 ip6 daddr { fd7a::1/128 } accept\n"
      "    meta iif 4 drop\n"
      "  }\n}\n";
  // Guards the subtraction below: the sizes are unsigned, so a shorter script would wrap around
  // and make substr throw.
  ASSERT_GE(s.size(), want.size());
  // Compares only the tail, which holds the per-adapter lines; the text before it may change
  // freely apart from the two lines looked for next.
  EXPECT_EQ(s.substr(s.size() - want.size()), want) << s;
  // Without this line, replies to connections opened from this machine would reach the final drop
  // of their adapter.
  EXPECT_NE(s.find("ct state established,related accept"), std::string::npos);
  EXPECT_NE(s.find("iif lo accept"), std::string::npos);
}

// The machine state, through netsh's own entry point.
class FirewallState : public ::testing::Test {
 protected:
  // Both the skip and a failed assertion return from SetUp and keep the test body from running, so
  // the body can rely on root_ being set.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the machine hive is writable by root only";
    root_.emplace();
    ASSERT_FALSE(root_->path().empty());
  }
  // Starts each command with an empty string and overwrites *out, so output from an earlier
  // command cannot satisfy a later check.
  int Run(std::vector<std::string> args, std::string* out = nullptr) {
    std::string o;
    int rc = RunNetsh(args, o);
    if (out) *out = o;
    return rc;
  }
  // Optional so that construction waits for the privilege check; it then lives until the fixture
  // is destroyed after the test body.
  std::optional<testutil::ScopedRoot> root_;
};

// One continuous scenario: each step relies on the rules left by those before it, starting from
// none, so steps cannot be reordered or removed alone.
TEST_F(FirewallState, AddShowDelete) {
  std::string out;
  EXPECT_EQ(Run(Args({"show", "rule", "name=Brackwood-In"}), &out), 1);
  EXPECT_EQ(out, "No rules match the specified criteria.\n\n");
  EXPECT_EQ(Run(Args({"delete", "rule", "name=Brackwood-In", "dir=in"}), &out), 1);
  EXPECT_EQ(out, "No rules match the specified criteria.\n\n");

  // The second add has the same name as the first and must create another rule rather than replace
  // it.
  for (const char* ip : {"localip=100.64.0.1/32", "localip=fd7a::1/128"}) {
    EXPECT_EQ(Run(Args({"add", "rule", "name=Brackwood-In", "dir=in", "action=allow", ip,
                        "profile=private,domain", "enable=yes"}),
                  &out),
              0);
    EXPECT_EQ(out, "Ok.\n\n");
  }
  ASSERT_EQ(Run(Args({"add", "rule", "name=Brackwood-Process", "dir=in", "action=allow", "edge=yes",
                      "program=/opt/ostrel/ostreld", "protocol=udp", "profile=any", "enable=yes"})),
            0);
  // Differs from the first two in case and direction, so it matches them by name but must fall out
  // wherever dir=in is given.
  ASSERT_EQ(Run(Args({"add", "rule", "name=brackwood-in", "dir=out", "action=allow"})), 0);

  // A rule per address, in the order added; names compare without regard to case.
  ASSERT_EQ(Run(Args({"show", "rule", "name=Brackwood-In", "dir=in"}), &out), 0);
  auto rules = LoadRules();
  ASSERT_TRUE(rules);
  // Has to stop the test on a mismatch, because indexes up to 3 are used below. The order is IPv4,
  // IPv6, Brackwood-Process, outbound.
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ(out, Show((*rules)[0]) + Show((*rules)[1]) + "\nOk.\n\n");
  EXPECT_NE(out.find("LocalIP:                              fd7a::1/128"), std::string::npos);
  ASSERT_EQ(Run(Args({"show", "rule", "name=Brackwood-Process"}), &out), 0);
  EXPECT_NE(out.find("Program:                              /opt/ostrel/ostreld\n"), std::string::npos)
      << out;
  ASSERT_EQ(Run(Args({"show", "rule", "name=all"}), &out), 0);
  EXPECT_EQ(out, Show((*rules)[0]) + Show((*rules)[1]) + Show((*rules)[2]) + Show((*rules)[3]) +
                     "\nOk.\n\n");

  // dir= narrows the deletion; the outbound rule of the same name stays.
  ASSERT_EQ(Run(Args({"delete", "rule", "name=Brackwood-In", "dir=in"}), &out), 0);
  // Rules 0 and 1 go; rule 2 has another name and rule 3 is outbound.
  EXPECT_EQ(out, "\nDeleted 2 rule(s).\nOk.\n\n");
  // The vector is a snapshot taken before the deletion, so it must be loaded again.
  rules = LoadRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].name, "Brackwood-Process");
  EXPECT_EQ((*rules)[1].dir, Direction::kOut);

  // A value the tool did not write is passed over, never fatal.
  auto k = Key::Open(HKEY::kLocalMachine, kFirewallRulesKey, KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  // A true result is an error, so ASSERT_FALSE demands that the write succeed. The text has the
  // right version and closing bar but an unknown action.
  ASSERT_FALSE(k->SetStringValue("{junk}", "v2.30|Action=Maybe|"));
  // Covers a value of the wrong registry type, where there is no rule text to decode.
  ASSERT_FALSE(k->SetDWordValue("{number}", 7));
  rules = LoadRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u);

  // A parse failure reaches the user as the bare message plus a blank line, with exit status 1 and
  // no "Ok.".
  EXPECT_EQ(Run(Args({"add", "rule", "name=x", "dir=in"}), &out), 1);
  EXPECT_EQ(out, "The parameter action is required.\n\n");
}

}  // namespace
}  // namespace winapi::firewall
