// Windows user-interface services (windows, messages, message boxes, monitors, DPI, DWM
// attributes, the clipboard) over GTK 3 on X11.
//
// The first thread that creates a window or registers a class is the UI thread: it owns every
// window and runs GTK, and GetMessage there iterates the GLib main context. PostMessage and
// SendMessage reach a window from any thread. GDK events arrive as the window messages Windows
// sends (WM_ACTIVATE, WM_CLOSE, WM_MOVE, WM_SIZE, WM_DPICHANGED), a change of the current user's
// theme key `Personalize` as WM_SETTINGCHANGE. No GTK header leaks out of this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace winapi::winuser {

using HWND = uintptr_t;  // 0 is no window
using HMONITOR = uintptr_t;
using HICON = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t msg, WPARAM, LPARAM);

// Messages.
enum : uint32_t {
  WM_NULL = 0x0000,
  WM_MOVE = 0x0003,
  WM_SIZE = 0x0005,
  WM_ACTIVATE = 0x0006,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_SETTINGCHANGE = 0x001A,
  WM_COPYDATA = 0x004A,
  WM_NCCALCSIZE = 0x0083,
  WM_NCHITTEST = 0x0084,
  WM_DPICHANGED = 0x02E0,
  WM_APP = 0x8000,
};
enum : uint32_t { WA_INACTIVE = 0, WA_ACTIVE = 1 };
enum : uint32_t { SIZE_RESTORED = 0 };
enum : LRESULT { HTCLIENT = 1 };

// Window and class styles.
enum : uint32_t {
  WS_POPUP = 0x80000000,
  WS_CAPTION = 0x00C00000,
  WS_SYSMENU = 0x00080000,
  WS_THICKFRAME = 0x00040000,
  WS_OVERLAPPEDWINDOW = 0x00CF0000,
  WS_EX_TOPMOST = 0x00000008,
  WS_EX_TOOLWINDOW = 0x00000080,
  CS_DROPSHADOW = 0x00020000,
};
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// ShowWindow commands.
enum : int { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5 };

// SetWindowPos: the insert-after handles and flags used here.
inline constexpr HWND HWND_TOP = 0;
inline const HWND HWND_TOPMOST = static_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = static_cast<HWND>(-2);
enum : uint32_t {
  SWP_NOSIZE = 0x0001,
  SWP_NOMOVE = 0x0002,
  SWP_NOZORDER = 0x0004,
  SWP_NOACTIVATE = 0x0010,
  SWP_SHOWWINDOW = 0x0040,
};

// MessageBox styles and answers.
enum : uint32_t { MB_OK = 0, MB_ICONINFORMATION = 0x40, MB_TOPMOST = 0x40000 };
enum : int { IDOK = 1 };

// MonitorFromPoint flags.
enum : uint32_t { MONITOR_DEFAULTTONEAREST = 2 };

// DWM window attributes recorded by DwmSetWindowAttribute.
enum : uint32_t {
  DWMWA_USE_IMMERSIVE_DARK_MODE = 20,
  DWMWA_WINDOW_CORNER_PREFERENCE = 33,
  DWMWA_SYSTEMBACKDROP_TYPE = 38,
};

// Error codes of this layer.
enum : uint32_t {
  ERROR_INVALID_WINDOW_HANDLE = 1400,
  ERROR_CANNOT_FIND_WND_CLASS = 1407,
  ERROR_CLASS_ALREADY_EXISTS = 1410,
  ERROR_CLIPBOARD_NOT_OPEN = 1418,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INVALID_THREAD_ID = 1444,  // the call needs the UI thread
};

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
};
struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const RECT&) const = default;
};
struct MARGINS {
  int32_t cxLeftWidth = 0;
  int32_t cxRightWidth = 0;
  int32_t cyTopHeight = 0;
  int32_t cyBottomHeight = 0;
  bool operator==(const MARGINS&) const = default;
};
struct MSG {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
struct MONITORINFO {
  RECT rcMonitor;
  RECT rcWork;
  uint32_t dwFlags = 0;
};
// WM_COPYDATA's record; lParam points at one.
struct COPYDATASTRUCT {
  uintptr_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};

inline constexpr uint16_t LOWORD(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
inline constexpr uint16_t HIWORD(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
inline constexpr uintptr_t MAKELONG(uint16_t lo, uint16_t hi) {
  return static_cast<uintptr_t>(lo) | (static_cast<uintptr_t>(hi) << 16);
}

// RegisterClassEx's record.
struct WNDCLASSEX {
  uint32_t style = 0;
  WNDPROC lpfnWndProc = nullptr;
  std::string lpszClassName;
  HICON hIcon = 0;
  HICON hIconSm = 0;
};

// RegisterClassEx: ERROR_CLASS_ALREADY_EXISTS for a name registered before.
base::Error RegisterClassEx(const WNDCLASSEX& wc);
// CreateWindowEx of a top-level window (parent 0), hidden until shown. WS_CAPTION makes it
// decorated, anything else undecorated; WS_THICKFRAME resizable; WS_EX_TOPMOST keeps it above;
// WS_EX_TOOLWINDOW keeps it off the taskbar and the pager. CW_USEDEFAULT for x leaves the
// place to the window manager. A decorated window's place and size are those of its outside,
// the window manager's frame included, as for SetWindowPos and GetWindowRect.
base::Result<HWND> CreateWindowEx(uint32_t exStyle, std::string_view className,
                                  std::string_view title, uint32_t style, int x, int y, int width,
                                  int height, HWND parent);
// DestroyWindow: the window is gone; its later posts are refused. Fails off the UI thread.
base::Error DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// ShowWindow: the previous visibility.
bool ShowWindow(HWND hwnd, int cmd);
bool IsWindowVisible(HWND hwnd);
// SetWindowPos: place, size, z-order (HWND_TOPMOST keeps above, HWND_NOTOPMOST not).
base::Error SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, uint32_t flags);
// The window's outer rectangle (frame included; an undecorated window has none) and its client
// rectangle, the inside.
std::optional<RECT> GetWindowRect(HWND hwnd);
std::optional<RECT> GetClientRect(HWND hwnd);
bool SetForegroundWindow(HWND hwnd);
// FlashWindowEx: FLASHW_ALL asks for attention (the window's urgency hint) and FLASHW_STOP ends
// it; with FLASHW_TIMERNOFG it lasts until the window comes to the foreground. Counts and rates
// are the window manager's. Answers whether the window was flashing before.
enum : uint32_t { FLASHW_STOP = 0, FLASHW_ALL = 3, FLASHW_TIMERNOFG = 12 };
bool FlashWindowEx(HWND hwnd, uint32_t flags, uint32_t count, uint32_t timeout);
// The window that has the keyboard focus among ours, or 0.
HWND GetForegroundWindow();
// FindWindow among this process's windows: the first of class (and title, when given).
HWND FindWindow(std::string_view className, std::optional<std::string_view> title);
std::string GetClassName(HWND hwnd);

// The thread's message queue. GetMessage waits for the next posted message while running
// GTK; it returns 1, 0 for WM_QUIT (once the queue is empty) or -1 off the UI thread.
int GetMessage(MSG* msg, HWND filter, uint32_t min, uint32_t max);
// PeekMessage with PM_REMOVE: the next posted message without waiting, after one
// non-blocking turn of the main context.
bool PeekMessage(MSG* msg);
bool TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
// PostMessage from any thread; ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
base::Error PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// SendMessage from any thread: on the UI thread it calls the window procedure; elsewhere it
// waits while the UI thread runs it. 0 for a window that does not exist.
LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);
// PostQuitMessage on the UI thread: GetMessage returns 0 once posted work before it is done.
void PostQuitMessage(int exitCode);
// The exit code of the last WM_QUIT.
int QuitCode();
// DefWindowProc: WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam);

// MessageBox: a dialog with the text and title and an OK button; the caller (any thread) is
// blocked until it is dismissed, while the UI thread goes on running. MB_TOPMOST keeps it
// above. Answers IDOK, or 0 when no display is open.
int MessageBox(HWND owner, std::string_view text, std::string_view caption, uint32_t type);

// Monitors from GDK: geometry, the work area (_NET_WORKAREA) and the DPI, which is Xft.dpi of
// the root window's resources (96 when unset), the same for every monitor.
HMONITOR MonitorFromPoint(POINT pt, uint32_t flags);
bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* info);
// GetDpiForMonitor with MDT_EFFECTIVE_DPI.
base::Error GetDpiForMonitor(HMONITOR monitor, uint32_t* dpiX, uint32_t* dpiY);

// DWM attributes: recorded per window (4-byte values), readable back for tests.
base::Error DwmSetWindowAttribute(HWND hwnd, uint32_t attribute, const void* value, uint32_t size);
base::Error DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS& margins);
std::optional<uint32_t> DwmAttribute(HWND hwnd, uint32_t attribute);
std::optional<MARGINS> DwmFrameMargins(HWND hwnd);

// The clipboard as Unicode text (UTF-8 here), on the UI thread: OpenClipboard, EmptyClipboard,
// SetClipboardData(CF_UNICODETEXT), CloseClipboard in one step.
base::Error SetClipboardText(std::string_view text);
// The clipboard's text as another program would paste it, or none.
std::optional<std::string> GetClipboardText();

// LoadImage of the executable's icon resource: ELF programs have none, so 0.
HICON LoadAppIcon();

// The window's GtkWindow (a GtkWidget*), for the layers that embed content in it; UI thread.
void* GtkWindowOf(HWND hwnd);
// The X11 window id of a shown window (for tests that ask the window manager), 0 before.
uint64_t X11WindowId(HWND hwnd);
// Whether a display could be opened (GTK initialised on this thread).
bool DisplayAvailable();

}  // namespace winapi::winuser
