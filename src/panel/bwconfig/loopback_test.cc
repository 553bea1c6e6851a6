/*
 * Tests the loopback proof at three levels: ServeHTTP called directly with a recorder, the real
 * socket through curl, and a browser on a test Panel's page. The direct calls cover the hash, the
 * origin list and each refusal; the curl tests cover shutdown after a fetch and after the timer.
 * Tests that need curl or chromium skip themselves where the program is not installed.
 */
#include "panel/bwconfig/loopback.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "testing/httprecorder.h"
#include "testing/nettest/nettest.h"
#include "testing/panel/panel.h"

namespace panel::bwconfig {
namespace {

using testing::nettest::Shell;

using Recorder = ::testing::http::Recorder;

constexpr const char* kPanel = "https://panel.example";

// Returns null when the server does not start; the EXPECT here does not stop the test, so callers
// follow up with ASSERT_TRUE.
std::shared_ptr<LoopbackProof> Start(std::vector<std::string> urls, base::Clock* clock = nullptr) {
  auto p = StartLoopbackProof(urls, clock);
  EXPECT_TRUE(p) << p.error().String();
  return p ? std::move(*p) : nullptr;
}

// Calls the handler without a connection, so it still answers after the proof's server has shut
// down. An empty origin leaves the Origin header out altogether.
Recorder Serve(LoopbackProof& p, const std::string& method, const std::string& host,
               const std::string& path, const std::string& origin) {
  auto r = base::http::NewRequest(base::Background(), method, "http://" + host + path);
  EXPECT_TRUE(r);
  r->Host = host;
  if (!origin.empty()) r->Header.Set("Origin", origin);
  Recorder w;
  p.ServeHTTP(w, *r);
  return w;
}

// "code body" of curl's answer, with the named answer headers before the code.
std::string Curl(const std::string& args) { return Shell("curl -s --max-time 10 " + args).second; }

// Pins what the offer's hash is taken over: the 64 characters of hex text. A hash of the 32
// decoded bytes differs, and the last check makes sure the offer does not hold that one.
TEST(LoopbackProof, OfferHashesTheNonceText) {
  auto p = Start({kPanel});
  ASSERT_TRUE(p);
  const std::string& nonce = p->nonceForTest();
  ASSERT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  LoopbackOffer o = p->Offer();
  EXPECT_EQ(o.port, p->port());
  auto text = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(nonce.data()), 64});
  EXPECT_EQ(o.nonce_sha256, base::HexEncode(text));
  auto raw = base::HexDecode(nonce);
  ASSERT_TRUE(raw);
  auto rawSum =
      base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(raw->data()), raw->size()});
  EXPECT_NE(o.nonce_sha256, base::HexEncode(rawSum)) << "the text is hashed, not the bytes";
}

TEST(LoopbackProof, AllowKeepsCanonicalOriginsOnce) {
  auto p = Start({"HTTPS://Panel.Example:443/app?x=1", "ftp://panel.example", "not a url"});
  ASSERT_TRUE(p);
  p->Allow({"https://panel.example/verify", "https://user@other.example:8443/a#b", "https://"});
  EXPECT_EQ(p->origins(),
            (std::vector<std::string>{"https://panel.example", "https://other.example:8443"}));
}

// The cases share one proof and their order matters. All the refusals and the preflight run before
// the first fetch, which shows that none of them uses up the nonce; the second fetch must come
// after it to get 410.
TEST(LoopbackProof, Checks) {
  auto p = Start({kPanel});
  ASSERT_TRUE(p);
  const std::string host = base::Sprintf("127.0.0.1:%d", p->port());
  const std::string path(kLoopbackProofPath);
  struct Case {
    const char* name;
    std::string method, host, path, origin;
    int code;
    std::string body;
  } cases[] = {
      {"machine name", "GET", "localhost:" + std::to_string(p->port()), path, kPanel, 404,
       "404 page not found\n"},
      {"no port", "GET", "127.0.0.1", path, kPanel, 404, "404 page not found\n"},
      {"other loopback form", "GET", "[::1]:" + std::to_string(p->port()), path, kPanel, 404,
       "404 page not found\n"},
      {"other path", "GET", host, path + "/", kPanel, 404, "404 page not found\n"},
      {"no origin", "GET", host, path, "", 403, "forbidden\n"},
      {"other origin", "GET", host, path, "https://evil.example", 403, "forbidden\n"},
      {"upper case", "GET", host, path, "https://Panel.example", 403, "forbidden\n"},
      {"default port", "GET", host, path, "https://panel.example:443", 403, "forbidden\n"},
      {"trailing slash", "GET", host, path, "https://panel.example/", 403, "forbidden\n"},
      {"other method", "POST", host, path, kPanel, 405, "use GET\n"},
      {"preflight", "OPTIONS", host, path, kPanel, 204, ""},
      {"first fetch", "GET", host, path, kPanel, 200,
       "{\"nonce\":\"" + p->nonceForTest() + "\"}\n"},
      {"second fetch", "GET", host, path, kPanel, 410, "already used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = Serve(*p, c.method, c.host, c.path, c.origin);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    // The 405 and 410 answers carry the cross-origin headers as well, since the origin check comes
    // before the method and the used flag. Only 404 and 403 go out without them.
    bool passedOrigin = c.code != 404 && c.code != 403;
    EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), passedOrigin ? kPanel : "");
    EXPECT_EQ(w.h.Get("Vary"), passedOrigin ? "Origin" : "");
    EXPECT_EQ(w.h.Get("Cache-Control"), passedOrigin ? "no-store" : "");
    if (c.code >= 400) {
      EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
    }
    bool preflight = c.method == "OPTIONS";
    EXPECT_EQ(w.h.Get("Access-Control-Allow-Methods"), preflight ? "GET" : "");
    EXPECT_EQ(w.h.Get("Access-Control-Allow-Private-Network"), preflight ? "true" : "");
    EXPECT_EQ(w.h.Get("Access-Control-Max-Age"), preflight ? "60" : "");
  }
}

TEST(LoopbackProof, OverTheWireWithCurl) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "skipped: needs curl";
  auto p = Start({kPanel});
  ASSERT_TRUE(p);
  const std::string url = base::Sprintf("http://127.0.0.1:%d%s", p->port(), kLoopbackProofPath);
  // Appended as a plain string, so a single % reaches curl; the command built with Sprintf in the
  // next test has to double it.
  const std::string fmt = " -o /dev/null -w '%{http_code}'";
  EXPECT_EQ(Curl("-H 'Host: localhost' -H 'Origin: https://panel.example'" + fmt + " " + url),
            "404");
  // -D - prints the answer's headers to standard output while the body is thrown away, so pre
  // holds headers only.
  std::string pre = Curl("-X OPTIONS -D - -o /dev/null -H 'Origin: https://panel.example' " + url);
  EXPECT_NE(pre.find("HTTP/1.1 204"), std::string::npos) << pre;
  for (const char* h :
       {"Access-Control-Allow-Methods: GET", "Access-Control-Allow-Private-Network: true",
        "Access-Control-Max-Age: 60"}) {
    EXPECT_NE(pre.find(h), std::string::npos) << h << "\n" << pre;
  }
  EXPECT_EQ(Curl("-H 'Origin: https://panel.example' " + url),
            "{\"nonce\":\"" + p->nonceForTest() + "\"}\n")
      << "the preflight leaves the nonce";
  // The server shuts down after the fetch: later connections are refused.
  std::string after;
  // The shutdown runs on its own thread after the answer, so the port may stay open for a moment.
  // Up to 50 tries with 100 ms pauses allow it about 5 seconds; curl reports 000 when it got no
  // HTTP answer.
  for (int i = 0; i < 50; i++) {
    after = Curl("-H 'Origin: https://panel.example'" + fmt + " " + url);
    if (after == "000") break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(after, "000");
}

// Uses OPTIONS because a GET would take the nonce and start the shutdown itself; this way only the
// timer can close the server. At 9 minutes 59 seconds it still answers, and one second later it
// does not.
TEST(LoopbackProof, ClosedAfterTenMinutes) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "skipped: needs curl";
  base::FakeClock clock;
  auto p = Start({kPanel}, &clock);
  ASSERT_TRUE(p);
  const std::string cmd = base::Sprintf(
      "-o /dev/null -w '%%{http_code}' -X OPTIONS -H 'Origin: %s' http://127.0.0.1:%d%s", kPanel,
      p->port(), kLoopbackProofPath);
  clock.Advance(10 * base::Minute - base::Second);
  EXPECT_EQ(Curl(cmd), "204");
  clock.Advance(base::Second);
  EXPECT_EQ(Curl(cmd), "000");
}

// The test Panel's verification page in a real browser: it fetches the nonce from the loopback
// server and posts it back, and the Panel checks its hash against the offer.
TEST(LoopbackProof, BrowserOnThePanelsPageFetchesTheNonce) {
  if (Shell("command -v chromium").first != 0) GTEST_SKIP() << "skipped: needs chromium";
  testing::panel::Server panel({});
  auto base = panel.ListenHTTP("127.0.0.1:0");
  ASSERT_TRUE(base) << base.error().String();
  auto p = Start({*base});
  ASSERT_TRUE(p);
  Client c;
  c.Panel = *base;
  auto start = c.StartSignIn(base::Background(), "desk", "windows", "1.0", "", "", p->Offer());
  ASSERT_TRUE(start) << start.error().String();
  // The offer has to go out with the sign-in request, before the verification URL is known, so
  // that URL's origin is allowed only now.
  p->Allow({start->verification_url});

  // Returns the page's DOM after its scripts ran: the virtual time budget of 5000 ms gives them
  // time to fetch the nonce and post it before the dump.
  auto dom = [&](const std::string& url) {
    return Shell(
               "timeout 60 chromium --headless --no-sandbox --disable-gpu "
               "--virtual-time-budget=5000 --dump-dom '" +
               url + "' 2>/dev/null")
        .second;
  };
  // Another origin (localhost names the same Panel, but it is not the allowed origin): no nonce.
  std::string other = start->verification_uri_complete;
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  std::string refused = dom(other);
  EXPECT_NE(refused.find("<pre id=\"nonce\">failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(p->nonceForTest()), std::string::npos);

  std::string page = dom(start->verification_uri_complete);
  EXPECT_NE(page.find("<pre id=\"nonce\">" + p->nonceForTest() + "</pre>"), std::string::npos)
      << page;

  // Asks the Panel's own list of sign-ins, which shows that the posted nonce matched the offered
  // hash and was not merely displayed.
  auto r = base::http::NewRequest(base::Background(), "GET", "http://panel/sign-ins");
  ASSERT_TRUE(r);
  Recorder w;
  panel.ServeAdminHTTP(w, *r);
  EXPECT_NE(w.body.find("\"proof\":\"verified\""), std::string::npos) << w.body;
}

}  // namespace
}  // namespace panel::bwconfig
