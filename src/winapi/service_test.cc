/*
 * Runs the service dispatcher, its controls and the stored definitions against Host, a handler
 * that records what it receives. Most ServiceTest cases call RunService on a second thread, wait
 * for SERVICE_RUNNING, send controls from the test's thread, and join before they read the
 * handler's plain fields. One case instead forks and executes this same binary, which
 * ServiceHostMode turns into a service host, so that controls cross a process boundary. The
 * ServiceDefinitionTest cases work in a temporary directory named through two environment
 * variables.
 */
#include "winapi/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"
#include "winapi/token.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;
constexpr base::Duration kSecond(1'000'000'000);

// The service host's handler shape: running accepts stop and session change; stop and the
// custom control 128 end it; interrogate and session change are answered with their status.
class Host : public ServiceHandler {
 public:
  Exit Execute(const std::vector<std::string>&, ControlQueue& requests,
               StatusSink& status) override {
    runs++;
    status.Report({SERVICE_START_PENDING});
    // The dispatcher calls Execute again on the same object, so the count carries over: with 3,
    // runs 1 to 3 return code 1 and run 4 reports running.
    if (fail_runs > 0) {
      fail_runs--;
      return {false, 1};
    }
    // The mask is 0x1 | 0x80 = 0x81, which the tests compare with; shutdown (0x4) is absent, so
    // ControlService must refuse it.
    status.Report({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE});
    for (;;) {
      auto r = requests.Receive();
      // With no timeout given, an empty result can only come from a Wake, which is no reason to
      // stop.
      if (!r) continue;
      seen.push_back(r->cmd);
      switch (r->cmd) {
        case SERVICE_CONTROL_STOP:
        case 128:
          status.Report({SERVICE_STOP_PENDING});
          return {};
        case SERVICE_CONTROL_SESSIONCHANGE:
          session_event = r->event_type;
          session_id = r->event_data;
          [[fallthrough]];
        case SERVICE_CONTROL_INTERROGATE:
          // Hands back the status that came with the request, so state and accepted controls stay
          // as they were.
          status.Report(r->current_status);
          break;
      }
    }
  }
  // Atomic because RecoveryRestartsAfterFailures reads it while the service thread still runs.
  std::atomic<int> runs{0};
  int fail_runs = 0;
  // Filled without a lock by the thread in Execute; read it only after RunService has returned or
  // its thread is joined.
  std::vector<uint32_t> seen;
  uint32_t session_event = 0, session_id = 0;
};

// Started with LK_WINAPI_TEST_SERVICE_HOST set, the test binary is a service host: it runs Host
// as "Brackwood", prints each control it gets and exits with RunService's result. It runs as a
// test environment, once every static object of the program is made.
class ServiceHostMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("LK_WINAPI_TEST_SERVICE_HOST") == nullptr) return;
    Host host;
    // The empty RecoveryActions is given explicitly: leaving it unset would read the service's
    // definition instead.
    base::Error err = RunService("Brackwood", host, {{}, true, RecoveryActions{}});
    for (uint32_t c : host.seen) std::printf("control %u\n", c);
    std::printf("session %u %u\n", host.session_event, host.session_id);
    // _Exit does not flush stdio, and without this the lines meant for the parent test would be
    // lost.
    std::fflush(stdout);
    std::_Exit(err ? 1 : 0);
  }
};
// The initializer registers the environment before main runs; googletest owns the object and
// deletes it.
[[maybe_unused]] const auto* kServiceHostMode =
    ::testing::AddGlobalTestEnvironment(new ServiceHostMode);

TEST(ServiceTest, ControlsReachAHostInAnotherProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "hosting a service for other processes needs root";
  testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  // systemd's notification socket, as the unit's Type=notify has it.
  std::string notify = root.path() + "/notify";
  // Bound before the fork, so that a READY=1 sent early waits in the socket's queue until the test
  // reads it.
  int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un na{};
  na.sun_family = AF_UNIX;
  std::strcpy(na.sun_path, notify.c_str());
  ASSERT_EQ(bind(nfd, reinterpret_cast<sockaddr*>(&na), sizeof na), 0);
  std::string out = root.path() + "/host.out";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate its result; the size passed above leaves room for this byte.
  self[n] = 0;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The descriptor made by dup2 stays open across execl, so the host's printf output lands in
    // host.out.
    dup2(fd, 1);
    setenv("LK_WINAPI_TEST_SERVICE_HOST", "1", 1);
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    // Environments are set up only when some test is to run.
    execl(self, self, "--gtest_filter=ServiceDefinitionTest.SystemdUnit", nullptr);
    // Reached only when execl fails; _exit keeps the child from running the parent's exit
    // handlers.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(WaitServiceState("Brackwood", SERVICE_RUNNING, 10 * kSecond));
  char ready[256] = {};
  struct pollfd pfd = {nfd, POLLIN, 0};
  // The poll bounds the wait to 5 seconds; a bare recv would hang if no notification came.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  ASSERT_GT(recv(nfd, ready, sizeof ready - 1, 0), 0);
  EXPECT_EQ(std::string(ready).rfind("READY=1", 0), 0u) << ready;
  close(nfd);

  // Only root may enter the control directory.
  struct stat st {};
  ASSERT_EQ(stat((root.path() + "/services").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  // Unlock is event 8, so with session 3 the host later prints "session 8 3".
  auto s = ControlService("Brackwood", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_UNLOCK, 3);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(s->state, SERVICE_RUNNING);
  EXPECT_EQ(s->accepts, 0x81u);
  EXPECT_EQ(QueryServiceStatus("Brackwood")->state, SERVICE_RUNNING);
  EXPECT_EQ(ErrnoOf(ControlService("Brackwood", SERVICE_CONTROL_SHUTDOWN).error()),
            ERROR_INVALID_SERVICE_CONTROL);
  // Another user reaches neither the socket nor the host.
  pid_t other = fork();
  if (other == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 99
    // marks a failed switch, 98 an error without a code, and 0 a control that was wrongly let
    // through.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    auto r = ControlService("Brackwood", SERVICE_CONTROL_STOP);
    _exit(r ? 0 : int(ErrnoOf(r.error()).value_or(98)));
  }
  int ostatus = 0;
  ASSERT_EQ(waitpid(other, &ostatus, 0), other);
  EXPECT_TRUE(WIFEXITED(ostatus) && WEXITSTATUS(ostatus) == int(ERROR_ACCESS_DENIED)) << ostatus;
  ASSERT_TRUE(ControlService("Brackwood", 128));
  int status = 0;
  // Waiting for the host's exit comes before reading host.out, which is complete only then.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two control lines must be adjacent, which also proves that neither the refused shutdown
  // nor the other user's stop reached the handler.
  EXPECT_NE(text.find("control 14\ncontrol 128\nsession 8 3\n"), std::string::npos) << text;
  EXPECT_EQ(QueryServiceStatus("Brackwood")->state, SERVICE_STOPPED);
  EXPECT_EQ(ErrnoOf(ControlService("Brackwood", SERVICE_CONTROL_STOP).error()),
            ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/services/BRACKWOOD.sock"));
}

TEST(ServiceTest, ControlCodes) {
  testutil::ScopedRoot root;
  Host host;
  // Starts as a failure, so the check after the join passes only if RunService really returned
  // success.
  base::Error result = base::NewError("not run");
  std::thread t([&] { result = RunService("Brackwood", host, {{}, false, RecoveryActions{}}); });
  // The lower-case name shows that running services are found whatever the case. The wait also
  // ensures that the second RunService below meets a running service.
  ASSERT_FALSE(WaitServiceState("brackwood", SERVICE_RUNNING, 5 * kSecond));
  EXPECT_EQ(ErrnoOf(RunService("Brackwood", host)), ERROR_SERVICE_ALREADY_RUNNING);

  auto s = ControlService("Brackwood", SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_UNLOCK, 2);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(s->state, SERVICE_RUNNING);
  EXPECT_EQ(s->accepts, 0x81u);
  EXPECT_TRUE(ControlService("Brackwood", SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(ErrnoOf(ControlService("Brackwood", SERVICE_CONTROL_SHUTDOWN).error()),
            ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(ControlService("Brackwood", 128));
  t.join();
  EXPECT_FALSE(result);
  // The refused shutdown is missing here: it is turned away before it gets to the queue.
  EXPECT_EQ(host.seen, (std::vector<uint32_t>{SERVICE_CONTROL_SESSIONCHANGE,
                                              SERVICE_CONTROL_INTERROGATE, 128}));
  EXPECT_EQ(host.session_event, WTS_SESSION_UNLOCK);
  EXPECT_EQ(host.session_id, 2u);
  EXPECT_EQ(ErrnoOf(ControlService("Brackwood", SERVICE_CONTROL_STOP).error()),
            ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(QueryServiceStatus("Brackwood")->state, SERVICE_STOPPED);
}

TEST(ServiceTest, RecoveryRestartsAfterFailures) {
  testutil::ScopedRoot root;
  Host host;
  host.fail_runs = 3;
  // The three failures are followed by delays of 1 ms, 2 ms and 2 ms again. All fall well within
  // the 60 second reset period, so the failure count is not reset between them.
  RecoveryActions r{60 * kSecond,
                    {{SC_ACTION_RESTART, base::Duration(1'000'000)},
                     {SC_ACTION_RESTART, base::Duration(2'000'000)}}};
  std::thread t([&] { EXPECT_FALSE(RunService("Brackwood", host, {{}, false, r})); });
  ASSERT_FALSE(WaitServiceState("Brackwood", SERVICE_RUNNING, 5 * kSecond));
  EXPECT_EQ(host.runs, 4);  // three failures, each restarted, the last action repeating
  ASSERT_TRUE(ControlService("Brackwood", SERVICE_CONTROL_STOP));
  t.join();

  Host failing;
  failing.fail_runs = 1;
  // Can run on the test's own thread, since Execute returns 1 at once and nothing restarts it.
  base::Error err = RunService("Brackwood", failing, {{}, false, RecoveryActions{}});
  EXPECT_EQ(ErrnoOf(err), 1u);  // no recovery: the exit code is the result
  EXPECT_EQ(failing.runs, 1);
}

TEST(ServiceTest, SigtermStops) {
  testutil::ScopedRoot root;
  Host host;
  std::thread t([&] {
    EXPECT_FALSE(RunService("Brackwood", host, {{}, true, RecoveryActions{}}));
  });
  ASSERT_FALSE(WaitServiceState("Brackwood", SERVICE_RUNNING, 5 * kSecond));
  // Sent only after the service is seen running; a SIGTERM with its default action would end the
  // whole test process.
  kill(getpid(), SIGTERM);
  t.join();
  EXPECT_EQ(host.seen, (std::vector<uint32_t>{SERVICE_CONTROL_STOP}));
}

// Gives each test a fresh directory for both the registry root and the unit files, so installing a
// service leaves the machine's own systemd directory alone. TearDown unsets both variables and
// deletes the directory.
class ServiceDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("winapi-svc-XXXXXX");
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
    setenv("LK_WINAPI_SYSTEMD_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LK_WINAPI_ROOT");
    unsetenv("LK_WINAPI_SYSTEMD_DIR");
    fs::remove_all(root_);
  }
  std::string root_;
};

ServiceConfig Brackwood() {
  ServiceConfig c;
  c.name = "Brackwood";
  c.display_name = "Ostrel";
  c.description = "Connects this computer to your other Devices on its Ostrel Network.";
  c.binary_path = "/usr/sbin/ostreld";
  c.dependencies = {"Dnscache", "iphlpsvc", "netprofm", "WinHttpAutoProxySvc"};
  return c;
}

// Nine delays of 1 to 64 seconds. The LL makes the product 64-bit, as 64 * 1'000'000'000 does not
// fit in 32 bits.
RecoveryActions NineRestarts() {
  RecoveryActions r{60 * kSecond, {}};
  for (int s : {1, 2, 4, 9, 16, 25, 36, 49, 64}) {
    r.actions.push_back({SC_ACTION_RESTART, base::Duration(s * 1'000'000'000LL)});
  }
  return r;
}

TEST_F(ServiceDefinitionTest, InstallQueryDelete) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  ServiceConfig c = Brackwood();
  ASSERT_FALSE(CreateService(c));
  EXPECT_EQ(ErrnoOf(CreateService(c)), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(*QueryServiceConfig("Brackwood"), c);
  EXPECT_TRUE(QueryServiceConfig("brackwood"));  // names compare case-insensitively
  // Reads the file afresh at each call; a missing file gives an empty string, which matches no
  // unit.
  auto unit = [&] {
    std::ifstream in(root_ + "/Brackwood.service");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The definition brings the service host's unit; the recovery actions its restarts.
  EXPECT_EQ(unit(), SystemdUnit(c, RecoveryActions{}));
  ASSERT_FALSE(SetRecoveryActions("Brackwood", NineRestarts()));
  EXPECT_EQ(*QueryRecoveryActions("Brackwood"), NineRestarts());
  EXPECT_EQ(unit(), SystemdUnit(c, NineRestarts()));
  {
    // Until RevertToSelf the calls are made as user 65534. The revert must come before the
    // DeleteService below, which needs root.
    ASSERT_FALSE(ImpersonateLoggedOnUser(Token(65534, 65534, {})));
    ServiceConfig other = c;
    // A new name, so that the refusal cannot be ERROR_SERVICE_EXISTS.
    other.name = "Other";
    EXPECT_EQ(ErrnoOf(CreateService(other)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrnoOf(DeleteService("Brackwood")), ERROR_ACCESS_DENIED);
    ASSERT_FALSE(RevertToSelf());
  }
  ASSERT_FALSE(DeleteService("Brackwood"));
  EXPECT_FALSE(fs::exists(root_ + "/Brackwood.service"));
  EXPECT_EQ(ErrnoOf(QueryServiceConfig("Brackwood").error()), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(ErrnoOf(DeleteService("Brackwood")), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceDefinitionTest, SystemdUnit) {
  ServiceConfig c = Brackwood();
  c.binary_path = "/opt/ostrel dir/ostreld";
  // Of the nine delays only the first appears, 1 second as RestartSec=1000ms, and the Windows
  // dependencies do not appear at all. The space in the path shows why ExecStart is quoted.
  EXPECT_EQ(SystemdUnit(c, NineRestarts()),
            "# Connects this computer to your other Devices on its Ostrel Network.\n"
            "[Unit]\n"
            "Description=Ostrel\n"
            "Wants=network-online.target\n"
            "After=network-online.target nss-lookup.target\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "Environment=\"LK_WINAPI_SERVICE=Brackwood\"\n"
            "ExecStart=\"/opt/ostrel dir/ostreld\"\n"
            "KillMode=mixed\n"
            "Restart=on-failure\n"
            "RestartSec=1000ms\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // systemd-analyze verify complains about a command that does not exist, so the unit names a real
  // program.
  c.binary_path = "/bin/true";
  auto path = WriteSystemdUnit(c, NineRestarts());
  ASSERT_TRUE(path) << path.error().String();
  EXPECT_EQ(*path, root_ + "/Brackwood.service");
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, SystemdUnit(c, NineRestarts()));
  // systemd itself accepts the unit.
  if (std::system("command -v systemd-analyze >/dev/null") == 0) {
    // Messages about units and buses that depend on the machine are filtered out; anything left is
    // a complaint about the unit itself and fails the test.
    std::string cmd = "SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no '" + *path +
                      "' 2>&1 | grep -v -e 'network-online' -e 'nss-lookup' -e 'multi-user' "
                      "-e 'Failed to' -e 'bus' || true";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "");
  }
  ASSERT_FALSE(RemoveSystemdUnit("Brackwood"));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(RemoveSystemdUnit("Brackwood"));
}

}  // namespace
}  // namespace winapi
