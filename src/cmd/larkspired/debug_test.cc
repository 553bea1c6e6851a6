// The "debug" subcommand of the built program: which tool runs, their texts, the interface
// state it prints, and the link monitor, which keeps printing major changes after minor ones.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "cmd/larkspired/daemon_testutil_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"

namespace cmd::larkspired {
namespace {

namespace nt = ::testing::nettest;

struct Out {
  int status;
  std::string out, err;
};

// Runs "ostreld debug args" with the environment assignments env.
Out runDebug(const std::string& args, const std::string& env = "") {
  const std::string dir = nt::Shell("mktemp -d --tmpdir daemon-debug-XXXXXX").second;
  const std::string d = dir.substr(0, dir.find('\n'));
  const int rc = std::system(("cd " + d + " && env LK_WINAPI_ROOT=" + d + " " + env +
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
      {"--portmap", 1, "this flag has been deprecated in favour of 'ostrel debug portmap'\n"},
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

// An HTTP server on a loopback port for the tools to reach.
class LocalServer {
 public:
  explicit LocalServer(base::http::Handler h) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) return;
    ln_ = std::move(*l);
    srv_.Handler = std::move(h);
    th_ = std::thread([this] { (void)srv_.Serve(*ln_); });
  }
  ~LocalServer() {
    (void)srv_.Close();
    if (th_.joinable()) th_.join();
  }
  int Port() const { return ln_ ? ln_->LocalAddr().IP.Port() : 0; }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  base::http::Server srv_;
  std::thread th_;
};

TEST(Debug, GetURLTracesEveryConnectionStep) {
  LocalServer srv([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("X-Seen-Target", r.RequestURI);
    (void)w.WriteString("hello from " + r.Host + "\n");
  });
  const std::string port = std::to_string(srv.Port());
  Out o = runDebug("--get-url http://localhost:" + port + "/x");
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  // The log goes to standard output, before the response in its wire form.
  for (const std::string& step : std::vector<std::string>{
           "proxy: <nil>", "GetConn(\"localhost:" + port + "\")", "DNSStart: {Host:localhost}",
           "DNSDoneInfo: {Addrs:[", "GotConn: {Conn:", "WroteRequest: {Err:<nil>}"}) {
    EXPECT_NE(o.out.find(step), std::string::npos) << step << "\n" << o.out;
  }
  const size_t wire = o.out.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(wire, std::string::npos) << o.out;
  EXPECT_GT(wire, o.out.find("WroteRequest"));
  EXPECT_TRUE(o.out.ends_with("\r\n\r\nhello from localhost:" + port + "\n")) << o.out;

  o = runDebug("--get-url http://127.0.0.1:1/");
  EXPECT_EQ(o.status, 1);
  // From here on the standard log, the error's line too, is standard output.
  EXPECT_NE(o.out.find("Transport.RoundTrip: dial tcp 127.0.0.1:1: "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("DNSStart"), std::string::npos) << "an address needs no lookup";
}

// Through a proxy the tool logs its address without the password, and the length of the
// authorization it sends, never the value.
TEST(Debug, GetURLThroughAProxyLogsTheAuthorizationLengthOnly) {
  LocalServer proxy([](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)w.WriteString("proxied " + r.RequestURI + "\n");
  });
  const std::string addr = "127.0.0.1:" + std::to_string(proxy.Port());
  Out o = runDebug("--get-url http://ldebug-target.example/y",
                   "http_proxy=http://ldebug:proxy-pass@" + addr +
                       " LK_DEBUG_FAKE_PROXY_AUTH=Basic-ldebug-secret");
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_NE(o.out.find("proxy: http://ldebug:xxxxx@" + addr), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("lkhttpproxy.GetAuthHeader(http://ldebug:xxxxx@" + addr +
                       ") got: auth of 19 bytes, err=<nil>"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("GetConn(\"" + addr + "\")"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("proxied http://ldebug-target.example/y\n"), std::string::npos) << o.out;
  for (const auto& secret : {"proxy-pass", "ldebug-secret"}) {
    EXPECT_EQ((o.out + o.err).find(secret), std::string::npos) << secret;
  }
}

// Two clients meet in the test relay's region of a map the coordination server serves.
TEST(Debug, VARUPingThroughARegion) {
  testing::varuserver::Server relay;
  ASSERT_EQ(relay.Start(), nullptr);
  const std::string mapJSON = base::Sprintf(
      R"({"Regions":{"901":{"RegionID":901,"RegionCode":"ldbg","RegionName":"ldebug",)"
      R"("Nodes":[{"Name":"901a","RegionID":901,"HostName":"127.0.0.1","IPv4":"127.0.0.1",)"
      R"("VARUPort":%d}]}}})",
      relay.Port());
  std::atomic<int> status{200};
  LocalServer control([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.URL.Path != "/varumap/default") return base::http::Error(w, "no such page", 404);
    w.WriteHeader(status);
    (void)w.WriteString(mapJSON);
  });
  const std::string env = "LK_DEBUG_USE_VARU_HTTP=1 LK_DEFAULT_CONTROL_URL=http://127.0.0.1:" +
                          std::to_string(control.Port());
  Out o = runDebug("--varu ldbg", env);
  ASSERT_EQ(o.status, 0) << o.err;
  const size_t first = o.err.find("c2 got varu.ServerInfoMessage, <nil>");
  const size_t second = o.err.find("c2 got varu.ReceivedPacket, <nil>");
  EXPECT_NE(first, std::string::npos) << o.err;
  EXPECT_NE(second, std::string::npos) << o.err;
  EXPECT_LT(first, second);
  EXPECT_TRUE(o.err.ends_with("ok\n")) << o.err;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: the send's duration\n" << o.out;
  EXPECT_EQ(relay.PreferredNotes(), 1u);

  // A code the map lacks lists the known ones.
  o = runDebug("--varu nope", env);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Known region: \"ldbg\"\n"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("unknown region \"nope\"\n")) << o.err;
  // --varu comes before every other tool.
  status = 503;
  o = runDebug("--ifconfig --varu ldbg", env);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with("fetch varu map: 503 Service Unavailable: " + mapJSON + "\n"))
      << o.err;
}

TEST(Debug, IfconfigPrintsTheStateAsIndentedJSON) {
  Out o = runDebug("--ifconfig");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '}') << "no line break after the state";
  EXPECT_NE(o.err.find("\n    \"InterfaceIPs\": {"), std::string::npos) << o.err;
  // Named after this process: the sanitizer and thread-checking builds may run side by side.
  const std::string file =
      ::testing::TmpDir() + "/daemon-debug-state-" + std::to_string(getpid()) + ".json";
  std::ofstream(file) << o.err;
  EXPECT_EQ(nt::Shell("jq -e '.InterfaceIPs.lo | length > 0' " + file).second, "true\n");
  std::remove(file.c_str());
}

TEST(Debug, MonitorKeepsWatchingAfterAMinorChange) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nt::Netns::New("dmndbg");
  ASSERT_TRUE(ns);
  // A default route on an up interface: address changes there are major.
  ns->MustRun(
      "ip link add d0 type veth peer name d0p && ip addr add 10.91.0.1/24 dev d0 && "
      "ip link set d0p up && ip link set d0 up && ip route add default dev d0");
  auto mon = ns->Start("exec env LK_WINAPI_ROOT=" + ::testing::TmpDir() +
                       " " LK_BINDIR "/ostreld debug --monitor");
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
