// The "debug" subcommand of the built program: which tool runs, their texts, the interface
// state it prints, and the link monitor, which keeps printing major changes after minor ones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/larkspired/daemon_testutil_test.h"
#include "testing/nettest/nettest.h"

namespace cmd::larkspired {
namespace {

namespace nt = ::testing::nettest;

struct Out {
  int status;
  std::string out, err;
};

Out runDebug(const std::string& args) {
  const std::string dir = nt::Shell("mktemp -d /tmp/daemon-debug-XXXXXX").second;
  const std::string d = dir.substr(0, dir.find('\n'));
  const int rc = std::system(("cd " + d + " && LK_WINAPI_ROOT=" + d +
                              " timeout 20 " LK_BINDIR "/ostreld debug " + args + " >out 2>err")
                                 .c_str());
  Out o{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testutil::Slurp(d + "/out"),
        testutil::Slurp(d + "/err")};
  nt::Shell("rm -rf " + d);
  return o;
}

TEST(Debug, ToolsAndTheirTexts) {
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"", 1, "only --monitor is available at the moment\n"},
      {"--ifconfig extra", 1, "unknown non-flag debug subcommand arguments\n"},
      {"--portmap", 1, "this flag has been deprecated in favour of 'larkspire debug portmap'\n"},
      // --ifconfig comes before --portmap.
      {"--portmap --ifconfig", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Out o = runDebug(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status != 0) {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // A flag the tool does not know is its error, after the usage.
  Out bad = runDebug("--nope");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("flag provided but not defined: --nope"), std::string::npos) << bad.err;
}

TEST(Debug, IfconfigPrintsTheStateAsIndentedJSON) {
  Out o = runDebug("--ifconfig");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '}') << "no line break after the state";
  EXPECT_NE(o.err.find("\n    \"InterfaceIPs\": {"), std::string::npos) << o.err;
  std::ofstream("/tmp/daemon-debug-state.json") << o.err;
  EXPECT_EQ(nt::Shell("jq -e '.InterfaceIPs.lo | length > 0' /tmp/daemon-debug-state.json").second,
            "true\n");
  std::remove("/tmp/daemon-debug-state.json");
}

TEST(Debug, MonitorKeepsWatchingAfterAMinorChange) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nt::Netns::New("dmndbg");
  ASSERT_TRUE(ns);
  // A default route on an up interface: address changes there are major.
  ns->MustRun(
      "ip link add d0 type veth peer name d0p && ip addr add 10.91.0.1/24 dev d0 && "
      "ip link set d0p up && ip link set d0 up && ip route add default dev d0");
  auto mon = ns->Start("exec env LK_WINAPI_ROOT=/tmp " LK_BINDIR "/ostreld debug --monitor");
  ASSERT_TRUE(nt::Eventually([&] { return mon->Output().find("waiting...") != std::string::npos; },
                             20 * base::Second))
      << mon->Output();
  // Minor: an interface without addresses. Then major: a new address on the default route's.
  ns->MustRun("ip link add d1 type veth peer name d1p");
  ASSERT_TRUE(nt::Eventually(
      [&] { return mon->Output().find("not a significant change") != std::string::npos; },
      10 * base::Second))
      << mon->Output();
  ns->MustRun("ip addr add 10.91.1.1/24 dev d0");
  EXPECT_TRUE(nt::Eventually(
      [&] {
        const std::string out = mon->Output();
        const auto minor = out.find("not a significant change");
        const auto major = out.find("Network monitor fired. New state:", minor);
        return major != std::string::npos && out.find("10.91.1.1/24", major) != std::string::npos;
      },
      10 * base::Second))
      << mon->Output();
  EXPECT_TRUE(mon->Running()) << "the monitor runs for the life of the process";
}

}  // namespace
}  // namespace cmd::larkspired
