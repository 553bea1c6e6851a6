#include "feature/doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/http/server_test_util.h"
#include "base/net/net.h"
#include "feature/feature.h"
#include "types/logger/capture_test.h"
#include "vav/ipnlocal/hooks.h"

namespace feature::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Lines = types::logger::testing::Capture;

larkcfg::ResolverList Resolvers(std::vector<std::optional<std::string>> addrs) {
  larkcfg::ResolverList out;
  for (auto& a : addrs) {
    if (!a) {
      out.push_back(std::nullopt);
    } else {
      types::dnstype::Resolver r;
      r.Addr = *a;
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(Doctor, RegistersHookAndPeerAPIPath) {
  EXPECT_TRUE(feature::IsRegistered("doctor"));
  EXPECT_TRUE(ipnlocal::HookVisitDoctor.IsSet());
  EXPECT_NE(ipnlocal::peerAPIHandlerFor("/v0/doctor"), nullptr);
}

TEST(Doctor, FourLinesWithTheFailureLast) {
  ipnlocal::LocalBackend b({});
  Lines l;
  auto visit = ipnlocal::HookVisitDoctor.GetOk();
  ASSERT_TRUE(visit);
  (*visit)(base::Background(), b, l.Logf());
  ASSERT_EQ(l.lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(l.lines.begin(), l.lines.begin() + 3),
              UnorderedElementsAre("permissions: unsupported on windows/amd64",
                                   "ethtool: unsupported on windows/amd64", "numchecks: 4 checks"));
  EXPECT_EQ(l.lines[3], "check routetable: cannot get route table on platform windows");
}

TEST(Doctor, DNSResolversReportsOnlyPlainMeshAddresses) {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->DNS.Resolvers = Resolvers({
      "8.8.8.8",                       // 0: not mesh
      "100.100.100.100",               // 1: mesh, port 53 implied
      "https://100.64.0.1/dns-query",  // 2: DNS over HTTPS, never reported
      std::nullopt,                    // 3: a null entry
      "[fd7a:115c:a1e0::53]:5353",     // 4: mesh with a port
      "tls://100.64.0.2",              // 5: URL form
      "100.115.92.1",                  // 6: ChromeOS range, not mesh
      "bogus",                         // 7: neither
  });
  nm->DNS.FallbackResolvers = Resolvers({"1.1.1.1", "100.64.0.9:53"});
  ipnlocal::LocalBackend b({});
  b.SetNetMap(nm);
  Lines l;
  for (const auto& c : Checks(b)) {
    if (c->Name() != "dns-resolvers") continue;
    EXPECT_FALSE(c->Run(base::Background(), l.Logf()));
  }
  ASSERT_EQ(l.lines.size(), 3u);
  EXPECT_THAT(l.lines[0], ::testing::StartsWith("resolver 1 is a Larkspire address: "));
  EXPECT_THAT(l.lines[0], HasSubstr("100.100.100.100"));
  EXPECT_THAT(l.lines[1], ::testing::StartsWith("resolver 4 is a Larkspire address: "));
  EXPECT_THAT(l.lines[1], HasSubstr("[fd7a:115c:a1e0::53]:5353"));
  EXPECT_THAT(l.lines[2], ::testing::StartsWith("fallback resolver 1 is a Larkspire address: "));
}

TEST(Doctor, NoNetMapNoResolverLines) {
  ipnlocal::LocalBackend b({});
  Lines l;
  visitDoctor(base::Background(), b, l.Logf());
  for (const auto& s : l.lines) EXPECT_THAT(s, Not(HasSubstr("resolver")));
}

TEST(Doctor, EndedContextDropsEveryLine) {
  ipnlocal::LocalBackend b({});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Lines l;
  visitDoctor(ctx, b, l.Logf());
  EXPECT_THAT(l.lines, ::testing::IsEmpty());
}

TEST(Doctor, LinesAreHTMLEscaped) {
  base::io::Buffer buf;
  detail::HTMLLines(buf)("resolver %d: %s", 0, "<a href='x'>&\"");
  EXPECT_EQ(buf.String(), "resolver 0: &lt;a href=&#39;x&#39;&gt;&amp;&#34;\n");
}

// Serves the peer API for one backend to a caller of this node's user (who may debug it, as the
// node holds the debug capability) or to another user's node (who may not).
base::http::Handler PeerAPI(ipnlocal::LocalBackend& b, bool sameUser) {
  auto self = std::make_shared<larkcfg::Node>();
  self->CapMap.emplace(larkcfg::nodecap::kCapDebug, std::nullopt);
  auto ps = std::make_shared<ipnlocal::peerAPIServer>(b);
  auto h = std::make_shared<ipnlocal::peerAPIHandler>(
      ps.get(), base::netip::AddrPort{}, sameUser, larkcfg::NodeView(self),
      larkcfg::NodeView(std::make_shared<larkcfg::Node>()), larkcfg::UserProfile{});
  return [ps, h](base::http::ResponseWriter& w, base::http::Request& r) { h->ServeHTTP(w, r); };
}

TEST(ServeDoctor, DeniedWithoutDebugAccessRunsNothing) {
  ipnlocal::LocalBackend b({});
  base::http::PipeServer s(PeerAPI(b, false));
  std::string out = s.Exchange("GET /v0/doctor HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\ndenied; no debug access\n"));
  EXPECT_THAT(out, Not(HasSubstr("unsupported")));
}

std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* f = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int rc = pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// The page as curl receives it from a real server.
TEST(ServeDoctor, PageOverHTTPWithCurl) {
  ASSERT_EQ(Shell("sh -c 'command -v curl'").first, 0) << "curl (Debian: curl) is needed";
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->DNS.Resolvers = Resolvers({"100.100.100.100"});
  ipnlocal::LocalBackend b({});
  b.SetNetMap(nm);
  base::http::Server srv;
  srv.Handler = PeerAPI(b, true);
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().String();
  std::thread serving([&] { srv.Serve(**l); });
  auto [rc, out] = Shell("curl -sS -i -H 'Host: peer' http://" + addr + "/v0/doctor");
  srv.Close();
  serving.join();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  size_t body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string page = out.substr(body + 4);
  EXPECT_THAT(page, ::testing::StartsWith("<h1>Doctor Output</h1>\n<pre>\n"));
  EXPECT_THAT(page, ::testing::EndsWith(
                        "check routetable: cannot get route table on platform windows\n</pre>\n"));
  EXPECT_THAT(page, HasSubstr("\nnumchecks: 4 checks\n"));
  EXPECT_THAT(page, HasSubstr("dns-resolvers: resolver 0 is a Larkspire address: "));
}

}  // namespace
}  // namespace feature::doctor
