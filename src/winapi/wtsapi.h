// Terminal Services sessions, from systemd-logind over D-Bus (sd-bus, on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names, else the default one).
//
//   Windows                          here
//   "Global\TermSrvReadyEvent"       logind's bus name "org.freedesktop.login1" having an owner
//   WTSEnumerateSessionsW            ListSessions with each session's State
//   WTSQueryUserToken                the token of the session's user
//   WTSRegisterSessionNotificationEx the Manager's SessionNew/SessionRemoved signals, the
//   + the window's message pump      sessions' Lock/Unlock signals and LockedHint changes,
//                                    dispatched on the thread that pumps
//
// Session ids: a numeric logind id is that number; any other ("c1") gets a number of its own
// from 0x10000 up, the same for the process's life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "winapi/token.h"

namespace winapi {

// Session states of the enumeration (WTS_CONNECTSTATE_CLASS).
inline constexpr uint32_t WTSActive = 0;
inline constexpr uint32_t WTSConnected = 1;
inline constexpr uint32_t WTSDisconnected = 4;
inline constexpr uint32_t WTSDown = 8;

// Session change codes (WM_WTSSESSION_CHANGE's wParam).
inline constexpr uint32_t WTS_SESSION_LOGON = 5;
inline constexpr uint32_t WTS_SESSION_LOGOFF = 6;
inline constexpr uint32_t WTS_SESSION_LOCK = 7;
inline constexpr uint32_t WTS_SESSION_UNLOCK = 8;

// One entry of the enumeration.
struct WTSSessionInfo {
  uint32_t SessionId = 0;
  std::string WinStationName;  // the logind id
  uint32_t State = WTSDown;    // "active": WTSActive; "online": WTSDisconnected; else WTSDown
};

// Waits until Terminal Services are ready (logind owns its bus name) or ctx ends (its error).
// Failing to reach the bus fails at once.
base::Error WaitForTermSrvReady(const base::Context& ctx);

// The sessions of the local server.
base::Result<std::vector<WTSSessionInfo>> WTSEnumerateSessions();

// The token of the session's user; ERROR_NO_TOKEN (1008) for an unknown session.
base::Result<Token> WTSQueryUserToken(uint32_t sessionId);

// A registration for session change notifications. Pump dispatches them on the calling thread
// until Close (from any thread) ends it.
class WTSSessionNotification {
 public:
  using Handler = std::function<void(uint32_t sessionId, uint32_t code)>;
  virtual ~WTSSessionNotification() = default;
  // Waits for notifications and calls the handler for each, until Close.
  virtual void Pump() = 0;
  // Ends Pump (now or when it next starts); safe from any thread.
  virtual void Close() = 0;
};

// Registers handler for the changes of all sessions.
base::Result<std::unique_ptr<WTSSessionNotification>> WTSRegisterSessionNotification(
    WTSSessionNotification::Handler handler);

}  // namespace winapi
