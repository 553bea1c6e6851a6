// A stand-in for the Service Control Manager.
//
// Service definitions live where Windows keeps them, under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl, ImagePath,
// DisplayName, Description, DependOnService, ObjectName and the binary FailureActions), so the
// install and remove commands of one process are seen by every other.
//
// RunService is the dispatcher: it runs the service's Execute in this process, delivers control
// requests to it (from ControlService in this process or, as root, any other, and SIGTERM as a
// stop, which is how systemd stops a service), keeps its reported status, tells systemd of it
// (READY=1 when running, STOPPING=1 when stopping, under Type=notify), and applies the recovery
// actions when Execute ends with a non-zero exit code: restart after each action's delay, the last
// action repeating, the failure count reset after the reset period without failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace winapi {

// Service states.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};
// Control codes; 128 to 255 are the service's own.
enum : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_SESSIONCHANGE = 14,
};
// Controls a running service accepts.
enum : uint32_t {
  SERVICE_ACCEPT_STOP = 0x1,
  SERVICE_ACCEPT_SHUTDOWN = 0x4,
  SERVICE_ACCEPT_SESSIONCHANGE = 0x80,
};
// Event types of a session change.
enum : uint32_t {
  WTS_SESSION_LOGON = 5,
  WTS_SESSION_LOGOFF = 6,
  WTS_SESSION_LOCK = 7,
  WTS_SESSION_UNLOCK = 8,
};
// Recovery action types.
enum : uint32_t { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1 };

struct ServiceStatus {
  uint32_t state = SERVICE_STOPPED;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t exit_code = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;  // for a session change: WTS_SESSION_*
  uint32_t event_data = 0;  // for a session change: the session id
  ServiceStatus current_status;
};

// The control requests a running service receives.
class ControlQueue {
 public:
  // The next request, or none after the timeout (negative waits without end) or a Wake.
  std::optional<ChangeRequest> Receive(base::Duration timeout = base::Duration(-1));
  // Ends one wait of Receive (now or the next one), so that the service's own tasks can wake
  // the loop that reads requests.
  void Wake();

 private:
  friend class ServiceRun;
  void Push(ChangeRequest r);
  std::mutex mu_;  // guards q_ and woken_
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;
  bool woken_ = false;
};

// Where a service reports its status.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

class ServiceHandler {
 public:
  struct Exit {
    bool service_specific = false;
    uint32_t code = 0;
  };
  virtual ~ServiceHandler() = default;
  // The service's main: reports its states, reads requests until it is done, and returns its
  // exit code (0 for a clean stop).
  virtual Exit Execute(const std::vector<std::string>& args, ControlQueue& requests,
                       StatusSink& status) = 0;
};

struct RecoveryAction {
  uint32_t type = SC_ACTION_RESTART;
  base::Duration delay;  // kept in milliseconds
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};
struct RecoveryActions {
  base::Duration reset_period;  // kept in seconds
  std::vector<RecoveryAction> actions;
  friend bool operator==(const RecoveryActions&, const RecoveryActions&) = default;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string binary_path;  // the command line
  std::vector<std::string> dependencies;
  uint32_t service_type = 0x10;  // own process
  uint32_t start_type = 2;       // automatic; 3 on demand, 4 disabled
  uint32_t error_control = 1;    // normal
  std::string account;           // empty: LocalSystem
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// CreateService: ERROR_SERVICE_EXISTS when it is there, ERROR_ACCESS_DENIED when not root. Writes
// the service host's systemd unit too (WriteSystemdUnit); SetRecoveryActions rewrites it with the
// restarts and DeleteService removes it.
base::Error CreateService(const ServiceConfig& config);
// QueryServiceConfig / QueryServiceConfig2 (description): ERROR_SERVICE_DOES_NOT_EXIST.
base::Result<ServiceConfig> QueryServiceConfig(std::string_view name);
// DeleteService.
base::Error DeleteService(std::string_view name);
// ChangeServiceConfig2 with SERVICE_CONFIG_FAILURE_ACTIONS, and its query.
base::Error SetRecoveryActions(std::string_view name, const RecoveryActions& actions);
base::Result<RecoveryActions> QueryRecoveryActions(std::string_view name);

struct RunServiceOptions {
  std::vector<std::string> args;
  // Turn SIGTERM into a stop request while the service runs.
  bool stop_on_sigterm = true;
  // Recovery actions; none reads the service's definition (no actions when not installed).
  std::optional<RecoveryActions> recovery;
};

// StartServiceCtrlDispatcher for one service: runs it until it stops for good. Fails with
// ERROR_SERVICE_ALREADY_RUNNING when the service already runs in this process, and with the
// exit code's error when the last run failed.
base::Error RunService(std::string_view name, ServiceHandler& handler,
                       const RunServiceOptions& options = {});
// ControlService: delivers a request and returns the status at that moment, to a service of this
// process or, through its host's root-only control socket (<run>/services/<NAME>.sock), of
// another. ERROR_SERVICE_NOT_ACTIVE when the service does not run, ERROR_INVALID_SERVICE_CONTROL
// for a control it does not accept now, ERROR_ACCESS_DENIED for a caller that is not root.
base::Result<ServiceStatus> ControlService(std::string_view name, uint32_t cmd,
                                           uint32_t event_type = 0, uint32_t event_data = 0);
// QueryServiceStatus of a service running in this process or another (stopped otherwise).
base::Result<ServiceStatus> QueryServiceStatus(std::string_view name);
// Waits until the service reports state; ERROR_SERVICE_REQUEST_TIMEOUT after the timeout.
base::Error WaitServiceState(std::string_view name, uint32_t state, base::Duration timeout);

// Whether this process runs as the service host (the unit below sets LK_WINAPI_SERVICE).
bool IsWindowsService();

// The systemd unit that runs the service host for config, with restarts for its recovery
// actions.
std::string SystemdUnit(const ServiceConfig& config, const RecoveryActions& recovery);
// Writes the unit as <dir>/<name>.service, dir being the setting LK_WINAPI_SYSTEMD_DIR
// (default /etc/systemd/system); returns the file's path.
base::Result<std::string> WriteSystemdUnit(const ServiceConfig& config,
                                           const RecoveryActions& recovery);
// Removes that file; a missing file is success.
base::Error RemoveSystemdUnit(std::string_view name);

}  // namespace winapi
