// The VAV server on a real pipe, reached by curl as root (LocalSystem) and as two real users.
#include "vav/ipnserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "control/controlclient/client.h"
#include "net/netmon/netmon.h"
#include "safesocket/safesocket.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/localapi_glue.h"
#include "vav/localapi/localapi.h"
#include "winapi/pipe.h"
#include "winapi/sid.h"
#include "winapi/testutil_test.h"

namespace ipnserver {
namespace {

using namespace std::chrono_literals;
using winapi::testutil::Shell;

// A route that holds its request open until the test releases it or the client goes away; it
// first writes one line so the client knows it was admitted.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  int gen = 0;  // guarded by mu; bumped by Release
  void Release() {
    std::lock_guard lk(mu);
    gen++;
    cv.notify_all();
  }
};
Holds& holds() {
  static Holds* h = new Holds();
  return *h;
}
const bool kHoldRegistered = [] {
  localapi::Register("ipnsrv-test-hold",
                     [](localapi::Handler&, base::http::ResponseWriter& w, base::http::Request& r) {
                       w.WriteString("held\n");
                       w.Flush();
                       auto& h = holds();
                       std::unique_lock lk(h.mu);
                       int gen = h.gen;
                       while (h.gen == gen && !r.Context().Err()) h.cv.wait_for(lk, 20ms);
                     });
  return true;
}();

// A coordination client that does nothing: the backend never dials out.
class IdleClient final : public control::controlclient::Client {
 public:
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags) override {}
  base::Error Logout(const base::Context&) override { return nullptr; }
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  void SetPaused(bool) override {}
  void SetLKAHead(const std::string&) override {}
  void Shutdown() override {}
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>&) override {}
};

// Two unprivileged users for the whole suite, removed at its end.
struct Users {
  std::string a, b;
  bool ok = false;
};
Users& users() {
  static Users u;
  return u;
}

// The account text of a user, as the server prints it ("DOMAIN\user").
std::string AccountText(const std::string& name) {
  auto [rc, out] = Shell("id -u " + name);
  if (rc != 0) return "";
  auto acct = winapi::LookupAccountSid(winapi::UserSID(static_cast<uid_t>(std::stoul(out))));
  return acct ? acct->domain + "\\" + acct->name : "";
}

// The result of one curl run: the body and, on the last line, the status code.
struct CurlResult {
  int rc = -1;
  std::string body;
  int code = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    if (Shell("command -v curl setpriv useradd").first != 0) return;
    auto& u = users();
    std::string base = base::Sprintf("ipnsrv%d", getpid());
    u.a = base + "a";
    u.b = base + "b";
    u.ok = winapi::testutil::EnsureUser(u.a) && winapi::testutil::EnsureUser(u.b);
  }
  static void TearDownTestSuite() {
    auto& u = users();
    if (!u.a.empty()) Shell("userdel " + u.a + " 2>/dev/null");
    if (!u.b.empty()) Shell("userdel " + u.b + " 2>/dev/null");
  }

  void SetUp() override {
    path_ = base::Sprintf("\\\\.\\pipe\\ipnsrv-%d-%d", getpid(), counter_++);
    auto l = safesocket::Listen(path_);
    ASSERT_TRUE(l) << l.error().String();
    ln_ = std::move(*l);
    sock_ = *winapi::PipeSocketPath(path_);
    srv_ = New(logs_.Logf(), "ipnsrv-test-log-id", bus_, net::netmon::Monitor::NewStatic());
    run_ = std::async(std::launch::async, [this] { return srv_->Run(ctx_, *ln_); });
  }
  void TearDown() override {
    holds().Release();
    cancel_();
    if (run_.valid()) run_.wait_for(10s);
    srv_.reset();
  }

  // A backend that never dials out.
  std::shared_ptr<ipnlocal::LocalBackend> NewBackend() {
    ipnlocal::LocalBackend::Options o;
    o.Logf = logs_.Logf();
    auto b = std::make_shared<ipnlocal::LocalBackend>(std::move(o));
    b->SetControlClientGetterForTesting(
        [](const control::controlclient::Options&)
            -> base::Result<std::shared_ptr<control::controlclient::Client>> {
          return std::make_shared<IdleClient>();
        });
    return b;
  }

  // Runs curl on the pipe as user (root when empty) with extra arguments and the URL path.
  CurlResult Curl(const std::string& user, const std::string& args, const std::string& path) {
    std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    auto [rc, out] = Shell(base::Sprintf(
        "%stimeout 20 curl -sS --max-time 15 --unix-socket '%s' -w '\\n%%{http_code}' %s "
        "'http://local-api%s' 2>&1",
        as, sock_, args, path));
    CurlResult r;
    r.rc = rc;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) {
      r.body = out;
      return r;
    }
    r.body = out.substr(0, nl);
    r.code = std::atoi(out.c_str() + nl + 1);
    return r;
  }
  // Starts Curl on a thread of its own.
  std::future<CurlResult> CurlAsync(std::string user, std::string args, std::string path) {
    return std::async(std::launch::async, [=, this] { return Curl(user, args, path); });
  }
  // Waits until the hold route has n requests in flight (by the server's table).
  bool WaitActive(size_t n, std::chrono::milliseconds limit = 10s);

  static inline int counter_ = 0;
  types::logger::testing::Capture logs_;
  std::shared_ptr<util::eventbus::Bus> bus_ = util::eventbus::New();
  std::pair<base::Context, base::CancelFunc> ctxPair_ = base::WithCancel(base::Background());
  base::Context& ctx_ = ctxPair_.first;
  base::CancelFunc& cancel_ = ctxPair_.second;
  std::string path_, sock_;
  std::unique_ptr<base::net::Listener> ln_;
  std::unique_ptr<Server> srv_;
  std::future<base::Error> run_;
};

}  // namespace

struct ServerTestPeer {
  static size_t Active(Server& s) {
    std::lock_guard lk(s.mu_);
    return s.activeReqs_.size();
  }
};

namespace {

bool ServerTest::WaitActive(size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ServerTestPeer::Active(*srv_) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ServerTest, ReadinessProbeAndRequestsWaitForTheBackend) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  CurlResult r = Curl("", "", "/server-status");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "{\"error\":\"backend not ready\"}\n");

  // Both wait: the probe with "wait", and any LocalAPI request.
  auto probe = CurlAsync("", "-i", "/server-status?wait=true");
  auto api = CurlAsync("", "", "/localapi/v0/no-such-route");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(api.wait_for(0s), std::future_status::timeout);
  srv_->SetLocalBackend(NewBackend());
  r = probe.get();
  EXPECT_EQ(r.code, 503);  // sent before the backend came; the body tells
  EXPECT_THAT(r.body, testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(r.body, testing::EndsWith("\r\n\r\n{}\n"));
  r = api.get();
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  r = Curl("", "", "/server-status");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{}\n");
  r = Curl("", "", "/elsewhere");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// Skips unless the suite's two users exist (root, with curl, setpriv and useradd).
#define REQUIRE_USERS()                                                           \
  do {                                                                            \
    if (!users().ok) GTEST_SKIP() << "needs root with curl, setpriv and useradd"; \
  } while (0)

// Whether s is prefix, a process id, then suffix.
bool IsInUseLine(const std::string& s, const std::string& prefix, const std::string& suffix) {
  if (!s.starts_with(prefix) || !s.ends_with(suffix)) return false;
  std::string pid = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
}

constexpr char kHold[] = "/localapi/v0/ipnsrv-test-hold";
constexpr char kWatch[] = "/localapi/v0/watch-vav-bus";
constexpr char kNoRoute[] = "/localapi/v0/no-such-route";

TEST_F(ServerTest, OneUserAtATimeWithLocalSystemBesideThem) {
  REQUIRE_USERS();
  const auto& u = users();
  srv_->SetLocalBackend(NewBackend());
  auto holdA = CurlAsync(u.a, "", kHold);
  ASSERT_TRUE(WaitActive(1));

  // A second process of A, and LocalSystem, are admitted beside A.
  EXPECT_EQ(Curl(u.a, "", kNoRoute).code, 404);
  EXPECT_EQ(Curl("", "", kNoRoute).code, 404);

  const std::string inUse = "Larkspire already in use by " + AccountText(u.a) + ", pid ";
  CurlResult r = Curl(u.b, "", "/localapi/v0/status");
  EXPECT_EQ(r.code, 401);
  EXPECT_TRUE(IsInUseLine(r.body, inUse, "\n")) << r.body;

  // B's watch gets the in-use line and is held until A's last request ends.
  auto watchB = CurlAsync(u.b, "", kWatch);
  EXPECT_EQ(watchB.wait_for(500ms), std::future_status::timeout);
  holds().Release();
  EXPECT_EQ(holdA.get().body, "held\n");
  ASSERT_EQ(watchB.wait_for(10s), std::future_status::ready);
  r = watchB.get();
  EXPECT_EQ(r.code, 200);
  ASSERT_THAT(r.body, testing::EndsWith("\n"));
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "exactly one line: " << r.body;
  vav::Notify n;
  ASSERT_EQ(base::json::Unmarshal(r.body, n), nullptr) << r.body;
  EXPECT_EQ(n.State, vav::State::InUseOtherUser);
  ASSERT_TRUE(n.ErrMessage);
  EXPECT_TRUE(IsInUseLine(*n.ErrMessage, inUse, "")) << *n.ErrMessage;
  EXPECT_FALSE(n.Version.empty());

  // With A gone, B is the current user.
  EXPECT_EQ(Curl(u.b, "", kNoRoute).code, 404);
  EXPECT_TRUE(WaitActive(0));
}

TEST_F(ServerTest, LoneLocalSystemRequestRefusesEveryUser) {
  REQUIRE_USERS();
  const auto& u = users();
  srv_->SetLocalBackend(NewBackend());
  auto holdSystem = CurlAsync("", "", kHold);
  ASSERT_TRUE(WaitActive(1));
  for (const std::string& user : {u.a, u.b}) {
    CurlResult r = Curl(user, "", kNoRoute);
    EXPECT_EQ(r.code, 401) << user;
    EXPECT_TRUE(IsInUseLine(r.body, "Larkspire already in use by NT AUTHORITY\\SYSTEM, pid ", "\n"))
        << user << ": " << r.body;
  }
  holds().Release();
  EXPECT_EQ(holdSystem.get().code, 200);
}

TEST_F(ServerTest, ServerModeKeepsOtherUsersOut) {
  REQUIRE_USERS();
  const auto& u = users();
  auto b = NewBackend();
  srv_->SetLocalBackend(b);
  auto holdA = CurlAsync(u.a, "", kHold);
  ASSERT_TRUE(WaitActive(1));
  vav::MaskedPrefs mp;
  mp.ForceDaemon = true;
  mp.ForceDaemonSet = true;
  ASSERT_TRUE(b->EditPrefsAs(mp, nullptr));
  holds().Release();
  holdA.get();
  ASSERT_TRUE(WaitActive(0));

  CurlResult r = Curl(u.b, "", kNoRoute);
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, base::Sprintf("Larkspire running in server mode (%q); connection from %q not "
                                  "allowed\n",
                                  AccountText(u.a), AccountText(u.b)));
}

}  // namespace
}  // namespace ipnserver
