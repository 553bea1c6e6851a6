// The client against a stub daemon on a real pipe of a scratch root: every call's route and
// how each answer becomes a result or an error; the headers; the streams; the dialer's choices.
#include "client/local/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "safesocket/safesocket.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/pipe.h"
#include "winapi/testutil_test.h"

namespace client::local {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the stub saw of one request.
struct Seen {
  std::string method, uri, body;
  base::http::Header header;
};

// What the stub answers.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header = {};
  bool chunked = false;  // flush before the body: no declared length
};

// A daemon stand-in on a fresh pipe of the current root: answers every request with the
// current Answer and records what it saw.
class Stub {
 public:
  Stub() {
    static std::atomic<int> seq{0};
    pipe_ = base::Sprintf("\\\\.\\pipe\\lclient-%d-%d", getpid(), seq.fetch_add(1));
    auto l = safesocket::Listen(pipe_);
    if (!l) {
      ADD_FAILURE() << "listen " << pipe_ << ": " << l.error().String();
      return;
    }
    ln_ = std::move(*l);
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      Seen s{r.Method, r.RequestURI, base::io::ReadAll(*r.Body).value_or(""), r.Header};
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
        a = answer_;
      }
      for (const auto& [k, v] : a.header) w.Header().Set(k, v);
      w.WriteHeader(a.status);
      if (a.chunked) (void)w.Flush();
      (void)w.WriteString(a.body);
    };
    thread_ = std::thread([this] { (void)srv_.Serve(*ln_); });
  }
  ~Stub() {
    (void)srv_.Close();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& pipe() const { return pipe_; }
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::string pipe_;
  std::unique_ptr<base::net::Listener> ln_;
  base::http::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  Answer answer_;           // guarded by mu_
  std::vector<Seen> seen_;  // guarded by mu_
};

// A call's outcome as one text: "error: <text>" or the result.
template <class T>
std::string Out(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().String();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, base::json::RawMessage>) {
    return r->String();
  } else {
    return base::json::Marshal(*r).value_or("unencodable");
  }
}
template <class T, class F>
std::string OutBy(const base::Result<T>& r, F f) {
  if (!r) return "error: " + r.error().String();
  return base::Sprintf("%v", f(*r));
}
std::string Out(const base::Error& err) { return err ? "error: " + err.String() : "ok"; }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // An old process: a missing pipe fails at once instead of being retried for a young one.
    safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
    stub_ = std::make_unique<Stub>();
    lc_.Socket = stub_->pipe();
  }

  winapi::testutil::ScopedRoot root_;
  std::unique_ptr<Stub> stub_;
  Client lc_;
  base::Context ctx_ = base::Background();
};

constexpr std::string_view kJSONType = "application/json";

// Every call: the request it sends, and what it makes of an answer.
TEST_F(ClientTest, CallsSendTheirRoutesAndShapeAnswers) {
  using Call = std::function<std::string(Client&, const base::Context&)>;
  vav::ProfileID slashID("a/b");
  vav::MaskedPrefs edit;
  edit.Prefs::WantRunning = true;
  edit.WantRunningSet = true;
  vav::ServeConfig sc;
  sc.ETag = "tag1";
  struct Case {
    const char* name;
    Call call;
    Answer answer;
    std::string method, uri;
    std::string want;    // the outcome, exactly
    std::string body{};  // the request body, when it matters
  };
  const std::vector<Case> cases = {
      {"status",
       [](Client& c, auto& x) {
         return OutBy(c.Status(x), [](auto& s) { return s.BackendState; });
       },
       {200, R"({"BackendState":"Running"})"},
       "GET",
       "/localapi/v0/status",
       "Running"},
      {"status without peers",
       [](Client& c, auto& x) {
         return OutBy(c.StatusWithoutPeers(x), [](auto& s) { return s.BackendState; });
       },
       {200, R"({"BackendState":"Stopped"})"},
       "GET",
       "/localapi/v0/status?peers=false",
       "Stopped"},
      {"status undecodable",
       [](Client& c, auto& x) {
         return OutBy(c.Status(x), [](auto& s) { return s.BackendState; });
       },
       {200, "[1]"},
       "GET",
       "/localapi/v0/status",
       "error: failed to unmarshal JSON into vav::ipnstate::Status: json: cannot unmarshal array "
       "into value of type Status at offset 0"},
      {"prefs",
       [](Client& c, auto& x) { return OutBy(c.GetPrefs(x), [](auto& p) { return p.Hostname; }); },
       {200, R"({"Hostname":"h1"})"},
       "GET",
       "/localapi/v0/prefs",
       "h1"},
      {"prefs undecodable",
       [](Client& c, auto& x) { return OutBy(c.GetPrefs(x), [](auto& p) { return p.Hostname; }); },
       {200, "{"},
       "GET",
       "/localapi/v0/prefs",
       "error: invalid prefs JSON: json: unexpected end of JSON input at offset 1"},
      {"edit prefs refused",
       [&](Client& c, auto& x) {
         return OutBy(c.EditPrefs(x, edit), [](auto& p) { return p.Hostname; });
       },
       {400, R"({"Error":"bad exit node"})"},
       "PATCH",
       "/localapi/v0/prefs",
       "error: bad exit node"},
      {"check prefs fine",
       [](Client& c, auto& x) { return Out(c.CheckPrefs(x, vav::Prefs{})); },
       {200, "{}"},
       "POST",
       "/localapi/v0/check-prefs",
       "ok"},
      {"check prefs empty verdict",
       [](Client& c, auto& x) { return Out(c.CheckPrefs(x, vav::Prefs{})); },
       {200, R"({"Error":""})"},
       "POST",
       "/localapi/v0/check-prefs",
       "ok"},
      {"check prefs verdict",
       [](Client& c, auto& x) { return Out(c.CheckPrefs(x, vav::Prefs{})); },
       {200, R"({"Error":"no such exit node"})"},
       "POST",
       "/localapi/v0/check-prefs",
       "error: no such exit node"},
      {"ip forwarding warning",
       [](Client& c, auto& x) { return Out(c.CheckIPForwarding(x)); },
       {200, R"({"Warning":"forwarding off"})"},
       "GET",
       "/localapi/v0/check-ip-forwarding",
       "error: forwarding off"},
      {"ip forwarding undecodable",
       [](Client& c, auto& x) { return Out(c.CheckIPForwarding(x)); },
       {200, "x"},
       "GET",
       "/localapi/v0/check-ip-forwarding",
       "error: invalid JSON from check-ip-forwarding: json: invalid character 'x' looking for "
       "beginning of value at offset 0"},
      {"start",
       [](Client& c, auto& x) {
         vav::Options o;
         o.AuthKey = "k";
         return Out(c.Start(x, o));
       },
       {204, ""},
       "POST",
       "/localapi/v0/start",
       "ok",
       R"({"FrontendLogID":"","UpdatePrefs":null,"AuthKey":"k"})"},
      {"start wrong status",
       [](Client& c, auto& x) { return Out(c.Start(x, vav::Options{})); },
       {500, "no backend\n"},
       "POST",
       "/localapi/v0/start",
       "error: 500 Internal Server Error: no backend"},
      {"login interactive",
       [](Client& c, auto& x) { return Out(c.StartLoginInteractive(x)); },
       {204, ""},
       "POST",
       "/localapi/v0/login-interactive",
       "ok"},
      {"logout denied",
       [](Client& c, auto& x) { return Out(c.Logout(x)); },
       {403, "logout access denied\n"},
       "POST",
       "/localapi/v0/logout",
       "error: Access denied: logout access denied"},
      {"switch profile escapes the ID",
       [&](Client& c, auto& x) { return Out(c.SwitchProfile(x, slashID)); },
       {204, ""},
       "POST",
       "/localapi/v0/profiles/a%2Fb",
       "ok"},
      {"delete profile",
       [&](Client& c, auto& x) { return Out(c.DeleteProfile(x, slashID)); },
       {204, ""},
       "DELETE",
       "/localapi/v0/profiles/a%2Fb",
       "ok"},
      {"empty profile",
       [](Client& c, auto& x) { return Out(c.SwitchToEmptyProfile(x)); },
       {201, ""},
       "PUT",
       "/localapi/v0/profiles/",
       "ok"},
      {"exit node off",
       [](Client& c, auto& x) { return Out(c.SetUseExitNode(x, false)); },
       {200, "anything"},
       "POST",
       "/localapi/v0/set-use-exit-node-enabled?enabled=false",
       "ok"},
      {"suggest",
       [](Client& c, auto& x) { return Out(c.SuggestExitNode(x)); },
       {200, R"({"ID":"n1","Name":"x"})"},
       "GET",
       "/localapi/v0/suggest-exit-node",
       R"({"ID":"n1","Name":"x"})"},
      {"suggest with probe",
       [](Client& c, auto& x) { return Out(c.SuggestExitNodeWithProbe(x)); },
       {500, R"({"error":"no exit nodes"})"},
       "POST",
       "/localapi/v0/suggest-exit-node?probe=true",
       "error: no exit nodes"},
      {"whois unknown",
       [](Client& c, auto& x) { return Out(c.WhoIsProto(x, "tcp", "100.64.0.9:22")); },
       {404, "no match for IP:port\n"},
       "GET",
       "/localapi/v0/whois?proto=tcp&addr=100.64.0.9%3A22",
       "error: peer not found"},
      {"whois other error",
       [](Client& c, auto& x) { return Out(c.WhoIsProto(x, "", "[fd7a::1]:80")); },
       {400, "invalid 'addr' parameter\n"},
       "GET",
       "/localapi/v0/whois?proto=&addr=%5Bfd7a%3A%3A1%5D%3A80",
       "error: 400 Bad Request: invalid 'addr' parameter"},
      {"services",
       [](Client& c, auto& x) { return Out(c.GetServices(x)); },
       {200, "{}"},
       "GET",
       "/localapi/v0/services",
       "{}"},
      {"query feature",
       [](Client& c, auto& x) { return Out(c.QueryFeature(x, "a b")); },
       {200, R"({"Complete":true})"},
       "POST",
       "/localapi/v0/query-feature?feature=a+b",
       R"({"Complete":true})"},
      {"query feature failure",
       [](Client& c, auto& x) { return Out(c.QueryFeature(x, "serve")); },
       {503, "no netmap\n"},
       "POST",
       "/localapi/v0/query-feature?feature=serve",
       "error: error 503 Service Unavailable: no netmap: "},
      {"reload config",
       [](Client& c, auto& x) { return Out(c.ReloadConfig(x)); },
       {200, R"({"Reloaded":true})"},
       "POST",
       "/localapi/v0/reload-config",
       "true"},
      {"reload config failure",
       [](Client& c, auto& x) { return Out(c.ReloadConfig(x)); },
       {200, R"({"Reloaded":false,"Err":"no config file"})"},
       "POST",
       "/localapi/v0/reload-config",
       "error: no config file"},
      {"route check",
       [](Client& c, auto& x) { return Out(c.RouteCheck(x)); },
       {200, R"({"Done":true})"},
       "POST",
       "/localapi/v0/routecheck",
       R"({"Done":true})"},
      {"route check pending",
       [](Client& c, auto& x) { return Out(c.RouteCheck(x)); },
       {204, ""},
       "POST",
       "/localapi/v0/routecheck",
       "error: report pending"},
      {"route check probe off",
       [](Client& c, auto& x) { return Out(c.RouteCheckProbe(x)); },
       {503, "routecheck is not enabled\n"},
       "POST",
       "/localapi/v0/routecheck?probe=true",
       "error: error 503 Service Unavailable: routecheck is not enabled: "},
      {"app connector routes",
       [](Client& c, auto& x) { return Out(c.GetAppConnectorRouteInfo(x)); },
       {200, R"({"Wildcards":["*.a"]})"},
       "GET",
       "/localapi/v0/appc-route-info",
       R"({"Wildcards":["*.a"]})"},
      {"serve config null",
       [](Client& c, auto& x) {
         return OutBy(c.GetServeConfig(x), [](auto& s) {
           return "etag=" + s.ETag + " tcp=" + std::to_string(s.TCP.size());
         });
       },
       {200, "null", {{"Etag", "\"e1\""}}},
       "GET",
       "/localapi/v0/serve-config",
       "etag=\"e1\" tcp=0"},
      {"serve config failure",
       [](Client& c, auto& x) {
         return OutBy(c.GetServeConfig(x), [](auto& s) { return s.ETag; });
       },
       {500, "boom\n"},
       "GET",
       "/localapi/v0/serve-config",
       "error: getting serve config: 500 Internal Server Error: boom"},
      {"set serve config stale",
       [&](Client& c, auto& x) { return Out(c.SetServeConfig(x, &sc)); },
       {412, "etag mismatch\n"},
       "POST",
       "/localapi/v0/serve-config",
       "error: sending serve config: Preconditions failed: etag mismatch"},
      {"set serve config none",
       [](Client& c, auto& x) { return Out(c.SetServeConfig(x, nullptr)); },
       {200, ""},
       "POST",
       "/localapi/v0/serve-config",
       "ok",
       "null"},
      {"metrics",
       [](Client& c, auto& x) { return Out(c.DaemonMetrics(x)); },
       {200, "a 1\n"},
       "GET",
       "/localapi/v0/metrics",
       "a 1\n"},
      {"user metrics",
       [](Client& c, auto& x) { return Out(c.UserMetrics(x)); },
       {200, "b 2\n"},
       "GET",
       "/localapi/v0/usermetrics",
       "b 2\n"},
      {"counter zero is sent",
       [](Client& c, auto& x) { return Out(c.IncrementCounter(x, "c", 0)); },
       {200, ""},
       "POST",
       "/localapi/v0/upload-client-metrics",
       "ok",
       R"([{"name":"c","type":"counter","value":0,"op":"add"}])"},
      {"access denied as JSON",
       [](Client& c, auto& x) { return OutBy(c.GetPrefs(x), [](auto& p) { return p.Hostname; }); },
       {403, R"({"error":"prefs read access denied"})"},
       "GET",
       "/localapi/v0/prefs",
       "error: Access denied: prefs read access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->Set(c.answer);
    EXPECT_EQ(c.call(lc_, ctx_), c.want);
    auto seen = stub_->Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].uri, c.uri);
    EXPECT_EQ(seen[0].header.Get("Larkspire-Cap"), "148");
    EXPECT_FALSE(seen[0].header.Has("Authorization"));
    if (!c.body.empty()) {
      EXPECT_EQ(seen[0].body, c.body);
    }
  }
}

TEST_F(ClientTest, ErrorRecordsKeepStatusHeaderAndKind) {
  stub_->Set({409, R"({"error":"conflict here"})", {{"X-Thing", "1"}}});
  auto r = lc_.get200(ctx_, "/localapi/v0/prefs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "conflict here");
  const auto* he = base::As<httpStatusError>(r.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->HTTPStatus, 409);
  EXPECT_EQ(he->Header.Get("X-Thing"), "1");

  // 403 and 412 never reach the status comparison, even where they are the expected status.
  stub_->Set({403, "nope\n"});
  r = lc_.send(ctx_, "GET", "/localapi/v0/x", 403);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAccessDeniedError(r.error()));
  EXPECT_FALSE(IsPreconditionsFailedError(r.error()));
  EXPECT_EQ(base::As<httpStatusError>(r.error()), nullptr);

  vav::ServeConfig stale;
  stale.ETag = "old";
  stub_->Set({412, "etag mismatch\n"});
  base::Error err = lc_.SetServeConfig(ctx_, &stale);
  EXPECT_TRUE(IsPreconditionsFailedError(err)) << err.String();
  auto seen = stub_->Take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header.Get("If-Match"), "old");
}

TEST_F(ClientTest, NothingIsSentForRefusedInput) {
  EXPECT_EQ(Out(lc_.IncrementCounter(ctx_, "c", -1)), "error: negative delta not allowed");
  Client::Body bad{"", base::NewError("json: unsupported value: NaN")};
  EXPECT_EQ(Out(lc_.send(ctx_, "POST", "/localapi/v0/x", 200, &bad)),
            "error: json: unsupported value: NaN");
  EXPECT_TRUE(stub_->Take().empty());
}

TEST_F(ClientTest, ReasonHeaderIsBase64OfTheReasonAndOnlyOnSend) {
  stub_->Set({204, ""});
  ASSERT_EQ(Out(lc_.Logout(ctx_)), "ok");
  base::Context why = apitype::RequestReasonKey.WithValue(ctx_, "disk full: ä");
  ASSERT_EQ(Out(lc_.Logout(why)), "ok");
  ASSERT_EQ(Out(lc_.Logout(apitype::RequestReasonKey.WithValue(ctx_, ""))), "ok");
  stub_->Set({200, "null"});
  ASSERT_EQ(Out(lc_.SetServeConfig(why, nullptr)), "ok");
  auto seen = stub_->Take();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].header.Has("X-Larkspire-Reason"));
  EXPECT_EQ(seen[1].header.Get("X-Larkspire-Reason"), base::Base64::Std.Encode("disk full: ä"));
  EXPECT_FALSE(seen[2].header.Has("X-Larkspire-Reason"));
  EXPECT_FALSE(seen[3].header.Has("X-Larkspire-Reason"));
}

TEST_F(ClientTest, VersionMismatchHandlerSeesEveryDifferingAnswer) {
  std::vector<std::pair<std::string, std::string>> calls;
  SetVersionMismatchHandler(
      [&](std::string_view mine, std::string_view theirs) { calls.emplace_back(mine, theirs); });
  setenv("LK_DEBUG_FAKE_IPC_VERSION", "9.9.9-fake", 1);
  stub_->Set({200, "{}"});  // no version header
  (void)lc_.GetPrefs(ctx_);
  stub_->Set({200, "{}", {{"Larkspire-Version", "9.9.9-fake"}}});
  (void)lc_.GetPrefs(ctx_);
  stub_->Set({500, "x", {{"Larkspire-Version", "1.0.0-other"}}});
  (void)lc_.GetPrefs(ctx_);
  (void)lc_.GetPrefs(ctx_);
  unsetenv("LK_DEBUG_FAKE_IPC_VERSION");
  SetVersionMismatchHandler(nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"9.9.9-fake", "1.0.0-other"}));
}

TEST_F(ClientTest, WatcherReadsLinesAndClosesOnce) {
  stub_->Set({200, "{\"Version\":\"v1\"}\n{\"Version\":\"v2\"}\n"});
  auto w = lc_.WatchVAVBus(ctx_, vav::NotifyInitialState);
  ASSERT_TRUE(w) << w.error().String();
  EXPECT_EQ(stub_->Take()[0].uri, "/localapi/v0/watch-vav-bus?mask=2");
  EXPECT_EQ(OutBy((*w)->Next(), [](auto& n) { return n.Version; }), "v1");
  EXPECT_EQ(OutBy((*w)->Next(), [](auto& n) { return n.Version; }), "v2");
  EXPECT_EQ(OutBy((*w)->Next(), [](auto& n) { return n.Version; }), "error: EOF");
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());

  // A cancelled context is what Next reports, not the read error it causes.
  stub_->Set({200, "{\"Version\":\"v1\"}\n"});
  auto [cctx, cancel] = base::WithCancel(ctx_);
  w = lc_.WatchVAVBus(cctx, vav::NotifyWatchOpt(0));
  ASSERT_TRUE(w);
  cancel();
  EXPECT_EQ(OutBy((*w)->Next(), [](auto& n) { return n.Version; }),
            "error: " + base::Canceled.String());

  stub_->Set({500, "no\n"});
  EXPECT_EQ(OutBy(lc_.WatchVAVBus(ctx_, vav::NotifyWatchOpt(0)), [](auto&) { return 0; }),
            "error: 500 Internal Server Error");
}

TEST_F(ClientTest, BusEventsStreamUntilTheConsumerStops) {
  // Events come back in their own JSON form, whatever their type.
  stub_->Set({200, R"({"Count":0,"Type":"a","Event":{"x":[1]}}{"Count":1,"Type":"b"})"
                   R"( {"Count":2,"Type":"c"})"});
  std::vector<std::string> got;
  lc_.StreamBusEvents(ctx_, [&](const DebugEvent& ev, const base::Error& err) {
    got.push_back(err ? "error: " + err.String() : ev.Type + ev.Event.String());
    return got.size() < 2;
  });
  EXPECT_EQ(got, (std::vector<std::string>{R"(a{"x":[1]})", "b"}));

  got.clear();
  stub_->Set({200, R"({"Count":0,"Type":"a"} {"Count":)"});
  lc_.StreamBusEvents(ctx_, [&](const DebugEvent& ev, const base::Error& err) {
    got.push_back(err ? "error" : ev.Type);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "error"}));

  got.clear();
  stub_->Set({404, "nope"});
  lc_.StreamBusEvents(ctx_, [&](const DebugEvent&, const base::Error& err) {
    got.push_back(err.String());
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"404 Not Found"}));
}

TEST_F(ClientTest, DialerChoices) {
  // A custom path that does not exist is reported as it is: no per-user fallback.
  Client missing;
  missing.Socket = "\\\\.\\pipe\\lclient-nothing-here";
  auto r = missing.get200(ctx_, "/localapi/v0/status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), winapi::ErrFileNotFound)) << r.error().String();
  EXPECT_THAT(r.error().String(), Not(HasSubstr("brackwood-")));

  // Dial is read once: changing it later has no effect; with Transport set it is never used.
  std::atomic<int> dials{0};
  Client viaDial;
  const std::string pipe = stub_->pipe();
  viaDial.Dial = [&](const base::Context& c, std::string_view, std::string_view) {
    dials++;
    return safesocket::ConnectContext(c, pipe);
  };
  stub_->Set({200, "{}"});
  ASSERT_TRUE(viaDial.GetPrefs(ctx_));
  viaDial.Dial = nullptr;
  auto t = std::make_shared<base::http::Transport>();
  t->DisableKeepAlives = true;
  t->Dial = [&](const base::Context& c, std::string_view, std::string_view) {
    return safesocket::ConnectContext(c, pipe);
  };
  Client viaTransport;
  viaTransport.Transport = t;
  viaTransport.Dial = [&](const base::Context&, std::string_view,
                          std::string_view) -> base::Result<std::unique_ptr<base::net::Conn>> {
    dials += 100;
    return base::Unexpected(base::NewError("not this one"));
  };
  ASSERT_TRUE(viaTransport.GetPrefs(ctx_));
  EXPECT_EQ(dials.load(), 1);

  // The default dialer serves the pseudo host only.
  base::http::Request req;
  auto other = base::http::NewRequest(ctx_, "GET", "http://elsewhere:80/localapi/v0/status");
  ASSERT_TRUE(other);
  auto resp = lc_.DoLocalRequest(*other);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().String(), HasSubstr("unexpected URL address \"elsewhere:80\""));
}

// The socket option takes a pipe's socket file as well as the pipe's name.
TEST_F(ClientTest, SocketFileOfAPipeReachesThatPipe) {
  auto file = winapi::PipeSocketPath(stub_->pipe());
  ASSERT_TRUE(file);
  stub_->Set({200, R"({"Hostname":"via-file"})"});
  Client byFile;
  byFile.Socket = *file;
  EXPECT_EQ(OutBy(byFile.GetPrefs(ctx_), [](auto& p) { return p.Hostname; }), "via-file");

  const std::string run = winapi::RunDir();
  struct Case {
    std::string socket, want;
  };
  const Case cases[] = {
      {run + "/elsewhere.sock", "not the socket file of a pipe"},
      {run + "/pipe/", "not the socket file of a pipe"},
      {run + "/pipe/a/b", "not the socket file of a pipe"},
      {run + "/pipe/UPPER", "not the socket file of a pipe"},  // no file the stand-in makes
      {run + "/pipe/..", "not the socket file of a pipe"},
      {run + "/pipe/lclient-none", "The system cannot find the file specified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    Client cl;
    cl.Socket = c.socket;
    auto r = cl.GetPrefs(ctx_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), HasSubstr(c.want));
  }
  // The escapes of a name come back: a nested, protected name maps to itself.
  for (std::string_view pipe : {std::string_view("\\\\.\\pipe\\a\\b %c"), kDefaultPipePath}) {
    auto f = winapi::PipeSocketPath(pipe);
    ASSERT_TRUE(f);
    auto back = winapi::PipePathOfSocket(*f);
    ASSERT_TRUE(back) << *f;
    EXPECT_EQ(winapi::PipeSocketPath(*back).value_or(""), *f);
  }
}

TEST_F(ClientTest, DialFailureOfANetworkOperationIsWorded) {
  // A dial over TCP to a closed port fails as a network operation "dial".
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().String();
  (void)(*l)->Close();
  Client tcp;
  tcp.Dial = [addr](const base::Context& c, std::string_view, std::string_view) {
    return base::net::Dial(c, "tcp", addr);
  };
  auto r = tcp.get200(ctx_, "/localapi/v0/status?peers=false");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(),
              StartsWith("Failed to connect to local Larkspire daemon for /localapi/v0/status; "
                         "not running? Error: dial tcp "));
  EXPECT_NE(base::As<base::net::OpError>(r.error()), nullptr);
}

TEST(ErrorBody, MessageAndBestError) {
  struct Case {
    std::string body, message, best;
  };
  const Case cases[] = {
      {R"({"error":"e1"})", "e1", "e1"},
      {R"({"Error":"e2"})", "e2", "e2"},
      {R"({"ERROR":"e3","x":1})", "e3", "e3"},
      {R"({"error":""})", R"({"error":""})", "fallback"},
      {"  plain text\n", "plain text", "fallback"},
      {R"(["error"])", R"(["error"])", "fallback"},
      {R"({"error":5})", R"({"error":5})", "fallback"},
      {"", "", "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(errorMessageFromBody(c.body), c.message);
    EXPECT_EQ(bestError(base::NewError("fallback"), c.body).String(), c.best);
  }
}

// The diagnostic, file, drive, DNS, certificate, policy and network-lock calls: the request each
// sends, and what it makes of an answer.
TEST_F(ClientTest, FurtherCallsSendTheirRoutesAndShapeAnswers) {
  using Call = std::function<std::string(Client&, const base::Context&)>;
  struct Case {
    const char* name;
    Call call;
    Answer answer;
    std::string method, uri;  // uri empty: nothing may be sent
    std::string want;
    std::string body{};
  };
  auto stream = [](base::Result<Stream> r) -> std::string {
    if (!r) return "error: " + r.error().String();
    auto all = base::io::ReadAll(**r);
    (void)(*r)->Close();
    return all.value_or("read error");
  };
  auto pair = [](const base::Result<std::pair<std::string, std::string>>& r) -> std::string {
    if (!r) return "error: " + r.error().String();
    return "cert[" + r->first + "] key[" + r->second + "]";
  };
  lka::AUMHash fork(std::array<uint8_t, 32>{1, 2, 3});
  const std::vector<Case> cases = {
      {"pprof out of range",
       [](Client& c, auto& x) { return Out(c.Pprof(x, "heap", 301)); },
       {},
       "",
       "",
       "error: duration out of range"},
      {"pprof negative",
       [](Client& c, auto& x) { return Out(c.Pprof(x, "heap", -1)); },
       {},
       "",
       "",
       "error: duration out of range"},
      {"pprof profile zero",
       [](Client& c, auto& x) { return Out(c.Pprof(x, "profile", 0)); },
       {200, "P"},
       "GET",
       "/localapi/v0/pprof?name=profile&seconds=0",
       "P"},
      {"pprof other zero",
       [](Client& c, auto& x) { return Out(c.Pprof(x, "heap", 0)); },
       {200, "H"},
       "GET",
       "/localapi/v0/pprof?name=heap&seconds=",
       "H"},
      {"bug report bare",
       [](Client& c, auto& x) { return Out(c.BugReportWithOpts(x, {})); },
       {200, "  BUG-1-marker\n"},
       "POST",
       "/localapi/v0/bugreport?",
       "BUG-1-marker"},
      {"bug report note and diagnose",
       [](Client& c, auto& x) {
         BugReportOpts o;
         o.Note = "a b";
         o.Diagnose = true;
         return Out(c.BugReportWithOpts(x, o));
       },
       {200, "m"},
       "POST",
       "/localapi/v0/bugreport?diagnose=true&note=a+b",
       "m"},
      {"debug action failure",
       [](Client& c, auto& x) { return Out(c.DebugAction(x, "re bind")); },
       {400, "unknown action\n"},
       "POST",
       "/localapi/v0/debug?action=re+bind",
       "error: error 400 Bad Request: unknown action: "},
      {"debug action body",
       [](Client& c, auto& x) { return Out(c.DebugActionBody(x, "x", "payload")); },
       {200, ""},
       "POST",
       "/localapi/v0/debug?action=x",
       "ok",
       "payload"},
      {"debug result json",
       [](Client& c, auto& x) { return Out(c.DebugResultJSON(x, "y")); },
       {200, R"({"a":[1,2]})"},
       "POST",
       "/localapi/v0/debug?action=y",
       R"({"a":[1,2]})"},
      {"dev store",
       [](Client& c, auto& x) { return Out(c.SetDevStoreKeyValue(x, "k&", "v=")); },
       {200, ""},
       "POST",
       "/localapi/v0/dev-set-state-store?key=k%26&value=v%3D",
       "ok"},
      {"component logging refused",
       [](Client& c, auto& x) {
         return Out(
             c.SetComponentDebugLogging(x, "magicsock", 90 * base::Second + base::Millisecond));
       },
       {200, R"({"Error":"unknown component"})"},
       "POST",
       "/localapi/v0/component-debug-logging?component=magicsock&secs=90",
       "error: unknown component"},
      {"id token",
       [](Client& c, auto& x) { return Out(c.IDToken(x, "a b")); },
       {200, R"({"id_token":"t"})"},
       "GET",
       "/localapi/v0/id-token?aud=a+b",
       R"({"id_token":"t"})"},
      {"log tap missing",
       [&](Client& c, auto& x) { return stream(c.LarkDaemonLogs(x)); },
       {404, "404 page not found\n"},
       "GET",
       "/localapi/v0/logtap",
       "error: 404 Not Found"},
      {"capture",
       [&](Client& c, auto& x) { return stream(c.StreamDebugCapture(x)); },
       {200, "pcap"},
       "POST",
       "/localapi/v0/debug-capture",
       "pcap"},
      {"portmap defaults",
       [&](Client& c, auto& x) { return stream(c.DebugPortmap(x, nullptr)); },
       {200, "probe log"},
       "GET",
       "/localapi/v0/debug-portmap?duration=5s&log_http=false&type=",
       "probe log"},
      {"portmap both addresses",
       [&](Client& c, auto& x) {
         DebugPortmapOpts o;
         o.Duration = 2 * base::Second;
         o.Type = "pmp";
         o.GatewayAddr = *base::netip::ParseAddr("192.168.0.1");
         o.SelfAddr = *base::netip::ParseAddr("192.168.0.2");
         o.LogHTTP = true;
         return stream(c.DebugPortmap(x, &o));
       },
       {500, "no gateway"},
       "GET",
       "/localapi/v0/debug-portmap?duration=2s&gateway_and_self=192.168.0.1%2F192.168.0.2&"
       "log_http=true&type=pmp",
       "error: HTTP 500 Internal Server Error: no gateway"},
      {"portmap one address",
       [&](Client& c, auto& x) {
         DebugPortmapOpts o;
         o.SelfAddr = *base::netip::ParseAddr("192.168.0.2");
         return stream(c.DebugPortmap(x, &o));
       },
       {},
       "",
       "",
       "error: both GatewayAddr and SelfAddr must be provided if one is"},
      {"relay region",
       [](Client& c, auto& x) { return Out(c.DebugVARURegion(x, "fra")); },
       {200, R"({"Info":["ok"],"Warnings":null,"Errors":null})"},
       "POST",
       "/localapi/v0/debug-varu-region?region=fra",
       R"({"Info":["ok"],"Warnings":null,"Errors":null})"},
      {"peer relay sessions failure",
       [](Client& c, auto& x) { return Out(c.DebugPeerRelaySessions(x)); },
       {503, "no server\n"},
       "GET",
       "/localapi/v0/debug-peer-relay-sessions",
       "error: error 503 Service Unavailable: no server: "},
      {"relay map undecodable",
       [](Client& c, auto& x) { return Out(c.CurrentVARUMap(x)); },
       {200, "[]"},
       "GET",
       "/localapi/v0/varumap",
       "error: invalid varu map json: json: cannot unmarshal array into value of type VARUMap at "
       "offset 0"},
      {"ping",
       [](Client& c, auto& x) {
         return OutBy(c.PingWithOpts(x, *base::netip::ParseAddr("100.64.0.2"), "disco", 0),
                      [](auto& p) { return p.NodeName; });
       },
       {200, R"({"NodeName":"bravo"})"},
       "POST",
       "/localapi/v0/ping?ip=100.64.0.2&size=0&type=disco",
       "bravo"},
      {"file targets",
       [](Client& c, auto& x) { return Out(c.FileTargets(x)); },
       {200, R"([{"Node":null,"PeerAPIURL":"http://100.64.0.2:1"}])"},
       "GET",
       "/localapi/v0/file-targets",
       R"([{"Node":null,"PeerAPIURL":"http://100.64.0.2:1"}])"},
      {"push file escapes the name",
       [](Client& c, auto& x) {
         return Out(
             c.PushFile(x, larkcfg::StableNodeID("nS1"), 4, "a b/c", base::http::BodyOf("data")));
       },
       {507, R"({"error":"disk full"})"},
       "PUT",
       "/localapi/v0/file-put/nS1/a%20b%2Fc",
       "error: disk full",
       "data"},
      {"push file plain failure",
       [](Client& c, auto& x) {
         return Out(
             c.PushFile(x, larkcfg::StableNodeID("nS1"), -1, "f", base::http::BodyOf("data")));
       },
       {403, "no\n"},
       "PUT",
       "/localapi/v0/file-put/nS1/f",
       "error: Access denied: no"},
      {"await files",
       [](Client& c, auto& x) { return Out(c.AwaitWaitingFiles(x, 2500 * base::Millisecond)); },
       {200, R"([{"Name":"f","Size":3}])"},
       "GET",
       "/localapi/v0/files/?waitsec=2",
       R"([{"Name":"f","Size":3}])"},
      {"waiting file",
       [&](Client& c, auto& x) {
         auto r = c.GetWaitingFile(x, "a b");
         if (!r) return "error: " + r.error().String();
         return std::to_string(r->second) + ":" + base::io::ReadAll(*r->first).value_or("?");
       },
       {200, "abc"},
       "GET",
       "/localapi/v0/files/a%20b",
       "3:abc"},
      {"waiting file chunked",
       [&](Client& c, auto& x) { return OutBy(c.GetWaitingFile(x, "f"), [](auto&) { return 0; }); },
       {200, "abc", {}, true},
       "GET",
       "/localapi/v0/files/f",
       "error: unexpected chunking"},
      {"waiting file missing",
       [&](Client& c, auto& x) { return OutBy(c.GetWaitingFile(x, "f"), [](auto&) { return 0; }); },
       {404, "no such file"},
       "GET",
       "/localapi/v0/files/f",
       "error: HTTP 404 Not Found: no such file"},
      {"delete file",
       [](Client& c, auto& x) { return Out(c.DeleteWaitingFile(x, "f")); },
       {204, ""},
       "DELETE",
       "/localapi/v0/files/f",
       "ok"},
      {"share set",
       [](Client& c, auto& x) {
         vav::Share sh;
         sh.Name = "docs";
         sh.Path = "/srv/docs";
         return Out(c.DriveShareSet(x, sh));
       },
       {201, ""},
       "PUT",
       "/localapi/v0/drive/shares",
       "ok",
       R"({"name":"docs","path":"/srv/docs"})"},
      {"share remove sends the bare name",
       [](Client& c, auto& x) { return Out(c.DriveShareRemove(x, "docs")); },
       {204, ""},
       "DELETE",
       "/localapi/v0/drive/shares",
       "ok",
       "docs"},
      {"share rename",
       [](Client& c, auto& x) { return Out(c.DriveShareRename(x, "a", "b")); },
       {204, ""},
       "POST",
       "/localapi/v0/drive/shares",
       "ok",
       R"(["a","b"])"},
      {"share list",
       [](Client& c, auto& x) { return Out(c.DriveShareList(x)); },
       {200, R"([{"name":"docs"}])"},
       "GET",
       "/localapi/v0/drive/shares",
       R"([{"name":"docs"}])"},
      {"os dns undecodable",
       [](Client& c, auto& x) { return Out(c.GetDNSOSConfig(x)); },
       {200, "1"},
       "GET",
       "/localapi/v0/dns-osconfig",
       "error: invalid dns.OSConfig: json: cannot unmarshal number into value of type "
       "DNSOSConfig at offset 0"},
      {"dns query keeps the type as given",
       [](Client& c, auto& x) {
         return OutBy(c.QueryDNS(x, "a b.example.", "A&x"),
                      [](auto& r) { return std::string(r.first.begin(), r.first.end()); });
       },
       {200, R"({"Bytes":"aGk=","Resolvers":null})"},
       "GET",
       "/localapi/v0/dns-query?name=a+b.example.&type=A&x",
       "hi"},
      {"cert pair",
       [&](Client& c, auto& x) { return pair(c.CertPair(x, "n1.example.net")); },
       {200,
        "-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n-----BEGIN "
        "CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n"},
       "GET",
       "/localapi/v0/cert/n1.example.net?type=pair&min_validity=0s",
       "cert[-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n] key[-----BEGIN "
       "PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n]"},
      {"cert pair domain is one segment",
       [&](Client& c, auto& x) {
         return pair(c.CertPairWithValidity(x, "../prefs?x=", 90 * base::Minute));
       },
       {200, "no delimiter here"},
       "GET",
       "/localapi/v0/cert/..%2Fprefs%3Fx=?type=pair&min_validity=1h30m0s",
       "error: unexpected output: no delimiter"},
      {"cert pair rate limited",
       [&](Client& c, auto& x) {
         auto r = c.CertPair(x, "n1.example.net");
         const auto* rl = r ? nullptr : base::As<rateLimitedError>(r.error());
         return pair(r) + (rl ? " wait=" + rl->retryAfter.String() : "");
       },
       {429, "slow down\n", {{"Retry-After", "120"}}},
       "GET",
       "/localapi/v0/cert/n1.example.net?type=pair&min_validity=0s",
       "error: 429 Too Many Requests: slow down wait=2m0s"},
      {"policy",
       [](Client& c, auto& x) {
         return OutBy(c.GetEffectivePolicy(
                          x, util::syspolicy::setting::PolicyScope::UserScopeOf("S-1-5-21")),
                      [](auto& s) { return s.Len(); });
       },
       {200, R"({"Summary":{},"Settings":{}})"},
       "GET",
       "/localapi/v0/policy/User(S-1-5-21)",
       "0"},
      {"policy reload",
       [](Client& c, auto& x) {
         return OutBy(c.ReloadEffectivePolicy(x, util::syspolicy::setting::PolicyScope()),
                      [](auto& s) { return s.Len(); });
       },
       {500, "no store\n"},
       "POST",
       "/localapi/v0/policy/Device",
       "error: 500 Internal Server Error: no store"},
      // ---- network lock ----
      {"lock status",
       [](Client& c, auto& x) {
         return OutBy(c.LarknetLockStatus(x), [](auto& s) { return s.Enabled; });
       },
       {200, R"({"Enabled":true})"},
       "GET",
       "/localapi/v0/lka/status",
       "true"},
      {"lock status denied",
       [](Client& c, auto& x) {
         return OutBy(c.LarknetLockStatus(x), [](auto& s) { return s.Enabled; });
       },
       {403, "lock status access denied\n"},
       "GET",
       "/localapi/v0/lka/status",
       "error: error: Access denied: lock status access denied"},
      {"lock init",
       [](Client& c, auto& x) {
         lka::Key k;
         k.Kind = 1;
         k.Votes = 1;
         k.Public = std::vector<uint8_t>{1, 2};
         return OutBy(c.LarknetLockInit(x, {k}, {{7}}, {9}), [](auto& s) { return s.Enabled; });
       },
       {200, R"({"Enabled":true})"},
       "POST",
       "/localapi/v0/lka/init",
       "true",
       "{\"Keys\":[{\"Kind\":1,\"Votes\":1,\"Public\":\"AQI=\"}],\"DisablementValues\":[\"Bw==\"],"
       "\"SupportDisablement\":\"CQ==\"}\n"},
      {"lock modify wants 204",
       [](Client& c, auto& x) { return Out(c.LarknetLockModify(x, {}, {})); },
       {200, ""},
       "POST",
       "/localapi/v0/lka/modify",
       "error: error: 200 OK: ",
       "{\"AddKeys\":[],\"RemoveKeys\":[]}\n"},
      {"lock sign",
       [](Client& c, auto& x) { return Out(c.LarknetLockSign(x, types::key::NodePublic(), {5})); },
       {200, ""},
       "POST",
       "/localapi/v0/lka/sign",
       "ok",
       "{\"NodeKey\":\"nodekey:" + std::string(64, '0') + "\",\"RotationPublic\":\"BQ==\"}\n"},
      {"lock wrap",
       [](Client& c, auto& x) {
         return Out(c.LarknetLockWrapPreauthKey(x, "lkey-auth", types::key::NLPrivate()));
       },
       {200, "lkey-auth--wrapped"},
       "POST",
       "/localapi/v0/lka/wrap-preauth-key",
       "lkey-auth--wrapped",
       "{\"LKKey\":\"lkey-auth\",\"LKAKey\":\"nlpriv:" + std::string(128, '0') + "\"}\n"},
      {"lock affected sigs",
       [](Client& c, auto& x) {
         return Out(c.LarknetLockAffectedSigs(x, {'k', 'i'}));
       },
       {200, R"(["AQ=="])"},
       "POST",
       "/localapi/v0/lka/affected-sigs",
       R"(["AQ=="])",
       "ki"},
      {"lock log limit zero",
       [](Client& c, auto& x) { return Out(c.LarknetLockLog(x, 0)); },
       {500, "no lock\n"},
       "GET",
       "/localapi/v0/lka/log?limit=0",
       "error: error 500 Internal Server Error: no lock: "},
      {"lock force local disable",
       [](Client& c, auto& x) { return Out(c.LarknetLockForceLocalDisable(x)); },
       {200, ""},
       "POST",
       "/localapi/v0/lka/force-local-disable",
       "ok",
       "{}\n"},
      {"lock recovery",
       [&](Client& c, auto& x) {
         auto r = c.LarknetLockGenRecoveryAUM(x, {{1}}, fork);
         if (!r) return "error: " + r.error().String();
         return std::string(r->begin(), r->end());
       },
       {200, "AUM"},
       "POST",
       "/localapi/v0/lka/generate-recovery-aum",
       "AUM",
       R"({"Keys":["AQ=="],"ForkFrom":")" + fork.String() + "\"}"},
      {"lock cosign failure",
       [](Client& c, auto& x) {
         auto r = c.LarknetLockCosignRecoveryAUM(x, lka::AUM{});
         return r ? std::string("ok") : "error: " + r.error().String();
       },
       {400, "bad aum\n"},
       "POST",
       "/localapi/v0/lka/cosign-recovery-aum",
       "error: sending cosign-recovery-aum: 400 Bad Request: bad aum"},
      {"lock submit failure",
       [](Client& c, auto& x) { return Out(c.LarknetLockSubmitRecoveryAUM(x, lka::AUM{})); },
       {500, R"({"error":"no quorum"})"},
       "POST",
       "/localapi/v0/lka/submit-recovery-aum",
       "error: sending submit-recovery-aum: no quorum"},
      {"lock disable",
       [](Client& c, auto& x) { return Out(c.LarknetLockDisable(x, {'s'})); },
       {200, ""},
       "POST",
       "/localapi/v0/lka/disable",
       "ok",
       "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->Set(c.answer);
    EXPECT_EQ(c.call(lc_, ctx_), c.want);
    auto seen = stub_->Take();
    if (c.uri.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].uri, c.uri);
    if (!c.body.empty()) {
      EXPECT_EQ(seen[0].body, c.body);
    }
  }
}

TEST_F(ClientTest, BugReportRecordingLastsUntilRecordYields) {
  stub_->Set({200, "start\nend\n"});
  base::Chan<std::monostate> record;
  std::thread stop([&] {
    base::Context x = base::Background();
    x.WaitFor(200 * base::Millisecond);
    record.Close();
  });
  BugReportOpts o;
  o.Record = record;
  base::Time t0 = base::Now();
  EXPECT_EQ(Out(lc_.BugReportWithOpts(ctx_, o)), "start\nend");
  EXPECT_GE(base::Now().Sub(t0), 150 * base::Millisecond);  // the daemon read the body to its end
  stop.join();
  auto seen = stub_->Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].uri, "/localapi/v0/bugreport?record=true");
}

// The certificate callback sends only a valid DNS name, and a short one expanded to the node's
// certificate domain.
TEST_F(ClientTest, CertificateCallbackRefusesNamesThatAreNoDNSNames) {
  for (std::string bad :
       {std::string("../../prefs"), std::string("a/b.example"), std::string("n1.example?type=x"),
        std::string("a b.example"), std::string("n1..example"), std::string("n1\0x.example", 12)}) {
    SCOPED_TRACE(bad);
    base::tls::ClientHelloInfo hi{bad, {}};
    auto r = lc_.GetCertificate(&hi);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), StartsWith("invalid SNI ServerName"));
  }
  EXPECT_TRUE(stub_->Take().empty());
  EXPECT_EQ(OutBy(lc_.GetCertificate(nullptr), [](auto&) { return 0; }),
            "error: no SNI ServerName");
  base::tls::ClientHelloInfo none{"", {}};
  EXPECT_EQ(OutBy(lc_.GetCertificate(&none), [](auto&) { return 0; }), "error: no SNI ServerName");

  // A short name takes the first certificate domain that continues it with a dot.
  stub_->Set({200, R"({"CertDomains":["n10.example.net","n1.","n1.example.net","n1.other"]})"});
  EXPECT_EQ(lc_.ExpandSNIName(ctx_, "n1"), std::optional<std::string>("n1.example.net"));
  EXPECT_EQ(lc_.ExpandSNIName(ctx_, "n2"), std::nullopt);
  stub_->Take();
  base::tls::ClientHelloInfo shortName{"n1", {}};
  auto r = lc_.GetCertificate(&shortName);
  ASSERT_FALSE(r);  // the stub answers status JSON to the certificate request too
  auto seen = stub_->Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, "/localapi/v0/status?peers=false");
  EXPECT_EQ(seen[1].uri, "/localapi/v0/cert/n1.example.net?type=pair&min_validity=0s");
}

TEST(CertPairSplit, KeyFirstThenCertificate) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"-----END KEY-----\n-----BEGIN C", "cert[-----BEGIN C] key[-----END KEY-----\n]"},
      {"no delimiter", "error: unexpected output: no delimiter"},
      {"--\n--", "cert[--] key[--\n]"},
      {"K--\n-----BEGIN PRIVATE KEY-----", "error: unexpected output: key in cert"},
      {"", "error: unexpected output: no delimiter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitCertPair(c.in);
    EXPECT_EQ(r ? "cert[" + r->first + "] key[" + r->second + "]" : "error: " + r.error().String(),
              c.want);
  }
}

}  // namespace
}  // namespace client::local
