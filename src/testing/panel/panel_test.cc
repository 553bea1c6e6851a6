/*
 * Drives the test Panel from outside, with curl and a headless browser, and checks what it answers
 * and what it recorded. Each test gets its own Server on a loopback port the kernel picks; url_
 * leads to its API and dir_ holds its admin socket. The tests script the Panel through the admin
 * socket or the Server object, act as a client over HTTP, then read the result back through
 * either. A device token from a sign-in or a join has to exist before the engine routes can be
 * called. Tests skip when curl, Chromium, dig or pebble-challtestsrv is not installed.
 */
#include "testing/panel/panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto/sha.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace testing::panel {
namespace {

using testing::nettest::Shell;

// A Panel on HTTP with its admin socket in a fresh directory; curl talks to both, so the
// Panel's answers are checked independently of the client.
class PanelServerTest : public ::testing::Test {
 protected:
  // A skip here still runs TearDown, with server_ null and dir_ empty, so TearDown has to cope
  // with both.
  void SetUp() override {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "skipped: curl is missing";
    ::testing::TmpName tmpl("testpanel.XXXXXX");
    // mkdtemp rewrites the X's in place, so tmpl names the real directory only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    server_ = std::make_unique<Server>(opts_);
    auto url = server_->ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(url);
    url_ = *url;
    // A base::Error is true when it holds an error, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(server_->ServeAdmin(dir_ + "/admin.sock"));
  }
  void TearDown() override {
    // The Server goes before the directory that its admin socket lives in.
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // curl against the admin socket: the body, or the status with -w.
  std::string Admin(const std::string& args) {
    return Shell("curl -sS --max-time 10 --unix-socket " + dir_ + "/admin.sock " + args).second;
  }
  std::string Panel(const std::string& args) {
    return Shell("curl -sS --max-time 10 " + args).second;
  }

  // Read when a Server is constructed; a test that changes it must build a new Server.
  Options opts_;
  std::unique_ptr<Server> server_;
  std::string dir_, url_;
};

TEST_F(PanelServerTest, AdminScriptsSignIn) {
  // A 204 carries no body, so the status written by -w is the whole output.
  EXPECT_EQ(Admin("-X POST -d '{\"coordinator_url\":\"http://127.0.0.1:9\",\"auth_key\":"
                  "\"lkauth-k1\"}' -w '%{http_code}' http://admin/credentials"),
            "204");
  // Must come before the sign-in starts, since a script applies to later sign-ins. It holds one
  // answer, so the second poll below falls through to the ordinary pending state.
  Admin("-X POST -d '[\"slow_down\"]' http://admin/sign-ins/script");
  std::string start = Panel(
      "-X POST -H 'Content-Type: application/json' -d "
      "'{\"name\":\"pc\",\"os\":\"windows\"}' " +
      url_ + "/api/v1/device-sign-ins");
  auto code = Shell("printf '%s' '" + start + "' | jq -r .device_code").second;
  // Drops the newline jq adds: for "dc-1\n" the last other character is at 3, so erasing starts at
  // 4. Empty output gives npos, and npos + 1 is 0, so the code stays empty and the next check
  // fails.
  code.erase(code.find_last_not_of('\n') + 1);
  ASSERT_TRUE(code.starts_with("dc-")) << start;
  EXPECT_NE(start.find("\"interval\":1"), std::string::npos) << start;
  EXPECT_NE(start.find("\"verification_url\":\"" + url_ + "/verify\""), std::string::npos);

  // Puts the status after the body and a space, so one string can be checked for both, such as an
  // ending of " 400".
  auto poll = [&] {
    return Panel("-w ' %{http_code}' -X POST -d '{\"device_code\":\"" + code + "\"}' " + url_ +
                 "/api/v1/device-sign-ins/token");
  };
  std::string first = poll();
  EXPECT_NE(first.find("\"code\":\"slow_down\""), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" 400")) << first;
  EXPECT_NE(poll().find("\"code\":\"authorization_pending\""), std::string::npos);
  EXPECT_NE(Admin("http://admin/sign-ins").find("\"device\":{\"name\":\"pc\",\"os\":\"windows\"}"),
            std::string::npos);
  Admin("-X POST http://admin/sign-ins/approve");
  std::string creds = poll();
  EXPECT_TRUE(creds.ends_with(" 200")) << creds;
  EXPECT_NE(creds.find("\"coordinator_url\":\"http://127.0.0.1:9\",\"auth_key\":\"lkauth-k1\""),
            std::string::npos)
      << creds;
  // Credentials are handed out once: the poll after the successful one finds the sign-in used up.
  EXPECT_NE(poll().find("expired_token"), std::string::npos);

  // Configurations with ETags, for the device just made.
  auto devices = server_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  std::string bearer = "-H 'Authorization: Bearer " + devices.begin()->second + "' ";
  Admin("-X PUT -d '{\"device_id\":\"x\",\"poll_seconds\":7}' http://admin/config");
  // The body is thrown away, so the output is the ETag alone, with the double quotes that belong
  // to its value. The single quotes around If-None-Match below keep those from the shell.
  std::string etag =
      Panel("-o /dev/null -w '%header{etag}' " + bearer + url_ + "/api/v1/engine/config");
  ASSERT_TRUE(etag.starts_with("\"cfg-")) << etag;
  EXPECT_EQ(Panel("-w '%{http_code}' -o /dev/null " + bearer + "-H 'If-None-Match: " + etag + "' " +
                  url_ + "/api/v1/engine/config"),
            "304");
  // The second PUT gives the configuration a new ETag, so the old one no longer matches and the
  // full body comes back instead of a 304.
  Admin("-X PUT -d '{\"poll_seconds\":8}' http://admin/config");
  EXPECT_EQ(Panel("-H 'If-None-Match: " + etag + "' " + bearer + url_ + "/api/v1/engine/config"),
            "{\"poll_seconds\":8}");
  EXPECT_NE(Panel(url_ + "/api/v1/engine/config").find("\"code\":\"unauthorized\""),
            std::string::npos);

  // Any status on any route, for a number of requests.
  Admin(
      "-X POST -d '{\"path\":\"/api/v1/engine/report\",\"status\":502,\"times\":1}' "
      "http://admin/override");
  std::string report =
      "-X POST -d '{\"node_key\":\"nodekey:01\"}' " + bearer + url_ + "/api/v1/engine/report";
  // The first report uses up the override's single time and gets 502; the second reaches the real
  // route.
  EXPECT_EQ(Panel("-w '%{http_code}' " + report), "502");
  EXPECT_EQ(Panel("-w '%{http_code}' " + report), "204");
  // One entry for two posts: the overridden request does not count as a received report, though it
  // is answered.
  EXPECT_EQ(Admin("http://admin/reports"), "[{\"node_key\":\"nodekey:01\"}]");
  std::string reqs = Admin("http://admin/requests");
  EXPECT_NE(reqs.find("\"path\":\"/api/v1/engine/report\""), std::string::npos);
  EXPECT_NE(reqs.find("\"User-Agent\":\"curl/"), std::string::npos) << reqs;
}

TEST_F(PanelServerTest, ChallengeReachesChallTestSrv) {
  if (access("/usr/bin/pebble-challtestsrv", X_OK) != 0 || access("/usr/bin/dig", X_OK) != 0) {
    GTEST_SKIP() << "skipped: pebble-challtestsrv (package pebble) or dig is missing";
  }
  // Two free loopback ports for challtestsrv's management API and DNS.
  auto freePort = [](const char* net) {
    // Port 0 asks the kernel for a free port. The listener goes away on return, so that
    // challtestsrv can bind the number; 0 reports failure to the assertion below.
    auto l = base::net::Listen(net, "127.0.0.1:0");
    return l ? (*l)->LocalAddr().IP.Port() : 0;
  };
  int mgmt = freePort("tcp"), dns = freePort("tcp");
  ASSERT_TRUE(mgmt && dns);
  auto srv = testing::nettest::StartHere(
      "exec pebble-challtestsrv -management 127.0.0.1:" + std::to_string(mgmt) +
      " -dns01 127.0.0.1:" + std::to_string(dns) + " -http01 '' -https01 '' -tlsalpn01 ''");
  std::string mgmtURL = "http://127.0.0.1:" + std::to_string(mgmt);
  // Without --fail, curl exits 0 on any HTTP status, so this waits only until the management port
  // answers.
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Shell("curl -s -o /dev/null " + mgmtURL + "/").first == 0; }, 10 * base::Second))
      << srv->Output();

  // The fixture's Server was built without ChallTestSrv, so it is replaced. The old one goes first
  // because the new one uses the same socket path; url_ changes with the new port.
  server_.reset();
  opts_.ChallTestSrv = mgmtURL;
  server_ = std::make_unique<Server>(opts_);
  url_ = *server_->ListenHTTP("127.0.0.1:0");
  ASSERT_FALSE(server_->ServeAdmin(dir_ + "/admin.sock"));
  // Joining with a key gives a device and its token without a sign-in.
  server_->AddJoinKey("jk");
  server_->SetConfig("", R"({"https":{"domain":"d.test","acme_directory":"x"}})");
  std::string join = Panel("-X POST -d '{\"name\":\"n\",\"os\":\"windows\",\"join_key\":\"jk\"}' " +
                           url_ + "/api/v1/join");
  ASSERT_EQ(server_->Devices().size(), 1u) << join;
  std::string bearer = "-H 'Authorization: Bearer " + server_->Devices().begin()->second + "' ";
  // With +short dig prints only the record's data, and TXT data comes in double quotes: tok-123
  // reads "tok-123" and a newline. With no record it prints nothing, which is what the check after
  // DELETE expects.
  std::string dig = "dig +short +time=2 +tries=1 @127.0.0.1 -p " + std::to_string(dns) +
                    " TXT _acme-challenge.d.test";
  EXPECT_EQ(Panel("-w '%{http_code}' -X PUT -d '{\"value\":\"tok-123\"}' " + bearer + url_ +
                  "/api/v1/engine/acme-challenge"),
            "204");
  // Asked once, without retries: the value must be in DNS by the time the PUT has been answered.
  EXPECT_EQ(Shell(dig).second, "\"tok-123\"\n");
  EXPECT_EQ(Admin("http://admin/acme-challenge"), "{\"value\":\"tok-123\"}");
  Panel("-X DELETE " + bearer + url_ + "/api/v1/engine/acme-challenge");
  EXPECT_EQ(Shell(dig).second, "");
}

// The verification page, loaded by a headless browser, fetches the nonce from a loopback proof
// server (a small stand-in here), shows it and hands it back; the Panel checks it against the
// offer's hash.
TEST_F(PanelServerTest, VerificationPageFetchesNonce) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "skipped: chromium is missing";
  const std::string nonce(64, 'c');
  // The hash covers the nonce's 64 characters as text, not bytes decoded from them.
  auto sum = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(nonce.data()), 64});
  std::string hash;
  for (uint8_t c : sum) hash += base::Sprintf("%02x", c);

  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->LocalAddr().IP.Port();
  base::http::Server proof;
  proof.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    // The page comes from the Panel's port, which is another origin to the browser. Its script may
    // read this answer only if the header names that origin.
    w.Header().Set("Access-Control-Allow-Origin", r.Header.Get("Origin"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteString("{\"nonce\":\"" + nonce + "\"}\n");
  };
  // Serve blocks until the server is closed, so it needs its own thread.
  std::thread serving([&] { proof.Serve(**l); });
  // A failed ASSERT returns early, and destroying a thread that was not joined ends the process.
  // Declared last, stop is destroyed first, while the server, the listener and the nonce still
  // exist; Close must precede join or the join would never return.
  struct Stop {
    base::http::Server& s;
    std::thread& t;
    ~Stop() {
      s.Close();
      t.join();
    }
  } stop{proof, serving};

  struct Case {
    const char* name;
    std::string offered, wantProof;
  } cases[] = {{"matching offer", hash, "verified"},
               {"other offer", std::string(64, '0'), "mismatch"}};
  // The proof server hands out the same nonce both times; only the offered hash differs. The page
  // therefore shows the nonce in both cases, and just the Panel's verdict changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string start = Panel(
        "-X POST -d '{\"name\":\"pc\",\"os\":\"windows\",\"loopback\":"
        "{\"port\":" +
        std::to_string(port) + ",\"nonce_sha256\":\"" + c.offered + "\"}}' " + url_ +
        "/api/v1/device-sign-ins");
    std::string link =
        Shell("printf '%s' '" + start + "' | jq -r .verification_uri_complete").second;
    link.erase(link.find_last_not_of('\n') + 1);
    ASSERT_TRUE(link.starts_with(url_ + "/verify?code=")) << start;
    // The virtual time budget lets the page's script finish its requests before the DOM is dumped.
    // The browser profile goes under dir_, so TearDown removes it.
    auto [rc, dom] = Shell(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu "
        "--user-data-dir=" +
        dir_ +
        "/chromium --virtual-time-budget=5000 "
        "--dump-dom '" +
        link + "' 2>/dev/null");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dom.find("<pre id=\"nonce\">" + nonce + "</pre>"), std::string::npos) << dom;
    // Retried because the page's post of the nonce is not tied to the moment the DOM is dumped.
    ASSERT_TRUE(testing::nettest::Eventually(
        [&] {
          return Admin("http://admin/sign-ins").find("\"proof\":\"" + c.wantProof + "\"") !=
                 std::string::npos;
        },
        10 * base::Second))
        << Admin("http://admin/sign-ins");
    Admin("-X POST http://admin/sign-ins/deny");  // leaves no sign-in pending for the next case
  }
}

}  // namespace
}  // namespace testing::panel
