// The route table through the real VAV server on the pipe, as root (LocalSystem) and as two
// real users made for the suite: each check's exact status, content type and text, and the
// VAV-bus stream's first line read with jq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/netmon/netmon.h"
#include "safesocket/safesocket.h"
#include "testing/testusers.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/idle_backend_test.h"
#include "vav/ipnserver/server.h"
#include "winapi/pipe.h"
#include "winapi/testutil_test.h"

namespace localapi {
namespace {

using winapi::testutil::Shell;

struct Users {
  std::string a, b;
  bool ok = false;
};
Users& users() {
  static Users u;
  return u;
}

class UserRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || Shell("command -v curl jq setpriv useradd").first != 0) return;
    auto& u = users();
    ::testing::SweepTestUsers("lapi");
    u.a = base::Sprintf("lapi%da", getpid());
    u.b = base::Sprintf("lapi%db", getpid());
    u.ok = winapi::testutil::EnsureUser(u.a) && winapi::testutil::EnsureUser(u.b);
  }
  static void TearDownTestSuite() {
    auto& u = users();
    if (!u.a.empty()) Shell("userdel " + u.a + " 2>/dev/null");
    if (!u.b.empty()) Shell("userdel " + u.b + " 2>/dev/null");
  }

  void SetUp() override {
    if (!users().ok) GTEST_SKIP() << "skipped: needs root with curl, jq, setpriv and useradd";
    std::string pipe = base::Sprintf("\\\\.\\pipe\\lapi-%d", getpid());
    auto l = safesocket::Listen(pipe);
    ASSERT_TRUE(l) << l.error().String();
    ln_ = std::move(*l);
    sock_ = *winapi::PipeSocketPath(pipe);
    srv_ = ipnserver::New({}, {}, bus_, net::netmon::Monitor::NewStatic());
    run_ = std::async(std::launch::async, [this] { return srv_->Run(ctx_, *ln_); });
    srv_->SetLocalBackend(ipnserver::testutil::NewIdleBackend({}));
  }
  void TearDown() override {
    cancel_();
    if (run_.valid()) run_.wait_for(std::chrono::seconds(10));
    srv_.reset();
    bus_->Close();
  }

  // curl on the pipe as user (root when empty): the body, then a line with the status and the
  // content type.
  std::string Curl(const std::string& user, const std::string& args, const std::string& route,
                   const std::string& pipeTo = "") {
    std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    return Shell(base::Sprintf(
                     "%stimeout 90 curl -s --max-time 60 --unix-socket '%s' %s "
                     "'http://larkspire-localapi/localapi/v0/%s'%s",
                     as, sock_, args, route,
                     pipeTo.empty() ? " -w '\\n%{http_code} %{content_type}'" : " | " + pipeTo))
        .second;
  }

  // The first line of the stream at route on the pipe as user, piped to pipeTo. The stream
  // stays open, so curl is stopped once the line has come rather than by a short time limit
  // that a loaded machine could overrun.
  std::string FirstLine(const std::string& user, const std::string& route,
                        const std::string& pipeTo) {
    std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    return Shell(base::Sprintf(
                     "bash -c 'exec 3< <(exec %scurl -sN --max-time 60 --unix-socket \"%s\" "
                     "\"http://larkspire-localapi/localapi/v0/%s\" 2>/dev/null); p=$!; "
                     "head -n 1 <&3; kill $p 2>/dev/null; wait $p' | %s",
                     as, sock_, route, pipeTo))
        .second;
  }

  std::shared_ptr<util::eventbus::Bus> bus_ = util::eventbus::New();
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Background());
  base::Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  std::unique_ptr<base::net::Listener> ln_;
  std::string sock_;
  std::unique_ptr<ipnserver::Server> srv_;
  std::future<base::Error> run_;
};

TEST_F(UserRoutesTest, TableAsLocalSystemAndTwoUsers) {
  const std::string text = "text/plain; charset=utf-8", json = "application/json";
  struct Check {
    std::string args, route;
    std::string want;  // body, "\n", status, " ", content type
  };
  for (const std::string& user : {std::string(), users().a, users().b}) {
    SCOPED_TRACE("as " + (user.empty() ? std::string("root") : user));
    const std::string host = "lapi-" + (user.empty() ? std::string("root") : user);
    const Check checks[] = {
        {"-X POST", "prefs", "unsupported method\n\n405 " + text},
        {"-H 'Origin: http://x'", "status", "invalid localapi request\n\n403 " + text},
        {"", "watch-vav-bus?mask=abc", "bad mask\n\n400 " + text},
        {"", "watch-vav-bus?mask=524296",
         "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
         "NotifyInitialStatus instead\n\n400 " +
             text},
        {"", "shutdown", "only POST allowed\n\n405 " + text},
        {"-X POST", "shutdown", "shutdown access denied by policy\n\n403 " + text},
        {"-X POST -d '{}'", "check-prefs", "{}\n\n200 " + json},
        {"-X POST -d '{}'", "set-gui-visible", "\n200 "},
        {"-X POST -d '{'", "set-gui-visible", "invalid JSON body\n\n400 " + text},
        {"-X POST", "set-expiry-sooner",
         "missing 'expiry' parameter, a unix timestamp\n\n400 " + text},
        {"", "profiles/no-such-id", "Profile not found\n\n404 " + text},
        {"", "nope", "404 page not found\n\n404 " + text},
    };
    for (const Check& c : checks) {
      EXPECT_EQ(Curl(user, c.args, c.route), c.want) << c.args << " " << c.route;
    }
    // The caller's own edit comes back, and reading shows it.
    EXPECT_EQ(Curl(user, "-X PATCH -d '{\"HostnameSet\":true,\"Hostname\":\"" + host + "\"}'",
                   "prefs", "jq -r .Hostname"),
              host + "\n");
    if (user.empty()) {
      // LocalSystem leaves the current user alone, so its edit is still current. A user's
      // request ends by clearing the current user, which switches away from that user's new,
      // never logged-in profile.
      EXPECT_EQ(Curl(user, "", "prefs", "jq -r .Hostname"), host + "\n");
    }
    EXPECT_EQ(Curl(user, "", "status", "jq -r '.BackendState | type'"), "string\n");
    // The stream's first line is one JSON value carrying the watch's session.
    EXPECT_EQ(FirstLine(user, "watch-vav-bus?mask=2", "jq -r '.SessionID | length > 0'"), "true\n");
  }
}

}  // namespace
}  // namespace localapi
