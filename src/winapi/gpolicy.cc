#include "winapi/gpolicy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/registry.h"
#include "winapi/token.h"

namespace winapi {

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

// Opens the lock file of a target: for reading, or for writing to hold it exclusively. Only root
// and, for a user's file, that user may own it, so nobody else can hold another's section by
// creating its file first; the machine's file is root's, so only root (and the administrators'
// group) can open it for writing.
base::Result<int> OpenLockFile(bool machine, bool exclusive) {
  Token t = Token::Current();
  if (exclusive && !t.IsElevated() && (machine || geteuid() != t.Uid())) {
    return base::Unexpected(ErrAccessDenied);
  }
  std::string dir = Root() + "/GroupPolicy";
  std::string path;
  uid_t allowedOwner = 0;
  // A tree that root has not made yet is closed to everyone else, as a missing file is.
  auto closed = [](const base::Error& err) {
    return base::Unexpected(base::Is(err, ErrFileNotFound) ? ErrAccessDenied : err);
  };
  auto gp = internal::OpenMachineDir(dir, 0755, geteuid() == 0);
  if (!gp) return closed(gp.error());
  if (machine) {
    path = dir + "/Machine.lock";
  } else {
    if (auto users = internal::OpenMachineDir(dir + "/Users", 01777, geteuid() == 0); !users) {
      return closed(users.error());
    }
    path = dir + "/Users/" + t.User().String() + ".lock";
    allowedOwner = t.Uid();
  }
  int flags = (exclusive ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; attempt++) {
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      // Made by its owner, readable by everyone and writable by the administrators' group.
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        std::optional<gid_t> admins = AdminGroupGID();
        if (machine && geteuid() == 0 && admins && fchown(fd, 0, *admins) == 0) fchmod(fd, 0664);
      } else if (errno == EEXIST) {
        fd = open(path.c_str(), flags);
      }
    }
    bool planted = fd < 0 && errno == ELOOP;
    if (fd < 0 && !planted) {
      if (errno == ENOENT || errno == EACCES || errno == EPERM) {
        return base::Unexpected(ErrAccessDenied);
      }
      return base::Unexpected(MakeLinuxErrno(errno));
    }
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    (st.st_uid != 0 && st.st_uid != allowedOwner))) {
      close(fd);
      planted = true;
    }
    if (!planted) return fd;
    // Somebody else's file in the shared directory: root puts its own in its place, so that
    // no user can deny root another's section; everyone else is refused.
    if (geteuid() != 0 || attempt > 0 || unlink(path.c_str()) != 0) {
      return base::Unexpected(ErrAccessDenied);
    }
  }
}

}  // namespace

base::Result<PolicySectionHandle> EnterPolicySection(bool machine, bool exclusive,
                                                     base::Duration wait) {
  auto fd = OpenLockFile(machine, exclusive);
  if (!fd) return base::Unexpected(fd.error());
  // A lock of the open file description: one per handle, also within this process, and a
  // write lock needs a descriptor open for writing, which only the section's writers get.
  struct flock lk {};
  lk.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lk.l_whence = SEEK_SET;
  int64_t deadline = base::MonoNanos() + wait.Nanoseconds();
  base::Duration pause = base::Millisecond;
  while (fcntl(*fd, F_OFD_SETLK, &lk) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if ((e != EAGAIN && e != EACCES) || base::MonoNanos() >= deadline) {
      close(*fd);
      return base::Unexpected(e == EAGAIN || e == EACCES ? MakeErrno(ERROR_TIMEOUT)
                                                         : MakeLinuxErrno(e));
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        std::min(pause.Nanoseconds(), std::max<int64_t>(deadline - base::MonoNanos(), 0))));
    pause = std::min(pause * 2, 50 * base::Millisecond);
  }
  // fd + 1, so that no handle is 0.
  return PolicySectionHandle(*fd) + 1;
}

base::Result<PolicySectionHandle> EnterCriticalPolicySection(bool machine) {
  return EnterPolicySection(machine, false, kPolicySectionWait);
}

base::Result<PolicySectionHandle> EnterExclusivePolicySection(bool machine) {
  return EnterPolicySection(machine, true, kPolicySectionWait);
}

base::Error LeaveCriticalPolicySection(PolicySectionHandle h) {
  if (h == 0) return MakeErrno(ERROR_INVALID_HANDLE);
  // Closing the only descriptor of the open file releases its lock.
  if (close(int(h - 1)) != 0) return MakeLinuxErrno(errno);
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
