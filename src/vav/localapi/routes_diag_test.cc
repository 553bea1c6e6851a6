// The diagnostic routes over a Unix socket: checks per caller, the bug report's markers and
// recording phase, metrics read by promtool, uploads, and a CPU profile read by google-pprof.
#include <sys/resource.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "envknob/envknob.h"
#include "lkd/lkd.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"
#include "vav/localapi/routes_peers_test.h"

namespace localapi::routetest {
namespace {

// The daemon's registry holds a user-metric registry; so does the fixture's.
[[maybe_unused]] const bool kUserMetrics = [] {
  lkd::SubsystemProviders().NewUserMetricsRegistry = [] {
    return std::make_shared<util::usermetric::Registry>();
  };
  return true;
}();

using DiagRoutes = RoutesFixture;

TEST_F(DiagRoutes, ChecksAndRefusals) {
  Run({
      {kReader, "GET", "bugreport", "", 405, kText, "only POST allowed\n"},
      {kReader, "GET", "goroutines", "", 403, kText, "goroutine dump access denied\n"},
      {kReader, "GET", "metrics", "", 403, kText, "metric access denied\n"},
      {kReader, "GET", "pprof?name=profile", "", 403, kText, "profile access denied\n"},
      {kUser, "GET", "pprof?name=heap", "", 404, kText, "Unknown profile: heap\n"},
      {kUser, "GET", "pprof?name=profile&seconds=x", "", 400, kText,
       "invalid 'seconds' parameter\n"},
      {kReader, "GET", "check-ip-forwarding", "", 200, kJSON, "{\"Warning\":\"\"}\n"},
      {kReader, "GET", "check-udp-gro-forwarding", "", 200, kJSON, "{\"Warning\":\"\"}\n"},
      // The fixture's engine runs without a tunnel device.
      {kReader, "GET", "check-so-mark-in-use", "", 200, kJSON, "{\"UseSOMark\":true}\n"},
      {kReader, "POST", "set-udp-gro-forwarding", "", 403, kText,
       "UDP GRO forwarding set access denied\n"},
      {kUser, "POST", "set-udp-gro-forwarding", "", 200, kJSON,
       "{\"Warning\":\"UDP GRO forwarding cannot be enabled in userspace mode\"}\n"},
  });
  Resp r = Curl(kUser, "GET", "goroutines");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/plain");
  EXPECT_NE(r.body.find("(current)"), std::string::npos);
}

TEST_F(DiagRoutes, MetricsPassPromtoolAndCountEveryRequest) {
  if (nettest::Shell("command -v promtool").first != 0) GTEST_SKIP() << "promtool missing";
  auto* debug = *util::clientmetric::GetOrNew("localapi_debugmetric_requests",
                                              util::clientmetric::Type::Counter);
  const int64_t before = debug->Value();
  EXPECT_EQ(Curl(kReader, "GET", "metrics").status, 403);  // counted before the check
  EXPECT_EQ(debug->Value(), before + 1);
  for (const char* route : {"metrics", "usermetrics"}) {
    SCOPED_TRACE(route);
    Resp r = Curl(kUser, "GET", route);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.type.rfind("text/plain", 0), 0u) << r.type;
    const std::string file = ::testing::TmpDir() + "/lroutes" + std::to_string(getpid()) + ".prom";
    FILE* f = fopen(file.c_str(), "w");
    fwrite(r.body.data(), 1, r.body.size(), f);
    fclose(f);
    // Exit 3 is lint findings only (the names carry no "_total" and no help); a text that
    // does not parse exits 1 with "error while linting".
    auto [rc, out] = nettest::Shell("promtool check metrics < " + file + " 2>&1; echo rc=$?");
    EXPECT_TRUE(out.ends_with("rc=0\n") || out.ends_with("rc=3\n")) << out;
    EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
    ::unlink(file.c_str());
  }
  EXPECT_NE(
      Curl(kUser, "GET", "metrics").body.find("# TYPE localapi_debugmetric_requests counter\n"),
      std::string::npos);
}

TEST_F(DiagRoutes, UploadedMetrics) {
  auto up = [](const std::string& json) { return "-d '" + json + "'"; };
  Run({
      {kReader, "GET", "upload-client-metrics", "", 405, kText, "unsupported method\n"},
      {kReader, "POST", "upload-client-metrics", up("{"), 400, kText, "invalid JSON body\n"},
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"lroutes_up","type":"counter","value":2},)"
          R"({"name":"lroutes_up","type":"counter","value":3}])"),
       200, kJSON, "{}\n"},
      // A remembered name keeps its kind; only the op is applied.
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"lroutes_up","type":"gauge","value":1,"op":"set"}])"), 200, kJSON, "{}\n"},
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"localapi_invalid_requests","type":"counter","value":1}])"), 400, kText,
       "Already have a metric named localapi_invalid_requests\n"},
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"lroutes_h","type":"histogram","value":1}])"), 400, kText,
       "Unknown metric type histogram\n"},
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"lroutes_up","type":"histogram","value":1,"op":"mul"}])"), 400, kText,
       "Unknown metric op mul\n"},
      // A name the metric registry would refuse is an error, not the end of the daemon.
      {kReader, "POST", "upload-client-metrics",
       up(R"([{"name":"bad-name","type":"counter","value":1}])"), 400, kText,
       "illegal metric name \"bad-name\" (index 3)\n"},
  });
  auto* m = *util::clientmetric::GetOrNew("lroutes_up", util::clientmetric::Type::Gauge);
  EXPECT_EQ(m->Type(), util::clientmetric::Type::Counter);
  EXPECT_EQ(m->Value(), 1);
  EXPECT_FALSE(util::clientmetric::HasPublished("lroutes_h"));
}

// "BUG-" + 64 hex digits + "-" + UTC time + "Z-" + 16 hex digits.
const std::regex kMarker("BUG-[0-9a-f]{64}-[0-9]{14}Z-[0-9a-f]{16}");

TEST_F(DiagRoutes, BugReportMarkers) {
  Resp r = Curl(kReader, "POST", "bugreport?note=hello");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "text/plain");
  ASSERT_EQ(r.body.back(), '\n');
  EXPECT_TRUE(std::regex_match(r.body.substr(0, r.body.size() - 1), kMarker)) << r.body;
  const std::string logs = node_.logs.All();
  EXPECT_NE(logs.find("user bugreport: " + r.body.substr(0, r.body.size() - 1)), std::string::npos);
  EXPECT_NE(logs.find("user bugreport note: hello"), std::string::npos);
  EXPECT_NE(logs.find("user bugreport node info: nodeid=\"nodeid:1\" stableid=\"stable1\""),
            std::string::npos)
      << logs;

  envknob::Setenv("LK_NO_LOGS_NO_SUPPORT", "true");
  r = Curl(kReader, "POST", "bugreport?record=true", "-d ''");
  envknob::Setenv("LK_NO_LOGS_NO_SUPPORT", "");
  const std::string fixed = "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled\n";
  EXPECT_EQ(r.body, fixed + fixed);
}

TEST_F(DiagRoutes, RecordingBugReportHoldsUntilTheClientSends) {
  auto conn = base::net::Dial(base::Background(), "unix", servers_[kReader].path);
  ASSERT_TRUE(conn.has_value());
  base::net::Conn& c = **conn;
  (void)c.SetReadDeadline(base::Now().Add(10 * base::Second));
  ASSERT_FALSE(c.WriteString("POST /localapi/v0/bugreport?record=1 HTTP/1.1\r\nHost: " +
                             std::string(kLocalAPIHost) + "\r\nTransfer-Encoding: chunked\r\n\r\n")
                   .err);
  // Reads until text holds n markers.
  std::string got;
  auto readMarkers = [&](size_t n) {
    uint8_t buf[4096];
    while (true) {
      std::smatch m;
      size_t found = 0;
      for (auto it = std::sregex_iterator(got.begin(), got.end(), kMarker);
           it != std::sregex_iterator(); ++it) {
        found++;
      }
      if (found >= n) return true;
      auto rd = c.Read(buf);
      if (rd.n == 0 && rd.err) return false;
      got.append(reinterpret_cast<char*>(buf), rd.n);
    }
  };
  ASSERT_TRUE(readMarkers(1)) << got;
  // While the report records, the magic socket logs verbosely.
  EXPECT_FALSE(b_->GetComponentDebugLogging("magicsock").IsZero());
  ASSERT_FALSE(c.WriteString("1\r\nx\r\n").err);
  ASSERT_TRUE(readMarkers(2)) << got;
  EXPECT_TRUE(nettest::Eventually(
      [&] { return b_->GetComponentDebugLogging("magicsock").IsZero(); }, 5 * base::Second));
  EXPECT_NE(node_.logs.All().find("user bugreport end: BUG-"), std::string::npos);
  (void)c.Close();
}

// User plus system CPU time of this process so far.
double ProcessCPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

TEST_F(DiagRoutes, CPUProfileReadsWithPprof) {
  if (nettest::Shell("command -v google-pprof").first != 0) GTEST_SKIP() << "google-pprof missing";
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x * 31 + 7;
  });
  const std::string file = ::testing::TmpDir() + "/lroutes" + std::to_string(getpid()) + ".prof";
  // The profile samples CPU time, which a loaded machine may give the spinner little of.
  const double cpu0 = ProcessCPUSeconds();
  Resp r = Curl(kUser, "GET", "pprof?name=profile&seconds=1", "-o " + file);
  const double cpu = ProcessCPUSeconds() - cpu0;
  stop = true;
  spin.join();
  EXPECT_EQ(r.status, 200) << r.body;
  // Symbols of this test binary (hundreds of megabytes) would take pprof half a minute; a
  // small program reads the same samples, each with its own leaf.
  auto [rc, out] = nettest::Shell("google-pprof --text /bin/true " + file + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Total: ([0-9]+) samples"))) << out;
  // 100 Hz of the CPU time the process had (at most ~1 s of it spinning).
  EXPECT_GE(std::stoi(m[1]), std::max(1.0, cpu * 100 / 4)) << "CPU " << cpu << " s\n" << out;
  EXPECT_EQ(out.find("__restore_rt"), std::string::npos) << out;
  ::unlink(file.c_str());
}

}  // namespace
}  // namespace localapi::routetest
