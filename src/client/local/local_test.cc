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

}  // namespace
}  // namespace client::local
