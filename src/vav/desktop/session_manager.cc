// The session manager over Terminal Services: a readiness wait, a watcher thread that pumps
// session notifications, and the session table with its callbacks.
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "util/set/set.h"
#include "vav/desktop/sessions.h"
#include "winapi/wtsapi.h"

namespace desktop {

// The switch has no default, so a compiler can warn when a new status is left out; a value outside
// the enum ends in Fatal.
std::string String(SessionStatus s) {
  switch (s) {
    case SessionStatus::Closed:
      return "Closed";
    case SessionStatus::Foreground:
      return "Foreground";
    case SessionStatus::Background:
      return "Background";
  }
  base::Fatal("unreachable");
}

namespace {

// One signed-in session: its user's token (inside the actor), status and init clean-ups.
struct wtsSession {
  SessionID id = 0;
  std::shared_ptr<vav::ipnauth::WindowsActor> user;
  SessionStatus status = SessionStatus::Foreground;
  std::vector<std::function<void()>> cleanup;

  // Runs the clean-ups in the order added, forgets them, and releases the user's token.
  base::Error close() {
    // The clean-ups run before the user's actor is closed, so they may still rely on it.
    for (auto& fn : cleanup) {
      if (fn) fn();
    }
    cleanup.clear();
    return user ? user->Close() : nullptr;
  }
};

// The token moves into the actor, so the session owns it from here on. On failure nothing has been
// added to the table, and a later event for the same ID can try again.
base::Result<std::unique_ptr<wtsSession>> newWTSSession(SessionID id, SessionStatus status) {
  auto tok = winapi::WTSQueryUserToken(id);
  if (!tok) return base::Unexpected(tok.error());
  auto actor = vav::ipnauth::NewWindowsActorWithToken(std::move(*tok));
  if (!actor) return base::Unexpected(actor.error());
  auto s = std::make_unique<wtsSession>();
  s->id = id;
  s->user = std::move(*actor);
  s->status = status;
  return s;
}

// The thread that receives session notifications (the part a message-only window and its pump
// play on Windows). Events go to handler on that thread.
class sessionWatcher {
 public:
  using Handler = std::function<void(SessionID, uint32_t code)>;
  sessionWatcher(types::logger::Logf logf, const base::Context& parent, Handler h)
      : logf_(std::move(logf)), handler_(std::move(h)) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }
  ~sessionWatcher() { Stop(); }

  // Starts the watcher thread once and waits until it is registered for notifications.
  base::Error Start() {
    std::lock_guard lk(mu_);
    // A watcher is good for one run: after Stop, or once the parent context ends, the context
    // stays cancelled and Start fails. A second Start while the thread runs is a no-op.
    if (base::Error err = ctx_.Err())
      return base::Errorf("sessionWatcher already stopped: %w", err);
    if (thread_.joinable()) return nullptr;
    std::promise<base::Error> created;
    auto result = created.get_future();
    // The promise lives on Start's stack and is passed by reference, so run must not touch it
    // after setting the value: Start may return at once.
    thread_ = std::thread([this, &created] { run(created); });
    if (base::Error err = result.get()) {
      // On failure run sets the error and returns, so this join is short. It also leaves thread_
      // not joinable, as if never started.
      thread_.join();
      return err;
    }
    // The end of the watcher's context ends the pump, as WM_CLOSE destroys the window.
    stopWatch_ = base::AfterFunc(ctx_, [n = notif_] { n->Close(); });
    return nullptr;
  }

  // Ends the pump and waits for the thread.
  void Stop() {
    // Cancelling must precede the join, since it is what closes the notification and lets Pump
    // return. The thread is moved out under the lock and joined outside it; a second Stop, such as
    // the destructor's, finds nothing to join.
    cancel_();
    std::thread t;
    {
      std::lock_guard lk(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  void run(std::promise<base::Error>& created) {
    auto n = winapi::WTSRegisterSessionNotification(
        [this](uint32_t id, uint32_t code) { handler_(id, code); });
    if (!n) {
      logf_("[unexpected] failed to register for session notifications: %v", n.error());
      created.set_value(base::Errorf("CreateWindowEx: %w", n.error()));
      return;
    }
    notif_ = std::shared_ptr<winapi::WTSSessionNotification>(std::move(*n));
    logf_("registered for session notifications");
    // Reported before pumping: Start's caller holds the manager's mutex, which the event handler
    // needs, so waiting for an event here would deadlock. Setting the value also makes notif_
    // visible to Start.
    created.set_value(nullptr);
    notif_->Pump();
    logf_("unregistered from session notifications");
  }

  types::logger::Logf logf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  Handler handler_;
  std::mutex mu_;       // guards thread_ (start and stop)
  std::thread thread_;  // the pumping thread; not joinable when not started
  std::shared_ptr<winapi::WTSSessionNotification> notif_;  // set by run before Start returns
  std::function<bool()> stopWatch_;
};

// Registration triggers the initialisation, which fills the table; from then on the watcher thread
// changes it. Since callbacks run with mu_ held, a callback must not register, unregister or close
// the manager.
class wtsManager final : public SessionManager {
 public:
  explicit wtsManager(types::logger::Logf logf) : logf_(std::move(logf)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    watcher_ = std::make_unique<sessionWatcher>(
        logf_, ctx_, [this](SessionID id, uint32_t code) { sessionEventHandler(id, code); });
  }
  ~wtsManager() override { Close(); }

  base::Result<std::function<void()>> RegisterInitCallback(SessionInitCallback cb) override {
    // Must come before mu_ is taken, because initialize locks it itself.
    if (base::Error err = init()) return base::Unexpected(err);
    if (!cb) return base::Unexpected(base::NewError("nil callback"));
    std::lock_guard lk(mu_);
    auto h = initCbs_.Add(cb);
    // Adding and replaying under one lock means no event falls between them, so the callback
    // neither misses a session nor gets it twice.
    for (auto& [id, s] : sessions_) {
      if (auto clean = cb(recordLocked(*s))) s->cleanup.push_back(std::move(clean));
    }
    // Stops future calls; clean-ups already handed over stay with their sessions. The function
    // captures the manager and must not be called after it is destroyed.
    return std::function<void()>([this, h] {
      std::lock_guard lk(mu_);
      initCbs_.Delete(h);
    });
  }

  base::Result<std::function<void()>> RegisterStateCallback(SessionStateCallback cb) override {
    if (base::Error err = init()) return base::Unexpected(err);
    if (!cb) return base::Unexpected(base::NewError("nil callback"));
    std::lock_guard lk(mu_);
    auto h = stateCbs_.Add(cb);
    for (auto& [id, s] : sessions_) cb(recordLocked(*s));
    return std::function<void()>([this, h] {
      std::lock_guard lk(mu_);
      stateCbs_.Delete(h);
    });
  }

  base::Error Close() override {
    cancel_();
    // Must happen before mu_ is taken: the watcher thread may be waiting for mu_ in
    // sessionEventHandler, and joining it with the lock held would hang. The destructor calls
    // Close again, hence the null check.
    if (watcher_) watcher_->Stop();
    watcher_.reset();
    std::vector<base::Error> errs;
    std::lock_guard lk(mu_);
    // The callbacks go before the sessions are closed. The clean-ups still run, as they are stored
    // in each session.
    initCbs_ = {};
    stateCbs_ = {};
    for (auto& [id, s] : sessions_) errs.push_back(s->close());
    sessions_.clear();
    return base::Join(std::move(errs));
  }

 private:
  // The lazy initialisation, run once; its result is kept.
  base::Error init() {
    std::call_once(initOnce_, [this] { initErr_ = initialize(); });
    return initErr_;
  }

  base::Error initialize() {
    // This can block until Terminal Services is up, so it runs without mu_.
    if (base::Error err = winapi::WaitForTermSrvReady(ctx_)) {
      return base::Errorf("WTS is not ready: %w", err);
    }
    std::lock_guard lk(mu_);
    // Watching starts before the enumeration, so a sign-in between the two isn't lost. Its event
    // waits for mu_ and then finds the session already listed, or creates it.
    if (base::Error err = watcher_->Start()) {
      return base::Errorf("failed to start session watcher: %w", err);
    }
    auto list = winapi::WTSEnumerateSessions();
    if (!list) return base::Errorf("WTSEnumerateSessions failed: %w", list.error());
    for (const auto& e : *list) {
      SessionStatus st;
      if (e.State == winapi::WTSActive) {
        st = SessionStatus::Foreground;
      } else if (e.State == winapi::WTSDisconnected) {
        st = SessionStatus::Background;
      } else {
        continue;
      }
      // A session whose user token can't be had is skipped without failing the rest. No callbacks
      // are called here: none can be registered until the initialisation ends, and registration
      // replays the table.
      if (auto s = newWTSSession(e.SessionId, st)) sessions_[e.SessionId] = std::move(*s);
    }
    return nullptr;
  }

  Session recordLocked(const wtsSession& s) {
    mu_.AssertHeld();
    return Session{s.id, s.status, vav::ipnauth::WithoutClose(s.user)};
  }

  // Runs on the watcher thread, with mu_ held for the whole event, callbacks included.
  void sessionEventHandler(SessionID id, uint32_t code) {
    std::lock_guard lk(mu_);
    switch (code) {
      case winapi::WTS_SESSION_LOGON:
        if (auto r = getOrCreateSessionLocked(id); !r) {
          logf_("[unexpected] getOrCreateSessionLocked(%d): %v", id, r.error());
        }
        break;
      case winapi::WTS_SESSION_LOGOFF:
        if (base::Error err = deleteSessionLocked(id)) {
          logf_("[unexpected] deleteSessionLocked(%d): %v", id, err);
        }
        break;
      case winapi::WTS_SESSION_LOCK:
        if (base::Error err = setSessionStatusLocked(id, SessionStatus::Background)) {
          logf_("[unexpected] setSessionStatusLocked(%d, BackgroundSession): %v", id, err);
        }
        break;
      case winapi::WTS_SESSION_UNLOCK:
        if (base::Error err = setSessionStatusLocked(id, SessionStatus::Foreground)) {
          logf_("[unexpected] setSessionStatusLocked(%d, ForegroundSession): %v", id, err);
        }
        break;
      default:
        break;
    }
  }

  // For a new session the init callbacks run before the state callbacks, the reverse of the
  // extension's order for sessions known at registration. A known session is returned with no
  // callback. The pointer holds while mu_ is held and the session stays in the table.
  base::Result<wtsSession*> getOrCreateSessionLocked(SessionID id) {
    mu_.AssertHeld();
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.get();
    auto s = newWTSSession(id, SessionStatus::Foreground);
    if (!s) return base::Unexpected(s.error());
    wtsSession* ws = s->get();
    sessions_[id] = std::move(*s);
    Session rec = recordLocked(*ws);
    for (auto& [h, cb] : initCbs_) {
      if (auto clean = cb(rec)) ws->cleanup.push_back(std::move(clean));
    }
    for (auto& [h, cb] : stateCbs_) cb(rec);
    return ws;
  }

  // A lock for unknown session 7 gives two state calls, Foreground from its creation and then
  // Background; an unlock for it gives one, as the status already matches.
  base::Error setSessionStatusLocked(SessionID id, SessionStatus st) {
    mu_.AssertHeld();
    auto s = getOrCreateSessionLocked(id);
    if (!s) return s.error();
    if ((*s)->status == st) return nullptr;
    (*s)->status = st;
    Session rec = recordLocked(**s);
    for (auto& [h, cb] : stateCbs_) cb(rec);
    return nullptr;
  }

  base::Error deleteSessionLocked(SessionID id) {
    mu_.AssertHeld();
    auto it = sessions_.find(id);
    // A sign-out for a session not in the table is no error, as it may never have been added.
    if (it == sessions_.end()) return nullptr;
    std::unique_ptr<wtsSession> s = std::move(it->second);
    s->status = SessionStatus::Closed;
    Session rec = recordLocked(*s);
    // State callbacks hear Closed while the user's actor is still open; the clean-ups and the
    // actor's Close follow.
    for (auto& [h, cb] : stateCbs_) cb(rec);
    sessions_.erase(it);
    return s->close();
  }

  types::logger::Logf logf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag initOnce_;
  base::Error initErr_;  // set once by initOnce_
  std::unique_ptr<sessionWatcher> watcher_;
  base::Mutex mu_;  // guards sessions_, initCbs_, stateCbs_ and every callback invocation
  std::map<SessionID, std::unique_ptr<wtsSession>> sessions_;
  util::set::HandleSet<SessionInitCallback> initCbs_;
  util::set::HandleSet<SessionStateCallback> stateCbs_;
};

}  // namespace

// Returns without contacting Terminal Services; the first registration does that and may block.
std::unique_ptr<SessionManager> NewSessionManager(types::logger::Logf logf) {
  return std::make_unique<wtsManager>(std::move(logf));
}

}  // namespace desktop
