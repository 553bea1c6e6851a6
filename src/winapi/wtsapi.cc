/*
 * Presents logind's sessions as Windows session numbers, states, tokens and change codes over
 * sd-bus. The query functions call openBus each time and make blocking calls, while a notification
 * object keeps one connection whose match callbacks run inside Pump. They share the process-wide
 * SessionIDs table: enumeration and notifications turn logind ids into numbers through it, and
 * WTSQueryUserToken turns a number back into an id. Both kinds of waiting, for readiness and for
 * signals, go through waitBus, which polls the bus socket together with an eventfd so that another
 * thread can end the wait.
 */
#include "winapi/wtsapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/sdbus_internal.h"

namespace winapi {

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManagerIface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionIface[] = "org.freedesktop.login1.Session";
constexpr char kSessionPrefix[] = "/org/freedesktop/login1/session";
constexpr uint32_t kERROR_NO_TOKEN = 1008;

using sdbus::Bus;
using sdbus::busError;
using sdbus::openBus;

// The numbering of logind's session ids.
struct SessionIDs {
  std::mutex mu;                             // guards both maps and next
  std::map<std::string, uint32_t> byName;    // logind id -> number (non-numeric ids)
  std::map<uint32_t, std::string> byNumber;  // number -> logind id (non-numeric ids)
  uint32_t next = 0x10000;

  // Up to eight digits convert directly, which fits 32 bits (at most 99999999). Other ids go
  // through the maps: the first one, say "c1", gets 0x10000 and the next new one 0x10001, while
  // asking for "c1" again finds its entry.
  uint32_t Number(const std::string& id) {
    if (!id.empty() && id.size() < 9 && id.find_first_not_of("0123456789") == std::string::npos) {
      return static_cast<uint32_t>(std::stoul(id));
    }
    std::lock_guard lk(mu);
    // next moves on only when the id was new, and both maps gain their entry under the same lock,
    // so they mirror each other. Entries are never erased.
    auto [it, added] = byName.try_emplace(id, next);
    if (added) byNumber[next++] = id;
    return it->second;
  }
  // The way back from Number. A number without an entry is taken for a numeric logind id, so 3
  // gives "3" whether or not such a session exists; the caller learns that from logind.
  std::string Name(uint32_t n) {
    {
      std::lock_guard lk(mu);
      if (auto it = byNumber.find(n); it != byNumber.end()) return it->second;
    }
    return std::to_string(n);
  }
};
// Never freed, so the table survives static destruction and a thread still delivering at exit can
// use it.
SessionIDs& sessionIDs() {
  static SessionIDs* ids = new SessionIDs();
  return *ids;
}

// The logind id in a session object path; empty when the path is not one.
std::string sessionFromPath(const char* path) {
  char* id = nullptr;
  if (path == nullptr || sd_bus_path_decode(path, kSessionPrefix, &id) <= 0) return "";
  std::string s(id);
  free(id);
  return s;
}

// The object path of a session, as logind names it (GetSession).
base::Result<std::string> sessionPath(sd_bus* b, const std::string& id) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b, kLogind, kManagerPath, kManagerIface, "GetSession", &err, &reply,
                             "s", id.c_str());
  sd_bus_error_free(&err);
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  // path points into reply, so it is copied before the unref.
  std::string out = r > 0 ? path : "";
  sd_bus_message_unref(reply);
  // A read that found nothing (r is 0) has no error code of its own and is reported as ENOENT.
  if (r <= 0) return base::Unexpected(busError("GetSession", r < 0 ? r : -ENOENT));
  return out;
}

// A string property of a session.
base::Result<std::string> sessionState(sd_bus* b, const std::string& path) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* v = nullptr;
  int r = sd_bus_get_property_string(b, kLogind, path.c_str(), kSessionIface, "State", &err, &v);
  sd_bus_error_free(&err);
  if (r < 0) return base::Unexpected(busError("reading a session's State", r));
  std::string s(v);
  free(v);
  return s;
}

// Blocks until the bus has work, wake is readable, or (when the bus has a timeout pending, or
// always with poll) a second passes; reports whether wake was.
bool waitBus(sd_bus* b, int wake, bool poll1s) {
  pollfd fds[2] = {{sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0},
                   {wake, POLLIN, 0}};
  uint64_t usec = 0;
  int timeout = poll1s ? 1000 : -1;
  // The deadline is not converted to a poll timeout; having one pending just caps the wait at 1000
  // ms.
  if (sd_bus_get_timeout(b, &usec) >= 0 && usec != UINT64_MAX) timeout = 1000;
  int n = poll(fds, 2, timeout);
  return n > 0 && (fds[1].revents & POLLIN) != 0;
}

// For a match that is wanted only because its message wakes the poll. Returning 0 lets other
// handlers see the message too.
int ignoreMessage(sd_bus_message*, void*, sd_bus_error*) { return 0; }

// Whether logind owns its name now.
base::Result<bool> nameHasOwner(sd_bus* b) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", kLogind);
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (r < 0) return base::Unexpected(busError("NameHasOwner", r));
  return has != 0;
}

// Whether the bus can start logind on demand.
base::Result<bool> activatable(sd_bus* b) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListActivatableNames", &err, &reply, "");
  sd_bus_error_free(&err);
  if (r < 0) return base::Unexpected(busError("ListActivatableNames", r));
  bool found = false;
  char** names = nullptr;
  r = sd_bus_message_read_strv(reply, &names);
  sd_bus_message_unref(reply);
  if (r < 0) return base::Unexpected(busError("ListActivatableNames", r));
  // The array and its strings all belong to the caller, so the loop goes on after a hit to free
  // the rest.
  for (char** n = names; n && *n; n++) {
    if (std::string_view(*n) == kLogind) found = true;
    free(*n);
  }
  free(names);
  return found;
}

// Owns the bus connection and the eventfd. start must succeed before Pump is called. The object
// must keep its address, because the matches hold this, and must outlive a running Pump, because
// the destructor closes both descriptors Pump polls.
class notification final : public WTSSessionNotification {
 public:
  notification(Handler h, int wake) : handler_(std::move(h)), wake_(wake) {}
  ~notification() override {
    // bus_ is still null when start could not connect; sd-bus accepts that here.
    sd_bus_flush_close_unref(bus_);
    close(wake_);
  }

  base::Error start() {
    int r = sd_bus_open_system(&bus_);
    if (r < 0) return busError("connecting to the system bus", r);
    struct Match {
      const char* path;
      const char* iface;
      const char* member;
      sd_bus_message_handler_t fn;
    };
    // A null path matches every object: lock signals and property changes come from the individual
    // session objects, the other two from the manager. No slot is kept, so the matches live as
    // long as bus_.
    for (const Match& m : {Match{kManagerPath, kManagerIface, "SessionNew", onSessionNew},
                           Match{kManagerPath, kManagerIface, "SessionRemoved", onSessionRemoved},
                           Match{nullptr, kSessionIface, "Lock", onLock},
                           Match{nullptr, kSessionIface, "Unlock", onUnlock},
                           Match{nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                 onPropertiesChanged}}) {
      r = sd_bus_match_signal(bus_, nullptr, kLogind, m.path, m.iface, m.member, m.fn, this);
      if (r < 0) return busError("subscribing to session changes", r);
    }
    return nullptr;
  }

  // Each sd_bus_process call handles at most one message and runs the match callbacks, and so
  // handler_, on this thread. Pump waits only after a result of 0, since messages already read off
  // the socket would not wake poll.
  void Pump() override {
    while (!closed_.load()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;  // the bus went away: no more notifications
      if (r > 0) continue;
      if (waitBus(bus_, wake_, false)) return;
    }
  }

  // The flag stops a Pump that is busy with messages, the eventfd one that is blocked in poll. If
  // Close falls between Pump's check of the flag and its poll, the eventfd's count remains and
  // poll still returns.
  void Close() override {
    closed_.store(true);
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

 private:
  // An empty id means the signal came from an object that is not a session, and it is dropped. No
  // state is compared, so a Lock signal followed by LockedHint turning true calls the handler
  // twice with WTS_SESSION_LOCK.
  void deliver(const std::string& id, uint32_t code) {
    if (!id.empty()) handler_(sessionIDs().Number(id), code);
  }
  // The signal carries the logind id and the object path, and the id is enough. A message that
  // does not parse is skipped without an error, so the connection goes on.
  static int onSessionNew(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) {
      static_cast<notification*>(ud)->deliver(id, WTS_SESSION_LOGON);
    }
    return 0;
  }
  // The id keeps its number in SessionIDs after this, so the logoff carries the number that the
  // logon had.
  static int onSessionRemoved(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0) {
      static_cast<notification*>(ud)->deliver(id, WTS_SESSION_LOGOFF);
    }
    return 0;
  }
  // The signal has no arguments; the object path it was sent from is what identifies the session.
  static int onLock(sd_bus_message* m, void* ud, sd_bus_error*) {
    static_cast<notification*>(ud)->deliver(sessionFromPath(sd_bus_message_get_path(m)),
                                            WTS_SESSION_LOCK);
    return 0;
  }
  static int onUnlock(sd_bus_message* m, void* ud, sd_bus_error*) {
    static_cast<notification*>(ud)->deliver(sessionFromPath(sd_bus_message_get_path(m)),
                                            WTS_SESSION_UNLOCK);
    return 0;
  }
  // A screen locker reports through the session's LockedHint.
  static int onPropertiesChanged(sd_bus_message* m, void* ud, sd_bus_error*) {
    std::string id = sessionFromPath(sd_bus_message_get_path(m));
    const char* iface = nullptr;
    // The body starts with the name of the interface whose properties changed. Changes on other
    // interfaces, or on objects that are not sessions, end here.
    if (id.empty() || sd_bus_message_read(m, "s", &iface) < 0 ||
        std::string_view(iface) != kSessionIface) {
      return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    // An entry's value has to be read or skipped before exit_container can succeed. With
    // {IdleHint: false, LockedHint: true} the first value is skipped and the second delivers
    // WTS_SESSION_LOCK. Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (std::string_view(name) == "LockedHint") {
        int locked = 0;
        if (sd_bus_message_read(m, "v", "b", &locked) < 0) return 0;
        static_cast<notification*>(ud)->deliver(id, locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  Handler handler_;
  int wake_;
  sd_bus* bus_ = nullptr;  // used only by the pumping thread after start
  std::atomic<bool> closed_{false};
};

}  // namespace

// result stays empty while nothing has failed, and each stage runs only then. Once the eventfd
// exists, every path leaves through stop and close at the end, so a new early exit must set result
// and break instead of returning.
base::Error WaitForTermSrvReady(const base::Context& ctx) {
  Bus bus;
  if (base::Error err = openBus(bus)) return err;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return MakeLinuxErrno(errno);
  auto stop = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  base::Error result;
  // Subscribing comes before the first nameHasOwner, so a logind that starts right after that
  // check still leaves a message to wake the wait.
  int r = sd_bus_match_signal(bus.b, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameOwnerChanged", ignoreMessage, nullptr);
  if (r < 0) result = busError("subscribing to NameOwnerChanged", r);
  // The event exists when logind runs or can be started; a bus that knows no logind never
  // becomes ready.
  if (!result) {
    auto known = activatable(bus.b);
    if (!known) {
      result = known.error();
    } else if (!*known && !nameHasOwner(bus.b).value_or(false)) {
      result = base::Errorf("OpenEvent(%q): %w", "Global\\TermSrvReadyEvent",
                            MakeErrno(ERROR_FILE_NOT_FOUND));
    }
  }
  while (!result) {
    // Ask again after every message: a NameOwnerChanged may have come in between.
    auto has = nameHasOwner(bus.b);
    if (!has) {
      result = has.error();
      break;
    }
    if (*has) break;
    if (ctx.Err()) {
      result = ctx.Err();
      break;
    }
    // The one-second limit is needed because the blocking call in nameHasOwner may itself take a
    // NameOwnerChanged off the socket into sd-bus's queue, where poll cannot see it. Only the end
    // of ctx writes wake, so ctx.Err() is set when this returns true.
    if (waitBus(bus.b, wake, true)) {
      result = ctx.Err();
      break;
    }
    // Empties the queue, so that one new look at the owner answers for all the messages so far.
    while (sd_bus_process(bus.b, nullptr) > 0) {
    }
    if (sd_bus_is_open(bus.b) <= 0) {
      result = busError("system bus", -ECONNRESET);
      break;
    }
  }
  stop();
  close(wake);
  return result;
}

base::Result<std::vector<WTSSessionInfo>> WTSEnumerateSessions() {
  Bus bus;
  if (base::Error err = openBus(bus)) return base::Unexpected(err);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.b, kLogind, kManagerPath, kManagerIface, "ListSessions", &err,
                             &reply, "");
  sd_bus_error_free(&err);
  if (r < 0) return base::Unexpected(busError("ListSessions", r));
  // The strings read below point into reply, so they are copied here and the reply is released
  // before the calls for each session's State.
  std::vector<std::pair<std::string, std::string>> listed;  // id, path
  r = sd_bus_message_enter_container(reply, 'a', "(susso)");
  while (r >= 0) {
    const char *id, *user, *seat, *path;
    uint32_t uid;
    r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
    // 0 is the end of the array, a negative value an error that is returned after the unref.
    if (r <= 0) break;
    listed.emplace_back(id, path);
  }
  sd_bus_message_unref(reply);
  if (r < 0) return base::Unexpected(busError("ListSessions", r));
  std::vector<WTSSessionInfo> out;
  for (const auto& [id, path] : listed) {
    WTSSessionInfo info;
    info.SessionId = sessionIDs().Number(id);
    info.WinStationName = id;
    // A session can end between the listing and this call. It then stays in the result with the
    // default WTSDown, which "closing" gets as well.
    if (auto st = sessionState(bus.b, path)) {
      info.State = *st == "active" ? WTSActive : *st == "online" ? WTSDisconnected : WTSDown;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Turns the number back into a logind id (0x10000 may be "c1"), asks logind for its object path
// and reads the owner's uid there. A failure to open the bus is returned as it is; a failed lookup
// or read becomes ERROR_NO_TOKEN.
base::Result<Token> WTSQueryUserToken(uint32_t sessionId) {
  Bus bus;
  if (base::Error err = openBus(bus)) return base::Unexpected(err);
  auto path = sessionPath(bus.b, sessionIDs().Name(sessionId));
  if (!path) return base::Unexpected(MakeErrno(kERROR_NO_TOKEN));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus.b, kLogind, path->c_str(), kSessionIface, "User", &err, &reply,
                              "(uo)");
  sd_bus_error_free(&err);
  if (r < 0) return base::Unexpected(MakeErrno(kERROR_NO_TOKEN));
  uint32_t uid = 0;
  const char* upath = nullptr;
  r = sd_bus_message_read(reply, "(uo)", &uid, &upath);
  sd_bus_message_unref(reply);
  if (r <= 0) return base::Unexpected(MakeErrno(kERROR_NO_TOKEN));
  return Token::ForUser(uid);
}

base::Result<std::unique_ptr<WTSSessionNotification>> WTSRegisterSessionNotification(
    WTSSessionNotification::Handler handler) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Unexpected(MakeLinuxErrno(errno));
  // From here n owns wake, so when start fails its destructor closes the eventfd and any open
  // connection.
  auto n = std::make_unique<notification>(std::move(handler), wake);
  if (base::Error err = n->start()) return base::Unexpected(err);
  return std::unique_ptr<WTSSessionNotification>(std::move(n));
}

}  // namespace winapi
