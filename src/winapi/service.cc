/*
 * Runs Windows-style services on Linux: definitions live in the registry emulation, a systemd unit
 * is written beside each one, and a dispatcher runs the handler inside the host process.
 * RunService registers a ServiceRun in a process-wide table, then calls the handler, restarting it
 * as the recovery actions say. Control requests reach the handler's ControlQueue from callers in
 * the same process, from SIGTERM, or from other processes over a Unix socket, and in each case
 * LocalControl decides whether to accept them. Status flows back through Report, which wakes
 * waiters and notifies systemd. table_mu guards the table, and each run's own mutex guards its
 * status and queue pointer.
 */
#include "winapi/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/registry.h"

namespace winapi {

// ---------------------------------------------------------------------------------------------
// Control queue.

std::optional<ChangeRequest> ControlQueue::Receive(base::Duration timeout) {
  // A negative timeout waits without limit, and zero only looks. An empty result means either that
  // the time ran out or that Wake was called, and the caller can't tell which from the result.
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return !q_.empty() || woken_; };
  if (timeout.Nanoseconds() < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::nanoseconds(timeout.Nanoseconds()), ready)) {
    return std::nullopt;
  }
  // Queued requests go out before a wake-up is reported. After one Push and one Wake, the first
  // call returns the request and the second returns nothing and clears the flag.
  if (!q_.empty()) {
    ChangeRequest r = q_.front();
    q_.pop_front();
    return r;
  }
  woken_ = false;
  return std::nullopt;
}

// The flag stays set until a Receive finds the queue empty, so a Wake that comes before the wait
// is not lost. Several in a row may count as one.
void ControlQueue::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void ControlQueue::Push(ChangeRequest r) {
  std::lock_guard<std::mutex> lock(mu_);
  q_.push_back(r);
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Definitions in the registry.

namespace {

// Ends in a backslash, so a service name is appended directly.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

base::Error Err(uint32_t code) { return MakeErrno(code); }

// The name becomes a registry key component as well as part of the socket and unit file names. A
// slash or backslash in it would lead to another key or directory.
base::Error ValidateServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.find_first_of("\\/") != std::string_view::npos) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  return nullptr;
}

base::Result<Key> OpenServiceKey(std::string_view name, uint32_t access) {
  if (auto err = ValidateServiceName(name)) return base::Unexpected(err);
  auto k = Key::Open(HKEY::kLocalMachine, std::string(kServicesKey) + std::string(name), access);
  if (!k && base::Is(k.error(), ErrFileNotFound)) {
    return base::Unexpected(Err(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  return k;
}

// Upper-cases ASCII letters only. The folded name is the table key and the socket's file name, so
// "Foo" and "foo" are one service in both places.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

base::Error CreateService(const ServiceConfig& c) {
  if (auto err = ValidateServiceName(c.name)) return err;
  bool existed = false;
  auto k = Key::Create(HKEY::kLocalMachine, std::string(kServicesKey) + c.name, KEY_ALL_ACCESS,
                       &existed);
  if (!k) return k.error();
  // A key counts as a service only once it has an ImagePath, the same test QueryServiceConfig
  // makes. A bare key, such as one holding only parameters, is filled in here instead of being
  // refused.
  if (existed && k->GetValue("ImagePath")) return Err(ERROR_SERVICE_EXISTS);
  // The setters run while the list is built, so all the values have been attempted before the loop
  // returns the first error.
  for (auto err : {
           k->SetDWordValue("Type", c.service_type),
           k->SetDWordValue("Start", c.start_type),
           k->SetDWordValue("ErrorControl", c.error_control),
           k->SetExpandStringValue("ImagePath", c.binary_path),
           k->SetStringValue("DisplayName", c.display_name),
           k->SetStringValue("Description", c.description),
           c.dependencies.empty() ? nullptr : k->SetStringsValue("DependOnService", c.dependencies),
           k->SetStringValue("ObjectName", c.account.empty() ? "LocalSystem" : c.account),
       }) {
    if (err) return err;
  }
  // systemd starts the service host: its unit goes with the definition.
  if (auto unit = WriteSystemdUnit(c, RecoveryActions{}); !unit) return unit.error();
  return nullptr;
}

base::Result<ServiceConfig> QueryServiceConfig(std::string_view name) {
  auto k = OpenServiceKey(name, KEY_READ);
  if (!k) return base::Unexpected(k.error());
  if (!k->GetValue("ImagePath")) return base::Unexpected(Err(ERROR_SERVICE_DOES_NOT_EXIST));
  ServiceConfig c;
  c.name = std::string(name);
  // Values that are missing or unreadable fall back to a default, so a definition with nothing but
  // an ImagePath still loads.
  auto str = [&](const char* v) { return k->GetStringValue(v).value_or(""); };
  auto num = [&](const char* v, uint32_t def) {
    return static_cast<uint32_t>(k->GetIntegerValue(v).value_or(def));
  };
  c.display_name = str("DisplayName");
  c.description = str("Description");
  c.binary_path = str("ImagePath");
  c.dependencies = k->GetStringsValue("DependOnService").value_or(std::vector<std::string>{});
  c.service_type = num("Type", 0x10);
  c.start_type = num("Start", 3);
  c.error_control = num("ErrorControl", 1);
  c.account = str("ObjectName");
  // Undoes the substitution made by CreateService: an empty account is stored as LocalSystem and
  // reads back as empty.
  if (c.account == "LocalSystem") c.account.clear();
  return c;
}

base::Error DeleteService(std::string_view name) {
  if (auto err = ValidateServiceName(name)) return err;
  auto c = QueryServiceConfig(name);
  // The key goes before the unit, so a service that doesn't exist is reported without touching any
  // unit file.
  auto err = DeleteKey(HKEY::kLocalMachine, std::string(kServicesKey) + std::string(name));
  if (base::Is(err, ErrFileNotFound)) return Err(ERROR_SERVICE_DOES_NOT_EXIST);
  if (err) return err;
  return RemoveSystemdUnit(c ? c->name : std::string(name));
}

base::Error SetRecoveryActions(std::string_view name, const RecoveryActions& r) {
  auto k = OpenServiceKey(name, KEY_ALL_ACCESS);
  if (!k) return k.error();
  // SERVICE_FAILURE_ACTIONS as the registry keeps it: reset period (s), two empty string
  // slots, the count, an empty pointer slot, then {type, delay (ms)} per action.
  std::vector<uint8_t> b;
  // Appends the low 32 bits, lowest byte first: 5000 (0x1388) becomes 88 13 00 00. Higher bits are
  // dropped.
  auto put = [&](uint64_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Whole seconds here and whole milliseconds for the delays below. Fractions are cut off, so they
  // don't come back from QueryRecoveryActions.
  put(static_cast<uint64_t>(r.reset_period.Nanoseconds() / 1000000000));
  put(0);
  put(0);
  put(r.actions.size());
  put(0);
  for (const auto& a : r.actions) {
    put(a.type);
    put(static_cast<uint64_t>(a.delay.Nanoseconds() / 1000000));
  }
  if (auto err = k->SetBinaryValue("FailureActions", b)) return err;
  // The unit restarts a crashed service host as the actions say.
  auto c = QueryServiceConfig(name);
  // The unit is rewritten whole, so the stored configuration is needed as well as the new actions.
  if (!c) return c.error();
  auto unit = WriteSystemdUnit(*c, r);
  return unit ? nullptr : unit.error();
}

base::Result<RecoveryActions> QueryRecoveryActions(std::string_view name) {
  auto k = OpenServiceKey(name, KEY_READ);
  if (!k) return base::Unexpected(k.error());
  auto b = k->GetBinaryValue("FailureActions");
  if (!b) {
    // A service that never had actions set is not an error. It gets an empty list, which
    // RunService takes as no restart.
    if (base::Is(b.error(), ErrFileNotFound)) return RecoveryActions{};
    return base::Unexpected(b.error());
  }
  // Reads without a bounds check, so it may be called only after the size tests below have passed
  // for that offset.
  auto get = [&](size_t at) { return base::Le32(&(*b)[at]); };
  if (b->size() < 20) return base::Unexpected(Err(ERROR_INVALID_DATA));
  uint32_t count = get(12);
  // Dividing the space left avoids the overflow that multiplying would bring: a count of
  // 0x20000000 times 8 wraps to 0 in 32 bits. With 28 bytes there is room for (28 - 20) / 8 = 1
  // action, so a count of 2 is rejected.
  if ((b->size() - 20) / 8 < count) return base::Unexpected(Err(ERROR_INVALID_DATA));
  RecoveryActions r;
  // Widened before the multiplication. Even the largest 32-bit number of seconds, about 4.3e18 ns,
  // fits in 64 signed bits.
  r.reset_period = base::Duration(int64_t{get(0)} * 1000000000);
  for (uint32_t i = 0; i < count; i++) {
    r.actions.push_back(
        RecoveryAction{get(20 + 8 * i), base::Duration(int64_t{get(24 + 8 * i)} * 1000000)});
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher.

namespace {

// Best effort: without a NOTIFY_SOCKET, or when the socket can't be made or the send fails, the
// service carries on unannounced.
void SdNotify(std::string_view msg) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The address length covers just the path's own bytes. In the abstract namespace every byte
  // counts as part of the name, so passing the full structure size would address a different
  // socket.
  sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

// State of one hosted service, shared by the table, the SIGTERM thread, the control server and
// waiting callers. Shared ownership keeps it alive for a holder after RunService has removed it
// from the table.
class ServiceRun final : public StatusSink {
 public:
  explicit ServiceRun(std::string name) : name_(std::move(name)) {}

  void Report(const ServiceStatus& s) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      status = s;
      cv.notify_all();
    }
    // Sent after the mutex is released, so socket work doesn't hold up callers that want the
    // status. READY=1 is what a unit with Type=notify waits for.
    if (s.state == SERVICE_RUNNING) SdNotify("READY=1\nSTATUS=running");
    if (s.state == SERVICE_STOP_PENDING) SdNotify("STOPPING=1");
  }
  // The caller must hold mu and have seen that queue is not null, as LocalControl does. The queue
  // belongs to one pass of RunService's loop.
  void Push(ChangeRequest r) { queue->Push(r); }

  std::string name_;
  std::mutex mu;  // guards status, queue and shutdown
  std::condition_variable cv;
  ServiceStatus status;
  ControlQueue* queue = nullptr;  // set while Execute runs
  bool shutdown = false;          // a stop came while the service waited to restart
};

namespace {

std::mutex table_mu;  // guards table
std::map<std::string, std::shared_ptr<ServiceRun>>& Table() {
  // Allocated once and never destroyed, so the table stays valid for threads still running while
  // the process exits.
  static auto* t = new std::map<std::string, std::shared_ptr<ServiceRun>>;
  return *t;
}

// Hands out shared ownership, so the run can be used after table_mu is released, even if
// RunService erases the entry meanwhile.
std::shared_ptr<ServiceRun> Lookup(std::string_view name) {
  std::lock_guard<std::mutex> lock(table_mu);
  auto it = Table().find(Fold(name));
  return it == Table().end() ? nullptr : it->second;
}

// SIGTERM becomes a byte on this pipe, read by the dispatcher's watcher thread.
int sigterm_pipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, which rules out locks and queues, so
// it just writes a byte. Saving errno keeps the interrupted code from seeing a changed value. The
// pipe doesn't block: if it is full, the byte is dropped, and those already waiting have the same
// effect.
void OnSigterm(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(sigterm_pipe[1], &b, 1);
  errno = saved;
}

// Turns SIGTERM into a stop request for one service while it lives.
class SigtermWatch {
 public:
  explicit SigtermWatch(std::shared_ptr<ServiceRun> run) {
    // The pipes have to exist before the handler is installed. If one can't be made, no thread
    // starts and SIGTERM keeps its previous action.
    if (pipe2(sigterm_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &old_);
    thread_ = std::thread([this, run] {
      for (;;) {
        struct pollfd fds[2] = {{sigterm_pipe[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        // Checked before the signal pipe, so the destructor's byte ends the thread even when a
        // SIGTERM is waiting too.
        if (fds[1].revents) return;
        char buf[16];
        // Emptying the pipe merges several signals into one stop request. The read end is
        // non-blocking, so the loop ends when nothing is left.
        while (read(sigterm_pipe[0], buf, sizeof buf) > 0) {
        }
        // The stop is refused when, for example, the handler has failed and the service is waiting
        // to restart, as there is no queue then. The flag ends that wait in RunService.
        if (!ControlService(run->name_, SERVICE_CONTROL_STOP)) {
          std::lock_guard<std::mutex> lock(run->mu);
          run->shutdown = true;
          run->cv.notify_all();
        }
      }
    });
  }
  ~SigtermWatch() {
    if (!thread_.joinable()) return;
    // The old action comes back before the pipe closes, or a late signal would write to a closed
    // or reused descriptor. The join likewise precedes the closing, since the thread polls these
    // descriptors.
    sigaction(SIGTERM, &old_, nullptr);
    char b = 1;
    [[maybe_unused]] ssize_t n = write(stop_[1], &b, 1);
    thread_.join();
    for (int* fd : {&sigterm_pipe[0], &sigterm_pipe[1], &stop_[0], &stop_[1]}) {
      ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int stop_[2] = {-1, -1};
  struct sigaction old_ {};
  std::thread thread_;
};

}  // namespace

namespace {

// What a running service answers to a control request.
base::Result<ServiceStatus> LocalControl(ServiceRun& run, uint32_t cmd, uint32_t event_type,
                                         uint32_t event_data) {
  // One lock spans the checks and the push. RunService clears the queue pointer under the same
  // mutex, so the queue can't vanish between the two.
  std::lock_guard<std::mutex> lock(run.mu);
  ServiceStatus s = run.status;
  if (run.queue == nullptr || s.state == SERVICE_STOPPED) {
    return base::Unexpected(Err(ERROR_SERVICE_NOT_ACTIVE));
  }
  // Interrogation skips the checks below, so it gets through even while the service is starting or
  // stopping.
  if (cmd != SERVICE_CONTROL_INTERROGATE) {
    if (s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING) {
      return base::Unexpected(Err(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    }
    // Codes 128 to 255 are the user-defined range and need no accept flag: 200 passes whatever the
    // service accepts. The listed system codes need their flag, and other codes are refused.
    bool accepted =
        (cmd >= 128 && cmd <= 255) ||
        (cmd == SERVICE_CONTROL_STOP && (s.accepts & SERVICE_ACCEPT_STOP)) ||
        (cmd == SERVICE_CONTROL_SHUTDOWN && (s.accepts & SERVICE_ACCEPT_SHUTDOWN)) ||
        (cmd == SERVICE_CONTROL_SESSIONCHANGE && (s.accepts & SERVICE_ACCEPT_SESSIONCHANGE));
    if (!accepted) return base::Unexpected(Err(ERROR_INVALID_SERVICE_CONTROL));
  }
  // The request and the caller both get the status from before the handler has acted. A successful
  // stop request returns the old state, and WaitServiceState is the way to see the service
  // stopped.
  run.Push(ChangeRequest{cmd, event_type, event_data, s});
  return s;
}

ServiceStatus LocalStatus(ServiceRun& run) {
  std::lock_guard<std::mutex> lock(run.mu);
  return run.status;
}

// The control channel of a service host: a Unix socket in a directory only root may enter,
// whose peers must be root too (the Service Control Manager's clients are administrators).
// A request is four 32-bit words (operation, control code, event type, event data), the answer
// six (error code, then the status).
enum : uint32_t { kOpControl = 1, kOpQuery = 2 };
// Limits each wait for the socket to become ready, not the exchange as a whole.
constexpr int kControlTimeoutMs = 5000;

std::string ControlPath(std::string_view name) {
  return RunDir() + "/services/" + Fold(name) + ".sock";
}

// These errors mean that no host is there: no socket file, a leftover file nobody listens on, or a
// path component that is not a directory. Others are passed on as they are.
base::Error SocketError(int e) {
  if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return Err(ERROR_SERVICE_NOT_ACTIVE);
  return MakeLinuxErrno(e);
}

// Cuts off a path that doesn't fit, leaving a final zero byte. A cut path would name another
// socket, so callers check the length first.
sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

// Moves exactly n bytes, going on after partial transfers. It returns false on a timeout, an error
// or a peer that closed early. MSG_NOSIGNAL turns a write to a closed peer into an error instead
// of a SIGPIPE that could end the process.
bool IoFull(int fd, void* buf, size_t n, bool write) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    struct pollfd pfd = {fd, short(write ? POLLOUT : POLLIN), 0};
    if (poll(&pfd, 1, kControlTimeoutMs) <= 0) return false;
    ssize_t k = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Asks the service host of name in another process.
base::Result<ServiceStatus> RemoteCall(std::string_view name, uint32_t op, uint32_t cmd,
                                       uint32_t event_type, uint32_t event_data) {
  if (auto err = ValidateServiceName(name)) return base::Unexpected(err);
  std::string path = ControlPath(name);
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return base::Unexpected(Err(ERROR_INVALID_NAME));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  sockaddr_un a = UnixAddr(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return base::Unexpected(SocketError(e));
  }
  // The words travel in native byte order, as both ends are on the same machine.
  uint32_t req[4] = {op, cmd, event_type, event_data};
  uint32_t rep[6] = {};
  bool ok = IoFull(fd, req, sizeof req, true) && IoFull(fd, rep, sizeof rep, false);
  ::close(fd);
  if (!ok) return base::Unexpected(Err(ERROR_SERVICE_REQUEST_TIMEOUT));
  if (rep[0] != 0) return base::Unexpected(Err(rep[0]));
  // The order of the fields must match the one Serve fills in.
  return ServiceStatus{rep[1], rep[2], rep[3], rep[4], rep[5]};
}

}  // namespace

// Serves control requests from other processes while RunService runs, when this process is
// root (no one else may host a service).
class ControlServer {
 public:
  // An early return destroys the half-built object, which closes the descriptors opened so far. No
  // thread is running by then, so the destructor leaves the socket file alone. That matters when
  // the file belongs to another live host.
  static base::Result<std::unique_ptr<ControlServer>> Start(std::shared_ptr<ServiceRun> run) {
    std::unique_ptr<ControlServer> c(new ControlServer());
    c->run_ = std::move(run);
    c->path_ = ControlPath(c->run_->name_);
    if (c->path_.size() >= sizeof(sockaddr_un::sun_path)) {
      return base::Unexpected(Err(ERROR_INVALID_NAME));
    }
    auto dir = internal::OpenMachineDir(RunDir() + "/services", 0700, true);
    if (!dir) return base::Unexpected(dir.error());
    // Sets the mode even if the directory was already there with a different one.
    fchmod(dir->get(), 0700);
    c->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) return base::Unexpected(MakeLinuxErrno(errno));
    sockaddr_un a = UnixAddr(c->path_);
    if (bind(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The address is in use whenever the file exists, whether or not a process still listens on
      // it.
      if (errno != EADDRINUSE) return base::Unexpected(MakeLinuxErrno(errno));
      // A live host answers on it; a socket whose host is gone is taken over.
      if (RemoteCall(c->run_->name_, kOpQuery, 0, 0, 0)) {
        return base::Unexpected(Err(ERROR_SERVICE_ALREADY_RUNNING));
      }
      unlink(c->path_.c_str());
      if (bind(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return base::Unexpected(MakeLinuxErrno(errno));
      }
    }
    // Connections are refused until listen is called, so the mode is in place before a client can
    // connect.
    chmod(c->path_.c_str(), 0600);
    if (listen(c->fd_, 16) != 0) return base::Unexpected(MakeLinuxErrno(errno));
    if (pipe2(c->stop_, O_CLOEXEC) != 0) return base::Unexpected(MakeLinuxErrno(errno));
    // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
    // itself doesn't move. The destructor joins the thread before the object goes away.
    c->thread_ = std::thread([p = c.get()] { p->Loop(); });
    return c;
  }

  ~ControlServer() {
    if (thread_.joinable()) {
      // The byte ends Loop's poll. The thread must be gone before the descriptors close, and the
      // file is removed only by a server that got as far as running.
      char b = 1;
      [[maybe_unused]] ssize_t n = write(stop_[1], &b, 1);
      thread_.join();
      unlink(path_.c_str());
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  ControlServer() = default;

  // Serves one connection at a time. A failed accept is ignored and the loop polls again.
  void Loop() {
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's uid, so the request can't claim another one. A peer that
    // isn't root gets no answer, just a closed connection.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return;
    uint32_t req[4];
    if (!IoFull(c, req, sizeof req, false)) return;
    uint32_t rep[6] = {};
    // A query is answered by this line alone. A control request replaces it with LocalControl's
    // answer, and an unknown operation with an error.
    base::Result<ServiceStatus> r = LocalStatus(*run_);
    if (req[0] == kOpControl) {
      r = LocalControl(*run_, req[1], req[2], req[3]);
    } else if (req[0] != kOpQuery) {
      r = base::Unexpected(Err(ERROR_INVALID_PARAMETER));
    }
    if (r) {
      rep[1] = r->state;
      rep[2] = r->accepts;
      rep[3] = r->check_point;
      rep[4] = r->wait_hint_ms;
      rep[5] = r->exit_code;
    } else {
      // An error without a code still needs a nonzero first word, since RemoteCall reads 0 as
      // success.
      rep[0] = ErrnoOf(r.error()).value_or(ERROR_INVALID_PARAMETER);
    }
    IoFull(c, rep, sizeof rep, true);
  }

  std::shared_ptr<ServiceRun> run_;
  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

base::Error RunService(std::string_view name, ServiceHandler& handler,
                       const RunServiceOptions& options) {
  auto run = std::make_shared<ServiceRun>(std::string(name));
  {
    std::lock_guard<std::mutex> lock(table_mu);
    // The insertion both checks and claims the name under one lock, so of two concurrent calls
    // only one goes on. A name differing only in ASCII case collides as well.
    if (!Table().emplace(Fold(name), run).second) return Err(ERROR_SERVICE_ALREADY_RUNNING);
  }
  RecoveryActions recovery;
  // Actions in the options replace the stored ones. If neither can be had, the list stays empty
  // and a failure ends the service.
  if (options.recovery) {
    recovery = *options.recovery;
  } else if (auto r = QueryRecoveryActions(name)) {
    recovery = *r;
  }
  std::optional<SigtermWatch> sigterm;
  // Started after the run is in the table, so a stop from SIGTERM is found by Lookup and handled
  // in this process.
  if (options.stop_on_sigterm) sigterm.emplace(run);
  std::unique_ptr<ControlServer> controls;
  if (geteuid() == 0) {
    auto c = ControlServer::Start(run);
    if (!c) {
      std::lock_guard<std::mutex> lock(table_mu);
      // The name must be released here, or later calls would find the service already running.
      Table().erase(Fold(name));
      return c.error();
    }
    controls = std::move(*c);
  }

  base::Error result;
  size_t failures = 0;
  int64_t last_failure = 0;
  for (;;) {
    // A new queue for each start: requests the handler left unread don't carry over into the next
    // run.
    ControlQueue queue;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->queue = &queue;
      run->status = ServiceStatus{SERVICE_START_PENDING};
    }
    // Called without holding the mutex, since the handler reports its status through Report, which
    // takes it.
    ServiceHandler::Exit exit = handler.Execute(options.args, queue, *run);
    {
      std::lock_guard<std::mutex> lock(run->mu);
      // Cleared under the mutex before the queue is destroyed at the end of this pass, so no
      // request is pushed to a dead queue.
      run->queue = nullptr;
      run->status = ServiceStatus{SERVICE_STOPPED, 0, 0, 0, exit.code};
      run->cv.notify_all();
    }
    if (exit.code == 0) {
      result = nullptr;
      break;
    }
    // Kept across restarts. If the loop ends without another run, the caller gets the latest
    // failure.
    result = exit.service_specific
                 ? base::Errorf("service %q: service-specific exit code %d", name, exit.code)
                 : base::Errorf("service %q: %w", name, MakeErrno(exit.code));
    int64_t now = base::MonoNanos();
    // Measured from the previous failure. With a 60 s period, failures at 0, 30 and 100 s count as
    // 1, 2 and 1, because the last gap is 70 s.
    if (failures > 0 && now - last_failure > recovery.reset_period.Nanoseconds()) failures = 0;
    failures++;
    last_failure = now;
    if (recovery.actions.empty()) break;
    // The n-th failure takes the n-th action, and the last one repeats. With two actions, the
    // first failure uses index 0 and the second, third and later ones index 1.
    const RecoveryAction& action =
        recovery.actions[std::min(failures, recovery.actions.size()) - 1];
    if (action.type != SC_ACTION_RESTART) break;
    std::unique_lock<std::mutex> lock(run->mu);
    // True only if shutdown is set, including when it was set before the wait began. Otherwise the
    // delay has passed and the service starts again.
    if (run->cv.wait_for(lock, std::chrono::nanoseconds(action.delay.Nanoseconds()),
                         [&] { return run->shutdown; })) {
      break;
    }
  }
  // Both threads are joined before table_mu is taken: the watcher may be inside Lookup, which
  // needs that lock, and holding it here would deadlock. The entry stays in the table until they
  // are gone.
  controls.reset();
  sigterm.reset();
  std::lock_guard<std::mutex> lock(table_mu);
  Table().erase(Fold(name));
  return result;
}

base::Result<ServiceStatus> ControlService(std::string_view name, uint32_t cmd, uint32_t event_type,
                                           uint32_t event_data) {
  // A service in this process is reached directly. Only a name missing from the table goes over
  // the socket.
  if (auto run = Lookup(name)) return LocalControl(*run, cmd, event_type, event_data);
  return RemoteCall(name, kOpControl, cmd, event_type, event_data);
}

base::Result<ServiceStatus> QueryServiceStatus(std::string_view name) {
  if (auto run = Lookup(name)) return LocalStatus(*run);
  auto r = RemoteCall(name, kOpQuery, 0, 0, 0);
  // Having no host is a normal answer to a query, given as a default status. ControlService passes
  // the same condition on as an error.
  if (!r && base::Is(r.error(), Err(ERROR_SERVICE_NOT_ACTIVE))) return ServiceStatus{};
  return r;
}

base::Error WaitServiceState(std::string_view name, uint32_t state, base::Duration timeout) {
  int64_t deadline = base::MonoNanos() + timeout.Nanoseconds();
  for (;;) {
    auto run = Lookup(name);
    if (run == nullptr) {
      // Hosted elsewhere, or not running.
      auto st = QueryServiceStatus(name);
      if (st && st->state == state) return nullptr;
    } else {
      std::unique_lock<std::mutex> lock(run->mu);
      int64_t left = deadline - base::MonoNanos();
      // A deadline already passed counts as zero, and the state is still tested once, so a zero
      // timeout succeeds if the service is already in the wanted state.
      if (run->cv.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(left, 0)),
                           [&] { return run->status.state == state; })) {
        return nullptr;
      }
    }
    if (base::MonoNanos() >= deadline) return Err(ERROR_SERVICE_REQUEST_TIMEOUT);
    // Not yet registered, or registered anew: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The variable is set by the Environment line that SystemdUnit writes.
bool IsWindowsService() {
  const char* s = std::getenv("LK_WINAPI_SERVICE");
  return s != nullptr && *s != '\0';
}

// ---------------------------------------------------------------------------------------------
// systemd unit.

namespace {

// A word of a unit file's command line: quoted, with \ and " escaped and % doubled.
std::string UnitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A unit file value on one line, specifiers escaped.
std::string UnitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// Only builds the text, so the result depends on the arguments alone. WriteSystemdUnit puts it on
// disk.
std::string SystemdUnit(const ServiceConfig& c, const RecoveryActions& r) {
  std::string u;
  u += "# " + UnitValue(c.description) + "\n";
  u += "[Unit]\n";
  u += "Description=" + UnitValue(c.display_name.empty() ? c.name : c.display_name) + "\n";
  // The Windows services it depends on (DNS client, IP helper, ...) are the network here.
  u += "Wants=network-online.target\n";
  u += "After=network-online.target nss-lookup.target\n";
  bool restarts = false;
  for (const auto& a : r.actions) restarts |= a.type == SC_ACTION_RESTART;
  if (restarts) u += "StartLimitIntervalSec=0\n";  // the last action repeats without end
  u += "\n[Service]\n";
  // systemd holds the start as pending until Report sends READY=1 on SERVICE_RUNNING, and accepts
  // it from the main process only.
  u += "Type=notify\n";
  u += "NotifyAccess=main\n";
  u += "Environment=" + UnitWord("LK_WINAPI_SERVICE=" + c.name) + "\n";
  u += "ExecStart=" + UnitWord(c.binary_path) + "\n";
  // SIGTERM to the service host only: it stops its children itself.
  u += "KillMode=mixed\n";
  if (restarts) {
    u += "Restart=on-failure\n";
    // At least one action exists here, since restarts was set by one. The unit has a single delay,
    // so the first action's is used: 5 s becomes RestartSec=5000ms.
    int64_t ms = r.actions.front().delay.Nanoseconds() / 1000000;
    u += base::Sprintf("RestartSec=%dms\n", ms);
  }
  // A start type of 2 ties the unit to the normal boot target. Other values leave the section out.
  if (c.start_type == 2) u += "\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

base::Result<std::string> WriteSystemdUnit(const ServiceConfig& c, const RecoveryActions& r) {
  if (auto err = ValidateServiceName(c.name)) return base::Unexpected(err);
  const char* d = std::getenv("LK_WINAPI_SYSTEMD_DIR");
  // RemoveSystemdUnit works out the same directory and file name. The two have to change together,
  // or units would be left behind.
  std::string dir = d != nullptr && *d != '\0' ? d : "/etc/systemd/system";
  std::string path = dir + "/" + c.name + ".service";
  std::string tmp = path + ".tmp";
  std::string text = SystemdUnit(c, r);
  // The text goes to a temporary file that is renamed into place, so a reader finds the old unit
  // or the complete new one. O_TRUNC clears a leftover from an interrupted write, and O_NOFOLLOW
  // refuses a symbolic link in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return base::Unexpected(
        base::Errorf("write %s: %s: %w", path, std::strerror(errno), MakeLinuxErrno(errno)));
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  // A short write counts as a failure, and fsync comes before the rename so that the new name
  // doesn't point at data not yet on disk.
  bool ok = n == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ::close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // If the writing went well, it was the rename that failed, and its error has to be picked up
    // before unlink can change errno.
    if (ok) e = errno;
    unlink(tmp.c_str());
    return base::Unexpected(
        base::Errorf("write %s: %s: %w", path, std::strerror(e), MakeLinuxErrno(e)));
  }
  return path;
}

base::Error RemoveSystemdUnit(std::string_view name) {
  if (auto err = ValidateServiceName(name)) return err;
  const char* d = std::getenv("LK_WINAPI_SYSTEMD_DIR");
  std::string dir = d != nullptr && *d != '\0' ? d : "/etc/systemd/system";
  std::string path = dir + "/" + std::string(name) + ".service";
  // A missing unit is not an error, so a service can be deleted after its unit file has already
  // gone.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s: %w", path, std::strerror(errno), MakeLinuxErrno(errno));
  }
  return nullptr;
}

}  // namespace winapi
