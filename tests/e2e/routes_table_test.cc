// The LocalAPI's routes through a running ostreld's pipe with curl, as root (LocalSystem) and as
// two users made for the test: each check's exact status, content type and text, then who the
// daemon admits while another caller holds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

const std::string kText = "text/plain; charset=utf-8", kJSON = "application/json";

class RoutesTable : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd");
    ASSERT_TRUE(m_.Setup());
    node_ = m_.AddNode();
    ::testing::SweepTestUsers("fltr");
    for (const char* tag : {"a", "b"}) {
      const std::string name = base::Sprintf("fltr%d%s", int(::getpid()), tag);
      int rc = -1;
      Sh("useradd -r -M -s /usr/sbin/nologin " + name + " 2>&1", &rc);
      ASSERT_EQ(rc, 0) << "useradd " << name;
      users_.push_back(name);
    }
    // The users reach the pipe's socket through the test's directories.
    Sh("chmod 755 " + m_.Dir() + " " + node_->Root());
    ASSERT_TRUE(node_->Start());
  }
  void TearDown() override {
    for (const auto& u : users_) Sh("userdel " + u + " 2>/dev/null");
  }

  // curl on the pipe as user (root when empty). Without pipeTo: the body, then a line with the
  // status and the content type; with it, what pipeTo prints of the body.
  std::string Curl(const std::string& user, const std::string& args, const std::string& route,
                   const std::string& pipeTo = "") {
    const std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    return Sh(
        base::Sprintf("%stimeout 20 curl -s --max-time 10 --unix-socket '%s' %s "
                      "'http://larkspire-localapi/localapi/v0/%s'%s",
                      as, node_->Pipe(), args, route,
                      pipeTo.empty() ? " -w '\\n%{http_code} %{content_type}'" : " | " + pipeTo));
  }
  // Starts curl on the pipe as user in the background (a held request).
  std::unique_ptr<testing::nettest::Proc> Hold(const std::string& user, const std::string& route) {
    const std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    return testing::nettest::StartHere(
        base::Sprintf("exec %scurl -s -N --max-time 30 --unix-socket '%s' "
                      "'http://larkspire-localapi/localapi/v0/%s'",
                      as, node_->Pipe(), route));
  }

  Mesh m_{{.Tag = "fltr", .Net = "10.76.7", .Relay = false}};
  Node* node_ = nullptr;
  std::vector<std::string> users_;
};

struct Check {
  const char* method;
  const char* route;
  std::string body;  // the answer's text
  int status;
  const std::string& type;
};

// Each route's answer to a caller alone on a daemon that is not logged in: a wrong method, a
// missing parameter, or what it reports before a login.
const Check kChecks[] = {
    // Local state and login.
    {"GET", "check-so-mark-in-use", "{\"UseSOMark\":false}\n", 200, kJSON},
    {"DELETE", "resume-vav-bus", "want POST\n", 400, kText},
    {"DELETE", "login-interactive", "want POST\n", 400, kText},
    {"DELETE", "start", "want POST\n", 400, kText},
    {"DELETE", "logout", "want POST\n", 400, kText},
    {"DELETE", "prefs", "unsupported method\n", 405, kText},
    {"DELETE", "check-prefs", "unsupported method\n", 405, kText},
    {"DELETE", "reset-auth", "use POST\n", 405, kText},
    {"DELETE", "set-use-exit-node-enabled", "use POST\n", 405, kText},
    {"DELETE", "shutdown", "only POST allowed\n", 405, kText},
    {"POST", "shutdown", "shutdown access denied by policy\n", 403, kText},
    {"DELETE", "disconnect-control", "use POST\n", 405, kText},
    {"DELETE", "reload-config", "use POST\n", 405, kText},
    {"DELETE", "set-gui-visible", "use POST\n", 405, kText},
    {"DELETE", "set-expiry-sooner", "POST required\n", 405, kText},
    {"POST", "set-expiry-sooner", "missing 'expiry' parameter, a unix timestamp\n", 400, kText},
    {"GET", "profiles/no-such-id", "Profile not found\n", 404, kText},
    // Peers, DNS, certificates, services, policy, push, dial, shares.
    {"GET", "whois", "missing 'addr' parameter\n", 400, kText},
    {"GET", "peer-by-id", "invalid 'id' parameter\n", 400, kText},
    {"GET", "user-profile", "invalid 'id' parameter\n", 400, kText},
    {"GET", "id-token", "no netmap\n", 503, kText},
    {"DELETE", "query-feature", "use POST\n", 405, kText},
    {"DELETE", "alpha-set-device-attrs", "only PATCH allowed\n", 405, kText},
    {"DELETE", "ping", "want POST\n", 400, kText},
    {"GET", "cert/x.test.example", "no netmap available\n", 500, kText},
    {"GET", "cert-domains", "null\n", 200, kJSON},
    {"GET", "dns-config", "no netmap\n", 503, kText},
    {"DELETE", "dns-osconfig", "only GET allowed\n", 405, kText},
    {"DELETE", "dns-query", "only GET allowed\n", 405, kText},
    {"DELETE", "set-dns", "want POST\n", 400, kText},
    {"DELETE", "varumap", "want GET\n", 400, kText},
    {"DELETE", "services", "only GET allowed\n", 405, kText},
    {"DELETE", "appc-route-info", "only GET allowed\n", 405, kText},
    {"DELETE", "suggest-exit-node", "want POST\n", 405, kText},
    {"DELETE", "dial", "POST required\n", 405, kText},
    {"DELETE", "serve-config", "method not allowed\n", 405, kText},
    {"DELETE", "policy/", "unsupported method\n", 405, kText},
    {"DELETE", "drive/fileserver-address", "only PUT allowed\n", 405, kText},
    {"PUT", "drive/shares",
     "zurovuvaz sharing not enabled, please add the attribute \"drive:share\" to this node in "
     "your ACLs' \"nodeAttrs\" section\n",
     403, kText},
    {"DELETE", "set-push-device-token", "unsupported method\n", 405, kText},
    {"DELETE", "handle-push-message", "unsupported method\n", 405, kText},
    // Diagnostics.
    {"DELETE", "bugreport", "only POST allowed\n", 405, kText},
    {"GET", "pprof", "Unknown profile: \n", 404, kText},
    {"DELETE", "upload-client-metrics", "unsupported method\n", 405, kText},
    {"GET", "check-ip-forwarding", "{\"Warning\":\"\"}\n", 200, kJSON},
    {"GET", "check-udp-gro-forwarding", "{\"Warning\":\"\"}\n", 200, kJSON},
    // Debug.
    {"GET", "debug", "POST required\n", 405, kText},
    {"GET", "debug-rotate-disco-key", "POST required\n", 405, kText},
    {"GET", "dev-set-state-store", "POST required\n", 405, kText},
    {"GET", "debug-dial-types", "only POST allowed\n", 405, kText},
    {"POST", "debug-bus-events", "GET required\n", 405, kText},
    {"POST", "debug-bus-graph", "GET required\n", 405, kText},
    {"POST", "debug-bus-queues", "GET required\n", 405, kText},
    {"GET", "debug-log", "feature not included in this build\n", 501, kText},
    {"GET", "debug-peer-endpoint-changes", "missing 'ip' parameter\n", 400, kText},
    {"GET", "debug-packet-filter-rules", "no netmap\n", 404, kText},
    {"GET", "debug-packet-filter-matches", "no netmap\n", 404, kText},
    {"GET", "debug-varu-region", "POST required\n", 405, kText},
    {"GET", "debug-portmap", "time: invalid duration \"\"\n", 400, kText},
    // Network lock.
    {"DELETE", "lka/cosign-recovery-aum", "use POST\n", 405, kText},
    {"DELETE", "lka/submit-recovery-aum", "use POST\n", 405, kText},
    {"DELETE", "lka/affected-sigs", "use POST\n", 405, kText},
    {"DELETE", "lka/disable", "use POST\n", 405, kText},
    {"DELETE", "lka/force-local-disable", "use POST\n", 405, kText},
    {"DELETE", "lka/generate-recovery-aum", "use POST\n", 405, kText},
    {"DELETE", "lka/init", "use POST\n", 405, kText},
    {"DELETE", "lka/log", "use GET\n", 405, kText},
    {"DELETE", "lka/modify", "use POST\n", 405, kText},
    {"DELETE", "lka/sign", "use POST\n", 405, kText},
    {"DELETE", "lka/status", "use GET\n", 405, kText},
    {"DELETE", "lka/verify-deeplink", "use POST\n", 405, kText},
    {"DELETE", "lka/wrap-preauth-key", "use POST\n", 405, kText},
    // The frame.
    {"GET", "nope", "404 page not found\n", 404, kText},
};

TEST_F(RoutesTable, EveryRouteAsLocalSystemAndTwoUsers) {
  const bool promtool = !Sh("command -v promtool").empty();
  for (const std::string& user : {std::string(), users_[0], users_[1]}) {
    SCOPED_TRACE("as " + (user.empty() ? std::string("root") : user));
    for (const Check& c : kChecks) {
      EXPECT_EQ(Curl(user, std::string("-X ") + c.method, c.route),
                c.body + "\n" + std::to_string(c.status) + " " + c.type)
          << c.method << " " << c.route;
    }
    EXPECT_EQ(Curl(user, "", "status", "jq -r .BackendState"), "NeedsLogin");
    // The stream's first line is one JSON value carrying the watch's session.
    EXPECT_EQ(Curl(user, "-N --max-time 1", "watch-vav-bus?mask=2",
                   "head -n 1 | jq -r '.SessionID | length > 0'"),
              "true");
    EXPECT_EQ(Curl(user, "", "goroutines", "head -c 6"), "thread");
    for (const char* metrics : {"metrics", "usermetrics"}) {
      const std::string got = Curl(user, "", metrics, "grep -c '^# TYPE '");
      EXPECT_GT(std::atoi(got.c_str()), 0) << metrics;
      if (promtool) {
        // promtool's lint findings on the metric names are accepted; a parse error is not.
        EXPECT_EQ(Curl(user, "", metrics,
                       "promtool check metrics 2>&1 | grep -ci 'error parsing' || true"),
                  "0")
            << metrics;
      }
    }
  }
}

TEST_F(RoutesTable, OneUserAtATimeAndServerMode) {
  const std::string& a = users_[0];
  const std::string& b = users_[1];
  // A's watch holds the daemon: B is refused by name with A's pid, LocalSystem is let in.
  auto watch = Hold(a, "watch-vav-bus?mask=2");
  // The watch is in once its first line came.
  ASSERT_TRUE(
      testing::nettest::Eventually([&] { return !watch->Output().empty(); }, 20 * base::Second));
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Curl(b, "", "status").find("already in use") != std::string::npos; },
      20 * base::Second));
  // "Larkspire already in use by COMPUTER\\A, pid N", then the status and type.
  const std::string refused = Curl(b, "", "status");
  const std::string prefix = "Larkspire already in use by ";
  ASSERT_TRUE(refused.starts_with(prefix)) << refused;
  const std::string holder = refused.substr(prefix.size(), refused.find('\n') - prefix.size());
  const std::string computer = holder.substr(0, holder.find('\\'));
  EXPECT_TRUE(holder.starts_with(computer + "\\" + a + ", pid ")) << refused;
  EXPECT_GT(std::atoi(holder.substr(holder.find(", pid ") + 6).c_str()), 0) << refused;
  EXPECT_TRUE(refused.ends_with("\n\n401 " + kText)) << refused;
  // B's own watch gets the in-use line and is held open.
  EXPECT_EQ(Curl(b, "-N --max-time 2", "watch-vav-bus?mask=2", "head -n 1 | jq -r .ErrMessage"),
            prefix + holder);
  EXPECT_EQ(Curl("", "", "status", "jq -r .BackendState"), "NeedsLogin");
  watch->Stop();

  // A request of LocalSystem's alone refuses every user.
  watch = Hold("", "watch-vav-bus?mask=2");
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Curl(a, "", "status").find("already in use") != std::string::npos; },
      10 * base::Second));
  EXPECT_TRUE(
      Curl(a, "", "status").starts_with("Larkspire already in use by NT AUTHORITY\\SYSTEM"));
  EXPECT_TRUE(
      Curl(b, "", "status").starts_with("Larkspire already in use by NT AUTHORITY\\SYSTEM"));
  watch->Stop();

  // Once A makes the daemon a server, it serves A alone.
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Curl(a, "", "status", "jq -r .BackendState") == "NeedsLogin"; },
      10 * base::Second));
  EXPECT_EQ(Curl(a, "-X PATCH -d '{\"ForceDaemonSet\":true,\"ForceDaemon\":true}'", "prefs",
                 "jq -r .ForceDaemon"),
            "true");
  EXPECT_EQ(Curl(b, "", "status"),
            base::Sprintf("Larkspire running in server mode (\"%s\\\\%s\"); connection from "
                          "\"%s\\\\%s\" not allowed\n\n401 %s",
                          computer, a, computer, b, kText));
  EXPECT_EQ(Curl(a, "", "status", "jq -r .BackendState"), "NeedsLogin");
}

}  // namespace
}  // namespace e2e
