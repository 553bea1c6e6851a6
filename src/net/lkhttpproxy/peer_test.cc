// Against real proxies in a network namespace of the test: squid with Basic authorization,
// tinyproxy, and WPAD through dnsmasq with a PAC file served over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "net/lkhttpproxy/testutil_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "winapi/winhttp.h"

// libpacparser keeps a few bytes of each answer it builds (its own string helper); not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser\n"; }

namespace net::lkhttpproxy {
namespace {

using ::testing::HasSubstr;
namespace nt = ::testing::nettest;

int64_t Metric(const char* name) {
  auto m = util::clientmetric::GetOrNew(name, util::clientmetric::Type::Counter);
  return m ? (*m)->Value() : -1;
}

std::string HostNameserver() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("nameserver ")) return line.substr(11);
  }
  return "127.0.0.1";
}

// The namespace with its programs.
class Peers {
 public:
  Peers() {
    ns = nt::Netns::New("dial");
    if (!ns) return;
    ::testing::TmpName tmpl("dial-proxy-XXXXXX");
    dir = mkdtemp(tmpl);
    nt::Shell("chmod 777 " + dir);
    std::string nsIP = HostNameserver();
    if (!nsIP.starts_with("127.")) ns->Run("ip addr add " + nsIP + "/32 dev lo");
    dns = ns->Start(base::Sprintf(
        "dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces "
        "--listen-address=%s --address=/wpad.dial.test/127.0.0.1 --pid-file= --user=root "
        "--log-facility=-",
        nsIP));
    // The PAC server: serves a script naming tinyproxy; waits 6 s while the file "slow" exists.
    std::ofstream(dir + "/pac.py") << R"PY(
import http.server, os, sys, time
d = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if os.path.exists(d + "/slow"):
            time.sleep(6)
        body = b'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:8888; DIRECT"; }'
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 80), H).serve_forever()
)PY";
    pac = ns->Start("/usr/bin/python3 " + dir + "/pac.py " + dir);
    nt::Shell(base::Sprintf("htpasswd -bc %s/passwd alice secret", dir));
    std::ofstream(dir + "/squid.conf") << base::Sprintf(
        "http_port 127.0.0.1:3128\n"
        "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd\n"
        "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
        "cache deny all\ncache_mem 8 MB\npid_filename %s/squid.pid\n"
        "cache_log %s/cache.log\naccess_log %s/access.log\ncoredump_dir %s\n"
        "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n",
        dir, dir, dir, dir, dir);
    squid = ns->Start("squid -N -f " + dir + "/squid.conf");
    std::ofstream(dir + "/tinyproxy.conf")
        << "Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n";
    tiny = ns->Start("tinyproxy -d -c " + dir + "/tinyproxy.conf");
    nt::Shell(base::Sprintf(
        "cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout t.key -out t.pem -subj /CN=localhost -days 2",
        dir));
    target =
        ns->Start(base::Sprintf("ip addr add 198.18.0.10/32 dev lo; exec openssl s_server -accept "
                                "198.18.0.10:8443 -cert %s/t.pem -key %s/t.key -www -quiet",
                                dir, dir));
    std::ofstream(dir + "/resolv.conf") << "nameserver " << nsIP << "\nsearch corp.dial.test\n";
    std::ofstream(dir + "/resolv-none.conf") << "nameserver " << nsIP << "\nsearch nowhere.test\n";
    ready = nt::Eventually(
        [&] {
          return ns->Run(
                       "for p in 3128 8888 80; do "
                       "bash -c \"exec 3<>/dev/tcp/127.0.0.1/$p\" || exit 1; done; "
                       "bash -c \"exec 3<>/dev/tcp/198.18.0.10/8443\"")
                     .first == 0;
        },
        20 * base::Second);
  }
  ~Peers() {
    squid.reset();
    tiny.reset();
    pac.reset();
    dns.reset();
    target.reset();
    ns.reset();
    if (!dir.empty()) nt::Shell("rm -rf " + dir);
  }

  std::unique_ptr<nt::Netns> ns;
  std::string dir;
  std::unique_ptr<nt::Proc> dns, pac, squid, tiny, target;
  bool ready = false;
};

// A GET of the test target through the proxy chosen for it.
base::Result<int> Fetch() { return testing::Fetch("https://198.18.0.10:8443/"); }

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogfForTest([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu_);
      logs_.push_back(types::logger::FormatLine(f, a));
    });
  }
  void TearDown() override {
    SetLogfForTest(types::logger::Logf());
    for (const char* k : {"HTTPS_PROXY", "LK_WINAPI_RESOLV_CONF"}) unsetenv(k);
    SetNowForTest(nullptr);
    ResetForTest();
  }
  int CountLogs(const std::string& sub) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(sub) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
};

TEST_F(PeerTest, EnvironmentAndDiscoveredProxies) {
  LK_NETTEST_REQUIRE_ROOT();
  for (const char* tool : {"squid", "tinyproxy", "dnsmasq", "htpasswd"}) {
    if (nt::Shell(std::string("command -v ") + tool).first != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  Peers p;
  ASSERT_TRUE(p.ready) << "peers did not start: " << p.squid->Output() << p.tiny->Output()
                       << p.target->Output() << p.pac->Output() << p.dns->Output();
  p.ns->RunIn([&] {
    // Squid with Basic authorization from the URL's credentials.
    setenv("HTTPS_PROXY", "http://alice:secret@127.0.0.1:3128", 1);
    ResetForTest();
    auto code = Fetch();
    ASSERT_TRUE(code) << code.error().String();
    EXPECT_EQ(*code, 200);
    EXPECT_THAT(nt::Shell("cat " + p.dir + "/access.log").second, HasSubstr("alice"));
    EXPECT_EQ(CountLogs("lkhttpproxy: CONNECT response from http://alice:xxxxx@127.0.0.1:3128 "
                        "for target \"198.18.0.10:8443\" (auth \"Basic (22 bytes)\"): 200"),
              1);
    EXPECT_EQ(CountLogs("secret"), 0);
    setenv("HTTPS_PROXY", "http://alice:wrong@127.0.0.1:3128", 1);
    ResetForTest();
    code = Fetch();
    ASSERT_FALSE(code);
    EXPECT_THAT(code.error().String(), HasSubstr("407"));

    // tinyproxy, named without a scheme.
    setenv("HTTPS_PROXY", "127.0.0.1:8888", 1);
    ResetForTest();
    code = Fetch();
    ASSERT_TRUE(code) << code.error().String();
    EXPECT_EQ(*code, 200);

    // The environment's proxy points at ourselves: dropped, and WPAD finds tinyproxy through
    // "wpad" in the parent of the search domain.
    setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
    setenv("LK_WINAPI_RESOLV_CONF", (p.dir + "/resolv.conf").c_str(), 1);
    ResetForTest();
    SetSelfProxy({"localhost:3128"});
    EXPECT_EQ(CountLogs("skipping HTTPS_PROXY pointing to self: \"localhost:3128\""), 1);
    int64_t ok0 = Metric("winhttp_proxy_success");
    code = Fetch();
    ASSERT_TRUE(code) << code.error().String();
    EXPECT_EQ(*code, 200);
    EXPECT_GE(Metric("winhttp_proxy_success"), ok0 + 1);
    EXPECT_THAT(nt::Shell("cat " + p.dir + "/access.log").second,
                ::testing::Not(HasSubstr("8443 -")));

    // A lookup slower than 5 s gives the cached answer after 5 s.
    auto req = base::http::NewRequest(base::Background(), "GET", "https://198.18.0.10:8443/");
    nt::Shell("touch " + p.dir + "/slow");
    int64_t to0 = Metric("winhttp_proxy_err_timeout");
    base::Time start = base::Now();
    auto slow = ProxyFromWinHTTPOrCache(*req);
    base::Duration took = base::Now().Sub(start);
    nt::Shell("rm " + p.dir + "/slow");
    ASSERT_TRUE(slow && *slow);
    EXPECT_EQ((*slow)->String(), "http://127.0.0.1:8888");
    EXPECT_GE(took, 4900 * base::Millisecond);
    EXPECT_LT(took, 5900 * base::Millisecond);
    EXPECT_EQ(Metric("winhttp_proxy_err_timeout"), to0 + 1);

    // No wpad in the search domain: detection fails, lookups rest for 10 s unless the link
    // changes.
    setenv("LK_WINAPI_RESOLV_CONF", (p.dir + "/resolv-none.conf").c_str(), 1);
    base::Time now = base::Now();
    SetNowForTest([&] { return now; });
    int64_t det0 = Metric("winhttp_proxy_err_detection_failed");
    auto r = ProxyFromEnvironment(*req);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(Metric("winhttp_proxy_err_detection_failed"), det0 + 1);
    now = now.Add(9 * base::Second);
    EXPECT_FALSE(*ProxyFromEnvironment(*req));
    EXPECT_EQ(Metric("winhttp_proxy_err_detection_failed"), det0 + 1);  // no lookup
    InvalidateCache();
    EXPECT_FALSE(*ProxyFromEnvironment(*req));
    EXPECT_EQ(Metric("winhttp_proxy_err_detection_failed"), det0 + 2);
  });
}

}  // namespace
}  // namespace net::lkhttpproxy
