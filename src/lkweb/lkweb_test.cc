/*
 * Exercises the debug access decision, the trusted prefix parser, the error text, the debug index
 * and the statistics pages. Functions that take a request directly get one from Req. Handlers run
 * behind a PipeServer, and the checks read the raw reply text, so status line, headers and body
 * are all visible to them. Settings reach the code through environment variables. The prefix list
 * is parsed once per process, so its malformed case needs a child process.
 */
#include "lkweb/lkweb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/http/server_test_util.h"

namespace lkweb {
namespace {

using testing::HasSubstr;

// The forwarding header is set only for a non-empty xff, so the default request lacks it
// altogether instead of carrying an empty one.
base::http::Request Req(std::string remote, std::string method = "GET", std::string query = "",
                        std::string xff = "") {
  base::http::Request r;
  r.Method = method;
  r.RemoteAddr = remote;
  r.URL.Path = "/debug/";
  r.URL.RawQuery = query;
  if (!xff.empty()) r.Header.Set("X-Forwarded-For", xff);
  return r;
}

TEST(AllowDebugAccess, Table) {
  std::string key = testing::TempDir() + "/debugkey";
  // The file ends in a line feed that the query value lacks, so the accepted key case also shows
  // that the line feed is not part of the key.
  std::ofstream(key) << "sekrit\n";
  setenv("LK_DEBUG_KEY_PATH", key.c_str(), 1);
  setenv("LK_ALLOW_DEBUG_IP", "10.0.0.5", 1);
  struct {
    base::http::Request r;
    bool want;
  } cases[] = {
      {Req("127.0.0.1:1"), true},
      {Req("[::1]:1"), true},
      {Req("127.0.0.1:1", "GET", "", "1.2.3.4"), false},
      {Req("100.64.0.7:9"), true},
      {Req("100.115.92.5:9"), false},
      {Req("[fd7a:115c:a1e0::5]:9"), true},
      {Req("10.0.0.5:80"), true},
      {Req("10.0.0.6:80"), false},
      {Req("not-an-addr"), false},
      {Req("host:80"), false},
      {Req("8.8.8.8:1", "GET", "debugkey=sekrit", "1.2.3.4"), true},
      {Req("8.8.8.8:1", "POST", "debugkey=sekrit"), false},
      {Req("8.8.8.8:1", "GET", "debugkey=wrong"), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(AllowDebugAccess(c.r), c.want) << c.r.RemoteAddr << " " << c.r.Method;
  }
  // Later tests in this process must not inherit the key or the allowed address.
  unsetenv("LK_DEBUG_KEY_PATH");
  unsetenv("LK_ALLOW_DEBUG_IP");
}

TEST(TrustedCIDRs, ParseAndCheck) {
  // Splitting at the commas gives four parts; the leading space of the second is dropped and the
  // last two are empty, which leaves two prefixes.
  auto ok = ParseTrustedCIDRs("10.0.0.0/8, 192.168.1.0/24,,");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[1].Contains(base::netip::MustParseAddr("192.168.1.20")));
  auto bad = ParseTrustedCIDRs("10.0.0.0/8,nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().String(), HasSubstr("invalid CIDR in LK_DEBUG_TRUSTED_CIDRS: \"nope\""));
  // The knob is unset in this process: nothing to refuse, and a request never exits.
  EXPECT_EQ(CheckDebugTrustedCIDRs(), nullptr);
}

// A malformed knob value is reported at start, and requests are denied, not fatal.
TEST(TrustedCIDRs, MalformedValueIsAnErrorNotAnExit) {
  // The outer run lacks the variable, so it starts this same test again with the variable set and
  // returns. The inner run skips this branch and makes the checks below in a process that has not
  // yet parsed the knob.
  if (getenv("LK_DEBUG_TRUSTED_CIDRS") == nullptr) {
    std::string cmd = "LK_DEBUG_TRUSTED_CIDRS='10.0.0.0/8,bad' " +
                      std::string(program_invocation_name) +
                      " --gtest_filter=TrustedCIDRs.MalformedValueIsAnErrorNotAnExit";
    // A failed check or a crash in the child gives a non-zero status, so zero means that the inner
    // run passed.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  EXPECT_THAT(CheckDebugTrustedCIDRs().String(), HasSubstr("\"bad\""));
  auto r = Req("10.1.2.3:4");
  EXPECT_FALSE(AllowDebugAccess(r));
}

TEST(HTTPError, Text) {
  HTTPError e;
  e.Code = 429;
  e.Msg = "rate limited";
  EXPECT_EQ(e.Message(), "httperror{429, \"rate limited\", <nil>}");
  base::Error wrapped = base::Errorf("cert: %w", base::MakeError<HTTPError>(e));
  // The lookup goes by interface through the wrapping error, so a caller can find the reply status
  // without knowing the concrete type.
  const HTTPStatuser* s = base::As<HTTPStatuser>(wrapped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->HTTPStatus().Code, 429);
}

// extra goes in just before the blank line that ends the headers, so each header in it must bring
// its own CRLF.
std::string Fetch(base::http::Handler h, std::string target, std::string extra = "") {
  base::http::PipeServer s(std::move(h));
  return s.Exchange("GET " + target + " HTTP/1.1\r\nHost: l\r\nConnection: close\r\n" + extra +
                    "\r\n");
}

TEST(DebugHandler, PipePeerIsRefusedFirst) {
  DebugHandler d("Debug");
  // No page /debug/x exists, yet the reply is 403 and not 404: access is decided before the path
  // is looked at.
  EXPECT_THAT(Fetch([&](auto& w, auto& r) { d.ServeHTTP(w, r); }, "/debug/x"),
              HasSubstr("403 Forbidden"));
  d.URL("/debug/a", "a <b>");
  d.Handle("pprof", "", [](auto& w, auto&) { w.WriteString("x"); });
  EXPECT_THAT(Fetch(std::ref(d.Mux()), "/debug/pprof"), HasSubstr("debug access denied"));
}

TEST(DebugHandler, IndexForAllowedPeer) {
  DebugHandler d("A & B");
  d.URL("/debug/a", "a <b>");
  d.KV([](auto& w) { w.WriteString("<li>k: v</li>"); });
  base::http::PipeServer s([&](auto& w, auto& r) {
    // The pipe's own peer address would be refused, so the handler replaces it before the index
    // page sees the request.
    r.RemoteAddr = "127.0.0.1:5";
    d.ServeHTTP(w, r);
  });
  std::string out = s.Exchange("GET /debug/ HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("X-Frame-Options: DENY"));
  // Title and link description come out escaped, while the KV writer's markup passes through
  // unchanged and precedes the links.
  EXPECT_THAT(out, HasSubstr("<html><body><h1>A &amp; B</h1><ul><li>k: v</li>"
                             "<li><a href=\"/debug/a\">/debug/a</a> (a &lt;b&gt;)</li>"));
}

TEST(RuntimeMetrics, Pages) {
  auto h = base::http::Handler(RuntimeMetricsHandler);
  std::string one = Fetch(h, "/debug/runtime-metrics/sched/threads/total:threads");
  EXPECT_THAT(one, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(one, testing::ContainsRegex("\r\n\r\n[1-9][0-9]*\n$"));
  EXPECT_THAT(Fetch(h, "/debug/runtime-metrics/"), HasSubstr("unknown runtime metric \"/\""));
  EXPECT_THAT(Fetch(h, "/debug/runtime-metrics/gc/heap/allocs:bytes"), HasSubstr("404"));
  // The second name is also matched by the wildcard, and the object must still list it once.
  std::string both =
      Fetch(h, "/debug/runtime-metrics?name=/memory/*&name=/memory/classes/total:bytes");
  EXPECT_THAT(both, testing::ContainsRegex(
                        "\\{\n\t\"/memory/classes/heap/objects:bytes\": [0-9]+,\n\t\"/memory/"
                        "classes/total:bytes\": [0-9]+\n\\}\n$"));
  EXPECT_THAT(Fetch(h, "/debug/runtime-metrics?name=/memory/*&name=/nope:x"), HasSubstr("404"));
  EXPECT_THAT(Fetch(h, "/debug/runtime-metrics?name=/zzz*"), HasSubstr("\r\n\r\n{}\n"));
  EXPECT_THAT(Fetch(h, "/debug/runtime-metrics?format=json"),
              HasSubstr("unknown format; want html or text"));
  std::string html = Fetch(h, "/debug/runtime-metrics", "Accept: text/html\r\n");
  EXPECT_THAT(html, HasSubstr("text/html; charset=utf-8"));
  EXPECT_THAT(html, HasSubstr("?name=%2A\">all values</a>"));
  EXPECT_THAT(html, HasSubstr("?name=%2Fgc%2F%2A\">GC values</a>"));
  EXPECT_THAT(html, HasSubstr("<tr class=\"wild\"><td colspan=\"3\"> <a "
                              "href=\"/debug/runtime-metrics?name=%2Fcpu%2F%2A\">/cpu/*</a>"));
  std::string text = Fetch(h, "/debug/runtime-metrics");
  EXPECT_THAT(text, HasSubstr("/sched/threads/total:threads\n    # Live threads of the "
                              "process.\n    # uint64\n\n"));
  EXPECT_THAT(text, HasSubstr("    # float64, cumulative\n"));
}

}  // namespace
}  // namespace lkweb
