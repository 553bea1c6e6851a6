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

}  // namespace
}  // namespace e2e
