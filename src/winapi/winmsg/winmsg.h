// Named mutexes of the logon and window messages between the processes of one logon.
//
// The logon's objects live in one directory of the caller's own, mode 0700:
//   $XDG_RUNTIME_DIR/ostrel, else /run/user/<uid>/ostrel (each only when the parent is the
//   caller's own and closed to others), else <GetTempPath()>/logon.
// A named mutex "Local\NAME" is an flock on the file mutex.NAME there; CreateMutex reports
// ERROR_ALREADY_EXISTS (183) while another handle holds it. A published window is a Unix socket
// wnd.CLASS.PID.N there; FindWindow finds this process's windows first, then the published
// windows of the logon's other processes; PostMessage and SendMessage reach those over their
// socket (see listener.h). Only the caller's own uid gets through (directory mode, SO_PEERCRED).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "winapi/winmsg/listener.h"
#include "winapi/winuser/winuser.h"

namespace winapi::winmsg {

using winapi::winuser::HWND;
using winapi::winuser::LPARAM;
using winapi::winuser::LRESULT;
using winapi::winuser::WPARAM;

inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

// The logon's directory, made when missing; ERROR_ACCESS_DENIED when no candidate is the
// caller's own and closed to others.
base::Result<std::string> LogonDir();

// A named mutex handle; the name is held until the handle goes.
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(int fd) : fd_(fd) {}
  ~Mutex();
  Mutex(Mutex&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Mutex& operator=(Mutex&& o) noexcept;
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// CreateMutex without initial ownership: "Local\NAME" or a bare NAME (the logon's namespace).
// The handle, and ERROR_ALREADY_EXISTS beside a valid handle when another handle holds the name.
// Other errors come with no handle: ERROR_INVALID_NAME for an empty name or one holding a
// separator, the directory's or the file's failure.
std::pair<Mutex, base::Error> CreateMutex(std::string_view name);

// FindWindow by class name alone: this process's windows first, then the other processes'
// published ones. A handle of another process's window is valid in this process only.
HWND FindWindow(std::string_view className);
// IsWindow for both kinds of handle: another process's window while its socket answers.
bool IsWindow(HWND hwnd);
// PostMessage for both kinds. Another process's window gets only messages CheckMessage allows.
base::Error PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// SendMessage for both kinds; for another process's window WM_COPYDATA carries the record lParam
// points to (and waits for the answer). 0 for a window that is gone or a message that cannot go.
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);

// A window's socket, which takes posted and sent messages from the logon's other processes and
// hands them to the window (winuser PostMessage and SendMessage); removed when it goes.
class Publication {
 public:
  // Publishes hwnd, a window of this process of class className.
  static base::Result<std::unique_ptr<Publication>> Publish(HWND hwnd, std::string_view className);
  // Publishes className with records delivered to handle (tests, and the winuser-free core).
  static base::Result<std::unique_ptr<Publication>> PublishHandler(std::string_view className,
                                                                   Listener::Handler handle,
                                                                   Limits limits = {});
  const Listener& listener() const { return *listener_; }

 private:
  explicit Publication(std::unique_ptr<Listener> l) : listener_(std::move(l)) {}
  std::unique_ptr<Listener> listener_;
};

// The record that a message makes, and the message that a record makes for its window: the
// cross-process forms of WM_COPYDATA and plain messages.
base::Result<Record> RecordOf(Kind kind, uint32_t msg, WPARAM wParam, LPARAM lParam);
LRESULT Deliver(HWND hwnd, const Record& r);

}  // namespace winapi::winmsg
