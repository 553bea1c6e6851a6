// Control-to-node pings through a real daemon: the test coordination server wraps an HTTP/1
// request in a ping on the node's map stream, and the daemon posts its answer back through its
// channel to the server, where the admin API hands it to the test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

struct Answer {
  std::string code, message;  // the admin API's status, and the node's HTTP/1.1 message
};

// Sends n the request (wire form) in a control-to-node ping and waits up to wait for its answer.
Answer C2N(const Mesh& m, const Node& n, const std::string& request, const std::string& wait) {
  const std::string req = m.Dir() + "/c2n-request", ans = m.Dir() + "/c2n-answer";
  std::ofstream(req, std::ios::binary | std::ios::trunc) << request;
  std::remove(ans.c_str());
  Answer a;
  a.code =
      m.Admin(base::Sprintf("-o %s -w '%%{http_code}' -X POST --data-binary @%s "
                            "'http://coord/c2n?machine=%s&timeout=%s'",
                            ans, req, n.MachineKey(), wait));
  std::stringstream ss;
  ss << std::ifstream(ans, std::ios::binary).rdbuf();
  a.message = ss.str();
  return a;
}

TEST(C2NPing, TheDaemonAnswersByPostThroughItsChannel) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "c2n", .Net = "10.71.1"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNodes(1)[0];
  ASSERT_TRUE(m.UpAll()) << m.Logs();

  const std::string body = "echo through the channel\n";
  Answer echo =
      C2N(m, n,
          "POST /echo HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body,
          "10s");
  ASSERT_EQ(echo.code, "200") << echo.message << m.Logs();
  EXPECT_EQ(echo.message,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "\r\n" +
                body);

  // A payload that is no request goes unanswered, and the next ping is served as before.
  Answer junk = C2N(m, n, "this is not HTTP", "2s");
  EXPECT_EQ(junk.code, "504") << junk.message;
  EXPECT_NE(n.Log(200).find("answerC2NPing: ReadRequest: "), std::string::npos) << n.Log();
  Answer again = C2N(m, n, "GET /echo HTTP/1.1\r\nHost: node\r\n\r\n", "10s");
  EXPECT_EQ(again.code, "200");
  EXPECT_EQ(again.message, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");

  // The remote LocalAPI: refused until the local machine allows it, then the LocalAPI's answer.
  const std::string status =
      "GET /remoteapi/localapi/v0/status HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n";
  Answer refused = C2N(m, n, status, "10s");
  EXPECT_TRUE(refused.message.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused.message;
  EXPECT_TRUE(refused.message.ends_with("remote config not enabled by local machine\n"));
  n.API("PATCH", "prefs", R"({"RemoteConfig":true,"RemoteConfigSet":true})");
  Answer served = C2N(m, n, status, "10s");
  EXPECT_TRUE(served.message.starts_with("HTTP/1.1 200 OK\r\n")) << served.message;
  EXPECT_NE(served.message.find("\"BackendState\""), std::string::npos) << served.message;
  EXPECT_NE(served.message.find("\"Running\""), std::string::npos);
}

// The body of an HTTP/1.1 message, after its header block.
std::string BodyOf(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

TEST(C2NPing, TheBackendsRowsAnswerThroughTheChannel) {
  LK_MESH_REQUIRE("curl", "jq", "promtool");
  Mesh m({.Tag = "c2nr", .Net = "10.71.2"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNodes(1)[0];
  ASSERT_TRUE(m.UpAll()) << m.Logs();

  // Each row: the request, the status line's start, and a check of the body by a real reader
  // ("{}" is the body's file); an empty check compares the body with want.
  const std::string netmapBody = R"({"omitFields":["Peers","DNS"]})";
  struct Row {
    std::string request, status, check, want;
  } rows[] = {
      {"GET /sockstats", "HTTP/1.1 405", "", "bad method\n"},
      {"GET /no/such/row", "HTTP/1.1 400", "", "unknown c2n path\n"},
      {"POST /vip-services", "HTTP/1.1 405", "", "bad method\n"},
      {"GET /tls-cert-status?domain=x.example", "HTTP/1.1 200", "",
       "{\"Error\":\"no certificate\",\"Missing\":true}\n"},
      {"GET /vip-services", "HTTP/1.1 200", "jq -e '.ServicesHash == \"\"' {}", ""},
      {"GET /debug/prefs", "HTTP/1.1 200",
       "jq -e '.WantRunning == true and .Config.NodeID != \"\"' {}", ""},
      {"GET /debug/health", "HTTP/1.1 200", "jq -e 'type == \"object\"' {}", ""},
      {"GET /debug/component-logging?component=magicsock&secs=30", "HTTP/1.1 200", "", "{}\n"},
      {"GET /debug/component-logging?component=magicsock", "HTTP/1.1 200", "", "{}\n"},
      {"GET /debug/component-logging?component=bogus", "HTTP/1.1 200",
       "jq -e '.Error == \"unknown component \\\"bogus\\\"\"' {}", ""},
      {"PUT /debug/netmap", "HTTP/1.1 405", "", "method not allowed\n"},
      {"POST /debug/netmap", "HTTP/1.1 200",
       "jq -e '.current.SelfNode.Name != null and .current.Peers == [] and "
       "(has(\"candidate\") | not)' {}",
       ""},
      // Exit 3 is promtool's lint findings only; a text that does not parse exits 1.
      {"GET /debug/metrics", "HTTP/1.1 200",
       "timeout 60 promtool check metrics < {} 2>&1; test $? -eq 0 -o $? -eq 3", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    std::string wire = row.request + " HTTP/1.1\r\nHost: node\r\n";
    if (row.request == "POST /debug/netmap") {
      wire += "Content-Length: " + std::to_string(netmapBody.size()) + "\r\n\r\n" + netmapBody;
    } else {
      wire += "Content-Length: 0\r\n\r\n";
    }
    Answer a = C2N(m, n, wire, "20s");
    ASSERT_EQ(a.code, "200") << a.message << n.Log(100);
    EXPECT_TRUE(a.message.starts_with(row.status)) << a.message.substr(0, 400);
    const std::string body = BodyOf(a.message);
    if (row.check.empty()) {
      EXPECT_EQ(body, row.want);
      continue;
    }
    const std::string file = m.Dir() + "/c2n-body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    std::string cmd = row.check;
    for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, file);
    auto [rc, out] = n.Run(cmd);
    EXPECT_EQ(rc, 0) << out << body.substr(0, 600);
  }
}

}  // namespace
}  // namespace e2e
