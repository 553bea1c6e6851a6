// Desktop sessions against python3-dbusmock's logind template on a private bus of the test's own
// (never the machine's): the manager's table and callbacks, and the extension's re-picks,
// policy stores and background profile.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "testing/child.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/desktop/sessions.h"
#include "vav/ipnext/ipnext.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "winapi/errors.h"
#include "winapi/sid.h"
#include "winapi/testutil_test.h"
#include "winapi/wtsapi.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using winapi::testutil::Shell;

constexpr uid_t kDaemonUID = 1;      // Debian's "daemon" account
constexpr uid_t kNobodyUID = 65534;  // Debian's "nobody" account

std::string SID(uid_t uid) { return winapi::UserSID(uid).String(); }
std::string Account(uid_t uid) {
  auto a = winapi::LookupAccountSid(winapi::UserSID(uid));
  return a ? a->domain + "\\" + a->name : "";
}

// Drives the mock: adds, removes, locks and unlocks sessions, emitting logind's signals.
constexpr char kDriver[] = R"PY(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
MOCK = 'org.freedesktop.DBus.Mock'
mgr = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
cmd, sid = sys.argv[2], sys.argv[3]
path = '/org/freedesktop/login1/session/' + ''.join(
    c if c.isalnum() else '_%02x' % ord(c) for c in sid)
def emit(name):
    mgr.EmitSignal('org.freedesktop.login1.Manager', name, 'so', [sid, dbus.ObjectPath(path)],
                   dbus_interface=MOCK)
if cmd in ('add', 'add-quiet'):
    mgr.AddSession(sid, 'seat0', dbus.UInt32(int(sys.argv[4])), sys.argv[5], sys.argv[6] == '1',
                   dbus_interface=MOCK)
    if cmd == 'add':
        emit('SessionNew')
elif cmd in ('remove', 'gone'):
    if cmd == 'remove':
        mgr.RemoveObject(path, dbus_interface=MOCK)
    emit('SessionRemoved')
elif cmd in ('Lock', 'Unlock'):
    getattr(bus.get_object('org.freedesktop.login1', path), cmd)(
        dbus_interface='org.freedesktop.login1.Session')
elif cmd == 'hint':
    bus.get_object('org.freedesktop.login1', path).SetLockedHint(
        sys.argv[4] == '1', dbus_interface='org.freedesktop.login1.Session')
)PY";

// A private bus with logind's mock on it, named by this process's id.
class LogindMock {
 public:
  // A bus where logind can be started on demand (as on a systemd machine) unless activatable is
  // false; the test starts it itself.
  explicit LogindMock(bool activatable = true) {
    ::testing::TmpName tmpl("ipnsrv-desktop.XXXXXX");
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    addr_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/drive.py") << kDriver;
    std::filesystem::create_directory(dir_ + "/services");
    if (activatable) {
      std::ofstream(dir_ + "/services/org.freedesktop.login1.service")
          << "[D-BUS Service]\nName=org.freedesktop.login1\nExec=/bin/false\n";
    }
    std::ofstream(dir_ + "/bus.conf") << base::Sprintf(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>%s</listen><servicedir>%s/services</servicedir>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
        addr_, dir_);
    pid_t pid = testing::SpawnLogged(
        {"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"}, dir_ + "/dbus.log");
    for (int i = 0; pid > 0 && i < 200 && busPID_ == 0; i++) {
      if (std::filesystem::exists(dir_ + "/bus")) busPID_ = pid;
      std::this_thread::sleep_for(10ms);
    }
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldAddr_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", addr_.c_str(), 1);
  }
  ~LogindMock() {
    StopLogind();
    if (busPID_ > 0) {
      kill(busPID_, SIGTERM);
      waitpid(busPID_, nullptr, 0);
    }
    if (oldAddr_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddr_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool BusUp() const { return busPID_ > 0; }

  // Starts the logind template and waits until it owns its name.
  bool StartLogind() {
    mockPID_ = testing::SpawnLogged(
        {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        dir_ + "/mock.log", {"DBUS_SYSTEM_BUS_ADDRESS=" + addr_});
    if (mockPID_ <= 0) return false;
    for (int i = 0; i < 200; i++) {
      auto [hrc, hout] = Shell(base::Sprintf(
          "dbus-send --bus=%s --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.login1 2>/dev/null",
          addr_));
      if (hout.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  void StopLogind() {
    if (mockPID_ > 0) {
      kill(mockPID_, SIGTERM);
      waitpid(mockPID_, nullptr, 0);
    }
    mockPID_ = 0;
  }
  // Runs one driver command ("add 3 1 daemon 1", "Lock 3", "remove 3").
  void Drive(const std::string& args) {
    auto [rc, out] =
        Shell(base::Sprintf("/usr/bin/python3 %s/drive.py %s %s 2>&1", dir_, addr_, args));
    EXPECT_EQ(rc, 0) << args << ": " << out;
  }

 private:
  std::string dir_, addr_;
  std::optional<std::string> oldAddr_;
  int busPID_ = 0;
  int mockPID_ = 0;
};

// What the callbacks saw, in order.
class Recorder {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until n lines are in (at most 10 s) and returns them all.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

std::string Describe(const Session& s) {
  return base::Sprintf("%d %s %s", s.ID, String(s.Status), s.User ? s.User->UserID().String() : "");
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v dbus-daemon dbus-send").first != 0 ||
        Shell("/usr/bin/python3 -c 'import dbusmock'").first != 0) {
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    }
    ASSERT_TRUE(mock_.BusUp());
  }
  types::logger::testing::Capture logs_;
  LogindMock mock_;
};

TEST_F(DesktopTest, ManagerFollowsSignInLockUnlockAndSignOut) {
  ASSERT_TRUE(mock_.StartLogind());
  mock_.Drive(base::Sprintf("add-quiet 1 %d daemon 1", kDaemonUID));   // at the console
  mock_.Drive(base::Sprintf("add-quiet c2 %d nobody 0", kNobodyUID));  // switched away from
  Recorder inits, states;  // outlive the manager, whose clean-ups they record
  auto sm = NewSessionManager(logs_.Logf());
  auto unInit = sm->RegisterInitCallback([&](const Session& s) {
    inits.Add(Describe(s));
    return std::function<void()>([&inits, d = Describe(s)] { inits.Add("cleanup " + d); });
  });
  ASSERT_TRUE(unInit) << unInit.error().String();
  auto unState = sm->RegisterStateCallback([&](const Session& s) { states.Add(Describe(s)); });
  ASSERT_TRUE(unState);
  // Known sessions are replayed to each callback as it registers.
  const std::string c2 = base::Sprintf("%d", 0x10000);
  EXPECT_THAT(inits.Lines(), testing::UnorderedElementsAre("1 Foreground " + SID(kDaemonUID),
                                                           c2 + " Background " + SID(kNobodyUID)));
  EXPECT_THAT(states.Wait(2), testing::SizeIs(2));

  mock_.Drive("Lock 1");
  mock_.Drive("Unlock 1");
  mock_.Drive("hint 1 1");  // a screen locker's report
  mock_.Drive(base::Sprintf("add 5 %d daemon 1", kDaemonUID));
  mock_.Drive(base::Sprintf("add-quiet 7 %d nobody 1", kNobodyUID));
  mock_.Drive("Lock 7");  // first heard of by its lock: created, then locked
  mock_.Drive("remove 5");
  mock_.Drive("gone 9");  // never known: nothing
  const std::string d = SID(kDaemonUID), n = SID(kNobodyUID);
  auto got = states.Wait(9);
  ASSERT_THAT(got, testing::SizeIs(9));
  EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()),
              testing::ElementsAre("1 Background " + d, "1 Foreground " + d, "1 Background " + d,
                                   "5 Foreground " + d, "7 Foreground " + n, "7 Background " + n,
                                   "5 Closed " + d));
  EXPECT_THAT(inits.Lines(), testing::Contains("cleanup 5 Foreground " + d));

  // Close runs the remaining clean-ups and tells the state callbacks nothing.
  ASSERT_EQ(sm->Close(), nullptr);
  EXPECT_THAT(inits.Lines(), testing::Contains("cleanup 1 Foreground " + d));
  EXPECT_THAT(states.Lines(), testing::SizeIs(9));
  EXPECT_THAT(logs_.Matching("[unexpected]"), testing::IsEmpty());
}

TEST_F(DesktopTest, InitialisationWaitsForLogindAndRemembersFailure) {
  auto sm = NewSessionManager(logs_.Logf());
  std::atomic<bool> done{false};
  std::thread reg([&] {
    auto un = sm->RegisterStateCallback([](const Session&) {});
    EXPECT_TRUE(un) << un.error().String();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());  // logind is not on the bus yet
  ASSERT_TRUE(mock_.StartLogind());
  reg.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(sm->RegisterInitCallback(nullptr).error().String(), "nil callback");
  sm->Close();

  // A bus that knows no logind never becomes ready: the initialisation fails at once.
  {
    LogindMock noLogind(false);
    ASSERT_TRUE(noLogind.BusUp());
    auto r = NewSessionManager(logs_.Logf())->RegisterStateCallback([](const Session&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "WTS is not ready: OpenEvent(\"Global\\\\TermSrvReadyEvent\"): " +
                                      winapi::MakeErrno(winapi::ERROR_FILE_NOT_FOUND).String());
  }

  // Without a bus the initialisation fails, and stays failed.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ipnsrv-bus", 1);
  auto broken = NewSessionManager(logs_.Logf());
  auto r = broken->RegisterStateCallback([](const Session&) {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), testing::StartsWith("WTS is not ready: "));
  EXPECT_EQ(broken->RegisterInitCallback([](const Session&) { return nullptr; }).error(),
            r.error());
}

// The host side the extension uses: re-pick reasons are recorded, hooks kept.
class FakeProfiles : public ipnext::ProfileServices {
 public:
  vav::PrefsView CurrentPrefs() override { return {}; }
  std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() override {
    return {vav::LoginProfileView(), vav::PrefsView()};
  }
  void SwitchToBestProfileAsync(std::string reason) override { reasons.Add(std::move(reason)); }
  Recorder reasons;
};
class FakeHost : public ipnext::Host {
 public:
  ipnext::AuditLogFunc AuditLogger() override { return {}; }
  void AuthReconfigAsync() override {}
  ipnext::ExtensionServices& Extensions() override { std::abort(); }
  ipnext::Hooks& Hooks() override { return hooks; }
  ipnext::NodeBackend& NodeBackend() override { std::abort(); }
  ipnext::ProfileServices& Profiles() override { return profiles; }
  void SendNotifyAsync(vav::Notify) override {}
  ipnext::Hooks hooks;
  FakeProfiles profiles;
};
class FakeSafeBackend : public ipnext::SafeBackend {
 public:
  base::Clock& Clock() override { return base::RealClock(); }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return ""; }
};
// The profiles the resolver may choose from: the current one is owned by owner.
class FakeProfileStore : public ipnext::ProfileStore {
 public:
  explicit FakeProfileStore(uid_t owner) : current(Profile("cur", owner)) {}
  static vav::LoginProfileView Profile(std::string id, uid_t uid) {
    auto p = std::make_shared<vav::LoginProfile>();
    p->ID = vav::ProfileID(std::move(id));
    p->LocalUserID = vav::WindowsUserID(SID(uid));
    return vav::LoginProfileView(std::move(p));
  }
  vav::PrefsView CurrentPrefs() override { return {}; }
  vav::LoginProfileView CurrentProfile() override { return current; }
  vav::WindowsUserID CurrentUserID() override { return {}; }
  vav::LoginProfileView DefaultUserProfile(const vav::WindowsUserID& uid) override {
    auto it = defaults.find(uid.String());
    return it == defaults.end() ? vav::LoginProfileView() : it->second;
  }
  vav::LoginProfileView current;
  std::map<std::string, vav::LoginProfileView> defaults;
};
// A policy client with AlwaysOn.Enabled set as asked.
class AlwaysOnPolicy : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  std::pair<bool, base::Error> GetBoolean(const util::syspolicy::pkey::Key& key,
                                          bool def) override {
    if (key == util::syspolicy::pkey::AlwaysOn) return {on.load(), {}};
    return {def, {}};
  }
  std::atomic<bool> on{false};
};

TEST_F(DesktopTest, ExtensionQueuesRepicksAndResolvesTheBackgroundProfile) {
  ASSERT_TRUE(mock_.StartLogind());
  mock_.Drive(base::Sprintf("add-quiet 1 %d daemon 1", kDaemonUID));
  const ipnext::Definition* def = nullptr;
  for (const auto* d : ipnext::Extensions()) {
    if (d->Name() == "desktop-sessions") def = d;
  }
  ASSERT_NE(def, nullptr) << "the extension registers itself at start";
  ASSERT_TRUE(Registered());
  FakeSafeBackend sb;
  auto ext = def->MakeExtension(logs_.Logf(), sb);
  ASSERT_TRUE(ext) << ext.error().String();
  FakeHost host;
  ASSERT_EQ((*ext)->Init(host), nullptr);

  const std::string daemon = Account(kDaemonUID), nobody = Account(kNobodyUID);
  mock_.Drive("Lock 1");
  mock_.Drive(base::Sprintf("add 4 %d nobody 1", kNobodyUID));  // fast user switching
  ASSERT_THAT(host.profiles.reasons.Wait(3),
              testing::ElementsAre(daemon + " signed in to session 1", daemon + " locked session 1",
                                   nobody + " signed in to session 4"));
  EXPECT_THAT(logs_.Matching("desktop-sessions: "), testing::Not(testing::IsEmpty()));

  // The resolver: nothing without always-on; with it, a Foreground user other than the owner
  // wins with their default profile; with none, the owner's locked session keeps the current.
  AlwaysOnPolicy policy;
  util::syspolicy::policyclient::Set(&policy);
  FakeProfileStore ps(kDaemonUID);
  ps.defaults[SID(kNobodyUID)] = FakeProfileStore::Profile("nobodys", kNobodyUID);
  auto resolve = [&] {
    auto fns = host.hooks.BackgroundProfileResolvers.Funcs();
    if (fns.size() != 1) return "hooks: " + std::to_string(fns.size());
    vav::LoginProfileView p = fns[0](ps);
    return p.Valid() ? p.ID().String() : "";
  };
  EXPECT_EQ(resolve(), "");
  policy.on = true;
  EXPECT_EQ(resolve(), "nobodys");
  ps.defaults.clear();  // B has no profile: none, not the current one
  EXPECT_EQ(resolve(), "");
  mock_.Drive("remove 4");
  ASSERT_THAT(host.profiles.reasons.Wait(4),
              testing::Contains(nobody + " signed out from session 4"));
  EXPECT_EQ(resolve(), "cur");  // only the owner, locked
  mock_.Drive("Unlock 1");
  ASSERT_THAT(host.profiles.reasons.Wait(5), testing::SizeIs(5));
  EXPECT_EQ(resolve(), "cur");
  util::syspolicy::policyclient::Set(nullptr);

  ASSERT_EQ((*ext)->Shutdown(), nullptr);
  EXPECT_THAT(host.profiles.reasons.Lines(), testing::SizeIs(5));  // no reports of the close
}

}  // namespace
}  // namespace desktop
