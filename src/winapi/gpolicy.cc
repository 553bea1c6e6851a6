#include "winapi/gpolicy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/registry.h"
#include "winapi/token.h"

namespace winapi {

namespace {
}  // namespace

// ---- Events ---------------------------------------------------------------------------------

base::Result<std::shared_ptr<Event>> Event::Create() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  return std::shared_ptr<Event>(new Event(fd));
}

Event::~Event() { close(fd_); }

base::Error Event::Set() {
  uint64_t one = 1;
  if (write(fd_, &one, sizeof one) != sizeof one && errno != EAGAIN) return MakeLinuxErrno(errno);
  return nullptr;
}

uint32_t WaitForMultipleObjects(std::span<Event* const> events, base::Duration timeout) {
  std::vector<pollfd> fds;
  for (Event* e : events) fds.push_back({e->Fd(), POLLIN, 0});
  int64_t deadline = timeout < base::Duration(0) ? -1 : base::MonoNanos() + timeout.Nanoseconds();
  for (;;) {
    int ms = -1;
    if (deadline >= 0) ms = int(std::max<int64_t>(0, (deadline - base::MonoNanos()) / 1000000));
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    if (n == 0) return WAIT_TIMEOUT;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint64_t v;
      if (read(fds[i].fd, &v, sizeof v) == sizeof v) return uint32_t(i);  // consumed: auto-reset
    }
  }
}

// ---- Critical sections ----------------------------------------------------------------------

namespace {

base::Error MkdirOwned(const std::string& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) == 0) {
    chmod(dir.c_str(), mode);  // past the umask
    return nullptr;
  }
  if (errno == EEXIST) return nullptr;
  return MakeLinuxErrno(errno);
}

// Opens the lock file of a target. Only root and, for a user's file, that user may own it, so
// nobody else can hold another's section by creating its file first.
base::Result<int> OpenLockFile(bool machine) {
  Token t = Token::Current();
  std::string dir = Root() + "/GroupPolicy";
  std::string path;
  uid_t allowedOwner = 0;
  if (auto err = MkdirOwned(dir, 0755); err && geteuid() == 0) return base::Unexpected(err);
  if (machine) {
    path = dir + "/Machine.lock";
  } else {
    std::string users = dir + "/Users";
    if (geteuid() == 0) {
      if (auto err = MkdirOwned(users, 01777)) return base::Unexpected(err);
    }
    path = users + "/" + t.User().String() + ".lock";
    allowedOwner = t.Uid();
  }
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT || errno == EACCES || errno == EPERM || errno == ELOOP) {
      return base::Unexpected(ErrAccessDenied);
    }
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != allowedOwner)) {
    close(fd);
    return base::Unexpected(ErrAccessDenied);
  }
  return fd;
}

}  // namespace

base::Result<PolicySectionHandle> EnterCriticalPolicySection(bool machine) {
  auto fd = OpenLockFile(machine);
  if (!fd) return base::Unexpected(fd.error());
  while (flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(*fd);
    return base::Unexpected(MakeLinuxErrno(e));
  }
  // fd + 1, so that no handle is 0.
  return PolicySectionHandle(*fd) + 1;
}

base::Error LeaveCriticalPolicySection(PolicySectionHandle h) {
  if (h == 0) return MakeErrno(ERROR_INVALID_HANDLE);
  int fd = int(h - 1);
  flock(fd, LOCK_UN);
  if (close(fd) != 0) return MakeLinuxErrno(errno);
  return nullptr;
}

// ---- Notifications --------------------------------------------------------------------------

namespace {

struct Registration {
  std::shared_ptr<Event> ev;
  bool machine = false;
  std::unique_ptr<KeyWatcher> watcher;  // null when no key could be watched
  std::thread thread;
};

std::mutex notifyMu;  // guards Registrations()
std::map<Event*, std::unique_ptr<Registration>>& Registrations() {
  static auto* m = new std::map<Event*, std::unique_ptr<Registration>>();
  return *m;
}

base::Result<Key> OpenWatchKey(bool machine) {
  HKEY root = machine ? HKEY::kLocalMachine : HKEY::kCurrentUser;
  auto k = Key::Open(root, "Software\\Policies", KEY_NOTIFY | KEY_READ);
  if (k) return k;
  return Key::Open(root, "Software", KEY_NOTIFY | KEY_READ);
}

}  // namespace

base::Error RegisterGPNotification(const std::shared_ptr<Event>& ev, bool machine) {
  if (!ev) return MakeErrno(ERROR_INVALID_PARAMETER);
  auto reg = std::make_unique<Registration>();
  reg->ev = ev;
  reg->machine = machine;
  if (auto key = OpenWatchKey(machine)) {
    auto w = KeyWatcher::New(*key, /*subtree=*/true);
    if (!w) return w.error();
    reg->watcher = std::move(*w);
    KeyWatcher* kw = reg->watcher.get();
    Event* e = ev.get();
    reg->thread = std::thread([kw, e] {
      for (;;) {
        auto r = kw->Wait(base::Duration(-1));
        if (!r) return;  // closed
        if (*r) e->Set();
      }
    });
  }
  std::lock_guard lk(notifyMu);
  if (Registrations().count(ev.get())) {
    if (reg->watcher) reg->watcher->Close();
    if (reg->thread.joinable()) reg->thread.join();
    return MakeErrno(ERROR_INVALID_PARAMETER);
  }
  Registrations()[ev.get()] = std::move(reg);
  return nullptr;
}

base::Error UnregisterGPNotification(const std::shared_ptr<Event>& ev) {
  std::unique_ptr<Registration> reg;
  {
    std::lock_guard lk(notifyMu);
    auto it = Registrations().find(ev.get());
    if (it == Registrations().end()) return MakeErrno(ERROR_INVALID_PARAMETER);
    reg = std::move(it->second);
    Registrations().erase(it);
  }
  if (reg->watcher) reg->watcher->Close();
  if (reg->thread.joinable()) reg->thread.join();
  return nullptr;
}

uint32_t GenerateGPNotification(bool machine, std::string_view, uint32_t) {
  std::lock_guard lk(notifyMu);
  for (auto& [e, reg] : Registrations()) {
    if (reg->machine == machine) (void)reg->ev->Set();
  }
  return ERROR_SUCCESS;
}

}  // namespace winapi
