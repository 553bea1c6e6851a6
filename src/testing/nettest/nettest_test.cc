#include "testing/nettest/nettest.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"

namespace testing::nettest {
namespace {

// Two namespaces joined by a veth and two joined through a bridge reach each other, a capture
// sees the traffic, and everything is gone afterwards.
TEST(NettestTest, VethBridgeCaptureAndCleanup) {
  LK_NETTEST_REQUIRE_ROOT();
  std::string nameA, nameB;
  {
    auto a = Netns::New("nt");
    auto b = Netns::New("nt");
    ASSERT_TRUE(a && b);
    nameA = a->Name();
    nameB = b->Name();
    Veth(a.get(), "ve0", "10.77.0.1/24", b.get(), "ve1", "10.77.0.2/24");
    auto cap = Capture::Start(*b, "ve1", "icmp");
    ASSERT_TRUE(cap);
    EXPECT_EQ(a->Run("ping -c1 -W2 10.77.0.2").first, 0);
    std::string pcap = cap->Stop();
    auto [rc, out] = Shell("tcpdump -n -r " + pcap + " 2>/dev/null | grep -c 'ICMP echo'");
    EXPECT_EQ(rc, 0);
    EXPECT_GE(std::atoi(out.c_str()), 1) << out;

    auto hub = Netns::New("nt");
    auto c = Netns::New("nt");
    Bridge(*hub, "br0");
    Attach(*hub, "br0", *a, "eth1", "10.78.0.1/24");
    Attach(*hub, "br0", *c, "eth1", "10.78.0.3/24");
    EXPECT_EQ(c->Run("ping -c1 -W2 10.78.0.1").first, 0);

    // RunIn sees the namespace's interfaces.
    bool sawVeth = false;
    a->RunIn([&] { sawVeth = if_nametoindex("ve0") != 0; });
    EXPECT_TRUE(sawVeth);

    auto p = a->Start("sleep 30");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Running());
  }
  auto [rc, out] = Shell("ip netns list");
  EXPECT_EQ(out.find(nameA), std::string::npos) << out;
  EXPECT_EQ(out.find(nameB), std::string::npos) << out;
}

// Whether pid is gone (or only a zombie waiting for init).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETTEST_ASAN 1
#endif
#endif

// The child of AbruptEndsLeaveNothingBehind: a namespace with a program the harness started in
// it, one it does not know of, and a program in the test's own namespace; it writes their names
// to the file it is given, and once that is read ends as NETTEST_CHILD_END says: "signal" waits
// to be ended, "abort" aborts, "sanitizer" reads freed memory.
TEST(NettestTest, SignalChild) {
  const char* out = std::getenv("NETTEST_SIGNAL_CHILD");
  if (out == nullptr) GTEST_SKIP() << "runs only as the child of AbruptEndsLeaveNothingBehind";
  const std::string end = std::getenv("NETTEST_CHILD_END") ? std::getenv("NETTEST_CHILD_END") : "";
  auto ns = Netns::New("ntsig");
  ASSERT_TRUE(ns);
  auto inside = ns->Start("exec sleep 60");
  auto here = StartHere("exec sleep 60");
  ASSERT_TRUE(inside && here);
  auto [rc, stray] = ns->Run("setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(rc, 0);
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << ns->Name() << " " << inside->Pid() << " " << here->Pid() << " " << stray;
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(out); }, 20 * base::Second));
  if (end == "abort") {
    const rlimit noCore{0, 0};  // no core file in the working directory
    setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
#ifdef NETTEST_ASAN
  if (end == "sanitizer") {
    volatile int* p = new int(1);
    delete p;
    std::printf("%d\n", *p);
  }
#endif
  std::this_thread::sleep_for(std::chrono::seconds(30));
  ADD_FAILURE() << "not ended";
}

// A binary ended by a signal from outside, by abort or by a sanitizer's report leaves no
// namespace and no program behind.
TEST(NettestTest, AbruptEndsLeaveNothingBehind) {
  LK_NETTEST_REQUIRE_ROOT();
  struct Case {
    const char* end;
    const char* said;
  } cases[] = {
      {"signal", "nettest: ended by signal 15"},
      {"abort", "nettest: ended by signal 6"},
#ifdef NETTEST_ASAN
      {"sanitizer", "nettest: ended by a sanitizer's report; cleaning up"},
#endif
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string file = ::testing::TmpDir() + "/nettest-signal-" + std::to_string(getpid());
    std::filesystem::remove(file);
    // The child's own temporaries (its programs' logs), which its abrupt end leaves.
    const std::string tmp = ::testing::TmpDir() + "/nettest-child-" + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    auto removeTmp = base::Defer([&] { std::filesystem::remove_all(tmp); });
    auto child =
        StartHere(base::Sprintf("TMPDIR=%s NETTEST_SIGNAL_CHILD=%s NETTEST_CHILD_END=%s "
                                "exec %s --gtest_filter=NettestTest.SignalChild",
                                tmp, file, c.end, self));
    ASSERT_TRUE(child);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); }, 20 * base::Second))
        << child->Output();
    std::string name;
    int pids[3] = {};
    {
      std::ifstream f(file);
      f >> name >> pids[0] >> pids[1] >> pids[2];
    }
    std::filesystem::remove(file);
    ASSERT_FALSE(name.empty());
    if (std::string(c.end) == "signal") kill(child->Pid(), SIGTERM);
    EXPECT_TRUE(Eventually([&] { return !child->Running(); }, 10 * base::Second));
    EXPECT_NE(child->Output().find(c.said), std::string::npos) << child->Output();
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
    for (int pid : pids) {
      EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 5 * base::Second)) << "pid " << pid;
    }
    // Whatever the handler missed goes now.
    for (int pid : pids) {
      if (pid > 0 && !Gone(pid)) kill(pid, SIGKILL);
    }
    if (std::filesystem::exists("/run/netns/" + name)) Shell("ip netns del " + name);
  }
}

TEST(NettestTest, EventuallyBounded) {
  int n = 0;
  EXPECT_TRUE(Eventually([&] { return ++n == 3; }, base::Second));
  EXPECT_FALSE(Eventually([] { return false; }, 50 * base::Millisecond));
}

TEST(TestUsers, PIDOfName) {
  struct Case {
    const char* name;
    pid_t want;
  };
  for (const Case& c : std::initializer_list<Case>{{"lapi123a", 123},
                                                   {"lapi123", 123},
                                                   {"lapi", 0},
                                                   {"lapia", 0},
                                                   {"lapix123", 0},
                                                   {"lapi12A", 0},
                                                   {"lapi12-b", 0},
                                                   {"lapi1234567890", 0},
                                                   {"lp", 0},
                                                   {"xlapi12", 0}}) {
    EXPECT_EQ(TestUserPID(c.name, "lapi"), c.want) << c.name;
  }
}

// Accounts of a prefix whose test binary has ended are removed; the running binary's own, those
// of another prefix and names of another shape stay.
TEST(TestUsers, SweepRemovesOnlyAccountsOfEndedBinaries) {
  LK_NETTEST_REQUIRE_ROOT();
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string e = std::to_string(ended);
  const std::string gone = "lkswp" + e + "a", mine = "lkswp" + std::to_string(getpid()) + "b",
                    other = "lkswq" + e, shape = "lkswp" + e + "_x";
  struct Accounts {
    std::vector<std::string> names;
    ~Accounts() {
      for (const auto& n : names) Shell("userdel " + n + " 2>/dev/null");
    }
  } accounts{{gone, mine, other, shape}};
  for (const auto& n : accounts.names) {
    auto [rc, out] = Shell("useradd -r -M -s /usr/sbin/nologin " + n + " 2>&1");
    ASSERT_EQ(rc, 0) << n << ": " << out;
  }
  EXPECT_EQ(SweepTestUsers("lkswp"), 1);
  EXPECT_EQ(getpwnam(gone.c_str()), nullptr);
  for (const auto& n : {mine, other, shape}) EXPECT_NE(getpwnam(n.c_str()), nullptr) << n;
  EXPECT_EQ(SweepTestUsers("lkswp"), 0);
}

}  // namespace
}  // namespace testing::nettest
