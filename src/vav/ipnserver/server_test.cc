// The VAV server on a real pipe, reached by curl as root (LocalSystem) and as two real users.
#include "vav/ipnserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http/h2_streams_testutil.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "control/controlclient/client.h"
#include "envknob/envknob.h"
#include "net/netmon/netmon.h"
#include "safesocket/safesocket.h"
#include "testing/testusers.h"
#include "testing/threads.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/actor.h"
#include "vav/ipnserver/idle_backend_test.h"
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
  // Who the server says the caller is.
  localapi::Register("ipnsrv-test-actor",
                     [](localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
                       auto* a = dynamic_cast<actor*>(h.Actor.get());
                       if (a == nullptr) {
                         w.WriteString("no actor\n");
                         return;
                       }
                       w.WriteString(base::Sprintf(
                           "user=%s system=%t client=%t reason=%q read=%t write=%t\n",
                           a->Username().value_or("?"), a->IsLocalSystem(), a->ClientID().second,
                           a->accessOverrideReason(), h.PermitRead, h.PermitWrite));
                     });
  // Whether the caller may disconnect a profile of no owner, of its own SID and of another's.
  localapi::Register("ipnsrv-test-disconnect",
                     [](localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
                       for (const std::string& owner :
                            {std::string(), h.Actor->UserID().value(), std::string("S-1-5-21-9")}) {
                         auto p = std::make_shared<vav::LoginProfile>();
                         p->LocalUserID = vav::WindowsUserID(owner);
                         base::Error err = h.Actor->CheckProfileAccess(
                             vav::LoginProfileView(p), vav::ipnauth::ProfileAccess::Disconnect,
                             nullptr);
                         w.WriteString((err ? err.String() : "ok") + "\n");
                       }
                     });
  return true;
}();

// The log host of this process: a loopback address of its own, set before anything reads it.
const std::string& LogHostAddr() {
  static const std::string* h =
      new std::string(base::Sprintf("127.%d.%d.9", (getpid() >> 8) & 0xff, getpid() & 0xff));
  return *h;
}
const bool kLogTargetSet = [] {
  setenv("LK_LOG_TARGET", ("https://" + LogHostAddr()).c_str(), 1);
  return true;
}();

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
    ::testing::SweepTestUsers("ipnsrv");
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
    srv_ = New(logs_.Logf(), types::logid::PublicID(), bus_, net::netmon::Monitor::NewStatic());
    Configure(*srv_);
    run_ = std::async(std::launch::async, [this] { return srv_->Run(ctx_, *ln_); });
  }
  // Adjusts the server before Run.
  virtual void Configure(Server&) {}
  void TearDown() override {
    holds().Release();
    cancel_();
    if (run_.valid()) run_.wait_for(10s);
    srv_.reset();
    bus_->Close();  // its router and clients refer to one another: only Close ends them
  }

  // A backend that never dials out.
  std::shared_ptr<ipnlocal::LocalBackend> NewBackend() {
    return testutil::NewIdleBackend(logs_.Logf());
  }

  // Runs curl on the pipe as user (root when empty) with extra arguments and the URL path (or
  // a whole URL).
  CurlResult Curl(const std::string& user, const std::string& args, const std::string& path) {
    std::string as =
        user.empty() ? ""
                     : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
    auto [rc, out] = Shell(base::Sprintf(
        "%stimeout 20 curl -sS --max-time 15 --unix-socket '%s' -w '\\n%%{http_code}' %s "
        "'%s' 2>&1",
        as, sock_, args, path.starts_with("http") ? path : "http://larkspire-localapi" + path));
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
  // Sends raw over a new pipe connection (as this process, root: LocalSystem) and returns what
  // comes back until the server closes or 5 s pass; the connection is handed to use, if given,
  // after the first reply bytes.
  std::string Raw(const std::string& raw) {
    auto c = safesocket::ConnectContext(base::Background(), path_);
    if (!c) return "dial: " + c.error().String();
    (*c)->WriteString(raw);
    (*c)->SetReadDeadline(base::Now().Add(5 * base::Second));
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    return out;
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
  // The requests waiting for SetLocalBackend.
  static size_t BackendWaiters(Server& s) {
    std::lock_guard lk(s.mu_);
    return s.backendWaiter_.waiters_.size();
  }
  // Enters a request under the given key, as admission would, without asking anything.
  static void Enter(Server& s, uintptr_t key, std::shared_ptr<vav::ipnauth::Actor> a) {
    std::lock_guard lk(s.mu_);
    s.activeReqs_[reinterpret_cast<const base::http::Request*>(key)] = std::move(a);
  }
  // Admission's check and, for a refusal, its text.
  static base::Error Check(Server& s, vav::ipnauth::Actor& a) {
    std::shared_ptr<vav::ipnauth::Actor> holder;
    base::Error err;
    {
      std::lock_guard lk(s.mu_);
      err = s.checkConnIdentityLocked(a, &holder);
    }
    return err ? s.describeRefusal(a, holder, err) : nullptr;
  }
  static void Clear(Server& s) {
    std::lock_guard lk(s.mu_);
    s.activeReqs_.clear();
  }
  static Server::connBounds& Bounds(Server& s) { return s.bounds_; }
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
  for (auto end = std::chrono::steady_clock::now() + 30s;
       ServerTestPeer::BackendWaiters(*srv_) < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ServerTestPeer::BackendWaiters(*srv_), 2u) << "both requests wait for the backend";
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

// An actor of a given SID, with a name that takes lookup to look up.
class FixedActor final : public vav::ipnauth::Actor {
 public:
  FixedActor(std::string sid, std::string name, std::chrono::milliseconds lookup = {})
      : sid_(std::move(sid)), name_(std::move(name)), lookup_(lookup) {}
  base::Error CheckProfileAccess(const vav::LoginProfileView&, vav::ipnauth::ProfileAccess,
                                 const vav::ipnauth::AuditLogFunc&) override {
    return nullptr;
  }
  std::pair<vav::ipnauth::ClientID, bool> ClientID() const override { return {}; }
  base::Context Context() const override { return base::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return sid_ == vav::ipnauth::kLocalSystemSID; }
  vav::WindowsUserID UserID() const override { return vav::WindowsUserID(sid_); }
  base::Result<std::string> Username() override {
    std::this_thread::sleep_for(lookup_);
    return name_;
  }

 private:
  std::string sid_, name_;
  std::chrono::milliseconds lookup_;
};

// Admission compares a newcomer with a user's request in flight, never with LocalSystem's that
// runs beside it; which entry the table yields first must not matter.
TEST_F(ServerTest, AdmissionComparesWithTheUserNotLocalSystem) {
  srv_->SetLocalBackend(NewBackend());
  auto system = std::make_shared<FixedActor>(std::string(vav::ipnauth::kLocalSystemSID), "SYSTEM");
  auto a = std::make_shared<FixedActor>("S-1-5-21-1-2-3-1001", "HOST\\a");
  auto b = std::make_shared<FixedActor>("S-1-5-21-1-2-3-1002", "HOST\\b");
  for (bool systemFirst : {true, false}) {
    SCOPED_TRACE(systemFirst ? "LocalSystem's entry first" : "A's entry first");
    ServerTestPeer::Clear(*srv_);
    ServerTestPeer::Enter(*srv_, systemFirst ? 0x10 : 0x20, system);
    ServerTestPeer::Enter(*srv_, systemFirst ? 0x20 : 0x10, a);
    EXPECT_EQ(ServerTestPeer::Check(*srv_, *a), nullptr);
    EXPECT_EQ(ServerTestPeer::Check(*srv_, *system), nullptr);
    base::Error err = ServerTestPeer::Check(*srv_, *b);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsInUseOtherUserError(err));
    EXPECT_EQ(err.String(), "Larkspire already in use by HOST\\a");
  }
  ServerTestPeer::Clear(*srv_);
}

// A refusal names the user who holds the daemon, and that name's look-up (a directory service
// may take long) keeps no other request from being admitted meanwhile.
TEST_F(ServerTest, ARefusalsNameLookupHoldsUpNoAdmission) {
  srv_->SetLocalBackend(NewBackend());
  auto a = std::make_shared<FixedActor>("S-1-5-21-1-2-3-1001", "HOST\\a", 500ms);
  auto b = std::make_shared<FixedActor>("S-1-5-21-1-2-3-1002", "HOST\\b");
  ServerTestPeer::Enter(*srv_, 0x10, a);
  auto refused = std::async(std::launch::async, [&] { return ServerTestPeer::Check(*srv_, *b); });
  std::this_thread::sleep_for(100ms);  // b's refusal is looking a's name up
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ServerTestPeer::Check(*srv_, *a), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(refused.get().String(), "Larkspire already in use by HOST\\a");
  ServerTestPeer::Clear(*srv_);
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
constexpr char kActor[] = "/localapi/v0/ipnsrv-test-actor";

TEST_F(ServerTest, OneUserAtATimeWithLocalSystemBesideThem) {
  REQUIRE_USERS();
  const auto& u = users();
  srv_->SetLocalBackend(NewBackend());
  auto holdA = CurlAsync(u.a, "", kHold);
  ASSERT_TRUE(WaitActive(1));

  // A second process of A, and LocalSystem, are admitted beside A.
  EXPECT_EQ(
      Curl(u.a, "", kActor).body,
      "user=" + AccountText(u.a) + " system=false client=true reason=\"\" read=true write=true\n");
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

// LocalSystem may take down a profile that its own requests made (one of no owner); a user only
// a profile of their own.
TEST_F(ServerTest, DisconnectNeedsTheProfilesOwner) {
  srv_->SetLocalBackend(NewBackend());
  constexpr char kDisconnect[] = "/localapi/v0/ipnsrv-test-disconnect";
  const std::string notOwner = "the target profile does not belong to the user\n";
  EXPECT_EQ(Curl("", "", kDisconnect).body, "ok\nok\n" + notOwner);
  if (!users().ok) return;
  EXPECT_EQ(Curl(users().a, "", kDisconnect).body, notOwner + "ok\n" + notOwner);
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
  srv_->SetLocalBackend(NewBackend());
  // A watches the bus and, from a second process, turns server mode on.
  auto watchA = CurlAsync(u.a, "-N --max-time 3", std::string(kWatch) + "?mask=2");
  ASSERT_TRUE(WaitActive(1));
  CurlResult edit = Curl(u.a, "-X PATCH -d '{\"ForceDaemonSet\":true,\"ForceDaemon\":true}'",
                         "/localapi/v0/prefs");
  ASSERT_EQ(edit.code, 200) << edit.body;
  EXPECT_THAT(watchA.get().body, testing::HasSubstr("\"SessionID\""));
  ASSERT_TRUE(WaitActive(0));

  CurlResult r = Curl(u.b, "", kNoRoute);
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, base::Sprintf("Larkspire running in server mode (%q); connection from %q not "
                                  "allowed\n",
                                  AccountText(u.a), AccountText(u.b)));
}

// Root set the node up in server mode (its profile binds no user): a user's read-only request
// is refused and must not switch the node to that user's empty profile, nor may the user reset
// its authentication.
TEST_F(ServerTest, ServerModeOfLocalSystemRefusesUsersAndKeepsTheProfile) {
  REQUIRE_USERS();
  const auto& u = users();
  auto lb = NewBackend();
  srv_->SetLocalBackend(lb);
  CurlResult edit = Curl("", "-X PATCH -d '{\"ForceDaemonSet\":true,\"ForceDaemon\":true}'",
                         "/localapi/v0/prefs");
  ASSERT_EQ(edit.code, 200) << edit.body;
  auto system = vav::ipnauth::LookupUserFromID(logs_.Logf(), vav::ipnauth::kLocalSystemSID);
  ASSERT_TRUE(system);
  const std::string refusal =
      base::Sprintf("Larkspire running in server mode (%q); connection from %q not allowed\n",
                    system->Username, AccountText(u.b));
  for (const auto& [args, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/localapi/v0/status"}, {"-X POST", "/localapi/v0/reset-auth"}}) {
    CurlResult r = Curl(u.b, args, path);
    EXPECT_EQ(r.code, 401) << path;
    EXPECT_EQ(r.body, refusal) << path;
  }
  EXPECT_TRUE(lb->Prefs().ForceDaemon()) << "the node left root's profile";
  EXPECT_THAT(logs_.Matching("disconnecting Larkspire"), testing::IsEmpty());
  EXPECT_TRUE(WaitActive(0));
}

// Four connections per user, so that the test sees the bound act.
class ServerConnLimitTest : public ServerTest {
 protected:
  void Configure(Server& s) override { ServerTestPeer::Bounds(s).perUser = 4; }
  // Opens n connections to the pipe as user and writes nothing; prints how many the server
  // closed within a second and holds the rest for hold seconds more. The first line of output
  // comes back once the count is known; the rest (until exit) through the future.
  std::pair<std::string, std::future<std::string>> HoldConnections(const std::string& user, int n,
                                                                   int hold) {
    std::string script = base::Sprintf(
        "import socket, time, select\n"
        "ss = []\n"
        "for i in range(%d):\n"
        "    s = socket.socket(socket.AF_UNIX); s.connect('%s'); ss.append(s)\n"
        "time.sleep(1)\n"
        "r, _, _ = select.select(ss, [], [], 0)\n"
        "closed = sum(1 for s in r if s.recv(1, socket.MSG_DONTWAIT) == b'')\n"
        "print('closed=%%d open=%%d' %% (closed, len(ss) - closed), flush=True)\n"
        "time.sleep(%d)\n",
        n, sock_, hold);
    std::string cmd = base::Sprintf(
        "setpriv --reuid=%s --regid=%s --clear-groups timeout 30 /usr/bin/python3 -c \"%s\" 2>&1",
        user, user, script);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {"popen failed", std::future<std::string>()};
    char line[256] = {};
    std::string first = fgets(line, sizeof line, p) ? line : "";
    auto rest = std::async(std::launch::async, [p] {
      std::string out;
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
      return out;
    });
    return {first, std::move(rest)};
  }
};

// A user's connections beyond the bound are closed at once, before they take a thread; that
// user's others, other users and LocalSystem are still served, and the user is again once
// connections close.
TEST_F(ServerConnLimitTest, ConnectionsOfOneUserAreBounded) {
  REQUIRE_USERS();
  const auto& u = users();
  srv_->SetLocalBackend(NewBackend());
  auto [counts, rest] = HoldConnections(u.a, 10, 2);
  EXPECT_EQ(counts, "closed=6 open=4\n");
  EXPECT_EQ(Curl(u.a, "", kNoRoute).code, 0) << "the user's fifth connection was served";
  for (int i = 0; i < 6; i++) EXPECT_EQ(Curl("", "", kNoRoute).code, 404) << "LocalSystem";
  EXPECT_EQ(Curl(u.b, "", kNoRoute).code, 404) << "another user";
  ASSERT_TRUE(rest.valid());
  rest.wait();
  // The server sees the held connections end, and the user is served again.
  int code = 0;
  for (int i = 0; i < 50 && (code = Curl(u.a, "", kNoRoute).code) != 404; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(code, 404);
  EXPECT_THAT(logs_.Matching("refusing more until some close"), testing::SizeIs(1));
}

// HTTP/2 streams count against the same bound: each connection's first stream rides on the
// connection, every further open stream takes one more of the user's four, and the rest are
// refused at once (REFUSED_STREAM) while LocalSystem is still served. SETTINGS caps a
// connection's streams at the bound too.
TEST_F(ServerConnLimitTest, StreamsOfOneUserAreBounded) {
  REQUIRE_USERS();
  if (Shell("/usr/bin/python3 -c 'import h2'").first != 0) GTEST_SKIP() << "python3-h2 is missing";
  const auto& u = users();
  srv_->SetLocalBackend(NewBackend());
  std::string cmd =
      base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups timeout 30 %s 2>&1", u.a, u.a,
                    base::http::testutil::H2StreamsCommand(
                        base::Sprintf("'%s' 2 6 /localapi/v0/ipnsrv-test-hold 1 5 2", sock_)));
  auto flood = std::async(std::launch::async, [&] { return Shell(cmd); });
  // While the user's streams are held, root is served.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Curl("", "", kNoRoute).code, 404) << "LocalSystem";
  auto [rc, out] = flood.get();
  EXPECT_EQ(rc, 0) << out;
  // 2 connections, 6 streams each, 4 admitted by SETTINGS per connection: 2 + 2 held.
  EXPECT_EQ(out, "conns=2 limited=4 reset7=4 status200=4 unanswered=0\n");
  int code = 0;
  for (int i = 0; i < 50 && (code = Curl(u.a, "", kNoRoute).code) != 404; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(code, 404) << "the user is served again once the streams end";
}

using ::testing::ThreadCount;

// Pipe connections that wait for a request (none yet, part of a header, or the next one after
// an answer) hold no thread of the server's.
TEST_F(ServerTest, WaitingConnectionsHoldNoThreads) {
  srv_->SetLocalBackend(NewBackend());
  auto first = Raw("GET /server-status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  std::this_thread::sleep_for(300ms);
  const int rest = ThreadCount();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
  const std::string partial =
      "GET /localapi/v0/ipnsrv-test-actor HTTP/1.1\r\nHost: larkspire-localapi\r\n";
  const std::string whole = partial + "\r\n";
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < 300; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i % 3 == 0) continue;
    const std::string& req = i % 3 == 1 ? partial : whole;
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    if (i % 3 == 2) {
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1024];
      ssize_t k = read(fd, buf, sizeof buf);
      answered += k > 0 && std::string_view(buf, size_t(k)).starts_with("HTTP/1.1 200");
    }
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answered, 100);
  EXPECT_LE(ThreadCount(), rest + 8) << "threads held by 300 waiting connections";
  for (int fd : fds) close(fd);
}

// Short timeouts, so that the test sees them act.
class ServerTimeoutsTest : public ServerTest {
 protected:
  void Configure(Server& s) override {
    auto& b = ServerTestPeer::Bounds(s);
    b.readHeader = 300 * base::Millisecond;
    b.idle = 300 * base::Millisecond;
  }
};

// Connections that send no request, or only part of a header, or nothing after a request, are
// closed after the timeouts; a VAV-bus watch, a request being served, runs on past them.
TEST_F(ServerTimeoutsTest, IdleAndSlowConnectionsTimeOutButAWatchRuns) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  srv_->SetLocalBackend(NewBackend());
  struct Case {
    const char* what;
    std::string send;
    std::string want;  // what the reply begins with
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", "", ""},
           {"part of a header", "GET /localapi/v0/status HTTP/1.1\r\nHost: x\r\n", ""},
           {"a request, then nothing", "GET /server-status HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 200 OK"},
       }) {
    auto start = std::chrono::steady_clock::now();
    std::string got = Raw(c.send);  // reads until the server closes, or for at most 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what << " was not closed";
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
  }
  CurlResult watch = Curl("", "-N --max-time 2", kWatch);
  EXPECT_EQ(watch.rc, 28) << "the watch did not run until the client gave up: " << watch.body;
  EXPECT_EQ(watch.code, 200);
}

TEST_F(ServerTest, ReasonHeaderMustBeBase64) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  srv_->SetLocalBackend(NewBackend());
  struct Case {
    std::string header;
    int code;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"-H 'X-Larkspire-Reason: not base64!'", 400, "invalid reason header\n"},
           {"-H 'X-Larkspire-Reason: bWFpbnRlbmFuY2U'", 400,
            "invalid reason header\n"},  // unpadded
           {"-H 'X-Larkspire-Reason: bWFpbnRlbmFuY2U='", 404, "404 page not found\n"},
       }) {
    CurlResult r = Curl("", c.header, kNoRoute);
    EXPECT_EQ(r.code, c.code) << c.header;
    EXPECT_EQ(r.body, c.body) << c.header;
  }
  EXPECT_TRUE(WaitActive(0));  // a refused header still released its admission

  // A decoded reason reaches the request's actor, for that request only.
  const std::string me = "user=NT AUTHORITY\\SYSTEM system=true client=true ";
  EXPECT_EQ(Curl("", "-H 'X-Larkspire-Reason: bWFpbnRlbmFuY2U='", kActor).body,
            me + "reason=\"maintenance\" read=true write=true\n");
  EXPECT_EQ(Curl("", "-H 'X-Larkspire-Reason;'", kActor).body,  // present but empty
            me + "reason=\"\" read=true write=true\n");
}

TEST_F(ServerTest, StatusPageOnlyForNumericOrLocalhostHosts) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  srv_->SetLocalBackend(NewBackend());
  struct Case {
    std::string host;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"localhost:8080", 200},
                                         {"127.0.0.1", 200},
                                         {"[::1]:80", 200},
                                         {"", 200},
                                         {"localhost", 403},
                                         {"example.com", 403},
                                         {"10.0.0.1.nip.io:80", 403}}) {
    CurlResult r = Curl("", "-i -H 'Host: " + c.host + "'", "/");
    EXPECT_EQ(r.code, c.code) << c.host;
    if (c.code == 200) {
      EXPECT_THAT(r.body, testing::HasSubstr("Content-Security-Policy: default-src 'none';"));
      EXPECT_THAT(r.body, testing::HasSubstr("X-Frame-Options: DENY"));
      EXPECT_THAT(r.body, testing::HasSubstr("Content-Type: text/html; charset=utf-8"));
      EXPECT_THAT(r.body, testing::HasSubstr("<html"));
    } else {
      EXPECT_THAT(r.body, testing::EndsWith("\r\n\r\ninvalid host\n")) << c.host;
    }
  }
}

// The platform name decides CONNECT, the page at "/" and the LocalAPI rights.
TEST_F(ServerTest, OtherPlatformsGetNoTunnelAndTheFixedPage) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  srv_->SetLocalBackend(NewBackend());
  envknob::Setenv("LK_DEBUG_FAKE_GOOS", "linux");
  CurlResult page = Curl("", "", "/");
  std::string conn = Raw("CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\nConnection: close\r\n\r\n");
  envknob::Setenv("LK_DEBUG_FAKE_GOOS", "");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body,
            "<html><title>Larkspire</title><body><h1>Larkspire</h1>This is the local Larkspire "
            "daemon.\n");
  EXPECT_THAT(conn, testing::StartsWith("HTTP/1.1 405 "));
  EXPECT_THAT(conn, testing::EndsWith("\r\n\r\nbad method for platform\n"));
}

TEST_F(ServerTest, ConnectReachesTheLogHostOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen on port 443";
  srv_->SetLocalBackend(NewBackend());
  const std::string target = LogHostAddr() + ":443";
  auto connect = [&](const std::string& to, const std::string& then = "") {
    return Raw("CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\nConnection: close\r\n\r\n" +
               then);
  };
  for (const std::string& bad : {LogHostAddr() + ":80", std::string("example.com:443")}) {
    std::string out = connect(bad);
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 403 ")) << bad;
    EXPECT_THAT(out, testing::EndsWith("\r\n\r\nBad CONNECT target.\n")) << bad;
  }
  std::string out = connect(target);  // nobody listens there yet
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 502 "));
  EXPECT_THAT(out, testing::EndsWith("\r\n\r\nConnect failure\n"));

  auto l = base::net::Listen("tcp", target);
  ASSERT_TRUE(l) << l.error().String();
  base::http::Server logHost;
  logHost.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    w.WriteString("log host saw " + r.Method + " " + r.URL.Path + "\n");
  };
  std::thread serve([&] { logHost.Serve(**l); });
  // The tunnelled request follows the CONNECT in the same write: the bytes the server read
  // ahead must reach the log host first.
  out = connect(target, "GET /c HTTP/1.1\r\nHost: log\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, testing::EndsWith("log host saw GET /c\n"));
  logHost.Close();
  serve.join();
  EXPECT_THAT(logs_.Matching("invalid CONNECT target"), testing::SizeIs(2));
}

TEST_F(ServerTest, ShutdownEventClosesTheListener) {
  if (Shell("command -v curl").first != 0) GTEST_SKIP() << "curl is not installed";
  srv_->SetLocalBackend(NewBackend());
  ASSERT_EQ(Curl("", "", "/server-status").code, 200);
  auto cli = bus_->Client("test");
  util::eventbus::Publish<localapi::Shutdown>(cli)->Publish(localapi::Shutdown{});
  ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
  base::Error err = run_.get();
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(ctx_.Err(), nullptr);
  EXPECT_NE(Curl("", "", "/server-status").rc, 0);  // nobody listens
  cli->Close();
}

}  // namespace
}  // namespace ipnserver
