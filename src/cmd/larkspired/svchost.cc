// The service host: install and remove, the dispatcher's handler and its control loop.
#include "cmd/larkspired/svchost.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "cmd/larkspired/stdlog.h"
#include "feature/hooks.h"
#include "util/backoff/backoff.h"
#include "util/osdiag/osdiag.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/winutil/gp/gp.h"
#include "winapi/errors.h"
#include "winapi/eventlog.h"
#include "winapi/process.h"

namespace cmd::larkspired {
namespace {

// The Service Control Manager with full access: administrators only.
base::Error connectToSCM() {
  if (geteuid() != 0) return winapi::ErrAccessDenied;
  return nullptr;
}

bool serviceExists(std::string_view name) { return winapi::QueryServiceConfig(name).has_value(); }

// The release of the Group Policy lock restriction, run once when the service runs. The
// restriction is placed during program start, so the two live in function statics, made on
// first use whatever the order of the program's static objects.
struct GPRelease {
  std::mutex mu;  // guards release
  std::function<void()> release;
};
GPRelease& gpRelease() {
  static auto* r = new GPRelease;
  return *r;
}

void releaseGroupPolicyLocks() {
  std::function<void()> f;
  {
    std::lock_guard lock(gpRelease().mu);
    f = std::exchange(gpRelease().release, nullptr);
  }
  if (f) f();
}

// A signal closed once, which any number of tasks can wait for.
class DoneSignal {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

base::Error installSystemDaemonWindows(const std::vector<std::string>&) {
  if (auto err = connectToSCM()) {
    return base::Errorf("failed to connect to Windows service manager: %v", err);
  }
  if (serviceExists(kServiceName)) {
    return base::Errorf("service %q is already installed", kServiceName);
  }
  auto exe = winapi::ExecutablePath();
  if (!exe) return exe.error();

  winapi::ServiceConfig c;
  c.name = kServiceName;
  c.display_name = kServiceDisplayName;
  c.description = kServiceDescription;
  c.binary_path = *exe;
  c.dependencies = {"Dnscache", "iphlpsvc", "netprofm", "WinHttpAutoProxySvc"};
  c.service_type = 0x10;
  c.start_type = 2;
  c.error_control = 1;
  if (auto err = winapi::CreateService(c)) {
    return base::Errorf("failed to create %q service: %v", kServiceName, err);
  }
  // Restart after 1, 2, 4, 9, ... 64 s; the count resets after a minute without failure.
  winapi::RecoveryActions r;
  r.reset_period = base::Duration(60 * base::Second);
  for (int64_t s : {1, 2, 4, 9, 16, 25, 36, 49, 64}) {
    r.actions.push_back({winapi::SC_ACTION_RESTART, base::Duration(s * base::Second)});
  }
  if (auto err = winapi::SetRecoveryActions(kServiceName, r)) {
    return base::Errorf("failed to set service recovery actions: %v", err);
  }
  return nullptr;
}

base::Error uninstallSystemDaemonWindows(const std::vector<std::string>&) {
  for (const auto& f : feature::UninstallHooks) f();
  if (auto err = connectToSCM()) {
    return base::Errorf("failed to connect to Windows service manager: %v", err);
  }
  if (auto c = winapi::QueryServiceConfig(kServiceName); !c) {
    return base::Errorf("failed to open %q service: %v", kServiceName, c.error());
  }
  auto st = winapi::QueryServiceStatus(kServiceName);
  if (!st) return base::Errorf("failed to query service state: %v", st.error());
  if (st->state != winapi::SERVICE_STOPPED) {
    (void)winapi::ControlService(kServiceName, winapi::SERVICE_CONTROL_STOP);
  }
  if (auto err = winapi::DeleteService(kServiceName)) {
    return base::Errorf("failed to delete service: %v", err);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration(15 * base::Second));
  util::backoff::Backoff bo("uninstall", types::logger::Discard, base::Duration(30 * base::Second));
  while (ctx.Err() == nullptr && serviceExists(kServiceName)) {
    bo.BackOff(ctx, base::NewError("service is still there"));
  }
  cancel();
  return nullptr;
}

void restrictGroupPolicyLocks() {
  std::lock_guard lock(gpRelease().mu);
  if (!gpRelease().release) gpRelease().release = util::winutil::gp::RestrictPolicyLocks();
}

std::string cmdName(uint32_t code) {
  static constexpr const char* kNames[] = {
      nullptr,
      "Stop",
      "Pause",
      "Continue",
      "Interrogate",
      "Shutdown",
      "ParamChange",
      "NetBindAdd",
      "NetBindRemove",
      "NetBindEnable",
      "NetBindDisable",
      "DeviceEvent",
      "HardwareProfileChange",
      "PowerEvent",
      "SessionChange",
      "PreShutdown",
  };
  if (code >= 1 && code < std::size(kNames)) return kNames[code];
  if (code == kControlUninstallWinTun) return "(Application Defined) Uninstall WinTun";
  return base::Sprintf("Unknown-Service-Cmd-%d", code);
}

base::Error runWindowsService() {
  std::thread([] {
    util::osdiag::LogSupportInfo(stdlog::Logf(), util::osdiag::LogSupportInfoReason::kStartup);
  }).detach();

  vavService svc;
  std::shared_ptr<winapi::EventSource> source;
  if (auto s = winapi::RegisterEventSource("", std::string(kServiceName))) {
    source = std::move(*s);
    svc.ServiceLog = [source](std::string_view format, std::span<const types::logger::Arg> args) {
      auto [on, _] = util::syspolicy::policyclient::Get().GetBoolean(
          util::syspolicy::pkey::LogSCMInteractions, false);
      if (!on) return;
      (void)source->Report(winapi::EVENTLOG_INFORMATION_TYPE, 0,
                           types::logger::FormatLine(format, args));
    };
  }
  svc.ServiceLog("Service entering dispatcher");
  base::Error err = winapi::RunService(kServiceName, svc);
  svc.ServiceLog("Service dispatcher exited: %v", err);
  return err;
}

winapi::ServiceHandler::Exit vavService::Execute(const std::vector<std::string>&,
                                                 winapi::ControlQueue& requests,
                                                 winapi::StatusSink& status) {
  const types::logger::Logf& slog = ServiceLog;
  status.Report({winapi::SERVICE_START_PENDING});
  slog("Service start pending");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The done signal: closed when the work (and, after control 128, the driver removal) is
  // over. It is replaced after 128, so each task closes the one that was current when it
  // started; closing wakes the control loop.
  using Done = std::shared_ptr<DoneSignal>;
  Done done = std::make_shared<DoneSignal>();
  auto closeDone = [&requests](const Done& d) {
    d->Close();
    requests.Wake();
  };

  const std::vector<std::string> args = {"/subproc", LogID};
  std::vector<std::jthread> tasks;
  tasks.emplace_back([ctx, args, done, closeDone] {
    babysitProc(ctx, args, stdlog::Raw());
    closeDone(done);
  });

  status.Report({winapi::SERVICE_RUNNING,
                 winapi::SERVICE_ACCEPT_STOP | winapi::SERVICE_ACCEPT_SESSIONCHANGE});
  slog("Service running");
  releaseGroupPolicyLocks();

  while (!done->Closed()) {
    std::optional<winapi::ChangeRequest> r = requests.Receive();
    if (!r) continue;
    stdlog::Logf()("Got Windows Service event: %v", cmdName(r->cmd));
    switch (r->cmd) {
      case winapi::SERVICE_CONTROL_STOP:
        status.Report({winapi::SERVICE_STOP_PENDING});
        slog("Service stop pending");
        cancel();
        break;
      case winapi::SERVICE_CONTROL_INTERROGATE:
        slog("Service interrogation");
        status.Report(r->current_status);
        break;
      case winapi::SERVICE_CONTROL_SESSIONCHANGE:
        slog("Service session change notification");
        handleSessionChange(*r);
        status.Report(r->current_status);
        break;
      case kControlUninstallWinTun: {
        slog("Stopping larkspired child process and uninstalling WinTun");
        Done old = std::exchange(done, std::make_shared<DoneSignal>());
        cancel();
        // The driver goes only after the worker and its supervisor have ended.
        tasks.emplace_back([old, next = done, closeDone] {
          old->Wait();
          uninstallWinTun(stdlog::Logf());
          closeDone(next);
        });
        status.Report({winapi::SERVICE_STOP_PENDING});
        break;
      }
      default:
        break;
    }
  }
  cancel();
  slog("SvcStopped notification imminent");
  tasks.clear();  // joins the finished tasks
  return {false, 0};
}

}  // namespace cmd::larkspired
