#include "winapi/winuser/winuser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "winapi/errors.h"
#include "winapi/registry.h"

namespace winapi::winuser {
namespace {

constexpr char kPersonalize[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr char kThemes[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes";
// WM_SETTINGCHANGE's lParam for a theme change.
constexpr char16_t kImmersiveColorSet[] = u"ImmersiveColorSet";

// The window manager's frame around a decorated window (_NET_FRAME_EXTENTS): left, right, top,
// bottom.
struct Extents {
  int l = 0, r = 0, t = 0, b = 0;
  bool operator==(const Extents&) const = default;
};

struct Window {
  HWND hwnd = 0;
  std::string cls;
  WNDPROC proc = nullptr;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  GtkWidget* widget = nullptr;  // UI thread only
  // The last place and size reported, so configure events turn into WM_MOVE and WM_SIZE
  // only when they change. UI thread only.
  int x = INT32_MIN, y = INT32_MIN, w = -1, h = -1;
  // A decorated window is sized by its outside, frame included: the outer size last asked for
  // (0 when none) and the frame, once the window manager has told it. UI thread only.
  bool framed = false;
  int outerW = 0, outerH = 0;
  std::optional<Extents> frame;
  bool awaited = false;  // the first map waited for the frame
  // Guarded by State::mu.
  std::map<uint32_t, uint32_t> dwm;
  std::optional<MARGINS> margins;
};

struct State {
  std::mutex mu;  // guards everything below but the UI-thread-only fields
  bool inited = false;
  bool display = false;
  std::thread::id ui;
  std::map<std::string, WNDCLASSEX> classes;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::deque<MSG> posted;
  // Work that other threads hand to the UI thread (SendMessage, MessageBox, monitor queries);
  // a source of the main context runs it, also inside nested loops.
  std::deque<std::function<void()>> calls;
  bool quit = false;
  int quitCode = 0;
  HWND next = 0x10000;
  // UI thread only.
  uint32_t dpi = 96;
  std::unique_ptr<winapi::KeyWatcher> theme;
  // The frame of the last decorated window the window manager framed: the guess for a new one.
  Extents lastFrame;
};

State& S() {
  static State* s = new State;  // lives to the end of the process, as the windows do
  return *s;
}

bool OnUI() {
  State& s = S();
  std::lock_guard l(s.mu);
  return s.inited && s.display && s.ui == std::this_thread::get_id();
}

std::shared_ptr<Window> Find(HWND hwnd) {
  State& s = S();
  std::lock_guard l(s.mu);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AllWindows() {
  State& s = S();
  std::lock_guard l(s.mu);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [h, w] : s.windows) out.push_back(w);
  return out;
}

LRESULT Call(const std::shared_ptr<Window>& w, uint32_t msg, WPARAM wp, LPARAM lp) {
  return w->proc ? w->proc(w->hwnd, msg, wp, lp) : DefWindowProc(w->hwnd, msg, wp, lp);
}

// Xft.dpi from the root window's resources (RESOURCE_MANAGER), read afresh; 96 when unset.
uint32_t ReadXftDpi() {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return 96;
  Display* d = gdk_x11_display_get_xdisplay(gd);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING,
                         &type, &format, &n, &after, &data) != Success ||
      !data) {
    return 96;
  }
  std::string_view res(reinterpret_cast<char*>(data), n);
  uint32_t dpi = 96;
  for (size_t pos = 0; pos < res.size();) {
    size_t end = res.find('\n', pos);
    if (end == std::string_view::npos) end = res.size();
    std::string_view line = res.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kKey = "Xft.dpi:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string num(line.substr(kKey.size()));
    char* stop = nullptr;
    double v = std::strtod(num.c_str(), &stop);
    if (stop != num.c_str() && v >= 24 && v <= 960) dpi = static_cast<uint32_t>(std::lround(v));
  }
  XFree(data);
  return dpi;
}

// A change of the root window's resources may change the DPI: every window hears
// WM_DPICHANGED with the new DPI and its rectangle scaled to it.
void DpiMaybeChanged() {
  State& s = S();
  uint32_t dpi = ReadXftDpi();
  if (dpi == s.dpi) return;
  uint32_t old = s.dpi;
  s.dpi = dpi;
  for (auto& w : AllWindows()) {
    RECT r = GetWindowRect(w->hwnd).value_or(RECT{});
    RECT suggested{r.left, r.top,
                   r.left + static_cast<int32_t>((r.right - r.left) * int64_t{dpi} / old),
                   r.top + static_cast<int32_t>((r.bottom - r.top) * int64_t{dpi} / old)};
    Call(w, WM_DPICHANGED, MAKELONG(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  }
}

GdkFilterReturn RootFilter(GdkXEvent* xev, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xev);
  if (e->type == PropertyNotify && e->xproperty.atom == XA_RESOURCE_MANAGER) DpiMaybeChanged();
  return GDK_FILTER_CONTINUE;
}

gboolean ThemeChanged(gint, GIOCondition, gpointer) {
  State& s = S();
  if (!s.theme) return G_SOURCE_REMOVE;
  auto fired = s.theme->Wait(base::Duration{});
  if (!fired.has_value()) return G_SOURCE_REMOVE;
  if (*fired) {
    for (auto& w : AllWindows()) {
      Call(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kImmersiveColorSet));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Watches the current user's theme key (or, while it is missing, the key above it).
void WatchTheme() {
  State& s = S();
  auto key = winapi::Key::Open(winapi::HKEY::kCurrentUser, kPersonalize,
                               winapi::KEY_READ | winapi::KEY_NOTIFY);
  bool subtree = false;
  if (!key.has_value()) {
    key = winapi::Key::Open(winapi::HKEY::kCurrentUser, kThemes,
                            winapi::KEY_READ | winapi::KEY_NOTIFY);
    subtree = true;
  }
  if (!key.has_value()) return;
  auto watcher = winapi::KeyWatcher::New(*key, subtree);
  if (!watcher.has_value()) return;
  s.theme = std::move(*watcher);
  g_unix_fd_add(s.theme->Fd(), G_IO_IN, ThemeChanged, nullptr);
}

bool CallsPending() {
  State& s = S();
  std::lock_guard l(s.mu);
  return !s.calls.empty();
}

GSourceFuncs kCallsFuncs = {
    .prepare = [](GSource*, gint* timeout) -> gboolean {
      *timeout = -1;
      return CallsPending();
    },
    .check = [](GSource*) -> gboolean { return CallsPending(); },
    .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean {
      std::deque<std::function<void()>> batch;
      {
        State& s = S();
        std::lock_guard l(s.mu);
        batch.swap(s.calls);
      }
      for (auto& fn : batch) fn();
      return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// Makes the calling thread the UI thread when none is yet; true when it is the UI thread and
// a display is open.
bool EnsureUI() {
  State& s = S();
  {
    std::lock_guard l(s.mu);
    if (s.inited) return s.display && s.ui == std::this_thread::get_id();
    s.inited = true;
    s.ui = std::this_thread::get_id();
  }
  // The stand-in speaks X11 only.
  gdk_set_allowed_backends("x11");
  bool ok = gtk_init_check(nullptr, nullptr);
  {
    std::lock_guard l(s.mu);
    s.display = ok;
  }
  if (!ok) return false;
  s.dpi = ReadXftDpi();
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, RootFilter, nullptr);
  GSource* calls = g_source_new(&kCallsFuncs, sizeof(GSource));
  g_source_attach(calls, nullptr);
  WatchTheme();
  return true;
}

std::shared_ptr<Window> FromWidget(gpointer data) { return Find(reinterpret_cast<HWND>(data)); }

// The frame the window has or, before the window manager has said, the one it will likely get.
Extents FrameOf(const Window& w) {
  if (!w.framed) return {};
  return w.frame.value_or(S().lastFrame);
}

// Sizes the window's inside so that its outside, frame included, is the size last asked for.
void ApplyOuterSize(const Window& w) {
  if (w.outerW <= 0 || w.outerH <= 0) return;
  Extents f = FrameOf(w);
  GtkWindow* gw = GTK_WINDOW(w.widget);
  const int cw = std::max(1, w.outerW - f.l - f.r), ch = std::max(1, w.outerH - f.t - f.b);
  gtk_window_set_default_size(gw, cw, ch);
  gtk_window_resize(gw, cw, ch);
  // GTK would resize a realized window only once it maps it: before that, resize it now so it
  // maps at its size.
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (gdk && !gtk_widget_get_mapped(w.widget)) gdk_window_resize(gdk, cw, ch);
}

Atom FrameExtentsAtom(Display* d) { return XInternAtom(d, "_NET_FRAME_EXTENTS", False); }

// _NET_FRAME_EXTENTS of the window as the window manager set it, or none yet.
std::optional<Extents> ReadFrameExtents(GdkWindow* gdk) {
  Display* d = GDK_WINDOW_XDISPLAY(gdk);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, GDK_WINDOW_XID(gdk), FrameExtentsAtom(d), 0, 4, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<Extents> out;
  if (type == XA_CARDINAL && format == 32 && n == 4) {
    const auto* v = reinterpret_cast<const long*>(data);  // format 32 comes as longs
    auto px = [](long e) { return static_cast<int>(std::clamp(e, 0L, 1000L)); };
    out = Extents{px(v[0]), px(v[1]), px(v[2]), px(v[3])};
  }
  XFree(data);
  return out;
}

// The window manager told the window's frame: the inside follows so that the outside stays the
// size asked for.
void FrameKnown(Window& w, const Extents& f) {
  S().lastFrame = f;
  if (w.frame == f) return;
  w.frame = f;
  ApplyOuterSize(w);
}

GdkFilterReturn FrameFilter(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != PropertyNotify || e->xproperty.atom != FrameExtentsAtom(e->xproperty.display)) {
    return GDK_FILTER_CONTINUE;
  }
  auto w = FromWidget(data);
  if (!w || !w->widget) return GDK_FILTER_CONTINUE;
  if (GdkWindow* gdk = gtk_widget_get_window(w->widget)) {
    if (auto f = ReadFrameExtents(gdk)) FrameKnown(*w, *f);
  }
  return GDK_FILTER_CONTINUE;
}

// Asks the window manager for the frame a decorated window will get (_NET_REQUEST_FRAME_EXTENTS)
// before it is mapped, and listens for the answer and later changes.
void WatchFrame(Window& w) {
  gtk_widget_add_events(w.widget, GDK_PROPERTY_CHANGE_MASK);
  gtk_widget_realize(w.widget);
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (!gdk) return;
  gdk_window_add_filter(gdk, FrameFilter, reinterpret_cast<gpointer>(w.hwnd));
  Display* d = GDK_WINDOW_XDISPLAY(gdk);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = GDK_WINDOW_XID(gdk);
  ev.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  ev.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask,
             &ev);
  XFlush(d);
}

// Before a decorated window's first map: waits a little (once) for the window manager's answer
// on its frame, so that it maps at its outer size rather than changing once framed.
void AwaitFrame(Window& w) {
  if (!w.framed || w.frame || w.awaited) return;
  w.awaited = true;
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (!gdk) return;
  Display* d = GDK_WINDOW_XDISPLAY(gdk);
  for (int i = 0; i < 50; i++) {
    if (auto f = ReadFrameExtents(gdk)) {
      FrameKnown(w, *f);
      return;
    }
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto w = FromWidget(data);
  if (!w) return FALSE;
  if (e->x != w->x || e->y != w->y) {
    w->x = e->x;
    w->y = e->y;
    Call(w, WM_MOVE, 0,
         static_cast<LPARAM>(MAKELONG(static_cast<uint16_t>(e->x), static_cast<uint16_t>(e->y))));
  }
  if (e->width != w->w || e->height != w->h) {
    w->w = e->width;
    w->h = e->height;
    Call(w, WM_SIZE, SIZE_RESTORED,
         static_cast<LPARAM>(
             MAKELONG(static_cast<uint16_t>(e->width), static_cast<uint16_t>(e->height))));
  }
  return FALSE;
}

void OnActive(GObject* obj, GParamSpec*, gpointer data) {
  auto w = FromWidget(data);
  if (!w) return;
  bool active = gtk_window_is_active(GTK_WINDOW(obj));
  // A flash that lasts until the window is in the foreground ends here.
  if (active) gtk_window_set_urgency_hint(GTK_WINDOW(obj), FALSE);
  Call(w, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto w = FromWidget(data)) Call(w, WM_CLOSE, 0, 0);
  return TRUE;  // only DefWindowProc's DestroyWindow ends a window
}

base::Error NoWindow() { return winapi::MakeErrno(ERROR_INVALID_WINDOW_HANDLE); }
base::Error WrongThread() { return winapi::MakeErrno(ERROR_INVALID_THREAD_ID); }

// Runs fn on the UI thread and waits for it; fn runs at once when called there, and not at all
// when no display is open.
template <typename F>
void RunOnUI(F fn) {
  if (OnUI()) {
    fn();
    return;
  }
  {
    State& s = S();
    std::lock_guard l(s.mu);
    if (!s.inited || !s.display) return;
  }
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  {
    State& s = S();
    std::lock_guard l(s.mu);
    s.calls.push_back([&] {
      fn();
      std::lock_guard jl(job.mu);
      job.done = true;
      job.cv.notify_all();
    });
  }
  g_main_context_wakeup(nullptr);
  std::unique_lock l(job.mu);
  job.cv.wait(l, [&] { return job.done; });
}

}  // namespace

base::Error RegisterClassEx(const WNDCLASSEX& wc) {
  if (wc.lpszClassName.empty()) return winapi::MakeErrno(ERROR_INVALID_PARAMETER);
  EnsureUI();
  State& s = S();
  std::lock_guard l(s.mu);
  if (!s.classes.emplace(wc.lpszClassName, wc).second) {
    return winapi::MakeErrno(ERROR_CLASS_ALREADY_EXISTS);
  }
  return {};
}

base::Result<HWND> CreateWindowEx(uint32_t exStyle, std::string_view className,
                                  std::string_view title, uint32_t style, int x, int y, int width,
                                  int height, HWND parent) {
  if (parent != 0) return std::unexpected(winapi::MakeErrno(ERROR_INVALID_PARAMETER));
  if (!EnsureUI()) return std::unexpected(WrongThread());
  State& s = S();
  auto w = std::make_shared<Window>();
  {
    std::lock_guard l(s.mu);
    auto it = s.classes.find(std::string(className));
    if (it == s.classes.end()) {
      return std::unexpected(winapi::MakeErrno(ERROR_CANNOT_FIND_WND_CLASS));
    }
    w->proc = it->second.lpfnWndProc;
    w->hwnd = s.next++;
  }
  w->cls = std::string(className);
  w->style = style;
  w->exStyle = exStyle;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->widget = win;
  GtkWindow* gw = GTK_WINDOW(win);
  std::string t(title);
  gtk_window_set_title(gw, t.c_str());
  gtk_window_set_role(gw, w->cls.c_str());
  w->framed = (style & WS_CAPTION) == WS_CAPTION;
  gtk_window_set_decorated(gw, w->framed);
  // Always resizable for GTK: a fixed-size GtkWindow would shrink to its content's request.
  gtk_window_set_resizable(gw, TRUE);
  if (exStyle & WS_EX_TOPMOST) gtk_window_set_keep_above(gw, TRUE);
  if (exStyle & WS_EX_TOOLWINDOW) {
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
  }
  if (width != CW_USEDEFAULT && height != CW_USEDEFAULT && width > 0 && height > 0) {
    w->outerW = width;
    w->outerH = height;
    ApplyOuterSize(*w);
  }
  // The window manager places the frame's top-left corner there (north-west gravity).
  if (x != CW_USEDEFAULT && y != CW_USEDEFAULT) gtk_window_move(gw, x, y);
  gpointer data = reinterpret_cast<gpointer>(w->hwnd);
  g_signal_connect(win, "configure-event", G_CALLBACK(OnConfigure), data);
  g_signal_connect(win, "notify::is-active", G_CALLBACK(OnActive), data);
  g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), data);
  {
    std::lock_guard l(s.mu);
    s.windows.emplace(w->hwnd, w);
  }
  if (w->framed) WatchFrame(*w);
  return w->hwnd;
}

base::Error DestroyWindow(HWND hwnd) {
  if (!OnUI()) return WrongThread();
  State& s = S();
  std::shared_ptr<Window> w;
  {
    std::lock_guard l(s.mu);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return NoWindow();
    w = it->second;
    s.windows.erase(it);
    std::erase_if(s.posted, [&](const MSG& m) { return m.hwnd == hwnd; });
  }
  gtk_widget_destroy(w->widget);
  w->widget = nullptr;
  return {};
}

bool IsWindow(HWND hwnd) { return Find(hwnd) != nullptr; }

bool ShowWindow(HWND hwnd, int cmd) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return false;
  bool was = gtk_widget_get_visible(w->widget);
  GtkWindow* gw = GTK_WINDOW(w->widget);
  if (cmd != SW_HIDE && !was) AwaitFrame(*w);
  switch (cmd) {
    case SW_HIDE:
      gtk_widget_hide(w->widget);
      break;
    case SW_SHOWNOACTIVATE:
      gtk_window_set_focus_on_map(gw, FALSE);
      gtk_widget_show_all(w->widget);
      gtk_window_set_focus_on_map(gw, TRUE);
      break;
    default:
      gtk_widget_show_all(w->widget);
      gtk_window_present(gw);
      break;
  }
  return was;
}

bool IsWindowVisible(HWND hwnd) {
  auto w = Find(hwnd);
  return w && OnUI() && gtk_widget_get_visible(w->widget);
}

base::Error SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy,
                         uint32_t flags) {
  auto w = Find(hwnd);
  if (!w) return NoWindow();
  if (!OnUI()) return WrongThread();
  GtkWindow* gw = GTK_WINDOW(w->widget);
  if (!(flags & SWP_NOMOVE)) gtk_window_move(gw, x, y);
  if (!(flags & SWP_NOSIZE) && cx > 0 && cy > 0) {
    w->outerW = cx;
    w->outerH = cy;
    ApplyOuterSize(*w);
  }
  if (!(flags & SWP_NOZORDER)) {
    if (insertAfter == HWND_TOPMOST) gtk_window_set_keep_above(gw, TRUE);
    if (insertAfter == HWND_NOTOPMOST) gtk_window_set_keep_above(gw, FALSE);
  }
  if (flags & SWP_SHOWWINDOW) {
    bool was = ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNOACTIVATE : SW_SHOW);
    // A window mapped again goes back where it was last shown unless moved once mapped.
    if (!was && !(flags & SWP_NOMOVE)) gtk_window_move(gw, x, y);
  }
  return {};
}

std::optional<RECT> GetWindowRect(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return std::nullopt;
  GtkWindow* gw = GTK_WINDOW(w->widget);
  GdkWindow* gdk = gtk_widget_get_window(w->widget);
  if (gdk && gtk_widget_get_mapped(w->widget)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return RECT{r.x, r.y, r.x + r.width, r.y + r.height};
  }
  // Not shown: the frame's corner where it was asked to go and the inside with the frame around.
  int x = 0, y = 0, cw = 0, ch = 0;
  gtk_window_get_position(gw, &x, &y);
  gtk_window_get_size(gw, &cw, &ch);
  Extents f = FrameOf(*w);
  return RECT{x, y, x + f.l + cw + f.r, y + f.t + ch + f.b};
}

std::optional<RECT> GetClientRect(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return std::nullopt;
  // A shown window's inside as the X server has it, as its outer rectangle is taken, so the two
  // agree while GTK has yet to hear of a resize.
  GdkWindow* gdk = gtk_widget_get_window(w->widget);
  if (gdk && gtk_widget_get_mapped(w->widget)) {
    ::Window root;
    int x = 0, y = 0;
    unsigned cw = 0, ch = 0, border = 0, depth = 0;
    if (XGetGeometry(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &root, &x, &y, &cw, &ch,
                     &border, &depth)) {
      return RECT{0, 0, static_cast<int32_t>(cw), static_cast<int32_t>(ch)};
    }
  }
  int cw = 0, ch = 0;
  gtk_window_get_size(GTK_WINDOW(w->widget), &cw, &ch);
  return RECT{0, 0, cw, ch};
}

bool SetForegroundWindow(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return false;
  gtk_window_present(GTK_WINDOW(w->widget));
  return true;
}

bool FlashWindowEx(HWND hwnd, uint32_t flags, uint32_t, uint32_t) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return false;
  GtkWindow* gw = GTK_WINDOW(w->widget);
  bool was = gtk_window_get_urgency_hint(gw);
  bool want =
      (flags & FLASHW_ALL) != 0 && !((flags & FLASHW_TIMERNOFG) && gtk_window_is_active(gw));
  gtk_window_set_urgency_hint(gw, want);
  return was;
}

HWND GetForegroundWindow() {
  if (!OnUI()) return 0;
  for (auto& w : AllWindows()) {
    if (gtk_window_is_active(GTK_WINDOW(w->widget))) return w->hwnd;
  }
  return 0;
}

HWND FindWindow(std::string_view className, std::optional<std::string_view> title) {
  bool ui = OnUI();
  for (auto& w : AllWindows()) {
    if (w->cls != className) continue;
    if (title && (!ui || *title != gtk_window_get_title(GTK_WINDOW(w->widget)))) continue;
    return w->hwnd;
  }
  return 0;
}

std::string GetClassName(HWND hwnd) {
  auto w = Find(hwnd);
  return w ? w->cls : std::string();
}

namespace {
// The next posted message, or WM_QUIT once none is left and a quit was posted: 1, 0 for
// WM_QUIT, -1 for nothing.
int TakePosted(MSG* msg) {
  State& s = S();
  std::lock_guard l(s.mu);
  if (!s.posted.empty()) {
    *msg = s.posted.front();
    s.posted.pop_front();
    return 1;
  }
  if (s.quit) {
    s.quit = false;
    *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(s.quitCode), 0};
    return 0;
  }
  return -1;
}
}  // namespace

int GetMessage(MSG* msg, HWND filter, uint32_t min, uint32_t max) {
  if (!OnUI() || filter != 0 || min != 0 || max != 0) return -1;
  for (;;) {
    if (int r = TakePosted(msg); r >= 0) return r;
    // Posts from other threads wake the context (g_main_context_wakeup), so this never sleeps
    // past one.
    g_main_context_iteration(nullptr, TRUE);
  }
}

bool PeekMessage(MSG* msg) {
  if (!OnUI()) return false;
  g_main_context_iteration(nullptr, FALSE);
  return TakePosted(msg) >= 0;
}

bool TranslateMessage(const MSG*) { return false; }  // keyboard input stays with GTK

LRESULT DispatchMessage(const MSG* msg) {
  auto w = Find(msg->hwnd);
  if (!w || !OnUI()) return 0;
  return Call(w, msg->message, msg->wParam, msg->lParam);
}

base::Error PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  State& s = S();
  {
    std::lock_guard l(s.mu);
    if (!s.windows.contains(hwnd)) return NoWindow();
    s.posted.push_back(MSG{hwnd, msg, wParam, lParam});
  }
  g_main_context_wakeup(nullptr);
  return {};
}

LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (!Find(hwnd)) return 0;
  LRESULT r = 0;
  RunOnUI([&] {
    // The window may have gone while the message waited.
    if (auto w = Find(hwnd)) r = Call(w, msg, wParam, lParam);
  });
  return r;
}

void PostQuitMessage(int exitCode) {
  State& s = S();
  {
    std::lock_guard l(s.mu);
    s.quit = true;
    s.quitCode = exitCode;
  }
  g_main_context_wakeup(nullptr);
}

int QuitCode() {
  State& s = S();
  std::lock_guard l(s.mu);
  return s.quitCode;
}

LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

int MessageBox(HWND, std::string_view text, std::string_view caption, uint32_t type) {
  {
    State& s = S();
    std::lock_guard l(s.mu);
    if (!s.inited || !s.display) return 0;
  }
  std::string t(text), c(caption);
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } box;
  auto build = [&]() -> GtkWidget* {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(d), c.c_str());
    if (type & MB_TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    return d;
  };
  if (OnUI()) {
    GtkWidget* d = build();
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return IDOK;
  }
  // Another thread: the dialog lives on the UI thread, whose loop goes on; this caller waits
  // for its answer.
  RunOnUI([&] {
    GtkWidget* d = build();
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                       auto* b = static_cast<Box*>(p);
                       std::lock_guard l(b->mu);
                       b->done = true;
                       b->cv.notify_all();
                     }),
                     &box);
    gtk_widget_show_all(d);
  });
  std::unique_lock l(box.mu);
  box.cv.wait(l, [&] { return box.done; });
  return IDOK;
}

HMONITOR MonitorFromPoint(POINT pt, uint32_t) {
  HMONITOR out = 0;
  RunOnUI([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, pt.x, pt.y);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; i++) {
      if (gdk_display_get_monitor(d, i) == m) out = static_cast<HMONITOR>(i + 1);
    }
  });
  return out;
}

bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
  bool ok = false;
  RunOnUI([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || monitor == 0) return;
    GdkMonitor* m = gdk_display_get_monitor(d, static_cast<int>(monitor - 1));
    if (!m) return;
    int f = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    info->rcMonitor = RECT{g.x * f, g.y * f, (g.x + g.width) * f, (g.y + g.height) * f};
    info->rcWork = RECT{wa.x * f, wa.y * f, (wa.x + wa.width) * f, (wa.y + wa.height) * f};
    info->dwFlags = gdk_monitor_is_primary(m) ? 1 : 0;
    ok = true;
  });
  return ok;
}

base::Error GetDpiForMonitor(HMONITOR monitor, uint32_t* dpiX, uint32_t* dpiY) {
  if (monitor == 0) return winapi::MakeErrno(ERROR_INVALID_PARAMETER);
  uint32_t dpi = 96;
  RunOnUI([&] { dpi = ReadXftDpi(); });
  *dpiX = *dpiY = dpi;
  return {};
}

base::Error DwmSetWindowAttribute(HWND hwnd, uint32_t attribute, const void* value, uint32_t size) {
  if (!value || size != 4) return winapi::MakeErrno(ERROR_INVALID_PARAMETER);
  uint32_t v = 0;
  std::memcpy(&v, value, 4);
  State& s = S();
  std::lock_guard l(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return NoWindow();
  it->second->dwm[attribute] = v;
  return {};
}

base::Error DwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS& margins) {
  State& s = S();
  std::lock_guard l(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return NoWindow();
  it->second->margins = margins;
  return {};
}

std::optional<uint32_t> DwmAttribute(HWND hwnd, uint32_t attribute) {
  State& s = S();
  std::lock_guard l(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return std::nullopt;
  auto a = it->second->dwm.find(attribute);
  if (a == it->second->dwm.end()) return std::nullopt;
  return a->second;
}

std::optional<MARGINS> DwmFrameMargins(HWND hwnd) {
  State& s = S();
  std::lock_guard l(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return std::nullopt;
  return it->second->margins;
}

base::Error SetClipboardText(std::string_view text) {
  if (!OnUI()) return winapi::MakeErrno(ERROR_CLIPBOARD_NOT_OPEN);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  return {};
}

std::optional<std::string> GetClipboardText() {
  if (!OnUI()) return std::nullopt;
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!t) return std::nullopt;
  std::string out(t);
  g_free(t);
  return out;
}

HICON LoadAppIcon() { return 0; }

void* GtkWindowOf(HWND hwnd) {
  auto w = Find(hwnd);
  return w ? w->widget : nullptr;
}

uint64_t X11WindowId(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || !OnUI()) return 0;
  GdkWindow* gdk = gtk_widget_get_window(w->widget);
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

bool DisplayAvailable() { return EnsureUI(); }

}  // namespace winapi::winuser
