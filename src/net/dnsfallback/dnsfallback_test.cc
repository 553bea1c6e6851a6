#include "net/dnsfallback/dnsfallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "feature/hooks_http.h"
#include "net/tlsdial/tlsdial.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"

namespace net::dnsfallback {
namespace {

using ::testing::HasSubstr;
namespace nt = ::testing::nettest;

using Lines = types::logger::testing::Capture;

larkcfg::VARUMap MapOf(
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& nodes) {
  larkcfg::VARURegion r;
  r.RegionID = larkcfg::VARURegionID(1);
  r.RegionCode = "t";
  r.Nodes.emplace();
  int i = 0;
  for (const auto& [host, ips] : nodes) {
    larkcfg::VARUNode n;
    n.Name = base::Sprintf("1%c", 'a' + i++);
    n.RegionID = r.RegionID;
    n.HostName = host;
    n.IPv4 = ips.first;
    n.IPv6 = ips.second;
    r.Nodes->push_back(n);
  }
  larkcfg::VARUMap m;
  m.Regions.emplace();
  (*m.Regions)[r.RegionID] = r;
  return m;
}

class DNSFallback : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  Lines lines_;
};

TEST_F(DNSFallback, LiteralsAndNoMap) {
  auto look = MakeLookupFunc(lines_.Logf(), nullptr);
  auto r = look(base::Background(), "192.0.2.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  r = look(base::Background(), "ctl.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "no DNS fallback options for \"ctl.example\"");
}

// Candidates: IPv4 first, alternating, at most six. Run in a namespace of its own so that
// every node address refuses at once.
TEST_F(DNSFallback, Candidates) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nt::Netns::New("dialfb");
  ASSERT_TRUE(ns);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> four, ten;
  for (int i = 1; i <= 4; i++)
    four.push_back({base::Sprintf("n%d.test", i), {base::Sprintf("127.0.0.%d", i), ""}});
  for (int i = 1; i <= 10; i++) {
    ten.push_back({base::Sprintf("d%d.test", i),
                   {base::Sprintf("127.0.1.%d", i), base::Sprintf("::ffff:127.0.2.%d", i)}});
  }
  ns->RunIn([&] {
    auto look = MakeLookupFunc(lines_.Logf(), nullptr);
    UpdateCache(MapOf(four), types::logger::Discard);
    auto r = look(base::Background(), "ctl.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "no DNS fallback candidates remain for \"ctl.example\"");
    EXPECT_EQ(lines_.Matching("trying bootstrapDNS").size(), 4u);
    EXPECT_EQ(lines_.Matching("error: ").size(), 4u);

    UpdateCache(MapOf(ten), types::logger::Discard);
    Lines l2;
    look = MakeLookupFunc(l2.Logf(), nullptr);
    EXPECT_FALSE(look(base::Background(), "ctl.example"));
    auto tries = l2.Matching("trying bootstrapDNS");
    ASSERT_EQ(tries.size(), 6u);
    for (size_t i = 0; i < tries.size(); i++) {
      EXPECT_EQ(tries[i].find("::ffff:") != std::string::npos, i % 2 == 1) << tries[i];
    }
  });
}

TEST_F(DNSFallback, CacheFile) {
  ::testing::TmpName tmpl("dial-fb-XXXXXX");
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/varumap.cached.json";
  SetCachePath(path, lines_.Logf());
  auto missing = lines_.Matching("[v1] dnsfallback: SetCachePath error reading");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("open " + path + ": no such file or directory"), std::string::npos)
      << missing[0];
  larkcfg::VARUMap m = MapOf({{"a.test", {"198.51.100.1", ""}}});
  UpdateCache(m, lines_.Logf());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, *base::json::Marshal(m));
  EXPECT_NE(text.back(), '\n');

  unlink(path.c_str());
  UpdateCache(m, lines_.Logf());  // unchanged: not written
  EXPECT_NE(stat(path.c_str(), &st), 0);
  larkcfg::VARUMap m2 = MapOf({{"b.test", {"198.51.100.2", ""}}});
  UpdateCache(m2, lines_.Logf());
  EXPECT_EQ(stat(path.c_str(), &st), 0);

  ResetForTest();
  SetCachePath(path, lines_.Logf());
  EXPECT_EQ(lines_.Matching("[v2] dnsfallback: SetCachePath loaded cached VARU map").size(), 1u);
  larkcfg::VARUMap got = GetVARUMap();
  ASSERT_TRUE(got.Regions && got.Regions->size() == 1);
  EXPECT_EQ((*got.Regions->begin()->second->Nodes)[0]->HostName, "b.test");

  std::ofstream(path) << "{\"Regions\":";
  ResetForTest();
  SetCachePath(path, lines_.Logf());
  EXPECT_EQ(lines_.Matching("[v1] dnsfallback: SetCachePath error decoding").size(), 1u);
  EXPECT_FALSE(GetVARUMap().Regions->size());

  // A path that exists but cannot be read is logged with its own reason, not as missing.
  std::string sub = dir + "/a-directory";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ResetForTest();
  SetCachePath(sub, lines_.Logf());
  auto unreadable = lines_.Matching("SetCachePath error reading \"" + sub + "\"");
  ASSERT_EQ(unreadable.size(), 1u) << ::testing::PrintToString(lines_.Matching(sub));
  EXPECT_NE(unreadable[0].find("read " + sub + ": is a directory"), std::string::npos)
      << unreadable[0];
  std::system(("rm -rf " + dir).c_str());
}

TEST(DecodeDNSMap, Answers) {
  auto m = DecodeDNSMap(R"({"ctl.test":["192.0.2.7","2001:db8::7"],"x":[]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("ctl.test").size(), 2u);
  EXPECT_FALSE(DecodeDNSMap(R"({"ctl.test":["nope"]})"));
  EXPECT_FALSE(DecodeDNSMap(R"(["a"])"));
  EXPECT_FALSE(DecodeDNSMap(""));
}

// The proxy the test turns on for the hook.
std::mutex proxyMu;
std::string proxyURL;  // guarded by proxyMu; empty: none

// A relay node at 198.18.0.1:443 answering bootstrap requests, one at 198.18.0.2:443 answering
// 404, and tinyproxy; the CONNECT through the proxy names the node's address.
TEST_F(DNSFallback, AsksNodesDirectlyAndThroughProxy) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v tinyproxy").first != 0) GTEST_SKIP() << "tinyproxy is not installed";
  static bool hooked = [] {
    feature::HookProxyFromEnvironment.Set(
        [](const base::http::Request&) -> base::Result<std::optional<base::http::URL>> {
          std::lock_guard lk(proxyMu);
          if (proxyURL.empty()) return std::optional<base::http::URL>();
          return std::optional<base::http::URL>(*base::http::ParseURL(proxyURL));
        });
    return true;
  }();
  (void)hooked;
  auto ns = nt::Netns::New("dialfb");
  ASSERT_TRUE(ns);
  ::testing::TmpName tmpl("dial-fbp-XXXXXX");
  std::string dir = mkdtemp(tmpl);
  auto [rc, out] = nt::Shell(base::Sprintf(
      "cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout ca.key -out ca.pem -subj /CN=FB-CA -days 2 -addext "
      "basicConstraints=critical,CA:true "
      "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout n.key -out n.csr "
      "-subj /CN=varu1.test && printf 'subjectAltName=DNS:varu1.test,DNS:varu2.test\\n' > ext && "
      "openssl x509 -req -in n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
      "-out n.pem",
      dir));
  ASSERT_EQ(rc, 0) << out;
  std::ofstream(dir + "/node.py") << R"PY(
import http.server, json, ssl, sys, urllib.parse
addr, cert, key, status = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query).get("q", [""])[0]
        if u.path != "/bootstrap-dns" or status != 200:
            self.send_error(404)
            return
        answer = {"other.test": ["192.0.2.9"]}
        if q == "ctl.test":
            answer[q] = ["203.0.113.7", "2001:db8::7"]
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((addr, 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)PY";
  ns->MustRun("ip addr add 198.18.0.1/32 dev lo && ip addr add 198.18.0.2/32 dev lo");
  auto good = ns->Start(
      base::Sprintf("/usr/bin/python3 %s/node.py 198.18.0.1 %s/n.pem %s/n.key 200", dir, dir, dir));
  auto bad = ns->Start(
      base::Sprintf("/usr/bin/python3 %s/node.py 198.18.0.2 %s/n.pem %s/n.key 404", dir, dir, dir));
  std::ofstream(dir + "/tinyproxy.conf")
      << "Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Connect\n";
  auto tiny = ns->Start("tinyproxy -d -c " + dir + "/tinyproxy.conf");
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return ns->Run(
                     "bash -c 'exec 3<>/dev/tcp/198.18.0.1/443' && "
                     "bash -c 'exec 3<>/dev/tcp/198.18.0.2/443' && "
                     "bash -c 'exec 3<>/dev/tcp/127.0.0.1/8888'")
                   .first == 0;
      },
      20 * base::Second));
  auto ca = base::tls::CertPool::FromPEM(nt::Shell("cat " + dir + "/ca.pem").second);
  ASSERT_TRUE(ca);
  tlsdial::SetSystemRootsForTest(*ca);
  UpdateCache(MapOf({{"varu1.test", {"198.18.0.1", ""}}, {"varu2.test", {"198.18.0.2", ""}}}),
              types::logger::Discard);

  ns->RunIn([&] {
    for (bool viaProxy : {false, true}) {
      SCOPED_TRACE(viaProxy ? "proxy" : "direct");
      {
        std::lock_guard lk(proxyMu);
        proxyURL = viaProxy ? "http://127.0.0.1:8888" : "";
      }
      // Until the good node is asked (the order is random), the 404 node is logged and skipped.
      // A loaded machine can take longer than a node's 3 s for the TLS handshake; such a try
      // shows nothing about the 404 and is made again.
      for (int attempt = 1;; attempt++) {
        Lines l;
        auto look = MakeLookupFunc(l.Logf(), nullptr);
        auto r = look(base::Background(), "ctl.test");
        std::vector<std::string> errs = l.Matching("error: ");
        bool slow = std::any_of(errs.begin(), errs.end(), [](const std::string& e) {
          return e.find("context deadline exceeded") != std::string::npos;
        });
        if (slow && attempt < 4) continue;
        ASSERT_TRUE(r) << r.error().String();
        EXPECT_THAT(*r, ::testing::UnorderedElementsAre(base::netip::MustParseAddr("203.0.113.7"),
                                                        base::netip::MustParseAddr("2001:db8::7")));
        for (const auto& e : errs) EXPECT_THAT(e, HasSubstr("404"));
        break;
      }
      Lines l;
      auto look = MakeLookupFunc(l.Logf(), nullptr);
      auto absent = look(base::Background(), "absent name");  // 404, or other names only
      ASSERT_FALSE(absent);
      EXPECT_EQ(absent.error().String(), "no DNS fallback candidates remain for \"absent name\"");
    }
  });
  {
    std::lock_guard lk(proxyMu);
    proxyURL.clear();
  }
  tlsdial::SetSystemRootsForTest(std::nullopt);
  std::string log = tiny->Output();
  EXPECT_THAT(log, HasSubstr("CONNECT 198.18.0.1:443"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("varu1.test:443")));
  tiny.reset();
  good.reset();
  bad.reset();
  ns.reset();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace net::dnsfallback
