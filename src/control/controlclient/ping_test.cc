/*
 * Tests ping answers, server-requested sleeps and the small requests against local servers. For
 * pings, a fake pinger supplies results, Direct answers from detached threads, and a collector
 * server records what arrives, so the tests wait on log lines before they compare. Sleeps run on a
 * fake clock that the test moves by hand. The small requests go to a test server whose replies a
 * script string can replace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/testutil_test.h"
#include "util/clientmetric/clientmetric.h"

namespace control::controlclient {

// Repeats the declaration of the function defined in ping.cc. It stands outside the unnamed
// namespace so that it names that same function, and its signature must match the definition.
base::Error sleepAsRequested(const base::Context& ctx, const types::logger::Logf& logf,
                             base::Duration d, base::Clock& clock);

namespace {

using testutil::Eventually;
using testutil::LogSink;
using testutil::Metric;
using testutil::TestOptions;
using testutil::TestServer;

// Offers two ways to fail: fail makes the call itself return an error, while resultErr gives a
// successful call whose result reports a problem. The type is recorded in both cases, under a lock
// because pings of one request run on separate threads.
class FakePinger : public Pinger {
 public:
  base::Result<vav::ipnstate::PingResult> Ping(const base::Context&, const base::netip::Addr& ip,
                                               const larkcfg::PingType& t, int) override {
    std::lock_guard l(mu);
    kinds.push_back(t);
    if (fail) return base::Unexpected(base::NewError("no route"));
    vav::ipnstate::PingResult r;
    r.IP = ip.String();
    r.LatencySeconds = 0.25;
    r.Err = resultErr;
    return r;
  }
  std::mutex mu;
  std::vector<std::string> kinds;
  bool fail = false;
  std::string resultErr;
};

// Where ping answers go: records each request's method and body.
struct Collector {
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  Collector() {
    srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      auto body = base::io::ReadAll(*r.Body);
      // Taken after the body is read, so a slow request does not hold up the others or Got().
      std::lock_guard lk(mu);
      got.emplace_back(r.Method, body ? *body : "");
      w.WriteHeader(200);
    };
    // Port 0 lets the system choose a free port. Listening starts before the serving thread, so
    // URL() is valid as soon as the constructor returns.
    l = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    t = std::thread([this] { srv.Serve(*l); });
  }
  ~Collector() {
    // Closing makes Serve return; without it the join would wait forever.
    srv.Close();
    t.join();
  }
  std::string URL() { return "http://" + l->LocalAddr().String() + "/answer"; }
  // Returns a copy, so the caller can walk it without the lock while more requests arrive.
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(PingTest, UniqueURLs) {
  TestServer srv;
  auto d = *Direct::NewDirect(TestOptions(srv, types::key::NewMachine(), nullptr));
  auto req = [](std::string url) {
    larkcfg::PingRequest p;
    p.URL = std::move(url);
    return p;
  };
  EXPECT_FALSE(d->isUniquePingRequest(nullptr));
  auto empty = req("");
  EXPECT_FALSE(d->isUniquePingRequest(&empty));
  std::vector<bool> got;
  // The second A repeats the last URL and is refused; the final A is accepted again because B came
  // between.
  for (const char* u : {"A", "A", "B", "A"}) {
    auto p = req(u);
    got.push_back(d->isUniquePingRequest(&p));
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, true}));
}

TEST(PingTest, AnswersByType) {
  TestServer srv;
  Collector col;
  // wantKinds is listed in sorted order, with upper case before lower case, because the threads
  // for "disco,ICMP" may ping in either order. An empty wantMethods means that nothing may reach
  // the collector.
  struct Case {
    std::string types;
    bool fail;
    std::string resultErr;
    std::vector<std::string> wantKinds;
    std::vector<std::string> wantMethods;
    std::string wantLog;
  } cases[] = {
      {"", false, "", {}, {"HEAD"}, "answerHeadPing complete to"},
      {"disco,ICMP", false, "", {"ICMP", "disco"}, {"POST", "POST"}, "postPingResult complete"},
      {",ICMP", false, "", {"ICMP"}, {"POST"}, "unsupported ping request type: \"\""},
      {"LKMP", true, "", {"LKMP"}, {}, "doPingerPing: ping error of type \"LKMP\""},
      {"peerapi", false, "timed out", {"peerapi"}, {"POST"}, "failed after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    FakePinger pinger;
    pinger.fail = c.fail;
    pinger.resultErr = c.resultErr;
    LogSink log;
    Options o = TestOptions(srv, types::key::NewMachine(), &log);
    o.Pinger = &pinger;
    auto d = *Direct::NewDirect(o);
    // The collector is shared by the rows, so only requests past this index belong to the current
    // one.
    size_t before = col.Got().size();
    larkcfg::PingRequest pr;
    pr.URL = col.URL();
    pr.Log = true;
    pr.Types = c.types;
    pr.IP = *base::netip::ParseAddr("100.64.0.9");
    d->answerPing(pr);
    ASSERT_TRUE(Eventually([&] { return log.Has(c.wantLog); })) << log.All();
    // The log line may come from the first of two answers. The pause gives the second time to
    // arrive, and gives an unwanted request time to show up, as in the row whose ping fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = col.Got();
    std::vector<std::string> methods;
    for (size_t i = before; i < got.size(); i++) {
      methods.push_back(got[i].first);
      if (got[i].first != "POST") continue;
      larkcfg::PingResponse resp;
      ASSERT_FALSE(base::json::Unmarshal(got[i].second, resp)) << got[i].second;
      EXPECT_EQ(resp.IP, "100.64.0.9");
      // In the "timed out" row the ping call succeeds, so the error text has to travel inside the
      // posted response.
      EXPECT_EQ(resp.Err, c.resultErr);
    }
    EXPECT_EQ(methods, c.wantMethods);
    std::vector<std::string> kinds = pinger.kinds;
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, c.wantKinds);
  }

  // Without an IP nothing is pinged.
  LogSink log;
  FakePinger pinger;
  Options o = TestOptions(srv, types::key::NewMachine(), &log);
  o.Pinger = &pinger;
  auto d = *Direct::NewDirect(o);
  larkcfg::PingRequest pr;
  pr.URL = col.URL();
  pr.Types = "disco";
  // URL and pinger are both set, which leaves the missing IP as the one reason to refuse.
  d->answerPing(pr);
  EXPECT_TRUE(
      Eventually([&] { return log.Has("invalid ping request: missing url, ip or pinger"); }));
}

TEST(PingTest, ServerRequestedSleep) {
  base::FakeClock clock;
  LogSink log;
  struct Case {
    double seconds;
    base::Duration advance;
    std::string wantLog;
  } cases[] = {
      {600, 5 * base::Minute, "sleeping for 5m0s, capped from server-requested 10m0s ..."},
      {0.5, 500 * base::Millisecond, "sleeping for server-requested 500ms ..."},
  };
  for (const auto& c : cases) {
    // Starts as an error, so the null expected after the join must have come from the sleep.
    base::Error err = base::NewError("not done");
    // The sleep blocks until the clock moves, and the clock is moved from this thread, so it needs
    // a thread of its own.
    std::thread t([&] {
      err = sleepAsRequested(base::Background(), log.Logf(),
                             base::Duration(int64_t(c.seconds * 1e9)), clock);
    });
    // Waits until the timer is armed. Advancing earlier would pass the time before the timer
    // exists, and the join would hang.
    ASSERT_TRUE(clock.BlockUntil(1));
    // Stops one millisecond short to show that the sleep has not ended early: the capped row
    // advances by 299999 ms, then by 1.
    clock.Advance(c.advance - base::Millisecond);
    EXPECT_EQ(clock.Armed(), 1u) << "still asleep";
    clock.Advance(base::Millisecond);
    t.join();
    EXPECT_FALSE(err);
    EXPECT_TRUE(log.Has(c.wantLog)) << log.All();
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Nobody advances the clock here, so only the cancelled context can end this sleep.
  EXPECT_EQ(sleepAsRequested(ctx, log.Logf(), base::Second, clock), base::Canceled);

  // The server's seconds, however large, are capped before they reach the timer; NaN and
  // negative values do not sleep. The context is already done, so a sleep returns at once.
  TestServer srv;
  // 9.2e9 seconds still fit into a duration and are logged exactly. 1e10 and infinity both
  // saturate, so they log the same largest value of 2^63 - 1 nanoseconds.
  struct DebugCase {
    double seconds;
    std::string wantLog;  // "": no sleep
  } debugCases[] = {
      {9.2e9, "sleeping for 5m0s, capped from server-requested 2555555h33m20s ..."},
      {1e10, "sleeping for 5m0s, capped from server-requested 2562047h47m16.854775807s ..."},
      {INFINITY, "sleeping for 5m0s, capped from server-requested 2562047h47m16.854775807s ..."},
      {NAN, ""},
      {-1, ""},
      {-INFINITY, ""},
  };
  for (const auto& c : debugCases) {
    LogSink dlog;
    Options o = TestOptions(srv, types::key::NewMachine(), &dlog);
    o.Clock = &clock;
    auto d = *Direct::NewDirect(o);
    larkcfg::Debug dbg;
    dbg.SleepSeconds = c.seconds;
    base::Error err = d->handleDebugMessage(ctx, dbg);
    if (c.wantLog.empty()) {
      EXPECT_FALSE(err) << c.seconds;
      // The log line is written before the timer starts, so its absence shows that no sleep was
      // begun.
      EXPECT_FALSE(dlog.Has("sleeping")) << c.seconds << ": " << dlog.All();
    } else {
      EXPECT_EQ(err, base::Canceled) << c.seconds;
      EXPECT_TRUE(dlog.Has(c.wantLog)) << c.seconds << ": " << dlog.All();
    }
  }
}

TEST(SmallRequestTest, SetDNSAuditLogDeviceAttrs) {
  TestServer srv;
  std::string script;
  // The handler reads script by reference, so assigning to it changes the replies from the next
  // request on. Returning false leaves a request to the server's normal handling, as registration
  // needs whatever the script says.
  srv.SetOverride([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (script.empty() || r.URL.Path == "/machine/register") return false;
    if (script == "empty") {
      w.WriteHeader(200);
    } else if (script == "503") {
      w.WriteHeader(503);
      w.WriteString("busy");
    } else if (script == "400") {
      w.WriteHeader(400);
      w.WriteString("bad");
    }
    return true;
  });
  auto mk = types::key::NewMachine();
  Options o = TestOptions(srv, mk, nullptr);
  auto d = *Direct::NewDirect(o);

  // Without a login there is no node key, so both calls fail before anything is sent.
  base::Error err = d->SetDeviceAttrs(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err, errNoNodeKey);
  EXPECT_TRUE(base::As<apiResponseError>(err)->Retryable());
  EXPECT_EQ(d->sendAuditLog(base::Background(), {}), errNoNodeKey);

  o.AuthKey = srv.ctl.CreateAuthKey();
  // The first client had no auth key. This one logs in with a key, which gives it the node key
  // that the requests below need.
  d = *Direct::NewDirect(o);
  ASSERT_TRUE(d->TryLogin(base::Background(), 0));
  auto nodeKey = d->GetPersist()->PrivateNodeKey.Public();

  larkcfg::SetDNSRequest dns;
  dns.NodeKey = nodeKey;
  dns.Name = "_acme-challenge.node.example";
  dns.Type = "TXT";
  dns.Value = "token";
  EXPECT_FALSE(d->SetDNS(base::Background(), dns));
  larkcfg::AuditLogRequest audit;
  audit.Action = "DISCONNECT_NODE";
  audit.Details = "by test";
  // This is 2024-05-01 10:00:00 UTC, the text looked for below. It lies in the past, so a request
  // stamped with the current time would fail the check.
  audit.Timestamp = base::Time::Unix(1714557600, 0);
  EXPECT_FALSE(d->sendAuditLog(base::Background(), audit));
  auto nodes = srv.ctl.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  // The test never set a version, so this one must have been filled in by SetDNS.
  EXPECT_NE(nodes[0].small["/machine/set-dns"].find("\"Version\":148"), std::string::npos);
  EXPECT_NE(nodes[0].small["/machine/audit-log"].find("\"Timestamp\":\"2024-05-01T10:00:00Z\""),
            std::string::npos)
      << nodes[0].small["/machine/audit-log"];

  // The counter belongs to the whole process, so the test compares with its value beforehand and
  // not with zero.
  int64_t dnsErrors = Metric("controlclient_setdns_error");
  script = "empty";
  // The reply is 200 without a body, so the error comes from decoding and not from the status.
  err = d->SetDNS(base::Background(), dns);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.String().starts_with("set-dns-response: ")) << err.String();
  EXPECT_EQ(Metric("controlclient_setdns_error"), dnsErrors + 1);

  script = "503";
  err = d->sendAuditLog(base::Background(), audit);
  ASSERT_TRUE(base::As<apiResponseError>(err));
  EXPECT_EQ(err.String(), "http error 503: busy");
  EXPECT_TRUE(base::As<apiResponseError>(err)->Retryable());
  script = "400";
  // The same call and body as before: only the status differs, and 400 is not among the retryable
  // codes.
  err = d->sendAuditLog(base::Background(), audit);
  ASSERT_TRUE(base::As<apiResponseError>(err));
  EXPECT_FALSE(base::As<apiResponseError>(err)->Retryable());
  err = d->SetDeviceAttrs(base::Background(), {});
  ASSERT_TRUE(err);
  // SetDeviceAttrs builds its own message from the full status line and the body, unlike the "http
  // error" form used for audit logs.
  EXPECT_EQ(err.String(), "HTTP error from control plane: 400 Bad Request: bad");
}

TEST(SmallRequestTest, NetmapFromMapResponseForDebug) {
  TestServer srv;
  auto d = *Direct::NewDirect(TestOptions(srv, types::key::NewMachine(), nullptr));
  auto p = std::make_shared<types::persist::Persist>();
  p->PrivateNodeKey = types::key::NewNode();
  // The persist is valid here, so the missing Node is the reason; the next call turns this round,
  // with a Node but no persist.
  auto nm = d->NetmapFromMapResponseForDebug(base::Background(), p, larkcfg::MapResponse{});
  ASSERT_FALSE(nm);
  EXPECT_EQ(nm.error().String(), "MapResponse lacks Node");
  larkcfg::MapResponse resp;
  resp.Node = larkcfg::Node{};
  resp.Node->Name = "self.example.";
  // Uses the public half of the key in the persist, so that the response describes the node the
  // session is opened for.
  resp.Node->Key = p->PrivateNodeKey.Public();
  nm = d->NetmapFromMapResponseForDebug(base::Background(), nullptr, resp);
  ASSERT_FALSE(nm);
  EXPECT_EQ(nm.error().String(), "PersistView invalid");
  nm = d->NetmapFromMapResponseForDebug(base::Background(), p, resp);
  ASSERT_TRUE(nm) << nm.error().String();
  EXPECT_EQ((*nm)->SelfName(), "self.example.");
}

}  // namespace
}  // namespace control::controlclient
