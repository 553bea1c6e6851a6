// The panel, sign-in and update windows: where each goes and how large it is at every scale,
// showing, hiding and focusing them, the panel's toggle and its refresh poll.
#include <cmath>

#include "base/chan.h"
#include "base/context.h"
#include "winapi/winuser/cursor.h"
#include "windows/internal/core/services.h"
#include "windows/internal/winui/bridge.h"

namespace windows::internal::winui {

namespace wu = winapi::winuser;

namespace {

// Window sizes and the margin are logical pixels at scale 1; the code below multiplies them by a
// monitor's scale before they reach a window.
constexpr int kPanelWidth = 320;
constexpr int kPanelMaxHeight = 560;
constexpr int kMargin = 12;
constexpr int kSignInWidth = 360;
constexpr int kSignInHeight = 320;
constexpr int kUpdateWidth = 520;
constexpr int kUpdateHeight = 540;
constexpr uint32_t kBackdropCaptioned = 2;
constexpr base::Duration kPollInterval = 2 * base::Second;
constexpr base::Duration kToggleGrace = 300 * base::Millisecond;

// Rounded to nearest, halves away from zero.
int roundPx(double v) { return static_cast<int>(std::lround(v)); }
// Drops the fraction where roundPx would round: 520 at 110 DPI is 595.83, so 595 here and 596
// there. The panel uses roundPx, the two captioned windows this.
int truncPx(double v) { return static_cast<int>(v); }

Point cursor() {
  wu::POINT p;
  if (!wu::GetCursorPos(&p)) return {};
  return {p.x, p.y};
}

int height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

// The anchor is kept in ui_ so that place can run again later without following the cursor. With
// corner set it becomes the bottom right of the work area on the cursor's monitor.
void Bridge::showPanel(bool corner) {
  ui_.anchor = cursor();
  if (corner) {
    MonitorGeometry g = monitorAt(ui_.anchor.X, ui_.anchor.Y);
    ui_.anchor = {g.work.right, g.work.bottom};
  }
  place(true);
  startPolling();
}

void Bridge::place(bool activate) {
  MonitorGeometry g = monitorAt(ui_.anchor.X, ui_.anchor.Y);
  const int w = roundPx(kPanelWidth * g.scale);
  // The cap applies before scaling: a panelHeight of 700 at scale 1.5 gives 560 * 1.5 = 840
  // pixels, not 1050.
  const int h = roundPx(std::min(ui_.panelHeight, kPanelMaxHeight) * g.scale);
  const int margin = roundPx(kMargin * g.scale);
  core::Rect r = core::FlyoutRect(ui_.anchor.X, ui_.anchor.Y, g.monitor.left, g.monitor.top,
                                  g.monitor.right, g.monitor.bottom, w, h, margin, g.work.left,
                                  g.work.top, g.work.right, g.work.bottom);
  HWND hwnd = ui_.panel().hwnd;
  (void)wu::SetWindowPos(hwnd, wu::HWND_TOPMOST, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top,
                         activate ? wu::SWP_SHOWWINDOW : wu::SWP_SHOWWINDOW | wu::SWP_NOACTIVATE);
  // Without activate the panel is moved, resized and shown, but the keyboard focus stays where it
  // was.
  if (!activate) return;
  (void)wu::SetForegroundWindow(hwnd);
  focus(ui_.panel());
}

void Bridge::hidePanel() {
  Window& p = ui_.panel();
  wu::ShowWindow(p.hwnd, wu::SW_HIDE);
  // The script tests window.bw first, since the page may not have defined it yet.
  if (p.web) eval(p, "window.bw && window.bw.reset()");
  stopPolling();
}

void Bridge::togglePanel() {
  if (wu::IsWindowVisible(ui_.panel().hwnd)) {
    hidePanel();
    return;
  }
  // A panel hidden 200 ms ago stays hidden on this toggle; one hidden 400 ms ago, or with no time
  // recorded, is shown.
  const base::Time hid = ui_.toggle().hiddenAt;
  if (hid.IsZero() || base::RealClock().Since(hid) > kToggleGrace) showPanel(false);
}

void Bridge::startPolling() {
  // A non-empty ui_.polling means a poll is running, so showing the panel again does not start a
  // second loop.
  if (ui_.polling) return;
  // A poll cancelled earlier ends after its current refresh, which the new poll's first refresh
  // waits for in the model; the window does not.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ui_.polling = cancel;
  // The task holds its own copy of ctx because it outlives this call. The first refresh runs at
  // once, before any tick.
  spawn([this, ctx = ctx] {
    base::Ticker tick = Clock->NewTicker(kPollInterval);
    for (bool more = true; more;) {
      (void)app_.Refresh(ctx);
      // Ticks come on the 2 s grid; one that fell due during the refresh is taken at once,
      // the rest were dropped by the ticker.
      base::Select(base::Recv(tick.C(), [](base::Time, bool) {}),
                   base::Recv(ctx.Done(), [&](std::monostate, bool) { more = false; }));
    }
    tick.Stop();
  });
}

// Cancels without waiting for the task to end. Clearing the function lets the next startPolling
// begin a new loop and makes a second stop harmless.
void Bridge::stopPolling() {
  if (!ui_.polling) return;
  ui_.polling();
  ui_.polling = nullptr;
}

// The window is built on the first call and reused after that; every call places it afresh on the
// monitor under the cursor.
void Bridge::showSignIn() {
  if (!ui_.signIn) {
    auto w = std::make_unique<Window>();
    w->onEvent = [this](Window& win, uint32_t msg, WPARAM wp, LPARAM) {
      return captionedEvent(win, msg, wp, kSignInWidth, kSignInHeight, [this] {
        app_.CancelSignIn();
        hideSignIn();
      });
    };
    // Created at the unscaled size and not yet visible; placeSignIn below sets the scaled size and
    // shows it.
    w->hwnd = createWindow(kSignInClass, "Sign in to Ostrel",
                           wu::WS_CAPTION | wu::WS_SYSMENU | 0x00020000 /* WS_MINIMIZEBOX */, 0,
                           kSignInWidth, kSignInHeight);
    fileWindow(w.get());
    styleWindow(w->hwnd, ui_.look().darkApps, ui_.look().backdrop, kBackdropCaptioned);
    // The callback needs a plain pointer because w is moved from below; the Window itself stays at
    // the same address.
    Window* raw = w.get();
    w->onMessage = [this, raw](std::string_view m) { command(*raw, m); };
    ui_.signIn = std::move(w);
    if (ui_.Embed) ui_.Embed(ui_, *ui_.signIn, "signin.html");
  }
  Point c = cursor();
  MonitorGeometry g = monitorAt(c.X, c.Y);
  // Remembered so that later placements stay on this monitor even if the cursor has moved to
  // another.
  ui_.signInWork = g.work;
  ui_.signInScale = g.scale;
  placeSignIn(wu::SWP_SHOWWINDOW);
  ui_.signInTop = true;
}

void Bridge::placeSignIn(uint32_t flags) {
  if (!ui_.signIn) return;
  double scale = ui_.signInScale;
  RECT work = ui_.signInWork;
  // No scale has been stored yet, so the cursor's monitor is used for this call only.
  if (scale == 0) {
    Point c = cursor();
    MonitorGeometry g = monitorAt(c.X, c.Y);
    scale = g.scale;
    work = g.work;
  }
  HWND hwnd = ui_.signIn->hwnd;
  int h = truncPx(kSignInHeight * scale);
  // The content height covers the client area only, so caption and borders are added. Content of
  // 301 at scale 1.5 is 451.5, rounded up to 452 so the last row is not cut, plus the frame. If
  // either rectangle can't be read, the frame counts as 0.
  if (ui_.signInContent > 0) {
    int frame = 0;
    auto outer = wu::GetWindowRect(hwnd);
    auto inner = wu::GetClientRect(hwnd);
    if (outer && inner) frame = height(*outer) - height(*inner);
    h = static_cast<int>(std::ceil(ui_.signInContent * scale)) + frame;
  }
  const int w = truncPx(kSignInWidth * scale);
  const int margin = truncPx(kMargin * scale);
  (void)wu::SetWindowPos(hwnd, wu::HWND_TOPMOST, work.right - w - margin, work.bottom - h - margin,
                         w, h, flags | wu::SWP_NOACTIVATE);
}

// Windows may refuse to bring a window to the foreground, so it also flashes until it gets there.
void Bridge::signInForward() {
  if (!ui_.signIn) return;
  HWND hwnd = ui_.signIn->hwnd;
  wu::ShowWindow(hwnd, wu::SW_SHOW);
  (void)wu::SetForegroundWindow(hwnd);
  (void)wu::FlashWindowEx(hwnd, wu::FLASHW_ALL | wu::FLASHW_TIMERNOFG, 0, 0);
  focus(*ui_.signIn);
}

void Bridge::hideSignIn() {
  if (!ui_.signIn) return;
  HWND hwnd = ui_.signIn->hwnd;
  wu::ShowWindow(hwnd, wu::SW_HIDE);
  // The window is kept for reuse, so its topmost state is taken off here; showSignIn sets it
  // again.
  if (ui_.signInTop) {
    (void)wu::SetWindowPos(hwnd, wu::HWND_NOTOPMOST, 0, 0, 0, 0,
                           wu::SWP_NOMOVE | wu::SWP_NOSIZE | wu::SWP_NOACTIVATE);
    ui_.signInTop = false;
  }
}

void Bridge::beginSignIn() {
  hidePanel();
  showSignIn();
  app_.BeginSignInFor("");
}

// Position and size are chosen only at creation, centred in the work area: 520 wide in 0 to 1920
// starts at 700. Later calls show the window where it was left.
void Bridge::showUpdate() {
  if (!ui_.upd) {
    auto w = std::make_unique<Window>();
    w->onEvent = [this](Window& win, uint32_t msg, WPARAM wp, LPARAM) {
      return captionedEvent(win, msg, wp, kUpdateWidth, kUpdateHeight,
                            [this, &win] { closeUpdate(win); });
    };
    Point c = cursor();
    MonitorGeometry g = monitorAt(c.X, c.Y);
    const int width = truncPx(kUpdateWidth * g.scale);
    const int height = truncPx(kUpdateHeight * g.scale);
    w->hwnd = createWindow(kUpdateClass, "Ostrel update",
                           wu::WS_CAPTION | wu::WS_SYSMENU | 0x00020000 /* WS_MINIMIZEBOX */, 0,
                           width, height);
    fileWindow(w.get());
    (void)wu::SetWindowPos(w->hwnd, 0, (g.work.left + g.work.right - width) / 2,
                           (g.work.top + g.work.bottom - height) / 2, 0, 0,
                           wu::SWP_NOSIZE | wu::SWP_NOZORDER | wu::SWP_NOACTIVATE);
    styleWindow(w->hwnd, ui_.look().darkApps, ui_.look().backdrop, kBackdropCaptioned);
    Window* raw = w.get();
    w->onMessage = [this, raw](std::string_view m) { command(*raw, m); };
    ui_.upd = std::move(w);
    if (ui_.Embed) ui_.Embed(ui_, *ui_.upd, "update.html");
  }
  HWND hwnd = ui_.upd->hwnd;
  wu::ShowWindow(hwnd, wu::SW_SHOW);
  (void)wu::SetForegroundWindow(hwnd);
  focus(*ui_.upd);
}

// The sign-in and update windows: activation moves the focus into the page, closing only
// hides (after close), a DPI change resizes to the logical size at the new scale in place.
std::pair<LRESULT, bool> Bridge::captionedEvent(Window& w, uint32_t msg, WPARAM wp, int width,
                                                int height, const std::function<void()>& close) {
  switch (msg) {
    case wu::WM_ACTIVATE:
      if (wu::LOWORD(wp) != wu::WA_INACTIVE) focus(w);
      return {0, false};
    case wu::WM_CLOSE:
      close();
      // Reported as handled, because the default answer to WM_CLOSE would destroy a window that is
      // meant to be reused.
      return {0, true};
    case wu::WM_DPICHANGED: {
      // 96 DPI is scale 1, so 144 gives 1.5 and the update window becomes 780 by 810.
      const double d = wu::LOWORD(wp) / 96.0;
      (void)wu::SetWindowPos(w.hwnd, 0, 0, 0, truncPx(width * d), truncPx(height * d),
                             wu::SWP_NOMOVE | wu::SWP_NOZORDER | wu::SWP_NOACTIVATE);
      return {0, true};
    }
    default:
      return {0, false};
  }
}

void Bridge::closeUpdate(Window& w) {
  // Closing cancels a running download, leaves an installation alone and counts as "later" in any
  // other state. Without an updater the window is just hidden.
  if (update::Updater* up = ui_.Updater) {
    const std::string& state = ui_.updView.State;
    if (state == "downloading") {
      up->Cancel();
    } else if (state != "installing") {
      up->Later();
    }
  }
  wu::ShowWindow(w.hwnd, wu::SW_HIDE);
}

}  // namespace windows::internal::winui
