/*
 * Checks the disconnect policy, the actors, client IDs and SID lookups within one process, then
 * pipe identity and refusals between two users. The policy decision runs over an in-memory table
 * and again over registry values in a child process. For the two-user part, the fixture starts a
 * copy of this binary as an unprivileged user, where IpnauthChild.Run takes its role from
 * environment variables. Parent and child must therefore agree on mode names and pipe paths, and
 * the child's assertions come back only as its exit status and output.
 */
#include "vav/ipnauth/ipnauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/io/io.h"
#include "base/net/pipe.h"
#include "safesocket/safesocket.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/source/testutil_test.h"
#include "util/syspolicy/syspolicy.h"
#include "winapi/errors.h"
#include "winapi/registry.h"
#include "winapi/sid.h"
#include "winapi/testutil_test.h"

namespace vav::ipnauth {
namespace {

namespace fs = std::filesystem;
namespace pk = util::syspolicy::pkey;

constexpr std::string_view kDefaultPipe =
    "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Brackwood\\brackwoodd";

using winapi::testutil::Shell;

// An empty owner gives a profile whose LocalUserID holds an empty string, which suits the policy
// tests because they do not look at ownership.
LoginProfileView Profile(std::string name, std::string owner) {
  LoginProfile p;
  p.Name = std::move(name);
  p.LocalUserID = WindowsUserID(std::move(owner));
  return p.View();
}

// A policy client answering the two always-on settings from a table.
class FakePolicy final : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  // Each key holds a value together with an error, so a test can stage a failed read as well as a
  // setting.
  std::map<std::string, std::pair<bool, base::Error>> values;
  std::pair<bool, base::Error> GetBoolean(const pk::Key& key, bool def) override {
    // A key missing from the table yields the caller's default and no error, like a setting nobody
    // configured.
    auto it = values.find(key);
    return it == values.end() ? std::make_pair(def, base::Error()) : it->second;
  }
};

TEST(CheckDisconnectPolicyTest, Table) {
  // Records audit calls. The function from Fn captures this, so the Audit must outlive it. The
  // entry is stored before fail is returned, which is why the failing row below still expects one
  // entry.
  struct Audit {
    std::vector<std::pair<std::string, std::string>> entries;
    base::Error fail;
    AuditLogFunc Fn() {
      return [this](const larkcfg::ClientAuditAction& a, std::string_view d) {
        entries.emplace_back(a, std::string(d));
        return fail;
      };
    }
  };
  auto named = NewWindowsActorWithToken(winapi::Token(0, 0, {}));
  ASSERT_TRUE(named);
  const base::Error boom = base::NewError("audit log unavailable");
  // An empty want_err means the disconnect is allowed. The rows walk the decision in order:
  // always-on off allows without logging, then the override must be enabled, then a reason must be
  // given, and then the audit log must accept the entry. With true, true, "maintenance" and a
  // failing log, the result is the log's own error.
  struct Case {
    bool enabled, override_;
    std::string reason;
    bool fail_audit;
    std::string want_err;
    size_t want_entries;
  } cases[] = {
      {false, false, "", false, "", 0},
      {false, true, "because", false, "", 0},
      {true, false, "because", false, "disconnect not allowed: always-on mode is enabled", 0},
      {true, true, "", false, "disconnect not allowed: reason required", 0},
      {true, true, "maintenance", false, "", 1},
      {true, true, "maintenance", true, "audit log unavailable", 1},
  };
  for (const Case& c : cases) {
    // Policy and log are new for each row, so entries from one row cannot count in the next.
    FakePolicy pol;
    pol.values[pk::AlwaysOn] = {c.enabled, nullptr};
    pol.values[pk::AlwaysOnOverrideWithReason] = {c.override_, nullptr};
    Audit audit;
    if (c.fail_audit) audit.fail = boom;
    base::Error err =
        CheckDisconnectPolicy(SelfActor(), Profile("work", ""), c.reason, audit.Fn(), pol);
    EXPECT_EQ(err ? err.String() : "", c.want_err) << c.enabled << c.override_ << c.reason;
    // Stops the test on a wrong count, because entries[0] is read next.
    ASSERT_EQ(audit.entries.size(), c.want_entries);
    if (c.want_entries) {
      EXPECT_EQ(audit.entries[0].first, "DISCONNECT_NODE");
      EXPECT_EQ(audit.entries[0].second, "\"work\" is being disconnected: maintenance");
    }
  }
  // With a user name the entry names who disconnects.
  FakePolicy on;
  on.values[pk::AlwaysOn] = {true, nullptr};
  on.values[pk::AlwaysOnOverrideWithReason] = {true, nullptr};
  Audit audit;
  // The first star unwraps the result and the second the owning pointer.
  ASSERT_EQ(CheckDisconnectPolicy(**named, Profile("work", ""), "fixing it", audit.Fn(), on),
            nullptr);
  ASSERT_EQ(audit.entries.size(), 1u);
  EXPECT_EQ(
      audit.entries[0].second,
      base::Sprintf("\"work\" is being disconnected by %q: fixing it", *(*named)->Username()));
  // A policy that cannot be read counts as off.
  FakePolicy broken;
  // The stored value is true, and with an empty reason that alone would refuse the disconnect. A
  // null result shows that the read error outweighs the value.
  broken.values[pk::AlwaysOn] = {true, base::NewError("type mismatch")};
  EXPECT_EQ(CheckDisconnectPolicy(SelfActor(), Profile("p", ""), "", nullptr, broken), nullptr);
}

// The same decision over the machine's registry policy, as the daemon reads it. The policy
// reader keeps a watcher thread for the rest of its process, so the check runs in a child.
int RegistryPolicyCheck() {
  // Set up before the first registry call and kept until the function returns, so the writes and
  // the policy reads all happen during its lifetime.
  util::syspolicy::source::testing::WinapiRoot root;
  auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood",
                               winapi::KEY_ALL_ACCESS);
  // Each stage has its own exit code, so a failure can be located from the parent: 2 for registry
  // set-up, 3 for the missing reason, 4 for a refused reason, 5 for the audit count. Testing k
  // first keeps the writes from going through a key that failed to open.
  if (!k || k->SetDWordValue(pk::AlwaysOn, 1) ||
      k->SetDWordValue(pk::AlwaysOnOverrideWithReason, 1)) {
    return 2;
  }
  int audits = 0;
  AuditLogFunc count = [&](const larkcfg::ClientAuditAction&, std::string_view) -> base::Error {
    audits++;
    return nullptr;
  };
  // Fetched only after both values are written, so the check does not depend on the reader
  // noticing a later change.
  auto& polc = util::syspolicy::Client();
  base::Error err = CheckDisconnectPolicy(SelfActor(), Profile("p", ""), "", count, polc);
  if (!err || err.String() != "disconnect not allowed: reason required") return 3;
  if (CheckDisconnectPolicy(SelfActor(), Profile("p", ""), "ticket 7", count, polc)) return 4;
  // The refused call must not log and the allowed one logs once, hence exactly 1.
  return audits == 1 ? 0 : 5;
}

TEST(CheckDisconnectPolicyDeathTest, RegistryPolicy) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine hive fixture needs root";
  // This style runs the binary anew for the child instead of continuing from a bare fork, so the
  // check starts in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips static destructors and exit handlers, which would otherwise run while the watcher
  // thread is still alive.
  EXPECT_EXIT(std::_Exit(RegistryPolicyCheck()), ::testing::ExitedWithCode(0), "");
}

TEST(ActorTest, WindowsActorAndSelf) {
  auto sys = NewWindowsActorWithToken(winapi::Token(0, 0, {}));
  ASSERT_TRUE(sys);
  WindowsActor& a = **sys;
  EXPECT_EQ(a.UserID().String(), "S-1-5-18");
  EXPECT_TRUE(a.IsLocalSystem());
  EXPECT_TRUE(a.IsLocalAdmin("ignored"));
  auto name = a.Username();
  ASSERT_TRUE(name) << name.error().String();
  EXPECT_NE(name->find('\\'), std::string::npos);
  EXPECT_EQ(a.CheckProfileAccess(Profile("p", "S-1-5-18"), ProfileAccess::Disconnect, nullptr),
            nullptr);
  // Being local system and an admin does not open another user's profile for Disconnect: the
  // profile owned by S-1-5-18 was accepted above, this one is refused.
  auto other =
      a.CheckProfileAccess(Profile("p", "S-1-5-21-1-2-3-1000"), ProfileAccess::Disconnect, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other.String(), "the target profile does not belong to the user");
  // The actor was built from a bare token, so it carries no client ID.
  EXPECT_FALSE(a.ClientID().second);
  EXPECT_EQ(a.Context().Err(), nullptr);
  ASSERT_EQ(a.Close(), nullptr);
  EXPECT_NE(a.Context().Err(), nullptr) << "Close did not end the actor's context";
  EXPECT_EQ(*a.Username(), *name) << "the name is looked up once";
  // The admin answer was true before Close and is false afterwards, unlike the name, which stays
  // available.
  EXPECT_FALSE(a.IsLocalAdmin(""));

  // An unelevated user: not an admin, even though the profile is its own.
  auto user = NewWindowsActorWithToken(winapi::Token(65534, 65534, {}));
  ASSERT_TRUE(user);
  EXPECT_FALSE((*user)->IsLocalSystem());
  EXPECT_FALSE((*user)->IsLocalAdmin(""));

  Actor& self = SelfActor();
  // The self actor is let in although the profile's owner "x" is not its own user ID, which is
  // empty. The generic lambda takes whatever arguments the audit function type passes.
  EXPECT_EQ(self.CheckProfileAccess(Profile("p", "x"), ProfileAccess::Disconnect,
                                    [](auto&&...) -> base::Error {
                                      ADD_FAILURE() << "SelfActor called the audit function";
                                      return nullptr;
                                    }),
            nullptr);
  EXPECT_FALSE(self.IsLocalAdmin("") || self.IsLocalSystem());
  EXPECT_EQ(self.UserID().String(), "");
  EXPECT_EQ(*self.Username(), "");
  // Ownership moves out of user here, so it must not be used afterwards. The wrapper hides the
  // ActorCloser interface from a dynamic_cast, yet still answers UserID for the actor inside.
  std::shared_ptr<Actor> wrapped = WithoutClose(std::shared_ptr<Actor>(std::move(*user)));
  EXPECT_EQ(dynamic_cast<ActorCloser*>(wrapped.get()), nullptr);
  EXPECT_EQ(wrapped->UserID(), winapi::UserSID(65534).String() == ""
                                   ? WindowsUserID()
                                   : WindowsUserID(winapi::UserSID(65534).String()));
}

TEST(ClientIDTest, TextAndJSON) {
  ClientID none;
  // The empty ID has two forms: "(none)" as text and null in JSON.
  EXPECT_EQ(none.String(), "(none)");
  EXPECT_EQ(*none.MarshalJSON(), "null");
  ClientID pid = ClientID::FromPID(4242);
  EXPECT_EQ(pid.String(), "4242");
  // A process ID is written as a JSON number, without quotes.
  EXPECT_EQ(*pid.MarshalJSON(), "4242");
  ClientID obj;
  ASSERT_EQ(obj.UnmarshalJSON(R"({"a": [1, "x"]})"), nullptr);
  // The value is written back in compact form, so the spaces of the input are gone.
  EXPECT_EQ(*obj.MarshalJSON(), R"({"a":[1,"x"]})");
  ClientID text;
  ASSERT_EQ(text.UnmarshalJSON(R"("cli")"), nullptr);
  EXPECT_EQ(text.String(), "cli");
  EXPECT_NE(text.UnmarshalJSON("{"), nullptr);
}

// A connection that did not come from the pipe endpoint is refused, naming its type readably.
TEST(GetConnIdentityTest, RefusesOtherConnectionsByType) {
  auto [a, b] = base::net::Pipe();
  auto id = GetConnIdentity({}, *a);
  ASSERT_FALSE(id);
  // The message contains the C++ type name, so renaming PipeConn or moving it to another namespace
  // changes this text.
  EXPECT_EQ(id.error().String(),
            "not a WindowsClientConn: *base::net::(anonymous namespace)::PipeConn");
}

TEST(LookupUserFromIDTest, UsersServiceAccountsAndMadeUpRecords) {
  auto nobody = LookupUserFromID({}, winapi::UserSID(65534).String());
  ASSERT_TRUE(nobody) << nobody.error().String();
  EXPECT_TRUE(nobody->Username.ends_with("\\nobody")) << nobody->Username;
  // The well-known service SIDs (LocalSystem, LocalService, NetworkService) must resolve to real
  // names, not to the placeholder record checked further down.
  for (std::string_view svc : {"S-1-5-18", "S-1-5-19", "S-1-5-20"}) {
    auto u = LookupUserFromID({}, svc);
    ASSERT_TRUE(u) << svc << ": " << u.error().String();
    EXPECT_FALSE(u->Username.starts_with("unknown-user-")) << svc;
  }
  // Text that is no SID gives an error; the placeholder is only for valid SIDs.
  EXPECT_FALSE(LookupUserFromID({}, "not-a-sid"));

  // A valid principal that is no user account: BUILTIN\Users.
  std::string ghost = "S-1-5-32-545";
  std::vector<std::string> lines;
  types::logger::Logf logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    lines.push_back(types::logger::FormatLine(f, a));
  };
  auto* metric =
      *util::clientmetric::GetOrNew("issue_869_workaround", util::clientmetric::Type::Counter);
  // The counter belongs to the whole process, so the test compares the increase and not the
  // absolute value.
  int64_t before = metric->Value();
  auto u = LookupUserFromID(logf, ghost);
  ASSERT_TRUE(u) << u.error().String();
  EXPECT_EQ(u->Uid, ghost);
  EXPECT_EQ(u->Username, "unknown-user-" + ghost);
  EXPECT_EQ(u->Name, "unknown user " + ghost);
  EXPECT_EQ(u->HomeDir, "");
  EXPECT_EQ(metric->Value(), before + 1);
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(lines[0].rfind("[warning] issue 869: ", 0), 0u);
}

// Runs inside the child process of the two-user test, as the created user.
TEST(IpnauthChild, Run) {
  const char* mode = std::getenv("LK_VAV_IPNAUTH_CHILD");
  // Keeps an ordinary run of the whole binary from executing the child's role. Child sets the mode
  // and the pipe path together, so the path is present whenever the mode is.
  if (!mode) GTEST_SKIP() << "only run as the helper of TwoUsersTest";
  std::string m = mode;
  std::string path = std::getenv("LK_VAV_IPNAUTH_PIPE");
  if (m == "connect") {
    auto c = safesocket::ConnectContext(base::Background(), path);
    ASSERT_TRUE(c) << c.error().String();
    // The child sends its own pid as decimal text, and the server compares it with the pid it got
    // from the connection.
    std::string msg = std::to_string(getpid());
    ASSERT_EQ((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err, nullptr);
    uint8_t b[8];
    // Waiting for the two-byte "ok" keeps the client connected until the server has identified it
    // and read the pid.
    EXPECT_EQ((*c)->Read(b).n, 2u);
  } else if (m == "listen-protected") {
    auto l = safesocket::Listen(path);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().String().find("run elevated or pass --socket with another pipe name"),
              std::string::npos)
        << l.error().String();
  } else if (m == "dial-refused") {
    auto c = safesocket::ConnectContext(base::Background(), path);
    ASSERT_FALSE(c);
    // Is looks through wrapping, so the refusal is recognised whatever text was added around it.
    EXPECT_TRUE(base::Is(c.error(), winapi::ErrAccessDenied)) << c.error().String();
  } else if (m == "current-user") {
    // This refusal concerns who owns the pipe, not whether it can be reached: S-1-5-18 is the SID
    // of the root server.
    auto c = safesocket::connectCurrentUser(base::Background(), path);
    ASSERT_FALSE(c);
    EXPECT_NE(
        c.error().String().find(": named pipe is owned by S-1-5-18, not by the current user "),
        std::string::npos)
        << c.error().String();
  } else {
    // A mistyped mode in the parent fails here instead of passing silently.
    FAIL() << "unknown mode " << m;
  }
}

// A server running as root and a client running as a user made for the test.
class TwoUsersTest : public ::testing::Test {
 protected:
  // TearDown runs even when this skips or fails halfway, so it relies on created_ and dir_ to know
  // what there is to undo.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
    if (Shell("command -v useradd setpriv").first != 0) GTEST_SKIP() << "useradd/setpriv missing";
    ::testing::TmpName tmpl("vav-ipnauth-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory for its owner only; the second user must be able to pass
    // through it to reach the home, the binary and the root directory.
    chmod(dir_.c_str(), 0755);
    ::testing::SweepTestUsers("vav");
    // The pid keeps names of concurrent runs apart: process 4242 creates vav4242.
    user_ = "vav" + std::to_string(getpid());
    home_ = dir_ + "/home";
    auto [rc, out] =
        Shell("useradd -M -N -s /usr/sbin/nologin -d " + home_ + " " + user_ + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    // Set directly after useradd succeeds, so the account is removed even if a later step fails.
    created_ = true;
    fs::create_directories(home_);
    Shell("chown " + user_ + " " + home_);
    // The command's output may end in a newline; stoul stops at the first character that is not a
    // digit.
    uid_ = uid_t(std::stoul(Shell("id -u " + user_).second));
    gid_ = gid_t(std::stoul(Shell("id -g " + user_).second));
    // The child runs a copy of this binary that the user can read.
    exe_ = dir_ + "/ipnauth_child";
    fs::copy_file("/proc/self/exe", exe_);
    chmod(exe_.c_str(), 0755);
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    chmod(root_.c_str(), 0755);
    // Set here for the server side; Child passes the same directory on, so both processes work
    // under one root and can meet at a pipe.
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LK_WINAPI_ROOT");
    if (created_) Shell("userdel " + user_ + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Runs the child in mode against pipe as the user; returns its exit status and output.
  std::pair<int, std::string> Child(std::string_view mode, std::string_view pipe) {
    // setpriv drops user, group and supplementary groups, and env -i leaves only the variables
    // listed here. The timeout turns a hang into a non-zero status. The single quotes keep the
    // shell from consuming the backslashes of the pipe name.
    return Shell(
        base::Sprintf("timeout 30 setpriv --reuid=%d --regid=%d --clear-groups env -i HOME=%s "
                      "LK_WINAPI_ROOT=%s LK_VAV_IPNAUTH_CHILD=%s LK_VAV_IPNAUTH_PIPE='%s' "
                      "ASAN_OPTIONS=detect_leaks=0 %s --gtest_filter=IpnauthChild.Run 2>&1",
                      uid_, gid_, home_, root_, mode, pipe, exe_));
  }

  std::string dir_, user_, home_, exe_, root_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(TwoUsersTest, IdentityAcrossUsersAndRefusals) {
  // The pipe exists before the child starts, so the child cannot dial too early.
  auto l = safesocket::Listen(kDefaultPipe);
  ASSERT_TRUE(l) << l.error().String();
  // Serving needs its own thread because Child blocks until the child process exits. Failures are
  // returned as text, so the comparison below prints them.
  auto served = std::async(std::launch::async, [&]() -> std::pair<std::string, int> {
    auto c = (*l)->Accept();
    if (!c) return {"accept: " + c.error().String(), 0};
    auto id = GetConnIdentity({}, **c);
    if (!id) return {"identity: " + id.error().String(), 0};
    char buf[32];
    auto r = (*c)->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    (void)(*c)->Write({reinterpret_cast<const uint8_t*>("ok"), 2});
    int child_pid = std::atoi(std::string(buf, r.n).c_str());
    // to_string of a bool gives 1 or 0, so a matching pid makes the text end in " 1".
    return {id->WindowsUserID().String() + " " + std::to_string(id->Pid() == child_pid), 0};
  });
  auto [rc, out] = Child("connect", kDefaultPipe);
  EXPECT_EQ(rc, 0) << out;
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get().first, winapi::UserSID(uid_).String() + " 1")
      << "the server did not see the client's SID and pid";

  auto [rc2, out2] =
      Child("listen-protected", "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\evil");
  // Status 0 means that the child's expectations held, that is, its attempt to listen was refused.
  // The same reading applies to the two refusals below.
  EXPECT_EQ(rc2, 0) << out2;

  std::string mine = "\\\\.\\pipe\\brackwood-" + winapi::Token::Process().User().String();
  auto cu = safesocket::ListenCurrentUser(mine);
  ASSERT_TRUE(cu) << cu.error().String();
  auto [rc3, out3] = Child("dial-refused", mine);
  EXPECT_EQ(rc3, 0) << out3;

  // A per-user pipe name of the user, but served (and owned) by root.
  std::string theirs = "\\\\.\\pipe\\brackwood-" + winapi::UserSID(uid_).String();
  // Plain Listen is used, so the name carries the user's SID while the owner is root, the mismatch
  // the child must detect.
  auto squat = safesocket::Listen(theirs);
  ASSERT_TRUE(squat) << squat.error().String();
  std::thread drain([&] {
    // Accepting lets the child's dial get through, so that the owner check is what refuses it.
    for (int i = 0; i < 5; i++) {
      auto c = (*squat)->Accept();
      if (!c) return;
    }
  });
  auto [rc4, out4] = Child("current-user", theirs);
  EXPECT_EQ(rc4, 0) << out4;
  (*squat)->Close();
  // Closing the listener makes a pending Accept fail and ends the loop; joining before that could
  // wait for connections that never come.
  drain.join();
}

}  // namespace
}  // namespace vav::ipnauth
