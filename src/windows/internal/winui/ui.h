// The tray program's window layer: the UI thread with its message loop, the work queue through
// which every other task reaches it, the three window classes with their one window procedure,
// theme styling, and the shell services the other window parts use (message box, opening a
// URL, the clipboard, monitor geometry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "winapi/winuser/winuser.h"
#include "windows/internal/update/updater.h"

namespace windows::internal::winui {

using winapi::winuser::HWND;
using winapi::winuser::LPARAM;
using winapi::winuser::LRESULT;
using winapi::winuser::RECT;
using winapi::winuser::WPARAM;

// Private messages posted to the panel window.
enum : uint32_t {
  kMsgWake = 0x8001,  // WM_APP+1: run the queued work
  kMsgShow = 0x8002,  // WM_APP+2: show the panel at the corner of the work area
  kMsgQuit = 0x8003,  // WM_APP+3: quit the program
};
// The tag of a link's WM_COPYDATA record: "ostr", first letter most significant.
inline constexpr uintptr_t kCopyDataTag = 0x6F737472;
// The largest link a WM_COPYDATA may carry.
inline constexpr uint32_t kMaxCopyData = 1024;

// The window classes.
inline constexpr char kPanelClass[] = "BrackwoodPanel";
inline constexpr char kSignInClass[] = "BrackwoodSignIn";
inline constexpr char kUpdateClass[] = "BrackwoodUpdate";

// The part of a window's web control that the window procedure drives (the control itself is
// the page bridge's).
class WebControl {
 public:
  virtual ~WebControl() = default;
  // The parent window moved.
  virtual void NotifyParentWindowPositionChanged() = 0;
  // Fill the parent's client area.
  virtual void SetBounds(const RECT& client) = 0;
};

// One top-level window.
struct Window {
  HWND hwnd = 0;
  std::unique_ptr<WebControl> web;                  // none until embedded
  std::string page;                                 // "panel.html", "signin.html" or "update.html"
  std::function<void(std::string_view)> onMessage;  // a message from the page
  // A message for the window: its result and whether it was handled.
  std::function<std::pair<LRESULT, bool>(Window&, uint32_t, WPARAM, LPARAM)> onEvent;
};

// The system theme.
struct Look {
  bool darkApps = false;     // applications use the dark theme
  bool darkTaskbar = false;  // the taskbar and notification area use the dark theme
  bool backdrop = false;     // windows get the system backdrop material
  bool operator==(const Look&) const = default;
};

// When the panel last hid itself on losing activation.
struct Toggle {
  base::Time hiddenAt;
};

struct Point {
  int32_t X = 0;
  int32_t Y = 0;
};

// A parsed link: its action, the client it names, and whether it is an ostrel:// link at all.
struct Link {
  std::string action;
  std::string client;
  bool accepted = false;
};

// Monitor geometry around a screen point.
struct MonitorGeometry {
  RECT monitor;
  RECT work;
  double scale = 1;  // effective horizontal DPI / 96
};

// The window layer; one per process.
class UI {
 public:
  // The view model's operations this layer calls; set before Run.
  std::function<Link(std::string_view)> ParseLink;
  std::function<void(std::string_view action, std::string_view client)> OfferSignIn;
  update::Updater* Updater = nullptr;  // none in development builds or with a bad key
  std::string DataDir;
  std::string Licenses;           // the licence file the page command `licenses` opens
  std::function<void()> Cancel;   // cancels the program's run context
  std::function<void()> OnReady;  // called once by Run when work can be queued
  types::logger::Logf Logf;

  // The parts built on this one: the page bridge embeds a page in a window, the tray starts,
  // re-applies and removes the notification-area icon, the window placement shows and hides
  // the panel. Unset ones do nothing, except that the panel is then shown and hidden as is.
  std::function<void(UI&, Window&, std::string_view page)> Embed;
  std::function<void(UI&)> StartTray;
  std::function<void(UI&)> ApplyTray;
  std::function<void(UI&)> RemoveTray;
  std::function<void(UI&, bool corner)> ShowPanel;
  std::function<void(UI&)> HidePanel;

  UI();
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Runs the UI thread until quit; called once, on the process's first thread. Returns the
  // exit code of WM_QUIT.
  int Run(bool show);
  // Queues fn to run on the UI thread, first queued first run; from any task, before and
  // during Run.
  void Do(std::function<void()> fn);
  // On the UI thread: cancels the run context, removes the tray icon (once per process) and
  // ends the loop.
  void Quit();
  // Handles an ostrel:// link; called on tasks.
  void HandleLink(std::string_view link);
  // Shows a non-empty error in a message box titled "Ostrel"; callers run it in a task.
  void report(const base::Error& err);

  // The panel window's record (valid once Run has created it), its handle under mu_.
  Window& panel() { return *panel_; }
  HWND PanelHandle();
  const Look& look() const { return look_; }
  Toggle& toggle() { return toggle_; }
  // Re-reads the theme and re-styles what changed; UI thread.
  void lookChanged();
  // The sign-in and update windows, once created; the window placement sizes and moves them.
  std::unique_ptr<Window> signIn;
  std::unique_ptr<Window> upd;

  // Placement state kept for the window placement and the page bridge.
  bool signInTop = false;
  int signInContent = 0;
  RECT signInWork;
  double signInScale = 0;
  update::View updView;
  Point anchor;
  int panelHeight = 200;
  std::function<void()> polling;  // cancels the open panel's refresh poll

 private:
  void wake();
  std::pair<LRESULT, bool> panelEvent(Window& w, uint32_t msg, WPARAM wp, LPARAM lp);
  void hidePanel();
  void showPanel(bool corner);

  std::unique_ptr<Window> panel_;
  Look look_;
  Toggle toggle_;
  bool trayRemoved_ = false;

  base::Mutex mu_;  // guards queue_ and hwnd_
  std::vector<std::function<void()>> queue_;
  HWND hwnd_ = 0;
};

// A message box with no owner, MB_ICONINFORMATION | MB_TOPMOST; blocks its caller (any task)
// until dismissed.
void messageBox(std::string_view title, std::string_view text);
// Opens a web address or a file with the shell's open verb. An empty target or one holding a
// NUL does nothing; a failure is logged as "open %s: %v".
void openURL(const types::logger::Logf& logf, std::string_view target);
// Puts text on the clipboard (UI thread); empty does nothing; a failure logs "copy: %v".
void copy(const types::logger::Logf& logf, std::string_view text);
// The program's icon, or 0.
winapi::winuser::HICON loadAppIcon();
// The nearest monitor to x, y: its rectangle, work area and scale.
MonitorGeometry monitorAt(int32_t x, int32_t y);
// Registers the three classes, once per process.
void registerClasses(winapi::winuser::HICON icon);
// A hidden top-level window at the default place; failure ends the process
// ("CreateWindowEx %s: %v").
HWND createWindow(std::string_view cls, std::string_view title, uint32_t style, uint32_t exStyle,
                  int width, int height);
// Applies the theme: rounded corners, dark mode, and the backdrop of type backdropType.
void styleWindow(HWND hwnd, bool dark, bool backdrop, uint32_t backdropType);
// Reads the theme from the current user's Personalize key and the system's build.
Look currentLook();
// The link a WM_COPYDATA record carries: set when the record is there with the tag, a data
// pointer and 1 to 1024 bytes.
std::optional<std::string> copyDataLink(const winapi::winuser::COPYDATASTRUCT* cd);
// The window procedure of all three classes.
LRESULT wndProc(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// Files a window in the handle map (UI thread), right after its creation.
void fileWindow(Window* w);

}  // namespace windows::internal::winui
