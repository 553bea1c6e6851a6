// The service host as systemd runs it, its worker supervision, and the install subcommands.
//
// The test binary stands in for the daemon: started as "<test> /subproc none" it is the worker
// (the real worker role over a stand-in daemon body), as "<test> svchost-test-host" the service
// host, as "<test> /firewall <GUID>" the kill-switch child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "cmd/larkspired/stdlog.h"
#include "cmd/larkspired/svchost.h"
#include "net/dns/manager.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "winapi/errors.h"
#include "winapi/library.h"
#include "winapi/process.h"
#include "winapi/service.h"
#include "winapi/testutil_test.h"
#include "winapi/wintun.h"
#include "wireguard/tun/tun.h"

namespace cmd::larkspired {
namespace {

namespace nettest = ::testing::nettest;
using namespace std::chrono_literals;

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t monoMillis() { return base::MonoNanos() / 1000000; }

// The stand-in daemon body of the worker: records its start, waits for the end of its context
// (the end of standard input), then records whether the test's TUN still exists and its stop.
base::Error fakeDaemon(const base::Context& ctx, types::logger::Logf logf,
                       const types::logid::PublicID& id, std::shared_ptr<lkd::System>) {
  std::string events = env("LK_SVCHOST_TEST_DIR") + "/events";
  appendLine(events, base::Sprintf("start pid=%d zero-logid=%t service=%t host=%d", getpid(),
                                   id.IsZero(), winapi::IsWindowsService(), getppid()));
  logf("fake daemon running");
  ctx.Wait();
  if (std::string tun = env("LK_SVCHOST_TEST_TUN"); !tun.empty()) {
    std::this_thread::sleep_for(200ms);
    appendLine(events, if_nametoindex(tun.c_str()) ? "tun-at-end=present" : "tun-at-end=absent");
  }
  appendLine(events, base::Sprintf("stop pid=%d", getpid()));
  return nullptr;
}

// Runs the roles of the test binary, once every static object of the program is made.
class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (env("LK_SVCHOST_TEST_DIR").empty()) return;
    std::ifstream f("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
    if (args.size() >= 2 && args[1] == "/subproc" && env("LK_SVCHOST_TEST_WORKER") == "crash") {
      appendLine(env("LK_SVCHOST_TEST_DIR") + "/starts", std::to_string(monoMillis()));
      [[maybe_unused]] ssize_t n = write(1, "worker crashing\n", 16);
      std::_Exit(3);
    }
    if (beWindowsSubprocess(args, fakeDaemon)) std::_Exit(0);
    if (args.size() == 2 && args[1] == "die-on-pipe") dieOnPipeReadErrorOfFD(3);
    if (args.size() == 2 && args[1] == "svchost-test-host") {
      base::Error err = runWindowsService();
      stdlog::Logf()("runservice: %v", err);
      std::_Exit(err ? 1 : 0);
    }
  }
};
[[maybe_unused]] const auto* kRoles = ::testing::AddGlobalTestEnvironment(new Roles);

// A scratch directory for one test, removed after it.
class TempDir {
 public:
  TempDir() {
    ::testing::TmpName tmpl("svchost-XXXXXX");
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> linesWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(CmdName, Codes) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "Stop"},
      {4, "Interrogate"},
      {14, "SessionChange"},
      {15, "PreShutdown"},
      {128, "(Application Defined) Uninstall WinTun"},
      {0, "Unknown-Service-Cmd-0"},
      {16, "Unknown-Service-Cmd-16"},
      {129, "Unknown-Service-Cmd-129"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(cmdName(code), text) << code;
}

// ---- install and uninstall ----

TEST(InstallSystemDaemon, WritesDefinitionAndUnitOnceAndUninstallRemovesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: installing a service needs root";
  winapi::testutil::ScopedRoot root;
  TempDir units;
  setenv("LK_WINAPI_SYSTEMD_DIR", units.path().c_str(), 1);

  ASSERT_EQ(installSystemDaemonWindows({}), nullptr);
  auto c = winapi::QueryServiceConfig(kServiceName);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->display_name, "Ostrel");
  EXPECT_EQ(c->description, kServiceDescription);
  EXPECT_EQ(c->binary_path, selfExe());
  EXPECT_EQ(c->dependencies,
            (std::vector<std::string>{"Dnscache", "iphlpsvc", "netprofm", "WinHttpAutoProxySvc"}));
  EXPECT_EQ(c->start_type, 2u);
  EXPECT_EQ(c->account, "");
  auto r = winapi::QueryRecoveryActions(kServiceName);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reset_period, base::Duration(60 * base::Second));
  std::vector<int64_t> delays;
  for (const auto& a : r->actions) {
    EXPECT_EQ(a.type, winapi::SC_ACTION_RESTART);
    delays.push_back(a.delay.Nanoseconds() / base::Second.Nanoseconds());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 9, 16, 25, 36, 49, 64}));

  std::string unit = units.path() + "/Brackwood.service";
  auto [rc, out] = winapi::testutil::Shell("systemd-analyze verify " + unit + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");

  // A second install changes nothing.
  std::string before = readFile(unit);
  base::Error again = installSystemDaemonWindows({});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again.String(), "service \"Brackwood\" is already installed");
  EXPECT_EQ(readFile(unit), before);

  ASSERT_EQ(uninstallSystemDaemonWindows({}), nullptr);
  EXPECT_FALSE(winapi::QueryServiceConfig(kServiceName));
  EXPECT_FALSE(std::filesystem::exists(unit));
  base::Error gone = uninstallSystemDaemonWindows({});
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone.String().starts_with("failed to open \"Brackwood\" service: ")) << gone.String();
  unsetenv("LK_WINAPI_SYSTEMD_DIR");
}

TEST(TunWithRetries, MissingDriverLibraryFailsAtOnce) {
  setenv("LK_WINAPI_TUN_DEVICE", "/nonexistent/tun", 1);
  int64_t start = base::MonoNanos();
  auto dev = lktunNewWithWindowsRetries(types::logger::Discard, "svchostt0");
  unsetenv("LK_WINAPI_TUN_DEVICE");
  ASSERT_FALSE(dev);
  // Retrying would hold it for the whole 5-minute span; one attempt takes ~0.5 s here and
  // ~2.5 s on a loaded machine.
  EXPECT_LT(base::MonoNanos() - start, 30 * base::Second.Nanoseconds());
  std::string dir = std::filesystem::path(selfExe()).parent_path();
  EXPECT_TRUE(dev.error().String().starts_with(
      "creating TUN device \"svchostt0\" requires wintun.dll (0.14.1) at " + dir +
      "/wintun.dll or in System32, downloadable from "
      "https://www.wintun.net/builds/wintun-0.14.1.zip, or use --tun=userspace-networking: "))
      << dev.error().String();
  EXPECT_EQ(winapi::ErrnoOf(dev.error()), winapi::ERROR_MOD_NOT_FOUND);
}

// A policy that turns the DNS flush on unlock on.
class FlushOnUnlockPolicy : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  std::pair<bool, base::Error> GetBoolean(const util::syspolicy::pkey::Key& key,
                                          bool def) override {
    if (key == util::syspolicy::pkey::FlushDNSOnSessionUnlock) return {true, {}};
    return {def, {}};
  }
};

TEST(SessionChange, OnlyAnUnlockFlushesTheDNSCache) {
  std::atomic<int> flushes{0};
  auto oldFlush = net::dns::SetFlushOSCacheFuncForTest([&] { flushes++; });
  util::syspolicy::policyclient::Client& oldPolicy = util::syspolicy::policyclient::Get();
  FlushOnUnlockPolicy policy;
  util::syspolicy::policyclient::Set(&policy);
  auto request = [](uint32_t cmd, uint32_t event) {
    winapi::ChangeRequest r;
    r.cmd = cmd;
    r.event_type = event;
    return r;
  };
  handleSessionChange(request(winapi::SERVICE_CONTROL_SESSIONCHANGE, winapi::WTS_SESSION_LOCK));
  handleSessionChange(request(winapi::SERVICE_CONTROL_INTERROGATE, winapi::WTS_SESSION_UNLOCK));
  handleSessionChange(request(winapi::SERVICE_CONTROL_SESSIONCHANGE, winapi::WTS_SESSION_UNLOCK));
  EXPECT_TRUE(nettest::Eventually([&] { return flushes.load() == 1; }, base::Second * 5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(flushes.load(), 1);
  util::syspolicy::policyclient::Set(&oldPolicy);
  net::dns::SetFlushOSCacheFuncForTest(oldFlush);
}

TEST(ParentDeathFD, EndsWhenTheParentsEndCloses) {
  // The writer (sleep) holds the pipe for 400 ms, then goes.
  int64_t start = base::MonoNanos();
  auto [rc, out] = winapi::testutil::Shell(base::Sprintf(
      "(sleep 0.4) | { LK_SVCHOST_TEST_DIR=%s %s die-on-pipe 3<&0 </dev/null >/dev/null 2>&1; "
      "echo status=$?; }",
      ::testing::TmpDir(), selfExe()));
  EXPECT_EQ(out, "status=1\n");
  EXPECT_GE(base::MonoNanos() - start, 350 * base::Millisecond.Nanoseconds());
}

// ---- the service host as systemd runs it ----

// The service host in the background as systemd starts it: LK_WINAPI_SERVICE set, a fresh
// system root, and socat receiving its notifications on NOTIFY_SOCKET.
class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_ = dir_.path() + "/notify";
    notified_ = dir_.path() + "/notified";
    socat_ = nettest::StartHere(
        base::Sprintf("exec socat -u UNIX-RECV:%s OPEN:%s,creat,append", notify_, notified_));
    ASSERT_TRUE(
        nettest::Eventually([&] { return std::filesystem::exists(notify_); }, base::Second * 5));
    setenv("LK_WINAPI_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("LK_WINAPI_ROOT"); }

  // Starts the host; extra are further environment assignments; prefix runs it (ip netns exec).
  void StartHost(const std::string& extra, const std::string& prefix = "") {
    host_ = nettest::StartHere(base::Sprintf(
        "LK_WINAPI_ROOT=%s LK_WINAPI_SERVICE=Brackwood NOTIFY_SOCKET=%s LK_SVCHOST_TEST_DIR=%s "
        "%s %s %s svchost-test-host; echo host-status=$?",
        root_.path(), notify_, dir_.path(), extra, prefix, selfExe()));
  }
  bool Ready() { return readFile(notified_).find("READY=1") != std::string::npos; }
  std::string Events() { return readFile(dir_.path() + "/events"); }
  bool HostDone() { return host_->Output().find("host-status=") != std::string::npos; }
  // The worker's pid from its start record.
  int WorkerPid() {
    auto l = linesWith(Events(), "start pid=");
    return l.empty() ? 0 : std::atoi(l.back().c_str() + 10);
  }
  // Asks the host through its control socket, as another administrator's process does.
  base::Result<winapi::ServiceStatus> Control(uint32_t cmd) {
    return winapi::ControlService(kServiceName, cmd);
  }

  TempDir dir_;
  TempDir root_;
  std::string notify_, notified_;
  std::unique_ptr<nettest::Proc> socat_, host_;
};

TEST_F(ServiceHost, ReadyThenStopClosesTheWorkersInput) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: controlling another process's service needs root";
  StartHost("");
  ASSERT_TRUE(nettest::Eventually([&] { return Ready() && WorkerPid() != 0; }, base::Second * 20))
      << host_->Output();
  // "none" is the zero id; the worker does not take itself for the service.
  EXPECT_NE(Events().find("zero-logid=true service=false"), std::string::npos) << Events();

  auto st = Control(winapi::SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_EQ(st->state, winapi::SERVICE_RUNNING);
  EXPECT_EQ(st->accepts, 0x81u);

  ASSERT_TRUE(Control(winapi::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(nettest::Eventually([&] { return HostDone(); }, base::Second * 20))
      << host_->Output();
  std::string out = host_->Output();
  EXPECT_NE(Events().find(base::Sprintf("stop pid=%d", WorkerPid())), std::string::npos);
  for (const char* want :
       {"Got Windows Service event: Interrogate", "Got Windows Service event: Stop",
        "babysitProc: context done", "subproc received EOF from stdin", "fake daemon running",
        "subprocess exited: <nil>", "host-status=0"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_NE(readFile(notified_).find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(linesWith(Events(), "start pid=").size(), 1u);  // no restart after the stop
}

TEST_F(ServiceHost, UninstallStopsAndDeletesTheRunningService) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: installing a service needs root";
  setenv("LK_WINAPI_SYSTEMD_DIR", dir_.path().c_str(), 1);
  ASSERT_EQ(installSystemDaemonWindows({}), nullptr);
  StartHost("");
  ASSERT_TRUE(nettest::Eventually([&] { return Ready() && WorkerPid() != 0; }, base::Second * 20))
      << host_->Output();
  int64_t start = base::MonoNanos();
  EXPECT_EQ(uninstallSystemDaemonWindows({}), nullptr);
  EXPECT_LT(base::MonoNanos() - start, 16 * base::Second.Nanoseconds());
  EXPECT_FALSE(winapi::QueryServiceConfig(kServiceName));
  ASSERT_TRUE(nettest::Eventually([&] { return HostDone(); }, base::Second * 20))
      << host_->Output();
  EXPECT_NE(Events().find(base::Sprintf("stop pid=%d", WorkerPid())), std::string::npos);
  EXPECT_NE(host_->Output().find("host-status=0"), std::string::npos) << host_->Output();
  unsetenv("LK_WINAPI_SYSTEMD_DIR");
}

TEST_F(ServiceHost, SigtermStopsTheWorkerThroughItsInput) {
  StartHost("");
  ASSERT_TRUE(nettest::Eventually([&] { return Ready() && WorkerPid() != 0; }, base::Second * 20))
      << host_->Output();
  int worker = WorkerPid();
  // The host: the worker's parent.
  auto start = linesWith(Events(), "start pid=");
  ASSERT_EQ(start.size(), 1u);
  int hostPid = std::atoi(start[0].c_str() + start[0].find("host=") + 5);
  ASSERT_GT(hostPid, 1);
  ASSERT_EQ(kill(hostPid, SIGTERM), 0);
  ASSERT_TRUE(nettest::Eventually([&] { return HostDone(); }, base::Second * 20))
      << host_->Output();
  EXPECT_NE(Events().find(base::Sprintf("stop pid=%d", worker)), std::string::npos) << Events();
  EXPECT_NE(host_->Output().find("host-status=0"), std::string::npos) << host_->Output();
  EXPECT_NE(kill(worker, 0), 0);  // gone, not left running
}

TEST_F(ServiceHost, RestartCrashedZeroEndsTheHostAtTheFirstEnd) {
  StartHost("LK_SVCHOST_TEST_WORKER=crash LK_DEBUG_RESTART_CRASHED=0");
  ASSERT_TRUE(nettest::Eventually([&] { return HostDone(); }, base::Second * 20))
      << host_->Output();
  std::string out = host_->Output();
  EXPECT_NE(out.find("worker crashing"), std::string::npos) << out;
  EXPECT_NE(out.find("subprocess exited: exit status 3"), std::string::npos) << out;
  EXPECT_NE(out.find("Process ended."), std::string::npos) << out;
  EXPECT_NE(out.find("host-status=1"), std::string::npos) << out;
  EXPECT_EQ(linesWith(readFile(dir_.path() + "/starts"), "").size(), 1u);
}

TEST_F(ServiceHost, Control128RemovesTheTunAfterTheWorkerEnded) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("svchost");
  ASSERT_TRUE(ns);
  // A TUN left by an earlier run: persistent, with the adapters' alias.
  const std::string tun = base::Sprintf("svch%d", getpid() % 100000);
  ns->MustRun(base::Sprintf("ip tuntap add mode tun name %s && ip link set %s alias '%s'", tun, tun,
                            winapi::wintun::kIfAlias));
  StartHost("LK_SVCHOST_TEST_TUN=" + tun, "ip netns exec " + ns->Name());
  ASSERT_TRUE(nettest::Eventually([&] { return Ready() && WorkerPid() != 0; }, base::Second * 20))
      << host_->Output();

  auto st = Control(kControlUninstallWinTun);
  ASSERT_TRUE(st) << st.error().String();
  ASSERT_TRUE(nettest::Eventually([&] { return HostDone(); }, base::Second * 20))
      << host_->Output();
  std::string out = host_->Output();
  // The worker still saw the TUN when it ended; the host removed it afterwards.
  EXPECT_NE(Events().find("tun-at-end=present"), std::string::npos) << Events();
  EXPECT_NE(ns->Run("ip link show " + tun).first, 0) << "the TUN is still there";
  size_t exited = out.find("subprocess exited: <nil>");
  size_t removing = out.find("Removing wintun driver...");
  ASSERT_NE(exited, std::string::npos) << out;
  ASSERT_NE(removing, std::string::npos) << out;
  EXPECT_LT(exited, removing);
  EXPECT_NE(out.find("Uninstall: <nil>"), std::string::npos) << out;
  EXPECT_NE(out.find("host-status=0"), std::string::npos) << out;
  EXPECT_EQ(linesWith(Events(), "start pid=").size(), 1u);
}

// ---- the supervisor in this process ----

// Runs babysitProc on a thread of its own with the test binary as the worker.
class Babysit : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LK_SVCHOST_TEST_DIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    setBabysitStartedHookForTest(nullptr);
    unsetenv("LK_SVCHOST_TEST_DIR");
    unsetenv("LK_SVCHOST_TEST_WORKER");
  }
  void Start(const base::Context& ctx) {
    done_ = std::async(std::launch::async, [this, ctx] {
      babysitProc(ctx, {"/subproc", "none"}, [this](std::string_view f, auto args) {
        std::lock_guard lock(mu_);
        log_ += types::logger::FormatLine(f, args) + "\n";
      });
    });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Whether babysitProc returned within limit; a worker left behind is killed.
  bool Returns(std::chrono::seconds limit) {
    if (done_.wait_for(limit) == std::future_status::ready) return true;
    for (const auto& l : linesWith(readFile(dir_.path() + "/events"), "start pid=")) {
      kill(std::atoi(l.c_str() + 10), SIGKILL);
    }
    done_.wait();
    return false;
  }

  TempDir dir_;
  std::mutex mu_;  // guards log_
  std::string log_;
  std::future<void> done_;
};

TEST_F(Babysit, CrashingWorkerRestartsWithTheBackoff) {
  setenv("LK_SVCHOST_TEST_WORKER", "crash", 1);
  // When each worker ended and the next started, as the supervisor logs them.
  std::mutex mu;
  std::vector<int64_t> exited, execs;
  stdlog::SetOutputForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("subprocess exited: exit status 3") != std::string_view::npos) {
      exited.push_back(monoMillis());
    } else if (line.find("exec: ") != std::string_view::npos) {
      execs.push_back(monoMillis());
    }
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start(ctx);
  ASSERT_TRUE(nettest::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return execs.size() >= 7;
      },
      base::Second * 30));
  cancel();
  ASSERT_TRUE(Returns(10s));
  stdlog::SetOutputForTest(nullptr);
  // The n-th restart waits n² × 10 ms times [0.5, 1.5). The upper bound allows a loaded
  // machine 250 ms to start the worker and log it (it took 66 ms for a 15 ms wait under load).
  for (size_t n = 1; n < 7; n++) {
    int64_t gap = execs[n] - exited[n - 1], base = int64_t(n * n * 10);
    EXPECT_GE(gap, base / 2) << "restart " << n;
    EXPECT_LE(gap, base * 3 / 2 + 250) << "restart " << n;
  }
  EXPECT_NE(Log().find("worker crashing"), std::string::npos) << Log();
  EXPECT_NE(Log().find("babysitProc: context done"), std::string::npos) << Log();
}

TEST_F(Babysit, SignalBetweenSpawnAndRecordStillStopsTheWorker) {
  std::atomic<int> hooked{0};
  setBabysitStartedHookForTest([&] {
    if (hooked++ != 0) return;
    kill(getpid(), SIGTERM);
    // Let the stopper act while this worker is started but not yet recorded.
    nettest::Eventually([&] { return Log().find("got signal: terminated") != std::string::npos; },
                        base::Second * 5);
  });
  Start(base::Background());
  ASSERT_TRUE(Returns(20s)) << "the worker was never stopped\n" << Log();
  std::string events = readFile(dir_.path() + "/events");
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_NE(events.find("stop pid="), std::string::npos) << events << Log();
  EXPECT_NE(Log().find("subproc received EOF from stdin"), std::string::npos) << Log();
}

}  // namespace
}  // namespace cmd::larkspired
