// The firewall tweaker against a recording netsh and a stand-in kill-switch child (this test
// binary in a role of its own): the netsh runs of each apply, the child's stream and its end.
#include "wgengine/router/osrouter/firewall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/nettest/nettest.h"
#include "wgengine/router/osrouter/firewall_testutil_test.h"
#include "winapi/testutil_test.h"

namespace wgengine::router::osrouter {
namespace {

using base::netip::Prefix;
namespace fs = std::filesystem;

// Each literal has to be a valid prefix, since the parse result is dereferenced unchecked. An
// empty list gives a present but empty Prefixes, which is a different value from an absent one.
Prefixes Nets(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (const char* s : l) out.push_back(*base::netip::ParsePrefix(s));
  return out;
}

// A file that does not exist reads as empty text, so polling lambdas may ask for a record before
// the child or netsh has written it.
std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

const winapi::GUID kGUID{0x12345678, 0xabcd, 0xef01, {0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10}};

class FirewallTweaker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    signal(SIGPIPE, SIG_IGN);  // as the daemon does: a dead child's pipe fails the write
    sys_ = root_.path() + "/Windows/System32";
    fs::create_directories(sys_);
    childDir_ = root_.path() + "/children";
    fs::create_directories(childDir_);
    // The child inherits this variable, so it has to be set before the first apply that can start
    // one.
    setenv(kFakeChildEnv, childDir_.c_str(), 1);
    writeText(sys_ + "/netsh.exe", kFakeNetsh, 0755);
    fw_ = std::make_shared<firewallTweaker>(log_->Logf(), kGUID);
  }
  void TearDown() override {
    if (fw_) {
      // A leftover "fail" file would keep the last apply retrying until the wait runs out. The
      // empty state after it has no default route, which ends the kill-switch child, so no process
      // outlives the test.
      fs::remove(sys_ + "/fail");
      fw_->set({}, std::nullopt, std::nullopt);
      EXPECT_TRUE(fw_->WaitIdleForTest(base::Second * 20));
      EXPECT_EQ(fw_->ChildPidForTest(), 0);
    }
    unsetenv(kFakeChildEnv);
  }

  // Runs set and waits for its apply; returns the netsh runs it made, "advfirewall|firewall|"
  // left out.
  std::vector<std::string> apply(std::vector<std::string> local, const Prefixes& routes = {},
                                 const Prefixes& localRoutes = {}) {
    fw_->set(std::move(local), routes, localRoutes);
    EXPECT_TRUE(fw_->WaitIdleForTest(base::Second * 20));
    return takeCalls();
  }
  // Reading also removes the file, so each call returns just the runs made since the previous one.
  // With no runs there is no file, and the result is empty.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> out;
    std::istringstream in(readText(sys_ + "/calls"));
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(l.starts_with("advfirewall|firewall|")) << l;
      // The min keeps substr from throwing on a line shorter than the prefix; the expectation
      // above has already reported such a line. sizeof counts the literal's terminating zero,
      // hence the minus one.
      out.push_back(l.substr(std::min(l.size(), sizeof("advfirewall|firewall|") - 1)));
    }
    fs::remove(sys_ + "/calls");
    return out;
  }
  // What the stand-in child of pid recorded: its start and every line it read.
  std::string childRecord(pid_t pid) {
    return readText(base::Sprintf("%s/child-%d", childDir_, pid));
  }

  winapi::testutil::ScopedRoot root_;
  std::string sys_, childDir_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<firewallTweaker> fw_;
};

// Signal 0 only probes for the process. A zombie still exists and passes the probe, so ESRCH means
// that the dead child has also been waited for.
bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

const std::string kIn = "name=Brackwood-In|dir=in|";
const std::string kDelIn = "delete|rule|" + kIn;
std::string addIn(const std::string& a) {
  return "add|rule|" + kIn + "action=allow|localip=" + a + "|profile=private,domain|enable=yes|";
}

TEST_F(FirewallTweaker, RuleRunsOfEachApply) {
  std::string exe = fs::read_symlink("/proc/self/exe");
  const std::string procRule = "add|rule|name=Brackwood-Process|dir=in|action=allow|edge=yes|program=" +
                               exe + "|protocol=udp|profile=any|enable=yes|";
  // The steps build on each other: the runs expected of one depend on the addresses left by the
  // step before. Going from .2 to .3 needs a clear and an add, while going from none to .4 needs
  // only the add, because the step before has already cleared.
  const struct {
    std::vector<std::string> local;
    std::vector<std::string> runs;
  } steps[] = {
      // The first apply clears, replaces the program rule and adds one rule per address.
      {{"100.64.1.2/32", "fd7a:115c:a1e0::12/128"},
       {kDelIn, "delete|rule|name=Brackwood-Process|dir=in|", procRule, addIn("100.64.1.2/32"),
        addIn("fd7a:115c:a1e0::12/128")}},
      {{"100.64.1.2/32", "fd7a:115c:a1e0::12/128"}, {}},  // nothing changed: no netsh
      {{"100.64.1.3/32"}, {kDelIn, addIn("100.64.1.3/32")}},
      {{}, {kDelIn}},
      {{"100.64.1.4/32"}, {addIn("100.64.1.4/32")}},  // from none to some: only adds
  };
  for (const auto& s : steps) {
    EXPECT_EQ(apply(s.local), s.runs) << ::testing::PrintToString(s.local);
  }
  EXPECT_TRUE(log_->Has("firewall: added Brackwood-Process rule in ")) << log_->All();
  EXPECT_TRUE(log_->Has("firewall: marking for removal"));
  EXPECT_TRUE(log_->Has("firewall: marking allowed [100.64.1.2/32 fd7a:115c:a1e0::12/128]"));
}

TEST_F(FirewallTweaker, KillswitchChildGetsEveryListAndEndsWithoutDefaultRoute) {
  const std::vector<std::string> local{"100.64.1.2/32"};
  apply(local, Nets({"0.0.0.0/0", "100.64.0.0/10"}), Nets({"10.1.0.0/16", "fd00:1::/64"}));
  pid_t pid = fw_->ChildPidForTest();
  ASSERT_NE(pid, 0);
  // The list changed: the rules are cleared and re-added, and the same child gets the list.
  EXPECT_EQ(apply(local, Nets({"::/0"}), Prefixes()), (std::vector{kDelIn, addIn(local[0])}));
  // An absent list and an empty one permit the same: no apply.
  EXPECT_EQ(apply(local, Nets({"::/0"}), Nets({})), std::vector<std::string>{});
  const std::vector<std::string> other{"100.64.1.5/32"};
  apply(other, Nets({"0.0.0.0/0"}), Nets({}));
  EXPECT_EQ(fw_->ChildPidForTest(), pid);
  // Idle means the list was written to the pipe, not that the child has recorded it yet, hence the
  // polling. The lists arrive in order, so once the last one is there the earlier ones are too.
  EXPECT_TRUE(nettest::Eventually([&] { return childRecord(pid).ends_with("got []\n"); },
                                  base::Second * 5));
  // Four applies were asked for but three lists arrive: the absent list goes out as null, the
  // empty list after it counts as unchanged and is not sent, and the change of address then sends
  // the list again, now as [].
  EXPECT_EQ(childRecord(pid),
            "start /firewall {12345678-ABCD-EF01-2345-6789ABCDEF10}\n"
            "got [\"10.1.0.0/16\",\"fd00:1::/64\"]\n"
            "got null\n"
            "got []\n");

  apply(other, Nets({"10.0.0.0/8"}), Nets({"10.1.0.0/16"}));
  EXPECT_EQ(fw_->ChildPidForTest(), 0);
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(childRecord(pid).ends_with("got []\neof\n")) << childRecord(pid);
  // Its lines, trimmed, from both streams; the last piece without a line break is not logged.
  EXPECT_TRUE(nettest::Eventually(
      [&] { return log_->Has("firewall: fw-child: parent process died or requested exit"); },
      base::Second * 5));
  EXPECT_TRUE(log_->Has("firewall: fw-child: stand-in child ready\n")) << log_->All();
  EXPECT_TRUE(log_->Has("firewall: fw-child: stand-in child on stderr\n"));
  EXPECT_FALSE(log_->Has("unfinished"));
}

TEST_F(FirewallTweaker, FailedRuleStopsTheApplyUntilARetrySucceeds) {
  // The text matches only the addition of the second address: the deletions carry no localip. That
  // leaves one address before the failure and one after it.
  writeText(sys_ + "/fail", "localip=100.64.1.3/32");
  fw_->set({"100.64.1.2/32", "100.64.1.3/32", "100.64.1.4/32"}, Nets({"0.0.0.0/0"}), Nets({}));
  // A second failure shows that at least one retry ran without a new call of set.
  ASSERT_TRUE(nettest::Eventually([&] { return log_->Count("set failed: ") >= 2; },
                                  base::Second * 10));
  EXPECT_TRUE(log_->Has("set failed: exit status 1: netsh says no\n")) << log_->All();
  EXPECT_TRUE(log_->Has("error adding Brackwood-In rule to allow 100.64.1.3/32: exit status 1"));
  fs::remove(sys_ + "/fail");
  ASSERT_TRUE(fw_->WaitIdleForTest(base::Second * 20));
  std::vector<std::string> runs = takeCalls();
  // No third addition and no child while it failed; every retry clears first.
  int clears = 0;
  for (const auto& r : runs) {
    if (r == addIn("100.64.1.4/32")) break;
    EXPECT_EQ(r.find("localip=100.64.1.4/32"), std::string::npos) << "tried after the failure";
    if (r == kDelIn) clears++;
  }
  // Two failed applies at the least, plus the one that succeeded, each began with a clear. The
  // loop stops at the first addition of .4, which only the successful apply reaches.
  EXPECT_GE(clears, 3);
  pid_t pid = fw_->ChildPidForTest();
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(nettest::Eventually([&] { return childRecord(pid).find("got []") != std::string::npos; },
                                  base::Second * 5));
  // Each child writes a file named after its pid, so the number of files is the number of children
  // ever started.
  auto children = std::distance(fs::directory_iterator(childDir_), fs::directory_iterator());
  EXPECT_EQ(children, 1) << "a child started while the rules failed";
}

TEST_F(FirewallTweaker, KilledChildIsReapedAndReplaced) {
  const std::vector<std::string> local{"100.64.1.2/32"};
  apply(local, Nets({"0.0.0.0/0"}), Nets({"10.1.0.0/16"}));
  pid_t first = fw_->ChildPidForTest();
  ASSERT_NE(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // State Z in the stat file means killed but not yet waited for. Going on earlier could let the
  // next write reach a process that is still dying, and the test would depend on timing.
  ASSERT_TRUE(nettest::Eventually(
      [&] { return readText(base::Sprintf("/proc/%d/stat", first)).find(") Z ") != std::string::npos; },
      base::Second * 5));
  fw_->set(local, Nets({"0.0.0.0/0"}), Nets({"10.2.0.0/16"}));
  ASSERT_TRUE(fw_->WaitIdleForTest(base::Second * 20)) << "the apply keeps failing\n" << log_->All();
  pid_t second = fw_->ChildPidForTest();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(reaped(first));
  EXPECT_TRUE(nettest::Eventually(
      [&] { return childRecord(second).ends_with("got [\"10.2.0.0/16\"]\n"); }, base::Second * 5))
      << childRecord(second);
  // The write to the dead child fails one apply; the retry must already work with a new child
  // instead of failing on the old pipe again.
  EXPECT_EQ(log_->Count("set failed: "), 1) << log_->All();
}

TEST_F(FirewallTweaker, QuickSetsAreCoalesced) {
  // The first apply makes four runs (two deletions, the program rule and one address), so 0.3 s
  // each leaves over a second for the two later sets to arrive while it is busy.
  writeText(sys_ + "/slow", "0.3");
  fw_->set({"100.64.1.1/32"}, {}, {});
  // Once netsh runs, the apply works on its snapshot; the next two states only get recorded.
  ASSERT_TRUE(nettest::Eventually([&] { return fs::exists(sys_ + "/calls"); }, base::Second * 5));
  fw_->set({"100.64.1.2/32"}, {}, {});
  fw_->set({"100.64.1.3/32"}, {}, {});
  ASSERT_TRUE(fw_->WaitIdleForTest(base::Second * 20));
  std::vector<std::string> runs = takeCalls();
  auto has = [&](const std::string& r) { return std::find(runs.begin(), runs.end(), r) != runs.end(); };
  EXPECT_TRUE(has(addIn("100.64.1.1/32")));
  // The second state was overwritten before the task looked again, so it must leave no trace, and
  // the same task has to pick up the third.
  EXPECT_FALSE(has(addIn("100.64.1.2/32")));
  EXPECT_TRUE(has(addIn("100.64.1.3/32")));
  EXPECT_EQ(log_->Count("starting netsh task"), 1);
}

TEST_F(FirewallTweaker, NetshFromTheSearchPathWithoutOneInTheSystemFolder) {
  fs::remove(sys_ + "/netsh.exe");
  std::string bin = root_.path() + "/bin";
  fs::create_directories(bin);
  writeText(bin + "/netsh", kFakeNetsh, 0755);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The old search path stays behind the new folder because the script itself needs dirname, cat
  // and sleep. It is put back only after the wait, since the lookup happens during the apply and
  // not in set.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  fw_->set({"100.64.1.2/32"}, {}, {});
  EXPECT_TRUE(fw_->WaitIdleForTest(base::Second * 20));
  setenv("PATH", oldPath.c_str(), 1);
  // The script records beside itself, so the runs are in the bin folder and not where takeCalls
  // looks.
  EXPECT_NE(readText(bin + "/calls").find(addIn("100.64.1.2/32")), std::string::npos);
  EXPECT_FALSE(log_->Has("getNetshPath")) << log_->All();
  EXPECT_FALSE(log_->Has("set failed")) << log_->All();
}

TEST(EncodePermittedRoutes, NullEmptyAndPrefixes) {
  // The child reads line by line, so each encoding ends in exactly one line break. Absent and
  // empty lists stay distinguishable as null and [].
  EXPECT_EQ(encodePermittedRoutes(std::nullopt), "null\n");
  EXPECT_EQ(encodePermittedRoutes(Nets({})), "[]\n");
  EXPECT_EQ(encodePermittedRoutes(Nets({"192.168.1.0/24", "fd00::/8"})),
            "[\"192.168.1.0/24\",\"fd00::/8\"]\n");
}

}  // namespace
}  // namespace wgengine::router::osrouter
