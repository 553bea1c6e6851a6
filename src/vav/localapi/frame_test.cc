// The LocalAPI frame: origin and Host guard, common headers, password, route lookup, logging,
// registration, and the shared error writers.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/localapi_test.h"

namespace localapi {
namespace {

using testutil::Answer;
using testutil::Caller;

// Suite for the tests that send real requests with curl over the fixture's sockets; the plain TEST
// suites further down call the frame's functions directly.
class FrameTest : public testutil::LocalAPIFixture {};

// The checks run in a fixed order: the Origin, Referer and Host guard, then the password, then the
// route lookup, then the route itself. A 405 therefore shows that a request passed the first
// three: set-gui-visible wants POST and curl sends GET by default.
TEST_F(FrameTest, GuardsPasswordAndLookup) {
  const std::string pw = "-u any:" + std::string(kPassword);
  // args is passed to curl as it stands. In curl's syntax 'Origin;' sends the header with an empty
  // value, while 'Host:' removes the header, which goes with HTTP/1.0 because 1.1 requires a Host.
  struct Case {
    Caller caller;
    std::string args, path;
    int status;
    std::string body;
  } cases[] = {
      // Origin and Referer refuse even with a valid Host; an empty value counts as absent.
      {Caller::System, "-H 'Origin: http://evil.example'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::System, "-H 'Referer: http://evil.example/'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::System, "-H 'Origin;'", "/localapi/v0/status?peers=false", 200, ""},
      // Loopback Host names only when a password is required.
      {Caller::System, "-H 'Host: localhost:80'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::System, "-H 'Host: 127.0.0.1:80'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::System, "--http1.0 -H 'Host:'", "/localapi/v0/set-gui-visible", 405, "use POST\n"},
      {Caller::Password, pw + " -H 'Host: localhost:80'", "/localapi/v0/set-gui-visible", 405,
       "use POST\n"},
      {Caller::Password, pw + " -H 'Host: [::1]:8080'", "/localapi/v0/set-gui-visible", 405,
       "use POST\n"},
      {Caller::Password, pw + " -H 'Host: localhost'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::Password, pw + " -H 'Host: 10.1.2.3:80'", "/localapi/v0/status", 403,
       "invalid localapi request\n"},
      {Caller::Password, "", "/localapi/v0/status", 401, "auth required\n"},
      {Caller::Password, "-H 'Authorization: Basic !!!'", "/localapi/v0/status", 401,
       "auth required\n"},
      {Caller::Password, "-u any:lapi-secreT", "/localapi/v0/status", 403, "bad password\n"},
      {Caller::Password, "-u any:lapi-secret-longer", "/localapi/v0/status", 403, "bad password\n"},
      // Exact names first, then the first segment of prefix routes only.
      {Caller::System, "", "/localapi/v0/nope", 404, "404 page not found\n"},
      {Caller::System, "", "/localapi/v0/prefs/x", 404, "404 page not found\n"},
      {Caller::System, "", "/localapi/v1/status", 404, "404 page not found\n"},
      {Caller::System, "", "/localapi/v0/", 404, "404 page not found\n"},
      {Caller::System, "-X POST", "/localapi/v0/profiles/current", 405, "use GET\n"},
  };
  for (const Case& c : cases) {
    Answer a = Curl(c.caller, c.args, c.path);
    SCOPED_TRACE(c.args + " " + c.path);
    EXPECT_EQ(a.status, c.status);
    // An empty body in the table means that only the status is compared, as for the successful
    // status answer.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
}

TEST_F(FrameTest, CommonHeadersOnEveryAnswerButTheGuardsRefusal) {
  // With -D - and -o /dev/null, curl prints the response headers and discards the body, so a match
  // cannot come from body text.
  auto headers = [&](Caller c, const std::string& args, const std::string& path) {
    return testing::nettest::Shell("curl -s -D - -o /dev/null --unix-socket " + SocketPath(c) +
                                   " " + args + " 'http://larkspire-localapi" + path + "'")
        .second;
  };
  // Entries that end in a line break fix the whole value; the version entry checks only that the
  // header is there.
  const std::string want[] = {
      "Larkspire-Cap: 148\r\n",
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; script-src 'none'; "
      "script-src-elem 'none'; script-src-attr 'none'\r\n",
      "X-Frame-Options: DENY\r\n",
      "Larkspire-Version: ",
  };
  struct Case {
    Caller caller;
    std::string args, path;
  } withHeaders[] = {
      {Caller::Password, "", "/localapi/v0/status"},        // 401
      {Caller::Password, "-u a:b", "/localapi/v0/status"},  // bad password
      {Caller::System, "", "/localapi/v0/nope"},            // 404
      {Caller::Nobody, "", "/localapi/v0/status"},          // the route's 403
      {Caller::System, "", "/localapi/v0/prefs"},           // a route's answer
  };
  for (const Case& c : withHeaders) {
    std::string h = headers(c.caller, c.args, c.path);
    for (const std::string& w : want) EXPECT_NE(h.find(w), std::string::npos) << c.path << h;
  }
  std::string refused = headers(Caller::System, "-H 'Origin: x'", "/localapi/v0/status");
  // Proves that an answer arrived; otherwise the two absence checks below would also pass on empty
  // output.
  EXPECT_NE(refused.find("403"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Larkspire-Cap"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("X-Frame-Options"), std::string::npos) << refused;
}

TEST_F(FrameTest, CountsRefusedRequests) {
  auto m = util::clientmetric::Metrics();
  util::clientmetric::Metric* invalid = nullptr;
  // The counter is looked up by its registered name, and the assertion below stops the test if
  // nothing carries it.
  for (auto* x : *m) {
    if (x->Name() == "localapi_invalid_requests") invalid = x;
  }
  ASSERT_NE(invalid, nullptr);
  // Other tests in this process can raise the same counter, so only the difference is compared.
  int64_t before = invalid->Value();
  Curl(Caller::System, "-H 'Origin: x'", "/localapi/v0/status");
  Curl(Caller::Password, "", "/localapi/v0/status");
  Curl(Caller::Password, "-u a:wrong", "/localapi/v0/status");
  Curl(Caller::System, "", "/localapi/v0/nope");    // not counted
  Curl(Caller::Nobody, "", "/localapi/v0/status");  // the route's refusal: not counted
  // The three are the Origin header, the missing password and the wrong password; the 404 and the
  // route's own 403 add nothing.
  EXPECT_EQ(invalid->Value() - before, 3);
}

TEST_F(FrameTest, LogsChangingMethodsWithTheMatchedRoutePath) {
  // GET, HEAD (-I) and OPTIONS change nothing and must leave no line.
  Curl(Caller::System, "", "/localapi/v0/prefs");
  Curl(Caller::System, "-I", "/localapi/v0/prefs");
  Curl(Caller::System, "-X OPTIONS", "/localapi/v0/prefs");
  Curl(Caller::Nobody, "-X DELETE", "/localapi/v0/profiles/some-id");  // refused, still logged
  Curl(Caller::System, "-X POST", "/localapi/v0/nope");                // no route: not logged
  std::vector<std::string> got;
  for (const std::string& l : Logs()) {
    if (l.starts_with("localapi: [")) got.push_back(l);
  }
  // The line names the matched route and not the requested path, so "some-id" does not appear.
  // Comparing the whole list also proves that the other four requests logged nothing.
  EXPECT_EQ(got, std::vector<std::string>{"localapi: [DELETE] /localapi/v0/profiles/"});
}

TEST(FrameHost, ValidHost) {
  struct Case {
    std::string host;
    bool password, want;
  } cases[] = {
      {"", false, true},
      {std::string(kLocalAPIHost), false, true},
      {std::string(kLocalAPIHost) + ":80", false, false},
      {"local-larkspired.sock", false, true},
      {"local-larkspired.sock:80", false, false},
      {"localhost:80", false, false},
      {"localhost:80", true, true},
      {"localhost", true, false},
      {"127.9.9.9:1", true, true},
      {"[::1]:1", true, true},
      {"[::2]:1", true, false},
      {"192.168.1.1:80", true, false},
      {"example.com:80", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.host, c.password), c.want) << c.host;
}

TEST(FrameRoutes, PrefixAndExactLookup) {
  // A trailing slash makes this a prefix route: it matches its own path and everything below, but
  // not the name without the slash. An exact route such as status is the opposite and refuses
  // "status/".
  Register("lapi-test-prefix/", [](Handler&, base::http::ResponseWriter&, base::http::Request&) {});
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/localapi/v0/lapi-test-prefix/", "/localapi/v0/lapi-test-prefix/"},
      {"/localapi/v0/lapi-test-prefix/a/b", "/localapi/v0/lapi-test-prefix/"},
      {"/localapi/v0/lapi-test-prefix", ""},
      {"/localapi/v0/status", "/localapi/v0/status"},
      {"/localapi/v0/status/", ""},
      {"/localapi/v0status", ""},
  };
  for (const Case& c : cases) {
    auto r = handlerForPath(c.path);
    // An empty string in the table stands for no route; otherwise the second member is the matched
    // route path, without the rest of the request path.
    EXPECT_EQ(r ? r->second : "", c.want) << c.path;
  }
}

TEST(FrameRoutesDeathTest, DuplicateRegistrationStops) {
  // The built-in status route already holds this name. The stop happens in the death test's child
  // process.
  EXPECT_DEATH(
      Register("status", [](Handler&, base::http::ResponseWriter&, base::http::Request&) {}),
      "duplicate LocalAPI handler registration: status");
}

TEST(FrameErrors, HandlerWithoutBackend) {
  Handler h = NewHandler(nullptr, nullptr, {}, {});
  base::http::Request r;
  // The path names an existing route, so the 500 is due to the null backend. The request has no
  // Host, which the guard accepts, as ValidHost shows for "".
  r.URL.Path = "/localapi/v0/status";
  testutil::RecordingWriter w;
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "server has no local backend\n");
}

TEST(FrameErrors, WriteErrorJSON) {
  testutil::RecordingWriter w;
  // The quotes in the text check that the message is escaped as JSON and not pasted in.
  WriteErrorJSON(w, base::NewError("boom \"x\""));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"boom \\\"x\\\"\"}\n");
  testutil::RecordingWriter nil;
  // A null error still gives an error body, so a client always has a message to show.
  WriteErrorJSON(nil, nullptr);
  EXPECT_EQ(nil.body, "{\"error\":\"unexpected nil error\"}\n");
}

TEST(FrameErrors, InUseOtherUserVAVStreamAnswersOnlyTheWatch) {
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"GET", "/localapi/v0/watch-vav-bus", true},
      {"POST", "/localapi/v0/watch-vav-bus", false},
      {"GET", "/localapi/v0/watch-vav-bus/", false},
      {"GET", "/localapi/v0/status", false},
  };
  for (const Case& c : cases) {
    base::http::Request r;
    r.Method = c.method;
    r.URL.Path = c.path;
    testutil::RecordingWriter w;
    EXPECT_EQ(InUseOtherUserVAVStream(w, r, base::NewError("Larkspire already in use by B")),
              c.want)
        << c.method << c.path;
    if (!c.want) {
      // Code 0 means that nothing was written, which leaves the caller free to answer in its own
      // way.
      EXPECT_EQ(w.code, 0);
      continue;
    }
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
    ASSERT_TRUE(w.body.ends_with("\n"));
    // The first line break is also the last byte, so the notification is exactly one line.
    EXPECT_EQ(w.body.find('\n'), w.body.size() - 1);
    vav::Notify n;
    // An Error converts to true when it holds an error, so false means that the line decoded.
    ASSERT_FALSE(base::json::Unmarshal(w.body, n));
    EXPECT_EQ(n.State, vav::State::InUseOtherUser);
    EXPECT_EQ(n.ErrMessage, "Larkspire already in use by B");
    EXPECT_FALSE(n.Version.empty());
  }
}

}  // namespace
}  // namespace localapi
