/*
 * Checks the adapters from both ends: the exact request they send and the record or error they
 * make of an answer. The LocalDaemon tests replace the client's transport with a canned one, so
 * apart from the test of an absent daemon they need no socket. The PanelClient tests talk HTTP to
 * a panel server on a loopback port, with the sign-in answer overridden per case. Most tests are
 * tables whose loop builds a new fixture or sets a new answer for each row, so that nothing
 * carries over.
 */
#include "windows/internal/core/adapters.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/status.h"
#include "testing/panel/panel.h"

namespace windows::internal::core {
namespace {

// Answers every LocalAPI request with one status and body, and records what was asked.
class Canned final : public base::http::RoundTripper {
 public:
  Canned(int status, std::string body) : status_(status), body_(std::move(body)) {}
  // Overwrites the record of the previous request, so a test sees the latest one. A request
  // without a body leaves sent as it was, which is why the routes table uses a new instance per
  // row.
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    method = req.Method;
    // Holds path and query without scheme or host, so expected targets begin with /localapi/v0/.
    target = req.URL.RequestURI();
    contentType = req.Header.Get("Content-Type");
    if (req.Body) {
      sent = base::io::ReadAll(*req.Body).value_or("");
      (void)req.Body->Close();
    }
    base::http::Response r;
    r.StatusCode = status_;
    // Builds the full status line, such as "404 Not Found", because the adapter quotes it in its
    // error text.
    r.Status = std::to_string(status_) + " " + std::string(base::http::StatusText(status_));
    r.Body = base::http::BodyOf(body_);
    return r;
  }
  std::string method, target, contentType, sent;

 private:
  int status_;
  std::string body_;
};

// A LocalDaemon wired to a canned answer. It must stay where it was built, since d keeps the
// address of lc.
struct Daemon {
  explicit Daemon(int status, std::string body)
      : canned(std::make_shared<Canned>(status, std::move(body))), d(&lc) {
    lc.Transport = canned;
  }
  // Shared with the client's transport, so a test can read what was recorded after the call.
  std::shared_ptr<Canned> canned;
  // Declared before d, so it is built first and destroyed last.
  client::local::Client lc;
  LocalDaemon d;
};

const base::Context kCtx = base::Background();

// Reduces results of different types to their error, so that one function signature fits all rows
// of the routes table.
template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

TEST(LocalDaemon, RoutesMethodsAndBodies) {
  struct Case {
    const char* name;
    std::function<base::Error(LocalDaemon&)> call;
    // An empty sent also means that no content type is expected.
    std::string method, target, sent;
  } cases[] = {
      {"Device", [](LocalDaemon& d) { return errOf(d.Device(kCtx)); }, "GET",
       "/localapi/v0/brackwood/device", ""},
      {"StoreDevice",
       [](LocalDaemon& d) {
         // The fields left unset here do not appear in the expected body.
         return d.StoreDevice(kCtx,
                              {.panel_url = "https://p", .device_id = "d1", .device_token = "t"});
       },
       "POST", "/localapi/v0/brackwood/device",
       R"({"panel_url":"https://p","device_id":"d1","device_token":"t"})"},
      {"RemoveDevice", [](LocalDaemon& d) { return errOf(d.RemoveDevice(kCtx)); }, "DELETE",
       "/localapi/v0/brackwood/device", ""},
      {"Profiles", [](LocalDaemon& d) { return errOf(d.Profiles(kCtx)); }, "GET",
       "/localapi/v0/ostrel/profiles", ""},
      {"SwitchProfile", [](LocalDaemon& d) { return errOf(d.SwitchProfile(kCtx, "p 2")); }, "POST",
       "/localapi/v0/ostrel/profiles/switch", R"({"id":"p 2"})"},
      {"RemoveProfile", [](LocalDaemon& d) { return errOf(d.RemoveProfile(kCtx, "a&b")); },
       "DELETE", "/localapi/v0/ostrel/profiles?id=a%26b", ""},
      {"StartSignIn",
       [](LocalDaemon& d) {
         // Unlike the stored device, this request writes its unset strings too, as "client":"" and
         // the like in the expected body.
         return errOf(d.StartSignIn(kCtx, {.panel_url = "https://p", .loopback = true}));
       },
       "POST", "/localapi/v0/ostrel/sign-in",
       R"({"panel_url":"https://p","client":"","name":"","app_version":"","loopback":true})"},
      {"SignInState", [](LocalDaemon& d) { return errOf(d.SignInState(kCtx)); }, "GET",
       "/localapi/v0/ostrel/sign-in", ""},
      {"CancelSignIn", [](LocalDaemon& d) { return errOf(d.CancelSignIn(kCtx)); }, "DELETE",
       "/localapi/v0/ostrel/sign-in", ""},
      {"StartLoginInteractive", [](LocalDaemon& d) { return d.StartLoginInteractive(kCtx); },
       "POST", "/localapi/v0/login-interactive", ""},
      {"Logout", [](LocalDaemon& d) { return d.Logout(kCtx); }, "POST", "/localapi/v0/logout", ""},
  };
  for (const auto& c : cases) {
    // StoreDevice, StartLoginInteractive and Logout get 204, the other rows 200. The last two pass
    // 204 as their expected status, so a 200 would not match it. Wrapping the literals in
    // std::string compares text instead of pointers.
    Daemon t(c.method == "POST" && c.name != std::string("StartSignIn") &&
                     c.name != std::string("SwitchProfile")
                 ? 204
                 : 200,
             "");
    // The body is empty in every row, so the calls that return records pass thanks to the
    // zero-record rule in decode.
    EXPECT_EQ(c.call(t.d), nullptr) << c.name;
    EXPECT_EQ(t.canned->method, c.method) << c.name;
    EXPECT_EQ(t.canned->target, c.target) << c.name;
    EXPECT_EQ(t.canned->sent, c.sent) << c.name;
    EXPECT_EQ(t.canned->contentType, c.sent.empty() ? "" : "application/json") << c.name;
  }
}

TEST(LocalDaemon, Failures) {
  // 1028 bytes, four over the limit on error bodies: the expected text ends after the 1024 x's,
  // and any part of TAIL would show that the cut has moved.
  const std::string longBody = std::string(1024, 'x') + "TAIL";
  struct Case {
    const char* name;
    int status;
    std::string body;
    // "*" asks for a failure of any wording, used where the text comes from the JSON parser.
    std::string wantProfiles, wantDevice;  // error texts
  } cases[] = {
      {"generic 404", 404, "404 page not found\n", "this engine has one account only",
       "the running service is not brackwoodd"},
      {"unknown profile", 404, "no such profile\n", "brackwoodd: 404 Not Found: no such profile",
       "brackwoodd: 404 Not Found: no such profile"},
      {"server error, body cut", 500, longBody,
       "brackwoodd: 500 Internal Server Error: " + std::string(1024, 'x'),
       "brackwoodd: 500 Internal Server Error: " + std::string(1024, 'x')},
      {"bad JSON", 200, "{nope", "*", "*"},
  };
  for (const auto& c : cases) {
    // The same answer serves both calls, which shows that a generic 404 gets a different error in
    // each family while "no such profile" stays alike in both.
    Daemon t(c.status, c.body);
    auto p = t.d.Profiles(kCtx);
    ASSERT_FALSE(p) << c.name;
    auto d = t.d.Device(kCtx);
    ASSERT_FALSE(d) << c.name;
    if (c.wantProfiles != "*") {
      EXPECT_EQ(p.error().String(), c.wantProfiles) << c.name;
      EXPECT_EQ(d.error().String(), c.wantDevice) << c.name;
    }
  }
  // The one-account and not-brackwoodd errors are the fixed values.
  Daemon t(404, "404 page not found");
  // The table compares texts; these compare the error values themselves, which is what callers
  // test against.
  EXPECT_EQ(t.d.Profiles(kCtx).error(), ErrOneAccount);
  EXPECT_EQ(t.d.SignInState(kCtx).error(), ErrOneAccount);
  EXPECT_EQ(t.d.RemoveDevice(kCtx).error(), ErrNotBrackwoodd);
}

TEST(LocalDaemon, EmptyAnswerIsZeroRecord) {
  Daemon t(200, "");
  auto p = t.d.Profiles(kCtx);
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_TRUE(p->current.empty());
  EXPECT_TRUE(p->profiles.empty());
}

TEST(LocalDaemon, DaemonAway) {
  client::local::Client lc;
  // Nothing in this test creates the path, so both the client's own Status and a call through the
  // shared exchange have to report an error.
  lc.Socket = ::testing::TempDir() + "/no-such-pipe";
  lc.UseSocketOnly = true;
  LocalDaemon d(&lc);
  EXPECT_FALSE(d.Status(kCtx));
  EXPECT_FALSE(d.Device(kCtx));
}

class PanelStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    auto u = panel.ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(u) << u.error().String();
    // The added slash exercises the trimming in StartSignIn; the path check on the recorded
    // request would see a doubled one.
    pc.URL = *u + "/";
  }
  // Clears the earlier override first, so a loop over cases gets the new answer and not a previous
  // one.
  void Answer(int status, std::string body) {
    panel.ClearOverrides();
    panel.Override("POST", "/api/v1/device-sign-ins", status, std::move(body), 0);
  }
  ::testing::panel::Server panel{{}};
  PanelClient pc;
};

TEST_F(PanelStartTest, CompleteLinkFillsOuterField) {
  Answer(200, R"({"device_code":"dc","user_code":"UC","verification_url":"https://p/v",)"
              R"("verification_uri_complete":"https://p/v?c=UC","interval":3})");
  auto s = pc.StartSignIn(kCtx, {.name = "pc", .os = "windows"});
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(s->VerificationURIComplete, "https://p/v?c=UC");
  // The link must have moved, not been copied: a value left here would break the rule that only
  // the outer field holds it.
  EXPECT_EQ(s->verification_uri_complete, "");
  EXPECT_EQ(s->device_code, "dc");
  EXPECT_EQ(s->interval, 3);
  auto reqs = panel.Requests();
  // Stops the test before back() is used on an empty list.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/v1/device-sign-ins");
  EXPECT_EQ(reqs.back().headers["Accept"], "application/json");
  EXPECT_EQ(reqs.back().headers["Content-Type"], "application/json");
}

TEST_F(PanelStartTest, BadAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body, want;
    // Zero marks a plain error, compared by want; any other value expects a problem error with
    // that status, and want is unused.
    int64_t problemStatus;
  } cases[] = {
      {"not JSON", 200, "<html>", "panel: bad answer to the sign-in: ", 0},
      {"no device code", 200, R"({"verification_url":"https://p/v"})",
       "panel: incomplete sign-in answer", 0},
      {"no verification url", 201, R"({"device_code":"dc"})", "panel: incomplete sign-in answer",
       0},
      {"problem", 429, R"({"code":"slow","title":"Too many","detail":"wait"})", "", 429},
      {"problem, not JSON", 503, "down", "", 503},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto s = pc.StartSignIn(kCtx, {});
    ASSERT_FALSE(s) << c.name;
    if (c.problemStatus) {
      // The 503 row has a body that is not JSON, so its status can come only from the HTTP answer.
      const auto* p = bwconfig::AsProblem(s.error());
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->status, c.problemStatus) << c.name;
    } else {
      // Compares a prefix, because the wrapped parser error follows "panel: bad answer to the
      // sign-in: " and its wording is not fixed here.
      EXPECT_TRUE(s.error().String().starts_with(c.want)) << c.name << ": " << s.error().String();
    }
  }
}

}  // namespace
}  // namespace windows::internal::core
