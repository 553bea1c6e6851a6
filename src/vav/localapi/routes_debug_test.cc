// The debug routes over a Unix socket: refusals and errors per caller, the action dispatcher's
// answers, timed component logging, the dial test, the bus routes read with jq, and a bus
// stream whose reader stops reading while the daemon publishes.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/net/net.h"
#include "control/controlknobs/controlknobs.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/localapi/localapi_test.h"
#include "vav/localapi/routes_peers_test.h"

// Test events on the daemon's bus, in a named namespace: it is part of their type names.
namespace ldebugtest {
struct LapiPing {
  int N = 0;
  std::string Pad;
  LK_RECORD(LapiPing, LK_FIELD(N), LK_FIELD(Pad));
};
struct LapiUnheard {
  int N = 0;
  LK_RECORD(LapiUnheard, LK_FIELD(N));
};
}  // namespace ldebugtest

namespace localapi::routetest {
namespace {

using ldebugtest::LapiPing;
using ldebugtest::LapiUnheard;

// The daemon's registry holds the coordination knobs; so does the fixture's.
[[maybe_unused]] const bool kControlKnobs = [] {
  lkd::SubsystemProviders().NewControlKnobs = [] {
    return std::make_shared<control::controlknobs::Knobs>();
  };
  return true;
}();

using DebugRoutes = RoutesFixture;

TEST_F(DebugRoutes, RefusalsAndErrors) {
  Run({
      // Permission first, then method.
      {kReader, "GET", "component-debug-logging", "", 403, kText, "debug access denied\n"},
      {kReader, "GET", "debug", "", 403, kText, "debug access denied\n"},
      {kUser, "GET", "debug", "", 405, kText, "POST required\n"},
      {kReader, "GET", "debug-rotate-disco-key", "", 403, kText, "debug access denied\n"},
      {kUser, "GET", "debug-rotate-disco-key", "", 405, kText, "POST required\n"},
      {kReader, "POST", "dev-set-state-store", "", 403, kText, "debug access denied\n"},
      {kUser, "GET", "dev-set-state-store", "", 405, kText, "POST required\n"},
      {kUser, "POST", "dev-set-state-store", "-d key=k -d value=v", 401, kText,
       "dev-set-state-store access denied; must be a local admin\n"},
      {kSystem, "POST", "dev-set-state-store", "-d key=lapi-dev -d value=v", 200, "text/plain",
       "done\n"},
      {kReader, "GET", "debug-bus-events", "", 403, kText, "event bus access denied\n"},
      {kUser, "POST", "debug-bus-events", "", 405, kText, "GET required\n"},
      {kReader, "POST", "debug-bus-graph", "", 405, kText, "GET required\n"},
      {kReader, "POST", "debug-bus-queues", "", 405, kText, "GET required\n"},
      {kReader, "POST", "debug-dial-types", "", 403, kText, "debug-dial-types access denied\n"},
      {kUser, "GET", "debug-dial-types", "", 405, kText, "only POST allowed\n"},
      {kUser, "POST", "debug-dial-types", "-d ip=127.0.0.1 -d port=x -d network=tcp", 400, kText,
       "invalid address \"127.0.0.1:x\": invalid port \"x\" parsing \"127.0.0.1:x\"\n"},
      {kReader, "GET", "debug-log", "", 501, kText, "feature not included in this build\n"},
      {kReader, "GET", "debug-packet-filter-rules", "", 403, kText, "debug access denied\n"},
      {kReader, "GET", "debug-packet-filter-matches", "", 403, kText, "debug access denied\n"},
      {kReader, "GET", "debug-peer-endpoint-changes", "", 400, kText, "missing 'ip' parameter\n"},
      {kReader, "GET", "debug-peer-endpoint-changes?ip=bad", "", 400, kText, "invalid IP\n"},
      {kReader, "GET", "debug-peer-endpoint-changes?ip=192.0.2.9", "", 500, kText,
       "no matching peer\n"},
      // The action dispatcher's errors are 400s.
      {kUser, "POST", "debug", "", 400, kText, "missing parameter 'action'\n"},
      {kUser, "POST", "debug?action=nope", "", 400, kText, "unknown action \"nope\"\n"},
      {kUser, "POST", "debug?action=break-tcp-conns", "", 400, kText,
       "TCP connection breaking not available on this platform\n"},
      {kUser, "POST", "debug?action=force-prefer-varu", "-d '\"x\"'", 400, kText, kAny},
      {kUser, "POST", "debug", "-H 'Debug-Action: notify' -d '{'", 400, kText, kAny},
      // Successes without output.
      {kUser, "POST", "debug?action=rebind", "", 200, "text/plain", "done\n"},
      {kUser, "POST", "debug", "-d action=restun", 200, "text/plain", "done\n"},
      {kUser, "POST", "debug?action=force-prefer-varu", "-H 'Content-Type: application/json' -d 3",
       200, "text/plain", "done\n"},
      {kUser, "POST", "debug?action=varu-set-homeless", "", 200, "text/plain", "done\n"},
      {kUser, "POST", "debug?action=varu-unset-homeless", "", 200, "text/plain", "done\n"},
      {kUser, "POST", "debug?action=force-netmap-update", "", 200, "text/plain", "done\n"},
      {kUser, "POST", "debug?action=clear-netmap-cache", "", 200, "text/plain", "done\n"},
      // JSON answers.
      {kUser, "POST", "debug?action=statedir", "", 200, kJSON, "\"\"\n"},
      {kUser, "POST", "debug?action=peer-relay-servers", "", 200, kJSON, "[]\n"},
  });
  auto stored = node_.store->ReadState(vav::StateKey{"lapi-dev"});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "v");
}

TEST_F(DebugRoutes, ActionsThatAnswerJSON) {
  Resp r = Curl(kUser, "POST", "debug?action=current-netmap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, kJSON);
  const std::string file = ::testing::TmpDir() + "/ldebug" + std::to_string(getpid()) + ".json";
  auto jq = [&](const std::string& body, const std::string& expr) {
    FILE* f = fopen(file.c_str(), "w");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return nettest::Shell("jq -c '" + expr + "' " + file + " 2>&1").second;
  };
  EXPECT_EQ(jq(r.body, ".Peers | length"), "2\n") << r.body;

  r = Curl(kUser, "POST", "debug?action=peer-disco-keys");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jq(r.body, "keys | map(startswith(\"nodekey:\")) | all"), "true\n") << r.body;

  r = Curl(kUser, "POST", "debug?action=control-knobs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jq(r.body, "type"), "\"object\"\n") << r.body;
  ::unlink(file.c_str());
}

// The header decides over the form value; the notification reaches every watcher.
TEST_F(DebugRoutes, NotifyHeaderWinsOverTheActionParameter) {
  ipnlocal::testutil::BusWatcher watch(*b_);
  Resp r = Curl(kUser, "POST", "debug?action=rebind",
                "-H 'Debug-Action: notify' -d '{\"ErrMessage\":\"lapi-notify\"}'");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "done\n");
  EXPECT_TRUE(watch.WaitFor(
      [](const vav::Notify& n) { return n.ErrMessage && *n.ErrMessage == "lapi-notify"; }));
}

TEST_F(DebugRoutes, ComponentLoggingUntilADeadline) {
  struct {
    std::string args;
    std::string body;
    bool on;
  } cases[] = {
      {"-d component=magicsock -d secs=600", "{\"Error\":\"\"}\n", true},
      {"-d component=magicsock -d secs=x", "{\"Error\":\"\"}\n", false},
      {"-d component=magicsock -d secs=600", "{\"Error\":\"\"}\n", true},
      {"-d component=magicsock", "{\"Error\":\"\"}\n", false},
      {"-d component=nope -d secs=60", "{\"Error\":\"unknown component \\\"nope\\\"\"}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Resp r = Curl(kUser, "POST", "component-debug-logging", c.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, kJSON);
    EXPECT_EQ(r.body, c.body);
    const base::Time until = b_->GetComponentDebugLogging("magicsock");
    EXPECT_EQ(!until.IsZero() && base::Now().Before(until), c.on);
  }
}

TEST_F(DebugRoutes, FilterAndFeatureDumps) {
  Resp r = Curl(kUser, "GET", "debug-packet-filter-matches");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, kJSON);
  r = Curl(kUser, "GET", "debug-packet-filter-rules");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null\n");  // the map carries no rules

  r = Curl(kReader, "GET", "debug-optional-features");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string want = "{\"Features\":{";
  for (const auto& name : feature::Registered()) {
    want += (want.back() == '{' ? "\"" : ",\"") + name + "\":true";
  }
  EXPECT_EQ(r.body, want + "}}\n");
}

TEST_F(DebugRoutes, WithoutAnEventBus) {
  struct {
    std::string route;
    int code;
    std::string body;
  } cases[] = {
      {"debug-bus-events", 204, ""},  // a 204 answer carries no body
      {"debug-bus-graph", 412, "event bus not running\n"},
      {"debug-bus-queues", 412, "event bus not running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Handler h = NewHandler(std::make_shared<TestActor>(0), b_, node_.logs.Logf(), {});
    h.PermitWrite = true;
    h.SetEventBusForTest(nullptr);
    localapi::testutil::RecordingWriter w;
    base::http::Request r;
    r.URL.Path = "/localapi/v0/" + c.route;
    r.Host = std::string(kLocalAPIHost);
    r.Body = base::http::NoBody();
    h.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.code);
    if (c.code != 204) {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

class DebugRoutesNoMap : public RoutesFixture {
  void SetMap() override {}
};

TEST_F(DebugRoutesNoMap, WithoutANetworkMap) {
  Run({
      {kUser, "GET", "debug-packet-filter-rules", "", 404, kText, "no netmap\n"},
      {kUser, "GET", "debug-packet-filter-matches", "", 404, kText, "no netmap\n"},
      {kUser, "POST", "debug?action=current-netmap", "", 400, kText, "no netmap\n"},
  });
}

// Four lines, one per dialer, in the order the dials finished.
TEST_F(DebugRoutes, DialTypesReportEveryDialer) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::atomic<bool> stop{false};
  std::thread accept([&] {
    while (!stop) {
      auto c = (*l)->Accept();
      if (!c) return;
    }
  });
  const std::string port = std::to_string((*l)->LocalAddr().IP.Port());
  auto labels = [](const std::string& body, const std::string& tail) {
    std::multiset<std::string> got;
    for (size_t at = 0; at < body.size();) {
      size_t nl = body.find('\n', at);
      std::string line = body.substr(at, nl - at);
      at = nl == std::string::npos ? body.size() : nl + 1;
      if (line.ends_with(tail)) got.insert(line.substr(0, line.find(']') + 1));
    }
    return got;
  };
  const std::multiset<std::string> all = {"[BareDial]", "[PeerDial]", "[SystemDial]", "[UserDial]"};
  Resp r = Curl(kUser, "POST", "debug-dial-types",
                "-d ip=127.0.0.1 -d port=" + port + " -d network=tcp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/plain");
  EXPECT_EQ(labels(r.body, " connected=true err=<nil>"), all) << r.body;
  stop = true;
  (void)(*l)->Close();
  accept.join();
  // Nothing listens any more: every dial fails, the answer is still 200 with four lines.
  r = Curl(kUser, "POST", "debug-dial-types",
           "-d ip=127.0.0.1 -d port=" + port + " -d network=tcp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(labels(r.body, "connection refused"), all) << r.body;
}

class DebugBus : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    bus_ = node_.sys->Bus.Get();
    pubClient_ = bus_->Client("lapi-pub");
    subClient_ = bus_->Client("lapi-sub");
    pub_ = util::eventbus::Publish<LapiPing>(pubClient_);
    unheard_ = util::eventbus::Publish<LapiUnheard>(pubClient_);
    sub_ = util::eventbus::SubscribeFunc<LapiPing>(
        subClient_, std::function<void(LapiPing)>([this](LapiPing) { received_++; }));
  }
  void TearDown() override {
    pubClient_->Close();
    subClient_->Close();
    RoutesFixture::TearDown();
  }
  // Writes body to a file and runs jq -c over it: with expr (quoted here) unless raw, the
  // arguments as given, is non-empty.
  std::string Jq(const std::string& body, const std::string& expr, const std::string& raw = "") {
    const std::string file =
        ::testing::TmpDir() + "/ldebug-bus" + std::to_string(getpid()) + ".json";
    FILE* f = fopen(file.c_str(), "w");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    const std::string args = raw.empty() ? "'" + expr + "'" : raw;
    auto out = nettest::Shell("jq -c " + args + " " + file + " 2>&1").second;
    ::unlink(file.c_str());
    return out;
  }

  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<util::eventbus::Client> pubClient_, subClient_;
  std::shared_ptr<util::eventbus::Publisher<LapiPing>> pub_;
  std::shared_ptr<util::eventbus::Publisher<LapiUnheard>> unheard_;
  std::shared_ptr<void> sub_;
  std::atomic<int> received_{0};
};

TEST_F(DebugBus, EventsStreamAsASequenceOfJSONRecords) {
  // 50 events of each type while the stream is open; it then stays open, idle, so the body
  // ends at a record's end. curl writes each piece as it comes (-N).
  const std::string file =
      ::testing::TmpDir() + "/ldebug-stream" + std::to_string(getpid()) + ".json";
  auto curl = nettest::StartHere("exec curl -s -N --max-time 120 --unix-socket " +
                                 servers_[kUser].path + " -o " + file + " http://" +
                                 std::string(kLocalAPIHost) + "/localapi/v0/debug-bus-events");
  // The stream's watch is attached once an event nobody subscribes to is worth publishing.
  ASSERT_TRUE(nettest::Eventually([&] { return unheard_->ShouldPublish(); }, 60 * base::Second))
      << curl->Output();
  for (int i = 0; i < 50; i++) {
    pub_->Publish(LapiPing{i, "x"});
    unheard_->Publish(LapiUnheard{i});
  }
  std::string body;
  const bool all = nettest::Eventually(
      [&] {
        body = nettest::Shell("cat " + file).second;
        return Jq(body, "",
                  "-s 'map(select((.Type // \"\") | startswith(\"ldebugtest.\"))) | length'") ==
               "100\n";
      },
      60 * base::Second);
  curl->Stop();
  ::unlink(file.c_str());
  EXPECT_TRUE(all) << "not every event reached the stream";
  const std::string head = body.substr(0, 400);
  ASSERT_TRUE(body.starts_with("{\"Event\":\"[event listener connected]\\n\"}\n")) << head;
  // The records follow one another without separators; jq reads them as a sequence.
  EXPECT_EQ(Jq(body, "",
               "-s 'map(select(.Type == \"ldebugtest.LapiPing\") | [.From, .To, .Event.Pad]) | "
               "unique'"),
            "[[\"lapi-pub\",[\"lapi-sub\"],\"x\"]]\n")
      << head;
  // An event nobody receives has no receiver list.
  EXPECT_EQ(Jq(body, "", "-s 'map(select(.Type == \"ldebugtest.LapiUnheard\") | .To) | unique'"),
            "[null]\n")
      << head;
  // The counter numbers every event record from 0 without gaps; all 100 are there.
  EXPECT_EQ(
      Jq(body, "",
         "-s 'map(select((.Type // \"\") | startswith(\"ldebugtest.\")) | .Event.N) | length'"),
      "100\n");
  EXPECT_EQ(Jq(body, "", "-s 'map(select(has(\"Count\")) | .Count) | . == [range(length)]'"),
            "true\n")
      << head;
}

TEST_F(DebugBus, GraphAndQueues) {
  Resp r = Curl(kReader, "GET", "debug-bus-graph");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, kJSON);
  EXPECT_EQ(Jq(r.body, "", "'.Topics[] | select(.Name == \"LapiPing\")'"),
            "{\"Name\":\"LapiPing\",\"Publisher\":\"lapi-pub\",\"Subscribers\":[\"lapi-sub\"]}\n")
      << r.body;
  EXPECT_EQ(Jq(r.body, "", "'.Topics[] | select(.Name == \"LapiUnheard\") | .Subscribers'"),
            "null\n");

  r = Curl(kReader, "GET", "debug-bus-queues");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Jq(r.body, "", "'.clients[] | select(.name == \"lapi-pub\")'"),
            "{\"name\":\"lapi-pub\",\"subscribeDepth\":0,\"publishTypes\":[\"ldebugtest.LapiPing\","
            "\"ldebugtest.LapiUnheard\"]}\n")
      << r.body;
  EXPECT_EQ(Jq(r.body, "", "'.clients[] | select(.name == \"lapi-sub\") | .subscribeTypes'"),
            "[\"ldebugtest.LapiPing\"]\n");
  // Sorted by depth, deepest first, then by name.
  EXPECT_EQ(Jq(r.body, "",
               "'(.publishQueueDepth | type) == \"number\" and (.clients | map([-.subscribeDepth, "
               ".name]) | . == sort)'"),
            "true\n")
      << r.body;
}

// A reader that stops reading must not hold up the bus: the publishers (some of them under the
// backend's lock) keep going, the LocalAPI keeps answering, and the stream's watch drops what
// its reader cannot take.
TEST_F(DebugBus, SlowReaderDoesNotStallTheBus) {
  auto conn = base::net::Dial(base::Background(), "unix", servers_[kUser].path);
  ASSERT_TRUE(conn.has_value());
  base::net::Conn& c = **conn;
  ASSERT_FALSE(c.WriteString("GET /localapi/v0/debug-bus-events HTTP/1.1\r\nHost: " +
                             std::string(kLocalAPIHost) + "\r\n\r\n")
                   .err);
  // Wait for the opening record, so the watch is attached; then read nothing more.
  std::string got;
  uint8_t buf[4096];
  (void)c.SetReadDeadline(base::Now().Add(10 * base::Second));
  while (got.find("[event listener connected]") == std::string::npos) {
    auto rd = c.Read(buf);
    ASSERT_GT(rd.n, 0u) << rd.err.String();
    got.append(reinterpret_cast<char*>(buf), rd.n);
  }
  // Far more than the watch's buffer and the socket's buffers hold: 4000 events of 8 KiB.
  constexpr int kEvents = 4000;
  const std::string pad(8 << 10, 'p');
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; i++) {
      pub_->Publish(LapiPing{i, pad});
      published++;
    }
  });
  const bool done =
      nettest::Eventually([&] { return received_.load() == kEvents; }, 20 * base::Second);
  EXPECT_TRUE(done) << "published " << published << ", delivered " << received_;
  // A route that takes the backend's lock answers meanwhile.
  EXPECT_EQ(Curl(kReader, "GET", "status").status, 200);
  if (!done) pubClient_->Close();  // lets a stuck publisher return
  publisher.join();
  (void)c.Close();
  EXPECT_TRUE(nettest::Eventually(
      [&] {
        return node_.logs.All().find("events dropped for a slow reader") != std::string::npos;
      },
      10 * base::Second))
      << "the overflow is counted";
}

}  // namespace
}  // namespace localapi::routetest
