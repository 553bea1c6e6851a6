/*
 * Runs the panel window's message loop on one thread and lets other threads hand it closures: Do
 * appends to queue_ and posts kMsgWake, and panelEvent answers that message by draining the queue
 * in wake(). Window messages enter through wndProc, which finds the Window record in the handle
 * map, keeps its web control in step, offers the message to onEvent and otherwise falls back to
 * DefWindowProc. The theme, the handle map and the window records have no lock and rely on staying
 * on the UI thread. Run has to create and file the panel before publishing hwnd_, because from
 * then on other threads post to it.
 */
#include "windows/internal/winui/ui.h"

#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "winapi/registry.h"
#include "winapi/shellapi.h"
#include "winapi/sysinfo.h"

namespace windows::internal::winui {

namespace wu = winapi::winuser;

namespace {

constexpr char kPersonalize[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// The first build with system backdrops.
constexpr uint32_t kBackdropBuild = 22621;
// Backdrop types: the panel is a transient window (Acrylic), the others main windows (Mica).
constexpr uint32_t kBackdropTransient = 3;
constexpr uint32_t kBackdropMain = 2;

// The window-handle map; read and written on the UI thread only.
std::map<HWND, Window*>& handles() {
  // Never freed, so the map still exists if a UI is destroyed during static destruction.
  static auto* m = new std::map<HWND, Window*>;
  return *m;
}

// The Personalize value as a flag: nullopt when it cannot be read or is not an integer.
std::optional<uint64_t> readInt(const winapi::Key& k, std::string_view name) {
  auto v = k.GetIntegerValue(name);
  if (!v.has_value()) return std::nullopt;
  return *v;
}

}  // namespace

// The map does not own w. The record needs its hwnd set first and must stay at the same address
// until the handle is erased.
void fileWindow(Window* w) { handles()[w->hwnd] = w; }

UI::UI() = default;
// The product's UI lives to the end of the process; one that ends sooner takes its windows
// with it, so that no message finds a record that is gone.
UI::~UI() {
  for (Window* w : {panel_.get(), signIn.get(), upd.get()}) {
    if (!w) continue;
    // Erased before DestroyWindow, so the messages sent during destruction get default processing
    // instead of reaching an onEvent that uses this half-destroyed UI.
    handles().erase(w->hwnd);
    (void)wu::DestroyWindow(w->hwnd);
  }
}

HWND UI::PanelHandle() {
  std::lock_guard l(mu_);
  return hwnd_;
}

int UI::Run(bool show) {
  look_ = currentLook();
  panelHeight = 200;
  registerClasses(loadAppIcon());

  panel_ = std::make_unique<Window>();
  panel_->onEvent = [this](Window& w, uint32_t msg, WPARAM wp, LPARAM lp) {
    return panelEvent(w, msg, wp, lp);
  };
  panel_->hwnd = createWindow(kPanelClass, "Ostrel", wu::WS_POPUP | wu::WS_THICKFRAME,
                              wu::WS_EX_TOPMOST | wu::WS_EX_TOOLWINDOW, 320, 200);
  fileWindow(panel_.get());
  styleWindow(panel_->hwnd, look_.darkApps, look_.backdrop, kBackdropTransient);
  panel_->page = "panel.html";
  if (Embed) Embed(*this, *panel_, "panel.html");

  if (StartTray) StartTray(*this);
  HWND h = panel_->hwnd;
  {
    // Work queued before this point found hwnd_ at 0 and posted no wake; the post further down
    // covers it.
    std::lock_guard l(mu_);
    hwnd_ = h;
  }
  if (OnReady) OnReady();
  // Goes through the queue, so the panel opens after any work queued earlier.
  if (show) Do([this] { showPanel(true); });
  // Work queued while hwnd_ was 0 runs now.
  (void)wu::PostMessage(h, kMsgWake, 0, 0);

  wu::MSG m;
  int r;
  // GetMessage returns 0 for WM_QUIT and -1 on failure; testing for 0 alone would go on
  // dispatching after an error.
  while ((r = wu::GetMessage(&m, 0, 0, 0)) != 0 && r != -1) {
    wu::TranslateMessage(&m);
    wu::DispatchMessage(&m);
  }
  return r == 0 ? static_cast<int>(m.wParam) : 1;
}

// The handle is read under the same lock as the push, so work either sees the published window and
// posts a wake, or is already queued when Run posts its own. A post to handle 0 would go to the
// calling thread's queue, hence the test.
void UI::Do(std::function<void()> fn) {
  HWND h;
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    h = hwnd_;
  }
  // Several posts may come for one batch; a wake that finds the queue empty does nothing.
  if (h != 0) (void)wu::PostMessage(h, kMsgWake, 0, 0);
}

void UI::wake() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard l(mu_);
    // The batch runs without mu_ held, so a closure may itself call Do and other threads can keep
    // queuing.
    batch.swap(queue_);
  }
  // Work queued while the batch runs goes into the new queue and gets its own wake.
  for (auto& fn : batch) fn();
}

// Must run on the UI thread, since PostQuitMessage ends the loop of the thread that calls it.
// Cancel runs on every call, the tray removal on the first alone.
void UI::Quit() {
  if (Cancel) Cancel();
  if (!trayRemoved_) {
    trayRemoved_ = true;
    if (RemoveTray) RemoveTray(*this);
  }
  wu::PostQuitMessage(0);
}

void UI::HandleLink(std::string_view link) {
  // With no parser set, the default Link has accepted false, so the link is ignored.
  Link l = ParseLink ? ParseLink(link) : Link{};
  if (!l.accepted) {
    Logf("ignored a link that is not ostrel://sign-in");
    return;
  }
  if (OfferSignIn) OfferSignIn(l.action, l.client);
  Do([this] { showPanel(true); });
}

void UI::report(const base::Error& err) {
  if (!err) return;
  messageBox("Ostrel", err.String());
}

void UI::showPanel(bool corner) {
  if (ShowPanel) {
    ShowPanel(*this, corner);
  } else {
    wu::ShowWindow(panel_->hwnd, wu::SW_SHOW);
  }
}

void UI::hidePanel() {
  if (HidePanel) {
    HidePanel(*this);
  } else {
    wu::ShowWindow(panel_->hwnd, wu::SW_HIDE);
  }
}

// The second member tells wndProc whether to stop: false passes the message on to DefWindowProc as
// well.
std::pair<LRESULT, bool> UI::panelEvent(Window& w, uint32_t msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case wu::WM_ACTIVATE:
      // An already hidden panel is skipped, so hiddenAt keeps the time of the last hide caused by
      // lost activation.
      if (wu::LOWORD(wp) == wu::WA_INACTIVE && wu::IsWindowVisible(w.hwnd)) {
        hidePanel();
        toggle_.hiddenAt = base::RealClock().Now();
      }
      return {0, false};
    case wu::WM_CLOSE:
      // Reported as handled because DefWindowProc answers WM_CLOSE by destroying the window.
      hidePanel();  // the panel is never destroyed
      return {0, true};
    case wu::WM_SETTINGCHANGE:
      lookChanged();
      return {0, false};
    case wu::WM_COPYDATA: {
      auto link = copyDataLink(reinterpret_cast<const wu::COPYDATASTRUCT*>(lp));
      if (!link) return {0, true};
      // The sender is blocked in SendMessage until this returns, so the link is handled on a
      // worker. The lambda owns its copy, as the sender's buffer is valid only during the message.
      base::WorkerPool::Shared().Submit([this, link = std::move(*link)] { HandleLink(link); });
      return {1, true};
    }
    case wu::WM_NCCALCSIZE:
      // The client area fills the whole window: no caption or frame is drawn.
      if (wp != 0) return {0, true};
      return {0, false};
    case wu::WM_NCHITTEST:
      return {wu::HTCLIENT, true};  // neither moved nor resized with the mouse
    case kMsgWake:
      wake();
      return {0, true};
    case kMsgShow:
      showPanel(true);
      return {0, true};
    case kMsgQuit:
      Quit();
      return {0, true};
    default:
      return {0, false};
  }
}

void UI::lookChanged() {
  Look now = currentLook();
  // WM_SETTINGCHANGE also arrives for unrelated settings; an equal look ends here.
  if (now == look_) return;
  // Stored before ApplyTray runs, so that look() already gives the new theme there.
  look_ = now;
  styleWindow(panel_->hwnd, look_.darkApps, look_.backdrop, kBackdropTransient);
  if (signIn) styleWindow(signIn->hwnd, look_.darkApps, look_.backdrop, kBackdropMain);
  if (upd) styleWindow(upd->hwnd, look_.darkApps, look_.backdrop, kBackdropMain);
  // The icon set follows the taskbar's theme.
  if (ApplyTray) ApplyTray(*this);
}

void messageBox(std::string_view title, std::string_view text) {
  wu::MessageBox(0, text, title, wu::MB_ICONINFORMATION | wu::MB_TOPMOST);
}

void openURL(const types::logger::Logf& logf, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return;
  std::string t(target);
  if (base::Error err = winapi::ShellExecuteOpen(t)) logf("open %s: %v", t, err);
}

void copy(const types::logger::Logf& logf, std::string_view text) {
  if (text.empty()) return;
  if (base::Error err = wu::SetClipboardText(text)) logf("copy: %v", err);
}

wu::HICON loadAppIcon() { return wu::LoadAppIcon(); }

MonitorGeometry monitorAt(int32_t x, int32_t y) {
  MonitorGeometry g;
  wu::HMONITOR mon = wu::MonitorFromPoint({x, y}, wu::MONITOR_DEFAULTTONEAREST);
  wu::MONITORINFO mi;
  if (wu::GetMonitorInfo(mon, &mi)) {
    g.monitor = mi.rcMonitor;
    g.work = mi.rcWork;
  }
  uint32_t dx = 96, dy = 96;
  // A nonzero result is a failure and falls back to scale 1. At 144 DPI the scale is 144 / 96.0 =
  // 1.5; integer division would give 1.
  if (wu::GetDpiForMonitor(mon, &dx, &dy)) dx = 96;
  g.scale = dx / 96.0;
  return g;
}

void registerClasses(wu::HICON icon) {
  static std::once_flag once;
  // A later call in the same process does nothing, and its icon is not used.
  std::call_once(once, [icon] {
    struct {
      const char* name;
      uint32_t style;
    } classes[] = {{kPanelClass, wu::CS_DROPSHADOW}, {kSignInClass, 0}, {kUpdateClass, 0}};
    for (auto& c : classes) {
      wu::WNDCLASSEX wc;
      wc.style = c.style;
      wc.lpfnWndProc = wndProc;
      wc.lpszClassName = c.name;
      wc.hIcon = icon;
      wc.hIconSm = icon;
      (void)wu::RegisterClassEx(wc);
    }
  });
}

HWND createWindow(std::string_view cls, std::string_view title, uint32_t style, uint32_t exStyle,
                  int width, int height) {
  auto h = wu::CreateWindowEx(exStyle, cls, title, style, wu::CW_USEDEFAULT, wu::CW_USEDEFAULT,
                              width, height, 0);
  if (!h.has_value()) base::Fatal(base::Sprintf("CreateWindowEx %s: %v", cls, h.error()));
  return *h;
}

void styleWindow(HWND hwnd, bool dark, bool backdrop, uint32_t backdropType) {
  uint32_t round = 2;
  (void)wu::DwmSetWindowAttribute(hwnd, wu::DWMWA_WINDOW_CORNER_PREFERENCE, &round, 4);
  uint32_t d = dark ? 1 : 0;
  (void)wu::DwmSetWindowAttribute(hwnd, wu::DWMWA_USE_IMMERSIVE_DARK_MODE, &d, 4);
  // Margins of -1 extend the frame across the whole client area, so the backdrop is not confined
  // to the borders.
  if (backdrop) {
    (void)wu::DwmExtendFrameIntoClientArea(hwnd, {-1, -1, -1, -1});
    (void)wu::DwmSetWindowAttribute(hwnd, wu::DWMWA_SYSTEMBACKDROP_TYPE, &backdropType, 4);
  }
}

Look currentLook() {
  Look l;
  l.darkTaskbar = true;
  uint64_t transparency = 1;
  auto key = winapi::Key::Open(winapi::HKEY::kCurrentUser, kPersonalize, winapi::KEY_READ);
  if (key.has_value()) {
    auto apps = readInt(*key, "AppsUseLightTheme");
    // The two defaults differ: a missing or non-integer value means light applications here, but a
    // dark taskbar below.
    l.darkApps = apps && *apps == 0;
    auto sys = readInt(*key, "SystemUsesLightTheme");
    l.darkTaskbar = !sys || *sys == 0;
    transparency = readInt(*key, "EnableTransparency").value_or(1);
  }
  // The top four bits are flags, not part of the build number: 0xF0005867 masks to 22631. Left in,
  // they would put even an old build above kBackdropBuild.
  uint32_t build = winapi::RtlGetNtVersionNumbers().build & 0x0FFFFFFF;
  l.backdrop = build >= kBackdropBuild && transparency != 0;
  return l;
}

std::optional<std::string> copyDataLink(const wu::COPYDATASTRUCT* cd) {
  if (!cd || cd->dwData != kCopyDataTag || cd->cbData < 1 || cd->cbData > kMaxCopyData ||
      !cd->lpData) {
    return std::nullopt;
  }
  // The length comes from cbData, so the data needs no terminating NUL.
  return std::string(static_cast<const char*>(cd->lpData), cd->cbData);
}

LRESULT wndProc(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  auto& m = handles();
  auto it = m.find(hwnd);
  // Messages sent during creation, before the window is filed, get default processing.
  if (it == m.end()) return wu::DefWindowProc(hwnd, msg, wParam, lParam);
  Window& w = *it->second;
  // The web control is told about moves and sizes first; onEvent still receives the same message
  // afterwards.
  if (msg == wu::WM_MOVE && w.web) w.web->NotifyParentWindowPositionChanged();
  if (msg == wu::WM_SIZE && w.web) {
    if (auto rc = wu::GetClientRect(hwnd)) w.web->SetBounds(*rc);
  }
  if (w.onEvent) {
    auto [result, handled] = w.onEvent(w, msg, wParam, lParam);
    if (handled) return result;
  }
  return wu::DefWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace windows::internal::winui
