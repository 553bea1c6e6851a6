/*
 * Checks the origin rules, the choice of Panel, the device description and the REST client against
 * a recording test Panel. The first tests are tables of plain function calls; the PanelTest ones
 * run twice, over HTTP and HTTPS, and share one server, so SetUp resets its scripted state and
 * notes where the request log stands. A client test scripts the server, makes calls, then compares
 * both the decoded result and the raw requests logged since that mark. Tests of WaitSignIn's
 * polling put it on its own thread while the test thread or a helper thread advances a fake clock.
 */
#include "panel/bwconfig/bwconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json/json.h"
#include "hostinfo/hostinfo.h"
#include "testing/panel/panel.h"
#include "testing/savedenv.h"
#include "testing/tmpdir.h"

namespace panel::bwconfig {
namespace {

using testing::panel::Recorded;

// A URL that is more than a bare origin gives "", not a trimmed origin: user info, a path other
// than "/", a fragment and even an empty query after "?" all disqualify it. A port is dropped only
// when it is the default of that URL's own scheme, so http keeps :443 while https loses it.
TEST(Origin, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://Panel.Example.COM:443/", "https://panel.example.com"},
      {"  https://panel.example.com  ", "https://panel.example.com"},
      {"http://panel.example.com:80", "http://panel.example.com"},
      {"http://panel.example.com:443", "http://panel.example.com:443"},
      {"https://panel.example.com:8443", "https://panel.example.com:8443"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://panel.example.com/app", ""},
      {"https://user@panel.example.com", ""},
      {"https://panel.example.com/?a=1", ""},
      {"https://panel.example.com?", ""},
      {"https://panel.example.com#top", ""},
      {"ftp://panel.example.com", ""},
      {"panel.example.com", ""},
      {"https://", ""},
      {"", ""},
      {"https://panel.example.com:bad:port", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin(c.in), c.want) << c.in;
  EXPECT_TRUE(sameOrigin("https://coord.example:443", "HTTPS://coord.example/"));
  // Two unusable URLs both normalise to "", so comparing the origins alone would call them equal;
  // the non-empty condition is what makes this false.
  EXPECT_FALSE(sameOrigin("", ""));
  EXPECT_FALSE(sameOrigin("https://a.example", "https://b.example"));
}

TEST(CheckPanel, Table) {
  ::testing::SavedEnv env;
  // The list is split at commas, and the blank after the first comma must not spoil the second
  // entry.
  env.Set("OSTREL_PANEL_ALLOW",
          "https://one.example, https://two.example:8443,https://path.example/x");
  env.Set("BRACKWOOD_PANEL_ALLOW", "https://old.example");
  // The Panel chosen by this knob is accepted without being in the allow list, even with plain
  // http. Its trailing "/" does not matter, because origins are compared and not the raw text.
  env.Set("OSTREL_PANEL", "http://127.0.0.1:9000/");
  struct Case {
    std::string url;
    std::string err;  // "" accepted
  } cases[] = {
      {"https://ONE.example:443/", ""},
      {"https://two.example:8443", ""},
      {"http://127.0.0.1:9000", ""},
      {std::string(kBuiltinPanelURL), ""},
      {"https://" + std::string(kBuiltinPanelHosts[2]), ""},
      // OSTREL_ shadows BRACKWOOD_.
      {"https://old.example",
       "https://old.example is not an Ostrel Panel; a self-hosted Panel must be named in the "
       "engine's $OSTREL_PANEL_ALLOW"},
      // An entry with a path allows nothing.
      {"https://path.example",
       "https://path.example is not an Ostrel Panel; a self-hosted Panel must be named in the "
       "engine's $OSTREL_PANEL_ALLOW"},
      {"https://Evil.example:443",
       "https://evil.example is not an Ostrel Panel; a self-hosted Panel must be named in the "
       "engine's $OSTREL_PANEL_ALLOW"},
      {"https://one.example/api",
       "\"https://one.example/api\" is not a Panel address (https://host)"},
      {"", "\"\" is not a Panel address (https://host)"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckPanel(c.url);
    EXPECT_EQ(err ? err.String() : "", c.err) << c.url;
  }
}

TEST(PanelURL, KnobsAndSlashes) {
  {
    ::testing::SavedEnv env;
    env.Unset("OSTREL_PANEL");
    env.Unset("BRACKWOOD_PANEL");
    EXPECT_EQ(PanelURL(""), kBuiltinPanelURL);
    EXPECT_EQ(PanelURL("https://given.example//"), "https://given.example");
  }
  {
    ::testing::SavedEnv env;
    // An empty OSTREL_ value counts as unset, so the BRACKWOOD_ value is still found; once
    // OSTREL_PANEL has text, it wins.
    env.Set("OSTREL_PANEL", "");
    env.Set("BRACKWOOD_PANEL", "https://old.example/");
    EXPECT_EQ(PanelURL(""), "https://old.example");
    env.Set("OSTREL_PANEL", "https://new.example/");
    EXPECT_EQ(PanelURL(""), "https://new.example");
    // Getenv returns the value untouched, slash included; the trimming belongs to PanelURL.
    EXPECT_EQ(Getenv("PANEL"), "https://new.example/");
  }
}

TEST(ThisDevice, NameCutOnCharacterBoundary) {
  // With 62 bytes in front, a two-byte character takes bytes 63 and 64 and straddles the limit. It
  // must go as a whole, which leaves 62 bytes and not 63 with half a character at the end.
  std::string a62(62, 'a');
  struct Case {
    std::string name, want;
  } cases[] = {
      {std::string(70, 'n'), std::string(63, 'n')},
      {std::string(63, 'n'), std::string(63, 'n')},
      {a62 + "\xc3\xa9" + "z", a62},        // é across bytes 63 and 64
      {a62 + "b" + "\xc3\xa9", a62 + "b"},  // é starts right after the limit
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "\xe2\x82\xac",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},  // € in bytes 62..64
      {std::string(60, 'a') + "\xf0\x9f\x98\x80" + "tail", std::string(60, 'a')},
      {std::string(59, 'a') + "\xf0\x9f\x98\x80" + "tail",
       std::string(59, 'a') + "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    DeviceInfo d = ThisDevice(c.name, "1.2.3");
    EXPECT_EQ(d.name, c.want) << c.name.size();
    EXPECT_EQ(d.os, "windows");
    EXPECT_EQ(d.app_version, "1.2.3");
    // ThisDevice leaves these members empty, so a caller that wants them sent has to fill them in.
    EXPECT_TRUE(d.os_version.empty() && d.client.empty() && !d.loopback);
  }
  EXPECT_EQ(ThisDevice("", "").name, hostinfo::Hostname().value_or("").substr(0, 63));
}

// The text falls back from detail to title to the reason phrase of the status, and takes the first
// that is not empty. The code follows in brackets in each case.
TEST(Problem, Text) {
  EXPECT_EQ((Problem{404, "not_found", "", ""}).Error(), "panel: Not Found (not_found)");
  EXPECT_EQ((Problem{400, "x", "Title", ""}).Error(), "panel: Title (x)");
  EXPECT_EQ((Problem{400, "x", "Title", "Detail"}).Error(), "panel: Detail (x)");
}

// ---- The client against the test Panel ----

// One test Panel over HTTP and HTTPS for the suite, its CA trusted through SSL_CERT_FILE.
class PanelTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ::testing::TmpName tmpl("bwconfig_test.XXXXXX");
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    auto ca = testing::panel::NewTestCA(*dir_);
    ASSERT_TRUE(ca) << ca.error().String();
    // Has to be in place before a client makes its first HTTPS call, or the certificate issued by
    // the test CA would not be accepted.
    setenv("SSL_CERT_FILE", ca->CAFile.c_str(), 1);
    testing::panel::Options o;
    // The waits expected in SignInHeadersAndSlowDown are built on this interval of 5 seconds.
    o.IntervalSeconds = 5;
    panel_ = new testing::panel::Server(o);
    // Port 0 lets the system pick a free port, so the address to use is the one handed back.
    auto http = panel_->ListenHTTP("127.0.0.1:0");
    auto https = panel_->ListenHTTPS("127.0.0.1:0", ca->Server);
    ASSERT_TRUE(http && https);
    httpURL_ = new std::string(*http);
    httpsURL_ = new std::string(*https);
  }
  static void TearDownTestSuite() {
    delete panel_;
    // Setup can stop early and leave any of these pointers null. Deleting null does nothing, but
    // dir_ is dereferenced here and needs the check.
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete httpURL_;
    delete httpsURL_;
  }
  void SetUp() override {
    // Null when suite setup stopped before the server was made; the calls below would dereference
    // it.
    ASSERT_NE(panel_, nullptr);
    panel_->ClearOverrides();
    panel_->ScriptSignIns({});
    panel_->SetCredentials("https://coord.test", "lkauth-test");
    // The log is not cleared between tests, so this index marks where the current test's requests
    // begin.
    base_ = panel_->Requests().size();
  }

  Client NewClient(std::string token = "") const {
    Client c;
    // The extra "/" checks that a trailing slash on the base URL is tolerated: the paths asserted
    // later must not show it doubled.
    c.Panel = (GetParam() ? *httpsURL_ : *httpURL_) + "/";
    c.Token = std::move(token);
    return c;
  }
  // A device token the Panel knows, from a join.
  std::string NewDevice() {
    // The join made here is logged too. A test that counts requests has to set base_ again after
    // calling this.
    panel_->AddJoinKey("jk");
    auto creds = NewClient().Join(ctx_, "jk", "dev", "windows", "1", "", "", std::nullopt);
    EXPECT_TRUE(creds) << creds.error().String();
    return creds ? creds->device_token : "";
  }
  // The requests since SetUp.
  std::vector<Recorded> Since() const {
    auto all = panel_->Requests();
    return {all.begin() + base_, all.end()};
  }

  static testing::panel::Server* panel_;
  static std::string *dir_, *httpURL_, *httpsURL_;
  base::Context ctx_;
  size_t base_ = 0;
};
testing::panel::Server* PanelTest::panel_ = nullptr;
std::string* PanelTest::dir_ = nullptr;
std::string* PanelTest::httpURL_ = nullptr;
std::string* PanelTest::httpsURL_ = nullptr;

std::string Header(const Recorded& r, const std::string& key) {
  auto it = r.headers.find(key);
  // The marker tells a header that was not sent from one sent with an empty value.
  return it == r.headers.end() ? "<none>" : it->second;
}

// Drives the fake clock for WaitSignIn: each wait must be exactly the expected length.
void ExpectWaits(base::FakeClock& clock, testing::panel::Server& p,
                 const std::vector<base::Duration>& waits) {
  for (base::Duration d : waits) {
    // The clock may move only once the client is waiting on it; advancing earlier would shift the
    // start of the wait and spoil the measured length.
    ASSERT_TRUE(clock.BlockUntil(1, 10 * base::Second)) << "no wait for " << d.String();
    // Counted before the clock moves, so a poll that arrives at once is still seen as new.
    size_t before = p.Requests().size();
    // Stops one tick short of the full wait, where the timer must still be armed; the last tick
    // then has to release it. Together the two steps pin the length from both sides, so 9 s or 11
    // s in place of 10 s would fail.
    clock.Advance(d - base::Duration(1));
    EXPECT_EQ(clock.Armed(), 1u) << "the wait ended before " << d.String();
    clock.Advance(base::Duration(1));
    // The poll is sent by another thread in real time, so the log is checked every 5 ms, for about
    // 5 s at most.
    for (int i = 0; i < 1000 && p.Requests().size() == before; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(p.Requests().size(), before) << "no poll after " << d.String();
  }
}

TEST_P(PanelTest, SignInHeadersAndSlowDown) {
  panel_->ScriptSignIns({"slow_down", "slow_down"});
  // Sign-in calls must not send a device token even when the client has one; the header checks at
  // the end rely on this one being set.
  Client c = NewClient("secret-token-set-early");
  base::FakeClock clock;
  c.Clock = &clock;
  LoopbackOffer offer{4321, "abc"};
  auto start = c.StartSignIn(ctx_, "laptop", "windows", "1.2.3", "10.0.19045", "gui", offer);
  ASSERT_TRUE(start) << start.error().String();
  EXPECT_EQ(start->Link(), start->verification_uri_complete);
  EXPECT_EQ(start->interval, 5);

  base::Result<Credentials> creds;
  // The thread writes creds, so it may be read only after the join below.
  std::thread waiter([&] { creds = c.WaitSignIn(ctx_, *start); });
  // 5 s, then 10 s and 15 s after the two slow_down answers; the third poll finds approval.
  ExpectWaits(clock, *panel_, {5 * base::Second, 10 * base::Second});
  // Set between the second and third poll. There is no race, because the third poll cannot start
  // until the fake clock is moved another 15 s.
  panel_->SetSignInState("", "approved");
  ExpectWaits(clock, *panel_, {15 * base::Second});
  waiter.join();
  ASSERT_TRUE(creds) << creds.error().String();
  EXPECT_EQ(creds->coordinator_url, "https://coord.test");
  EXPECT_EQ(creds->auth_key, "lkauth-test");
  EXPECT_FALSE(creds->device_token.empty());
  // Printing the record with %v must use its redacted form, so the token may not appear in the
  // text.
  EXPECT_EQ(base::Sprintf("%v", *creds).find(creds->device_token), std::string::npos);

  auto reqs = Since();
  // One start request and three polls.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/v1/device-sign-ins");
  base::json::Value body;
  // The body is parsed and printed again, which gives the members in alphabetical order; the
  // comparison therefore does not depend on the order in which the client writes them.
  ASSERT_FALSE(base::json::Unmarshal(reqs[0].body, body));
  EXPECT_EQ(
      body.String(),
      R"({"app_version":"1.2.3","client":"gui","loopback":{"nonce_sha256":"abc","port":4321},)"
      R"("name":"laptop","os":"windows","os_version":"10.0.19045"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(Header(r, "User-Agent"), "ostrel");
    EXPECT_EQ(Header(r, "Accept"), "application/json");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(Header(r, "Authorization"), "<none>") << r.path;
  }
  EXPECT_EQ(reqs[1].path, "/api/v1/device-sign-ins/token");
  EXPECT_EQ(reqs[1].body, R"({"device_code":")" + start->device_code + "\"}");
}

TEST_P(PanelTest, SignInEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* state;  // set before the first poll, or null
    base::Error want;   // by identity, or null for a Problem with code `code`
    const char* code;
  } cases[] = {
      {"denied by script", {"access_denied"}, nullptr, ErrSignInDenied, ""},
      {"denied by the user", {}, "denied", ErrSignInDenied, ""},
      {"expired token", {"authorization_pending", "expired_token"}, nullptr, ErrSignInExpired, ""},
      {"unknown code", {"weird_code"}, nullptr, nullptr, "weird_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_->ScriptSignIns(c.script);
    Client cl = NewClient();
    base::FakeClock clock;
    cl.Clock = &clock;
    auto start = cl.StartSignIn(ctx_, "n", "windows", "", "", "", std::nullopt);
    ASSERT_TRUE(start);
    if (c.state) panel_->SetSignInState(start->user_code, c.state);
    base::Result<Credentials> got;
    std::thread waiter([&] { got = cl.WaitSignIn(ctx_, *start); });
    // Written by the test thread and read by the driver, hence atomic.
    std::atomic<bool> done = false;
    // The cases need different numbers of polls: a denial ends after one, while
    // authorization_pending followed by expired_token takes two. The driver therefore keeps
    // advancing by one interval until told to stop. Its waits are limited to 100 ms, so it soon
    // notices done when no timer is armed any more.
    std::thread driver([&] {
      for (int i = 0; i < 100 && !done; i++) {
        if (clock.BlockUntil(1, 100 * base::Millisecond)) clock.Advance(5 * base::Second);
      }
    });
    // The waiter is joined first because it needs the driver to move the clock; setting done
    // earlier could leave it waiting for good.
    waiter.join();
    done = true;
    driver.join();
    ASSERT_FALSE(got);
    if (c.want) {
      // Compares identity and not text, as callers do to recognise these two outcomes.
      EXPECT_TRUE(got.error() == c.want) << got.error().String();
    } else {
      // A code that WaitSignIn does not know ends the polling and reaches the caller as the
      // Panel's own Problem.
      const Problem* p = AsProblem(got.error());
      ASSERT_NE(p, nullptr) << got.error().String();
      EXPECT_EQ(p->code, c.code);
      EXPECT_EQ(p->status, 400);
    }
  }
  // A window already over fails before the first poll.
  size_t before = panel_->Requests().size();
  // No fake clock is set here, so the expiry one second ago is measured against real time. The
  // unchanged request count shows that expiry is checked before anything is sent.
  SignInStart late{"dc", "uc", "https://x/verify", "", base::Now().Add(-base::Second), 1};
  auto got = NewClient().WaitSignIn(ctx_, late);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == ErrSignInExpired);
  EXPECT_EQ(panel_->Requests().size(), before);
  // A context that ends during a wait ends the call with its error.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The zero expiry sets no limit and the interval is an hour, so the cancel after 50 ms falls
  // within the first wait and only the context can end the call.
  SignInStart slow{"dc", "uc", "https://x/verify", "", base::Time(), 3600};
  got = NewClient().WaitSignIn(cctx, slow);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == base::Canceled);
}

TEST_P(PanelTest, IncompleteSignInAnswer) {
  // The bodies lack the verification URL, the device code, and everything. Each comes with status
  // 200, so the client has to check the members itself; an empty body is not reported as a JSON
  // error.
  for (const char* body : {R"({"device_code":"x"})", R"({"verification_url":"https://x/"})", ""}) {
    panel_->Override("POST", "/api/v1/device-sign-ins", 200, body, 1);
    auto start = NewClient().StartSignIn(ctx_, "n", "windows", "", "", "", std::nullopt);
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error() == ErrIncompleteSignIn) << body;
  }
}

TEST_P(PanelTest, EngineCallsCarryBearer) {
  std::string token = NewDevice();
  Client c = NewClient(token);
  // Moves the mark past the join made by NewDevice, which would upset the count of six and carries
  // no bearer token.
  base_ = panel_->Requests().size();
  panel_->SetConfig("", R"({"device_id":"d","poll_seconds":30,"services":[{"id":"s1","name":"Web",)"
                        R"("kind":"web","target":"http://127.0.0.1:8080","allowed_sources":[]}],)"
                        R"("https":{"domain":"d.example","acme_directory":"https://ca/dir"}})");
  auto cfg = c.Config(ctx_, "");
  ASSERT_TRUE(cfg) << cfg.error().String();
  ASSERT_TRUE(cfg->config);
  EXPECT_EQ(cfg->config->poll_seconds, 30);
  ASSERT_EQ(cfg->config->services.size(), 1u);
  EXPECT_EQ(cfg->config->services[0].target, "http://127.0.0.1:8080");
  ASSERT_TRUE(cfg->config->https);
  EXPECT_EQ(cfg->config->https->domain, "d.example");
  EXPECT_FALSE(cfg->etag.empty());

  // The same etag: 304, no configuration, the etag given back.
  auto again = c.Config(ctx_, cfg->etag);
  ASSERT_TRUE(again) << again.error().String();
  EXPECT_FALSE(again->config);
  EXPECT_EQ(again->etag, cfg->etag);

  Report rep;
  rep.node_key = "nodekey:00";
  rep.app_version = "1.2.3";
  // The missing latency must be written as null, whereas the unset certificate, traffic and ssh
  // members of the report are left out entirely; the body compared below shows both.
  rep.connections.push_back({"100.64.0.2", "relayed", "fra", std::nullopt, 1, 2});
  rep.services.push_back({"s1", false, "dial refused"});
  ASSERT_FALSE(c.Report(ctx_, rep));
  ASSERT_FALSE(c.SetACMEChallenge(ctx_, "txt-value"));
  EXPECT_EQ(panel_->Challenge(), "txt-value");
  ASSERT_FALSE(c.ClearACMEChallenge(ctx_));
  EXPECT_FALSE(panel_->Challenge());
  // Has to be the last of these calls, since the Panel refuses the token once the device is
  // removed.
  ASSERT_FALSE(c.RemoveDevice(ctx_));

  auto reqs = Since();
  // Two configuration calls, the report, setting and clearing the challenge, and the removal.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(Header(r, "Authorization"), "Bearer " + token) << r.method << " " << r.path;
    EXPECT_EQ(Header(r, "User-Agent"), "ostrel");
    // Only requests that carry a body name a content type, so GET and DELETE must not have the
    // header.
    EXPECT_EQ(Header(r, "Content-Type"),
              r.method == "POST" || r.method == "PUT" ? "application/json" : "<none>")
        << r.method << " " << r.path;
  }
  // An empty etag sends no condition at all, not an empty header.
  EXPECT_EQ(Header(reqs[0], "If-None-Match"), "<none>");
  EXPECT_EQ(Header(reqs[1], "If-None-Match"), cfg->etag);
  EXPECT_EQ(reqs[2].body,
            R"({"node_key":"nodekey:00","app_version":"1.2.3","connections":[{"peer_address":)"
            R"("100.64.0.2","mode":"relayed","relay":"fra","latency_ms":null,"tx_bytes":1,)"
            R"("rx_bytes":2}],"services":[{"id":"s1","ok":false,"error":"dial refused"}]})");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, R"({"value":"txt-value"})");
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[5].path, "/api/v1/engine/device");

  // The device is gone: its token is refused with the Panel's 401.
  auto gone = c.Config(ctx_, "");
  ASSERT_FALSE(gone);
  const Problem* p = AsProblem(gone.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 401);
  EXPECT_EQ(p->code, "unauthorized");
  // Error text may end up in logs or on screen, so it must not contain the token.
  EXPECT_EQ(gone.error().String().find(token), std::string::npos);
}

// Whatever the body lacks is filled in from the HTTP status. The code becomes the reason phrase in
// lower case with underscores for spaces, so 404 gives "not_found", while the apostrophe of 418
// stays. The status of the answer itself beats one in the body: 503 stands although the body says
// 200. Text that is not JSON, or a code of the wrong type, leads to the same defaults and not to a
// parse error.
TEST_P(PanelTest, ProblemDefaults) {
  Client c = NewClient(NewDevice());
  struct Case {
    int status;
    std::string body;
    int64_t wantStatus;
    std::string wantCode, wantText;
  } cases[] = {
      {404, "", 404, "not_found", "panel: Not Found (not_found)"},
      {401, "not json", 401, "unauthorized", "panel: Unauthorized (unauthorized)"},
      {503, R"({"status":200,"code":"maintenance","detail":"back soon"})", 503, "maintenance",
       "panel: back soon (maintenance)"},
      {400, R"({"title":"Bad input"})", 400, "bad_request", "panel: Bad input (bad_request)"},
      {500, R"({"code":5})", 500, "internal_server_error",
       "panel: Internal Server Error (internal_server_error)"},
      {418, "", 418, "i'm_a_teapot", "panel: I'm a teapot (i'm_a_teapot)"},
  };
  for (const auto& cs : cases) {
    panel_->Override("DELETE", "/api/v1/engine/device", cs.status, cs.body, 1);
    base::Error err = c.RemoveDevice(ctx_);
    const Problem* p = AsProblem(err);
    // Must hold before p is used below; the message also covers a call that returned no error.
    ASSERT_NE(p, nullptr) << cs.status << " " << (err ? err.String() : "no error");
    EXPECT_EQ(p->status, cs.wantStatus);
    EXPECT_EQ(p->code, cs.wantCode);
    EXPECT_EQ(err.String(), cs.wantText);
  }
  // A 2xx answer with an empty body is an empty configuration.
  panel_->Override("GET", "/api/v1/engine/config", 200, "", 1);
  auto cfg = c.Config(ctx_, "old");
  ASSERT_TRUE(cfg) << cfg.error().String();
  ASSERT_TRUE(cfg->config);
  EXPECT_TRUE(cfg->config->services.empty());
  // The etag is taken from the answer and not from the request, so "old" must not survive here;
  // only a 304 gives the caller's etag back.
  EXPECT_EQ(cfg->etag, "");
}

TEST_P(PanelTest, AnswerCutAt4MiB) {
  Client c = NewClient(NewDevice());
  auto bodyOf = [](size_t total) {
    std::string head = R"({"device_id":")", tail = "\"}";
    // Pads the value so that the whole document is exactly total bytes: 14 bytes of head and 2 of
    // tail leave total - 16 for the text, which is the size expected below.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  panel_->Override("GET", "/api/v1/engine/config", 200, bodyOf(kMaxAnswerBytes), 1);
  auto fits = c.Config(ctx_, "");
  ASSERT_TRUE(fits) << fits.error().String();
  EXPECT_EQ(fits->config->device_id.size(), kMaxAnswerBytes - 16);

  // One byte over the limit loses the closing brace, so the document no longer parses. The call
  // must fail and not return a shortened device_id.
  panel_->Override("GET", "/api/v1/engine/config", 200, bodyOf(kMaxAnswerBytes + 1), 1);
  auto cut = c.Config(ctx_, "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().String().starts_with("panel: bad answer to GET /engine/config: "))
      << cut.error().String();
  // The status was 200, so this is a plain error and not a Problem, which stands for an error
  // status from the Panel.
  EXPECT_EQ(AsProblem(cut.error()), nullptr);
}

TEST(Client, TransportErrorPassesThrough) {
  base::Context ctx_;
  Client c;
  // Nothing is expected to listen on this port, so the connection fails before there is any HTTP
  // status. The error therefore carries no Problem, which lets callers tell an unreachable Panel
  // from one that refused.
  c.Panel = "http://127.0.0.1:1";
  c.Token = "tok";
  base::Error err = c.RemoveDevice(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsProblem(err), nullptr);
  EXPECT_EQ(err.String().find("tok"), std::string::npos) << err.String();
}

// The parameter is what NewClient reads to pick the URL: false gives HTTP and true HTTPS. The
// lambda puts the scheme in the test name, so a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Schemes, PanelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

}  // namespace
}  // namespace panel::bwconfig
