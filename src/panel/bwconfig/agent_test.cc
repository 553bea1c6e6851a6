#include "panel/bwconfig/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/defer.h"
#include "base/json/json.h"
#include "testing/panel/panel.h"
#include "types/logger/capture_test.h"

namespace panel::bwconfig {
namespace {

// The engine side: a settable node key, the configurations applied, and optionally the three
// reporters.
class AgentBackend : public Backend,
                     public CertificateReporter,
                     public TrafficCounter,
                     public SSHReporter {
 public:
  base::Error Apply(const EngineConfig& cfg) override {
    std::lock_guard lk(mu);
    applied.push_back(cfg);
    return applyErr;
  }
  // Holds the report while the gate is shut.
  std::vector<Connection> Connections(const base::Context&) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [this] { return !shut; });
    return {};
  }
  std::vector<ServiceHealth> Health(const base::Context&) override {
    return {{"s1", false, "dial tcp 127.0.0.1:1: connection refused"}};
  }
  std::string NodeKey() override {
    std::lock_guard lk(mu);
    keyCalls++;
    return key;
  }
  std::optional<CertificateStatus> Certificate() override {
    return CertificateStatus{"d.example", std::nullopt, "no certificate yet"};
  }
  bwconfig::TrafficTotals TrafficTotals() override {
    std::lock_guard lk(mu);
    return totals;
  }
  std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> SSHReport() override {
    return {bwconfig::SSHReport{true, {}}, [this] { commits++; }};
  }

  void SetKey(std::string k) {
    std::lock_guard lk(mu);
    key = std::move(k);
  }
  size_t Applied() {
    std::lock_guard lk(mu);
    return applied.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool shut = false, entered = false;
  std::string key = "nodekey:01";
  int keyCalls = 0;
  base::Error applyErr;
  std::vector<EngineConfig> applied;
  bwconfig::TrafficTotals totals{100, 200, 300, 400};
  std::atomic<int> commits = 0;
};

// A backend without the optional reporters.
class PlainBackend : public Backend {
 public:
  base::Error Apply(const EngineConfig&) override { return nullptr; }
  std::vector<Connection> Connections(const base::Context&) override {
    return {{"100.64.0.2", "direct", std::nullopt, 1.5, 10, 20}};
  }
  std::vector<ServiceHealth> Health(const base::Context&) override { return {}; }
  std::string NodeKey() override { return "nodekey:02"; }
};

// One test Panel on two loopback ports (two origins of the same devices) for the suite; every
// test runs an agent on a fake clock against it.
class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new testing::panel::Server({});
    auto a = panel_->ListenHTTP("127.0.0.1:0");
    auto b = panel_->ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(a && b);
    urlA_ = new std::string(*a);
    urlB_ = new std::string(*b);
  }
  static void TearDownTestSuite() {
    delete panel_;
    delete urlA_;
    delete urlB_;
  }

  void SetUp() override {
    ASSERT_NE(panel_, nullptr);
    panel_->ClearOverrides();
    panel_->AddJoinKey("jk");
    Client c;
    c.Panel = *urlA_;
    auto creds = c.Join(base::Background(), "jk", "dev", "windows", "1", "", "", std::nullopt);
    ASSERT_TRUE(creds) << creds.error().String();
    token_ = creds->device_token;
    deviceID_ = creds->device_id;
    agent_.Client.Panel = *urlA_ + "/";
    agent_.Client.Token = token_;
    agent_.Backend = &backend_;
    agent_.AppVersion = "1.2.3";
    agent_.OSVersion = "10.0.19045";
    agent_.Logf = log_.Logf();
    agent_.Clock = &clock_;
  }
  void TearDown() override {
    run_.second();
    if (runner_.joinable()) runner_.join();
    for (const auto& l : log_.lines) EXPECT_EQ(l.find(token_), std::string::npos) << l;
  }

  // Starts Run and waits for its first pass to end.
  void Start() {
    mark_ = panel_->Requests().size();
    runner_ = std::thread([this] { agent_.Run(run_.first); });
    Quiet();
  }
  // Waits until the agent sits in its wait (its timer armed).
  void Quiet() { ASSERT_TRUE(clock_.BlockUntil(1, 10 * base::Second)) << "the agent never waits"; }
  // Moves the fake clock and waits for the agent's pass to end.
  void Step(base::Duration d) {
    clock_.Advance(d);
    Quiet();
  }
  // Waits (bounded) until the Panel has seen n engine requests since the last Events call.
  void AwaitRequests(size_t n) {
    for (int i = 0; i < 2000 && Engine(false).size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The engine calls since the last call, as "report"/"config" words; If-None-Match shows as
  // "config?".
  std::string Events() {
    std::string out;
    for (const auto& r : Engine(true)) {
      if (!out.empty()) out += " ";
      if (r.path == "/api/v1/engine/report") {
        out += "report";
      } else if (r.path == "/api/v1/engine/config") {
        out += r.headers.count("If-None-Match") ? "config?" : "config";
      } else {
        out += r.method + " " + r.path;
      }
    }
    return out;
  }
  std::vector<testing::panel::Recorded> Engine(bool consume) {
    auto all = panel_->Requests();
    std::vector<testing::panel::Recorded> out;
    for (size_t i = mark_; i < all.size(); i++) {
      if (all[i].path.starts_with("/api/v1/engine/")) out.push_back(all[i]);
    }
    if (consume) mark_ = all.size();
    return out;
  }
  void SetConfig(const std::string& extra) {
    panel_->SetConfig(deviceID_,
                      R"({"device_id":")" + deviceID_ + R"(","services":[])" + extra + "}");
  }

  static testing::panel::Server* panel_;
  static std::string *urlA_, *urlB_;
  std::string token_, deviceID_;
  base::FakeClock clock_;
  AgentBackend backend_;
  types::logger::testing::Capture log_;
  Agent agent_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Background());
  std::thread runner_;
  size_t mark_ = 0;
};
testing::panel::Server* AgentTest::panel_ = nullptr;
std::string* AgentTest::urlA_ = nullptr;
std::string* AgentTest::urlB_ = nullptr;

TEST_F(AgentTest, NodeKeyDrivesReports) {
  backend_.SetKey("");
  Start();
  for (int i = 0; i < 3; i++) Step(2 * base::Second);
  EXPECT_EQ(Events(), "");
  {
    std::lock_guard lk(backend_.mu);
    EXPECT_EQ(backend_.keyCalls, 4);  // at start and after each 2 s
  }
  // A key appears: the next pass reports, then fetches right after.
  backend_.SetKey("nodekey:01");
  Step(2 * base::Second);
  EXPECT_EQ(Events(), "report config report");
  // A new key is reported at the next pass, and the configuration fetched right after.
  backend_.SetKey("nodekey:03");
  agent_.ReportNow();
  AwaitRequests(2);
  Quiet();
  EXPECT_EQ(Events(), "report config?");
  EXPECT_TRUE(panel_->Reports().back().starts_with(R"({"node_key":"nodekey:03",)"));
}

TEST_F(AgentTest, FirstReportRetriedEvery5sThenFetch) {
  panel_->Override("POST", "/api/v1/engine/report", 503, "", 0);
  Start();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Events(), "report") << i;
    Step(5 * base::Second - base::Nanosecond);
    EXPECT_EQ(Events(), "");
    Step(base::Nanosecond);
  }
  // Four failures with the same text, one line.
  EXPECT_EQ(log_.Matching("report").size(), 1u);
  EXPECT_EQ(log_.lines[0], "ostrel: report: panel: Service Unavailable (service_unavailable)");

  // The Panel is back: the report goes through, the first fetch follows at once, and the applied
  // configuration is reported.
  panel_->ClearOverrides();
  Step(5 * base::Second);
  EXPECT_EQ(Events(), "report report config report");
  EXPECT_EQ(backend_.Applied(), 1u);

  // Once a report went through, a failed one waits the full 60 s.
  panel_->Override("POST", "/api/v1/engine/report", 503, "", 0);
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "config?");
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "report config?");
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "config?");
  // A success did not clear the memory: the same error is not logged again.
  EXPECT_EQ(log_.Matching("report").size(), 1u);
}

TEST_F(AgentTest, ConditionalFetchesAndPollSeconds) {
  SetConfig(R"(,"poll_seconds":0)");
  Start();
  EXPECT_EQ(Events(), "report config report");
  // poll_seconds 0 keeps 30 s; the unchanged configuration is a 304: nothing applied or reported.
  Step(30 * base::Second - base::Nanosecond);
  EXPECT_EQ(Events(), "");
  Step(base::Nanosecond);
  EXPECT_EQ(Events(), "config?");
  EXPECT_EQ(backend_.Applied(), 1u);

  // A new configuration with poll_seconds 10: applied, reported, then fetched every 10 s.
  SetConfig(R"(,"poll_seconds":10)");
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "report config? report");
  EXPECT_EQ(backend_.Applied(), 2u);
  for (int i = 0; i < 2; i++) {
    Step(10 * base::Second);
    EXPECT_EQ(Events(), "config?") << i;
  }

  // A poll_seconds past any duration does not wrap into a short interval.
  SetConfig(R"(,"poll_seconds":9223372036854775807)");
  Step(10 * base::Second);
  EXPECT_EQ(Events(), "config? report");
  Step(24 * base::Hour);
  EXPECT_EQ(Events(), "report");
}

TEST_F(AgentTest, RepeatedErrorsLoggedOnce) {
  // Ten times the same error, then two errors taking turns.
  panel_->Override("POST", "/api/v1/engine/report", 503, "", 10);
  for (int status : {500, 503, 500, 503}) {
    panel_->Override("POST", "/api/v1/engine/report", status, "", 1);
  }
  Start();
  for (int i = 0; i < 13; i++) Step(5 * base::Second);
  std::string fourteen = "report";
  for (int i = 0; i < 13; i++) fourteen += " report";
  EXPECT_EQ(Events(), fourteen);
  const std::string unavailable =
      "ostrel: report: panel: Service Unavailable (service_unavailable)";
  const std::string internal =
      "ostrel: report: panel: Internal Server Error (internal_server_error)";
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{unavailable, internal, unavailable, internal, unavailable}));
}

TEST_F(AgentTest, FailedApplyKeepsEtag) {
  {
    std::lock_guard lk(backend_.mu);
    backend_.applyErr = base::NewError("bad service s1");
  }
  Start();
  EXPECT_EQ(Events(), "report config");
  // The etag stays empty, so the full configuration comes again; the error is logged once.
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "config");
  EXPECT_EQ(log_.lines, std::vector<std::string>{"ostrel: apply engine config: bad service s1"});
  {
    std::lock_guard lk(backend_.mu);
    backend_.applyErr = nullptr;
  }
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "report config report");
  Step(30 * base::Second);
  EXPECT_EQ(Events(), "config?");
  EXPECT_EQ(backend_.Applied(), 3u);
}

TEST_F(AgentTest, FollowsPanelMove) {
  ASSERT_EQ(setenv("OSTREL_PANEL_ALLOW", urlB_->c_str(), 1), 0);
  base::Defer unset([] { unsetenv("OSTREL_PANEL_ALLOW"); });
  std::mutex mu;
  std::vector<std::string> told;
  agent_.OnPanelURL = [&](const std::string& url) {
    std::lock_guard lk(mu);
    told.push_back(url);
  };
  auto hostOf = [](const std::string& url) { return url.substr(url.find("://") + 3); };

  // An address the engine does not accept is logged and ignored.
  SetConfig(R"(,"panel_url":"https://elsewhere.example")");
  Start();
  EXPECT_EQ(Events(), "report config report");
  EXPECT_EQ(
      log_.Matching("staying on"),
      std::vector<std::string>{"ostrel: the Panel named another address; staying on " + *urlA_ +
                               "/: https://elsewhere.example is not an Ostrel "
                               "Panel; a self-hosted Panel must be named in the "
                               "engine's $OSTREL_PANEL_ALLOW"});

  // An accepted one: the report that follows the configuration already goes to it.
  SetConfig(R"(,"panel_url":")" + *urlB_ + R"(/")");
  Step(30 * base::Second);
  auto reqs = Engine(true);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/engine/config");
  EXPECT_EQ(reqs[0].headers["Host"], hostOf(*urlA_));
  EXPECT_EQ(reqs[1].path, "/api/v1/engine/report");
  EXPECT_EQ(reqs[1].headers["Host"], hostOf(*urlB_));
  EXPECT_EQ(reqs[1].headers["Authorization"], "Bearer " + token_);
  EXPECT_EQ(agent_.CurrentClient()->Panel, *urlB_);
  EXPECT_EQ(agent_.CurrentClient()->Token, token_);
  EXPECT_EQ(log_.Matching("moved"),
            std::vector<std::string>{"ostrel: the Panel moved to " + *urlB_});
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(told, std::vector<std::string>{*urlB_});
  }
  // The etag carries over: the new Panel (same devices) answers 304.
  Step(30 * base::Second);
  reqs = Engine(true);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["Host"], hostOf(*urlB_));
  EXPECT_TRUE(reqs[0].headers.count("If-None-Match"));
}

TEST_F(AgentTest, RequestsCollapse) {
  Start();
  EXPECT_EQ(Events(), "report config report");
  // ReportNow during the 30 s wait reports at once.
  agent_.ReportNow();
  AwaitRequests(1);
  Quiet();
  EXPECT_EQ(Events(), "report");

  // Ten report and ten fetch requests while a report is under way: one of each follows it.
  {
    std::unique_lock lk(backend_.mu);
    backend_.shut = true;
    backend_.entered = false;
  }
  agent_.ReportNow();
  {
    std::unique_lock lk(backend_.mu);
    ASSERT_TRUE(
        backend_.cv.wait_for(lk, std::chrono::seconds(10), [&] { return backend_.entered; }));
  }
  for (int i = 0; i < 10; i++) {
    agent_.ReportNow();
    agent_.Poke();
  }
  {
    std::lock_guard lk(backend_.mu);
    backend_.shut = false;
    backend_.cv.notify_all();
  }
  AwaitRequests(3);
  Quiet();
  std::string got = Events();
  EXPECT_TRUE(got == "report report config?" || got == "report config? report") << got;
}

TEST_F(AgentTest, ReportBody) {
  // The first report fails: its SSH sessions stay uncommitted.
  panel_->Override("POST", "/api/v1/engine/report", 503, "", 1);
  Start();
  EXPECT_EQ(backend_.commits, 0);
  {
    std::lock_guard lk(backend_.mu);
    backend_.totals = {150, 260, 300, 1400};
  }
  Step(5 * base::Second);
  EXPECT_EQ(Events(), "report report config report");
  EXPECT_EQ(backend_.commits, 2);
  auto reports = panel_->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(),
            R"({"node_key":"nodekey:01","app_version":"1.2.3","os_version":"10.0.19045",)"
            R"("connections":[],"services":[{"id":"s1","ok":false,"error":"dial tcp )"
            R"(127.0.0.1:1: connection refused"}],"certificate":{"domain":"d.example",)"
            R"("not_after":null,"error":"no certificate yet"},"traffic":{"since":)"
            R"("2009-11-10T23:00:00Z","direct_tx_bytes":50,"direct_rx_bytes":60,)"
            R"("relayed_tx_bytes":0,"relayed_rx_bytes":1000},"ssh":{"running":true,)"
            R"("sessions":[]}})");
}

TEST_F(AgentTest, PlainBackendReport) {
  PlainBackend plain;
  agent_.Backend = &plain;
  Start();
  EXPECT_EQ(Events(), "report config report");
  EXPECT_EQ(panel_->Reports().back(),
            R"({"node_key":"nodekey:02","app_version":"1.2.3","os_version":"10.0.19045",)"
            R"("connections":[{"peer_address":"100.64.0.2","mode":"direct","relay":null,)"
            R"("latency_ms":1.5,"tx_bytes":10,"rx_bytes":20}],"services":[]})");
}

}  // namespace
}  // namespace panel::bwconfig
