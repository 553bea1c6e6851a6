// The debug server's profiler pages, served in this process and read by google-pprof over
// HTTP: it fetches the command line, the CPU profile and the names of the sampled addresses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "cmd/larkspired/daemon_testutil_test.h"
#include "cmd/larkspired/debug.h"

// A function the profile must name; not inlined, so that the samples land in it.
extern "C" __attribute__((noinline)) void ldebugSpinForProfile(std::atomic<bool>* stop) {
  volatile uint64_t x = 0;
  // Most of the time in this function's own code, not in the unoptimised flag load it calls:
  // on a loaded machine a second of profile may hold only a dozen samples.
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; i++) x = x * 31 + 7;
  }
}

namespace cmd::larkspired {
namespace {

// The CPU time this process has had, all threads, in seconds.
double ProcessCPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

class PprofPages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    ln_ = std::move(*l);
    mux_ = newDebugMux();
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      mux_->ServeHTTP(w, r);
    };
    th_ = std::thread([this] { (void)srv_.Serve(*ln_); });
    base_ = "http://127.0.0.1:" + std::to_string(ln_->LocalAddr().IP.Port());
  }
  void TearDown() override {
    (void)srv_.Close();
    if (th_.joinable()) th_.join();
  }
  // curl's answer for path: the body, then a line with the status and content type.
  std::string Curl(const std::string& path, const std::string& args = "") {
    return testutil::Sh("curl -s --max-time 20 " + args + " -w '\n%{http_code} %{content_type}' '" +
                        base_ + path + "'");
  }

  std::unique_ptr<base::net::Listener> ln_;
  std::shared_ptr<base::http::ServeMux> mux_;
  base::http::Server srv_;
  std::thread th_;
  std::string base_;
};

TEST_F(PprofPages, PagesAndTheirAnswers) {
  EXPECT_NE(Curl("/debug/pprof/").find("<a href=\"profile\">profile</a>"), std::string::npos);
  EXPECT_TRUE(Curl("/debug/pprof/").ends_with("\n200 text/html; charset=utf-8"));
  std::string cmdline = Curl("/debug/pprof/cmdline");
  EXPECT_NE(cmdline.find("cmd_larkspired_test"), std::string::npos) << cmdline;
  EXPECT_TRUE(Curl("/debug/pprof/goroutine?debug=2").find("(current)") != std::string::npos);
  EXPECT_EQ(Curl("/debug/pprof/heap"), "Unknown profile\n\n404 text/plain; charset=utf-8");
  EXPECT_EQ(Curl("/debug/pprof/profile?seconds=x"),
            "invalid 'seconds' parameter\n\n400 text/plain; charset=utf-8");
  EXPECT_EQ(Curl("/debug/pprof/trace"),
            "execution tracing is not available in this program\n\n501 text/plain; "
            "charset=utf-8");
  // The symbol page names addresses of this program; unknown ones are left out.
  const auto pc = reinterpret_cast<uintptr_t>(&ldebugSpinForProfile);
  char addrs[64];
  std::snprintf(addrs, sizeof addrs, "%#lx+0x1+junk", static_cast<unsigned long>(pc));
  std::string sym = Curl("/debug/pprof/symbol", std::string("-d '") + addrs + "'");
  EXPECT_EQ(sym, "num_symbols: 1\n" + std::string(addrs, std::strchr(addrs, '+')) +
                     " ldebugSpinForProfile\n\n200 text/plain; charset=utf-8");
}

TEST_F(PprofPages, GooglePprofReadsTheProfileAndItsSymbols) {
  if (testutil::Sh("command -v google-pprof").empty()) GTEST_SKIP() << "google-pprof missing";
  std::atomic<bool> stop{false};
  std::thread spin(ldebugSpinForProfile, &stop);
  const std::string home = testutil::Sh("mktemp -d --tmpdir ldebug-pprof-XXXXXX");
  // The profile samples CPU time at 100 Hz, and a loaded machine may give the spinner little of
  // it: a second of profile held 4 samples at load 70. A try where this process had under
  // 0.2 s of CPU is made again, at most three times; the count is judged against the CPU had.
  std::string out;
  double cpu = 0;
  for (int attempt = 0; attempt < 3 && cpu < 0.2; attempt++) {
    const double cpu0 = ProcessCPUSeconds();
    out = testutil::Sh("HOME=" + home + " PPROF_TMPDIR=" + home +
                       " google-pprof --seconds=1 --text " + base_ + "/debug/ 2>&1");
    cpu = ProcessCPUSeconds() - cpu0;
  }
  stop = true;
  spin.join();
  testutil::Sh("rm -rf " + home);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Total: ([0-9]+) samples"))) << out;
  // ~100 samples for the second when idle; a profile that barely samples has far fewer than a
  // quarter of the CPU time the process had.
  const int samples = std::stoi(m[1]);
  EXPECT_GE(samples, std::max(1.0, cpu * 100 / 4)) << "CPU " << cpu << " s\n" << out;
  if (samples >= 5) {
    EXPECT_NE(out.find("ldebugSpinForProfile"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace cmd::larkspired
