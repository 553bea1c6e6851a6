// Desktop sessions: who is signed in to the computer's interactive sessions, and whether each is
// in use (Foreground) or locked or disconnected (Background). The session manager keeps the
// table from Terminal Services notifications, delivered on a thread of its own, and reports each
// session to registered callbacks. The "desktop-sessions" backend extension (extension.cc) turns
// those reports into profile re-picks and user policy stores.
//
// Lock order: the backend's lock, then the manager's mu_, then the extension's mu_. Callbacks run
// with the manager's mu_ held and must not call back into the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.h"
#include "types/logger/logger.h"
#include "vav/ipnauth/ipnauth.h"

namespace desktop {

// A Windows session id.
using SessionID = uint32_t;

enum class SessionStatus : int {
  Closed = 0,      // signed out
  Foreground = 1,  // signed in, active and unlocked
  Background = 2,  // signed in but locked or disconnected
};
// "Closed", "Foreground" or "Background"; any other value stops the process ("unreachable").
std::string String(SessionStatus s);

// What callbacks get of a session: a fresh record per report.
struct Session {
  SessionID ID = 0;
  SessionStatus Status = SessionStatus::Closed;
  // The session's user; its holder cannot close it.
  std::shared_ptr<vav::ipnauth::Actor> User;
};

// Runs once per session when it becomes known (or at registration for known ones); the
// returned clean-up (may be empty) runs when the session closes.
using SessionInitCallback = std::function<std::function<void()>(const Session&)>;
// Runs on every change of a session.
using SessionStateCallback = std::function<void(const Session&)>;

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Initialises the manager on first use (which may wait for Terminal Services), then adds cb
  // and calls it for every known session. Returns the function that removes cb. Errors: the
  // initialisation's, remembered for the manager's life; "nil callback".
  virtual base::Result<std::function<void()>> RegisterInitCallback(SessionInitCallback cb) = 0;
  // The same for a state callback.
  virtual base::Result<std::function<void()>> RegisterStateCallback(SessionStateCallback cb) = 0;
  // Stops the notifications and closes every session (running their clean-ups); callbacks hear
  // nothing of it.
  virtual base::Error Close() = 0;
};

// A manager that has started nothing yet.
std::unique_ptr<SessionManager> NewSessionManager(types::logger::Logf logf);

// Whether the "desktop-sessions" extension was registered at start (false when vetoed). The
// daemon calls it, which also links the registration in.
bool Registered();

}  // namespace desktop
