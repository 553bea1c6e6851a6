// The control-to-node rows of the backend through handleC2N, and the certificate hooks' seam.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/json/json.h"
#include "tempfork/httprec/httprec.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/cert_hooks.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/node_backend_test_util.h"

namespace ipnlocal {
namespace {

using coretest::Node;
using testutil::MakeNode;

struct Answer {
  int code = 0;
  std::string type;
  std::string body;
};

Answer C2N(LocalBackend& b, std::string_view method, std::string_view target,
           std::string body = "", std::string_view contentType = "") {
  auto req = base::http::NewRequest(base::Background(), method,
                                    "http://unused" + std::string(target),
                                    base::http::BodyOf(std::move(body)));
  EXPECT_TRUE(req) << target;
  if (!contentType.empty()) req->Header.Set("Content-Type", contentType);
  auto rec = tempfork::httprec::NewRecorder();
  CoreTestPeer::HandleC2N(b, rec, *req);
  auto& res = rec.Result();
  return {res.StatusCode, res.Header.Get("Content-Type"), rec.Body.value_or("")};
}

// Writes s to a file of its own and runs cmd with "{}" replaced by the file's path.
std::pair<int, std::string> Peer(const std::string& s, std::string cmd) {
  ::testing::TmpName path("c2n_test_XXXXXX");
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    (void)!write(fd, s.data(), s.size());
    close(fd);
  }
  cmd.replace(cmd.find("{}"), 2, path);
  auto out = testing::nettest::Shell(cmd + " 2>&1");
  unlink(path);
  return out;
}

class C2NRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(n.Build(), nullptr) << n.logs.All(); }
  Node n;
};

TEST_F(C2NRows, DispatchAndFixedAnswers) {
  const std::string json = "application/json";
  struct Case {
    std::string method, target, body;
    int code;
    std::string type, want;
  } cases[] = {
      {"POST", "/echo", "ping body", 200, "", "ping body"},
      {"PUT", "/echo", "", 200, "", ""},
      {"POST", "/sockstats", "", 500, "", "no sockstatLogger\n"},
      {"GET", "/sockstats", "", 405, "", "bad method\n"},
      {"GET", "/no/such/row", "", 400, "", "unknown c2n path\n"},
      {"POST", "/vip-services", "", 405, "", "bad method\n"},
      {"GET", "/vip-services", "", 200, json, "{\"ServicesHash\":\"\"}\n"},
      {"GET", "/tls-cert-status?domain=a.example", "", 200, json, "{\"Missing\":true}"},
      {"POST", "/tls-cert-status", "", 405, "", "bad method\n"},
      {"PUT", "/debug/netmap", "", 405, "", "method not allowed\n"},
      {"POST", "/debug/netmap", "{", 400, "", "failed to decode request body: "},
      {"POST", "/debug/netmap", R"({"candidate":{}})", 400, "",
       "failed to convert candidate MapResponse: MapResponse lacks Node\n"},
      {"GET", "/debug/netmap", "", 200, json, "{\"current\":null}\n"},
      {"GET", "/debug/component-logging?component=magicsock", "", 200, json, "{}\n"},
      {"GET", "/debug/component-logging?component=magicsock&secs=60", "", 200, json, "{}\n"},
      {"GET", "/debug/component-logging?component=magicsock", "", 200, json, "{}\n"},
      {"GET", "/debug/component-logging?component=bogus&secs=x", "", 200, json,
       "{\"Error\":\"unknown component \\\"bogus\\\"\"}\n"},
      {"GET", "/debug/goroutines", "", 200, "text/plain", "thread "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = C2N(*n.b, c.method, c.target, c.body);
    EXPECT_EQ(a.code, c.code);
    if (!c.type.empty()) {
      EXPECT_EQ(a.type, c.type);
    }
    if (c.want.ends_with('\n') || c.want.ends_with('}') || c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    } else {
      EXPECT_EQ(a.body.substr(0, c.want.size()), c.want) << a.body.substr(0, 300);
    }
  }
}

TEST_F(C2NRows, PrefixRowsAfterExactRows) {
  auto tag = [](std::string t) -> C2NHandler {
    return [t](LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
      (void)w.WriteString(t);
    };
  };
  RegisterC2NPrefix("/t/pre/", tag("first prefix"));
  RegisterC2NPrefix("/t/pre/", tag("second prefix"));
  RegisterC2N("GET /t/pre/exact", tag("exact"));
  EXPECT_EQ(C2N(*n.b, "DELETE", "/t/pre/any/depth").body, "first prefix");
  EXPECT_EQ(C2N(*n.b, "GET", "/t/pre/exact").body, "exact");
  EXPECT_EQ(C2N(*n.b, "POST", "/t/pre/exact").body, "first prefix");
  EXPECT_EQ(C2N(*n.b, "GET", "/t/pre").code, 400);
}

TEST_F(C2NRows, ComponentLoggingFromAPostForm) {
  Answer a = C2N(*n.b, "POST", "/debug/component-logging", "component=nope&secs=5",
                 "application/x-www-form-urlencoded");
  EXPECT_EQ(a.body, "{\"Error\":\"unknown component \\\"nope\\\"\"}\n");
}

// A component's logging that outlives the backend: its timer must not fire into the freed
// backend.
TEST(C2NComponentLogging, TimerEndsWithTheBackend) {
  {
    Node n;
    ASSERT_EQ(n.Build(), nullptr);
    EXPECT_EQ(C2N(*n.b, "GET", "/debug/component-logging?component=magicsock&secs=1").body,
              "{}\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

TEST_F(C2NRows, HeapProfilesAnswerAsTheWritersDo) {
  // Without the writers installed the rows say so.
  auto heap = c2nHeapWriter;
  auto prof = c2nProfileServer;
  c2nHeapWriter = nullptr;
  c2nProfileServer = nullptr;
  for (const char* path : {"/debug/logheap", "/debug/pprof/heap", "/debug/pprof/allocs"}) {
    Answer a = C2N(*n.b, "GET", path);
    EXPECT_EQ(a.code, 501) << path;
    EXPECT_EQ(a.body, "not implemented\n") << path;
  }
  std::string seen;
  c2nProfileServer = [&](base::http::ResponseWriter&, base::http::Request&, std::string_view name) {
    seen = name;
  };
  C2N(*n.b, "GET", "/debug/pprof/allocs?debug=1");
  EXPECT_EQ(seen, "allocs");
  c2nHeapWriter = heap;
  c2nProfileServer = prof;
}

TEST_F(C2NRows, MetricsReadByPromtool) {
  if (testing::nettest::Shell("command -v promtool").first != 0) GTEST_SKIP() << "promtool missing";
  Answer a = C2N(*n.b, "GET", "/debug/metrics");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.type, "text/plain");
  // Exit 3 is lint findings only (client metric names carry no "_total" and no help); a text
  // that does not parse exits 1 with "error while linting".
  auto [rc, out] = Peer(a.body, "timeout 60 promtool check metrics < {}");
  EXPECT_TRUE(rc == 0 || rc == 3) << out;
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  EXPECT_NE(a.body.find("# TYPE controlclient_map_requests counter\n"), std::string::npos);
}

TEST_F(C2NRows, PrefsAndHealthReadByJq) {
  if (testing::nettest::Shell("command -v jq").first != 0) GTEST_SKIP() << "jq missing";
  auto p = vav::NewPrefs();
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->NodeID = larkcfg::StableNodeID("n123");
  p->Persist = persist;
  p->Hostname = "c2n-host";
  CoreTestPeer::SavePrefs(*n.b, p->View());
  Answer a = C2N(*n.b, "GET", "/debug/prefs");
  EXPECT_EQ(a.type, "application/json");
  auto [rc, out] =
      Peer(a.body, "jq -e '.Hostname == \"c2n-host\" and .Config.NodeID == \"n123\"' {}");
  EXPECT_EQ(rc, 0) << out << a.body;
  auto key = base::json::Marshal(persist->PrivateNodeKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(a.body.find(key->substr(1, key->size() - 2)), std::string::npos);

  Answer h = C2N(*n.b, "GET", "/debug/health");
  EXPECT_EQ(h.type, "application/json");
  std::tie(rc, out) = Peer(h.body, "jq -e 'has(\"Warnings\")' {}");
  EXPECT_EQ(rc, 0) << out << h.body;
}

TEST_F(C2NRows, NetmapWithCandidateAndOmitFields) {
  n.b->SetNetMap(testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2})}));
  Answer a = C2N(*n.b, "GET", "/debug/netmap");
  ASSERT_EQ(a.code, 200) << a.body;
  auto [rc, out] = Peer(a.body, "jq -e '.current.Peers | length == 1' {}");
  EXPECT_EQ(rc, 0) << out << a.body;
  EXPECT_EQ(a.body.find("\"candidate\""), std::string::npos);
  EXPECT_TRUE(n.logs.Has("c2n: GET /debug/netmap received"));

  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  auto p = vav::NewPrefs();
  p->Persist = persist;
  CoreTestPeer::SavePrefs(*n.b, p->View());
  auto keyJSON = *base::json::Marshal(persist->PrivateNodeKey.Public());
  std::string body = R"({"omitFields":["Peers","NoSuchField"],"candidate":{"Node":{"Name":"cand.example.","Key":)" +
                     keyJSON + "}}}";
  a = C2N(*n.b, "POST", "/debug/netmap", body);
  ASSERT_EQ(a.code, 200) << a.body;
  std::tie(rc, out) = Peer(
      a.body, "jq -e '.current.Peers == [] and .current.SelfNode.ID == 1 and "
              ".candidate.SelfNode.Name == \"cand.example.\" and .candidate.Peers == []' {}");
  EXPECT_EQ(rc, 0) << out << a.body;
  EXPECT_TRUE(n.logs.Has("c2n: /debug/netmap: unknown field \"NoSuchField\" in omitFields"));
}

TEST_F(C2NRows, VIPServicesAndTheirHash) {
  if (testing::nettest::Shell("command -v sha256sum").first != 0) GTEST_SKIP() << "sha256sum missing";
  auto sc = std::make_shared<vav::ServeConfig>();
  auto web = std::make_shared<vav::ServiceConfig>();
  for (uint16_t port : {443, 80, 81}) web->TCP[port] = std::make_shared<vav::TCPPortHandler>();
  auto tun = std::make_shared<vav::ServiceConfig>();
  tun->Tun = true;
  sc->Services[larkcfg::ServiceName("svc:web")] = web;
  sc->Services[larkcfg::ServiceName("svc:tun")] = tun;
  CoreTestPeer::SetServeConfig(*n.b, sc->View());
  auto p = vav::NewPrefs();
  p->AdvertiseServices = std::vector<std::string>{"svc:web", "svc:adv"};
  CoreTestPeer::SavePrefs(*n.b, p->View());

  Answer a = C2N(*n.b, "GET", "/vip-services");
  ASSERT_EQ(a.code, 200);
  EXPECT_TRUE(n.logs.Has("c2n: GET /vip-services received"));
  auto [rc, list] = Peer(a.body, "jq -c .VIPServices {}");
  ASSERT_EQ(rc, 0) << list;
  EXPECT_EQ(list,
            R"([{"Name":"svc:adv","Ports":null,"Active":true},)"
            R"({"Name":"svc:tun","Ports":["*"],"Active":false},)"
            R"({"Name":"svc:web","Ports":["tcp:80-81","tcp:443"],"Active":true}])"
            "\n");
  auto [rc2, sum] = Peer(a.body, "jq -c .VIPServices {} | sha256sum");
  ASSERT_EQ(rc2, 0) << sum;
  auto [rc3, hash] = Peer(a.body, "jq -r .ServicesHash {}");
  ASSERT_EQ(rc3, 0);
  EXPECT_EQ(hash.substr(0, 64), sum.substr(0, 64));
}

// Restores a hook to its state before the test.
template <class H>
struct HookGuard {
  explicit HookGuard(H& h) : hook(h), saved(h) {}
  ~HookGuard() { hook = saved; }
  H& hook;
  H saved;
};

TEST(CertHooks, AnswersWithoutTheFeature) {
  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  auto pair = n.b->GetCertPEM(base::Background(), "a.example");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().String(), "cert support not compiled in this build");
  base::tls::ClientHelloInfo hello{"a.example", {"acme-tls/1"}};
  EXPECT_FALSE(CoreTestPeer::ALPNCert(*n.b, hello));
  EXPECT_FALSE(CoreTestPeer::ALPNProto(*n.b, hello));
}

TEST(CertHooks, TheFeatureAnswersThroughTheHooks) {
  HookGuard g1(HookGetCertPEM);
  HookGuard g2(HookGetACMETLSALPNProto);
  HookGuard g3(HookUpdateCertRefreshLoop);
  HookGuard g4(HookShutdownCertRefreshLoop);
  HookGuard g5(HookHandleC2NTLSCertStatus);
  HookGetCertPEM.Set([](const base::Context&, LocalBackend&, const std::string& domain,
                        base::Duration min) -> base::Result<TLSCertKeyPair> {
    if (domain == "limited.example") return base::Unexpected(base::NewError("rate limited"));
    TLSCertKeyPair p;
    std::string cert = domain + "/" + std::to_string(static_cast<int>(min.Seconds()));
    p.CertPEM.assign(cert.begin(), cert.end());
    return p;
  });
  HookGetACMETLSALPNProto.Set([](LocalBackend&, const base::tls::ClientHelloInfo& h) {
    return std::pair<std::string, bool>{"acme-tls/1", h.ServerName == "a.example"};
  });
  int updates = 0, shutdowns = 0;
  vav::State lastState = vav::State::NoState;
  HookUpdateCertRefreshLoop.Set([&](LocalBackend&, vav::State s, const vav::ServeConfigView&) {
    ++updates;
    lastState = s;
  });
  HookShutdownCertRefreshLoop.Set([&](LocalBackend&) { ++shutdowns; });
  HookHandleC2NTLSCertStatus.Set(
      [](LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
        (void)w.WriteString("from the feature");
      });

  Node n;
  ASSERT_EQ(n.Build(), nullptr);
  auto p = n.b->GetCertPEMWithValidity(base::Background(), "a.example", 90 * base::Second);
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_EQ(std::string(p->CertPEM.begin(), p->CertPEM.end()), "a.example/90");
  p = n.b->GetCertPEM(base::Background(), "a.example");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->CertPEM.begin(), p->CertPEM.end()), "a.example/0");
  p = n.b->GetCertPEM(base::Background(), "limited.example");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().String(), "rate limited");
  EXPECT_EQ(CoreTestPeer::ALPNProto(*n.b, {"a.example", {}}), true);
  EXPECT_EQ(C2N(*n.b, "GET", "/tls-cert-status").body, "from the feature");

  CoreTestPeer::SetState(*n.b, vav::State::Running);
  const int before = updates;
  CoreTestPeer::UpdateCertRefreshLoop(*n.b);
  EXPECT_EQ(updates, before + 1);
  EXPECT_EQ(lastState, vav::State::Running);

  n.b->Shutdown();
  EXPECT_EQ(shutdowns, 1);
  const int atShutdown = updates;
  CoreTestPeer::UpdateCertRefreshLoop(*n.b);
  EXPECT_EQ(updates, atShutdown);
}

}  // namespace
}  // namespace ipnlocal
