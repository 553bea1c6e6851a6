#include "winapi/winuser/winuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/tmpdir.h"
#include "testing/xdisplay.h"
#include "testing/xdisplay_env.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

extern "C" const char* __lsan_default_suppressions() {
  // GTK, GLib and fontconfig keep process-lifetime caches.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
         "leak:libX11\nleak:libcairo\nleak:libpango\nleak:libgio-2\n";
}
extern "C" const char* __tsan_default_suppressions() {
  // fontconfig's loader thread (a dialog's first text) shares its cache with GLib through
  // synchronisation ThreadSanitizer does not see.
  return "race:libfontconfig.so.1\ncalled_from_lib:libfontconfig.so.1\n";
}

namespace winapi::winuser {
namespace {

using namespace std::chrono_literals;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XDisplayEnv);

struct Seen {
  HWND hwnd;
  uint32_t msg;
  WPARAM w;
  LPARAM l;
};
std::mutex g_mu;
std::vector<Seen> g_seen;  // messages the test procedure saw; guarded by g_mu
std::atomic<int> g_offUI{0};
std::thread::id g_ui;

LRESULT Proc(HWND h, uint32_t msg, WPARAM w, LPARAM l) {
  if (std::this_thread::get_id() != g_ui) g_offUI++;
  {
    std::lock_guard lk(g_mu);
    g_seen.push_back({h, msg, w, l});
  }
  if (msg == WM_APP + 7) return static_cast<LRESULT>(w * 2);
  return DefWindowProc(h, msg, w, l);
}

std::vector<Seen> Take() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_seen, {});
}

// Runs the message loop until pred holds or the time is up.
template <typename P>
bool PumpUntil(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessage(&m)) DispatchMessage(&m);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs fn on another thread while the loop runs (X clients may need our answers).
template <typename F>
auto Pumping(F fn) -> decltype(fn()) {
  decltype(fn()) out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out = fn();
    done = true;
  });
  PumpUntil([&] { return done.load(); }, 10000ms);
  t.join();
  return out;
}
std::string RunPumping(const std::string& cmd) {
  return Pumping([&] { return testing::XDisplay::Output(cmd); });
}

bool Has(const std::vector<Seen>& v, uint32_t msg) {
  for (auto& s : v) {
    if (s.msg == msg) return true;
  }
  return false;
}

class WinUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XDisplayEnv::Ok()) GTEST_SKIP() << testing::XDisplayEnv::Why();
    g_ui = std::this_thread::get_id();
    ASSERT_TRUE(DisplayAvailable());
    static bool registered = false;
    if (!registered) {
      WNDCLASSEX wc;
      wc.lpszClassName = "TestWin";
      wc.lpfnWndProc = Proc;
      ASSERT_FALSE(RegisterClassEx(wc));
      EXPECT_TRUE(base::Is(RegisterClassEx(wc), MakeErrno(ERROR_CLASS_ALREADY_EXISTS)));
      registered = true;
    }
    Take();
  }
  void TearDown() override {
    for (HWND h : made_) {
      if (IsWindow(h)) DestroyWindow(h);
    }
  }
  HWND Make(uint32_t style, uint32_t ex, int w = 320, int h = 200, std::string title = "Test") {
    auto hwnd = CreateWindowEx(ex, "TestWin", title, style, CW_USEDEFAULT, CW_USEDEFAULT, w, h, 0);
    EXPECT_TRUE(hwnd.has_value());
    made_.push_back(hwnd.value_or(0));
    return hwnd.value_or(0);
  }
  // Shows the window and waits until the window manager has mapped it.
  uint64_t ShowMapped(HWND h) {
    ShowWindow(h, SW_SHOW);
    EXPECT_TRUE(PumpUntil([&] {
      std::vector<Seen> v;
      {
        std::lock_guard lk(g_mu);
        v = g_seen;
      }
      return Has(v, WM_SIZE);
    }));
    return X11WindowId(h);
  }
  std::vector<HWND> made_;
};

TEST_F(WinUser, StylesAsTheWindowManagerSeesThem) {
  struct Case {
    const char* name;
    uint32_t style, ex;
    bool above, skipTaskbar, decorated;
  } cases[] = {
      {"panel", WS_POPUP | WS_THICKFRAME, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, true, true, false},
      {"plain popup", WS_POPUP, 0, false, false, false},
      {"overlapped", WS_OVERLAPPEDWINDOW, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND h = Make(c.style, c.ex);
    uint64_t xid = ShowMapped(h);
    ASSERT_NE(xid, 0u);
    std::string id = std::to_string(xid);
    std::string state, hints;
    // The window manager sets the state shortly after mapping.
    PumpUntil([&] {
      state = RunPumping("xprop -id " + id + " _NET_WM_STATE");
      return !c.above || state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    });
    hints = RunPumping("xprop -id " + id + " _MOTIF_WM_HINTS");
    EXPECT_EQ(state.find("_NET_WM_STATE_ABOVE") != std::string::npos, c.above) << state;
    EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos, c.skipTaskbar)
        << state;
    // GTK marks an undecorated window with decorations 0 in the Motif hints.
    bool undecorated = hints.find("= 0x2, 0x0, 0x0") != std::string::npos;
    EXPECT_EQ(!undecorated, c.decorated) << hints;
    DestroyWindow(h);
    Take();
  }
}

TEST_F(WinUser, PostedMessagesArriveInOrderFromManyThreads) {
  HWND h = Make(WS_POPUP, 0);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([h, t] {
      for (int i = 0; i < kEach; i++) ASSERT_FALSE(PostMessage(h, WM_APP + 1, t, i));
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(PostMessage(h, WM_APP + 2, 0, 0));
  PostQuitMessage(3);
  MSG m;
  std::vector<int> next(kThreads, 0);
  int got = 0, r;
  while ((r = GetMessage(&m, 0, 0, 0)) > 0) {
    DispatchMessage(&m);
    if (m.message == WM_APP + 1) {
      EXPECT_EQ(m.lParam, next[m.wParam]++) << "thread " << m.wParam;
      got++;
    } else {
      EXPECT_EQ(got, kThreads * kEach) << "the last post came before the others";
    }
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(got, kThreads * kEach);
  EXPECT_EQ(g_offUI.load(), 0);
}

TEST_F(WinUser, SendMessageFromAnotherThreadRunsOnTheUIThread) {
  HWND h = Make(WS_POPUP, 0);
  std::atomic<LRESULT> r{-1};
  std::thread t([&] { r = SendMessage(h, WM_APP + 7, 21, 0); });
  EXPECT_TRUE(PumpUntil([&] { return r.load() != -1; }));
  t.join();
  EXPECT_EQ(r.load(), 42);
  EXPECT_EQ(g_offUI.load(), 0);
}

TEST_F(WinUser, GoneWindowRefusesPostsAndSends) {
  HWND h = Make(WS_POPUP, 0);
  ASSERT_FALSE(PostMessage(h, WM_APP + 1, 0, 0));
  ASSERT_FALSE(DestroyWindow(h));
  EXPECT_TRUE(base::Is(PostMessage(h, WM_APP + 1, 0, 0), MakeErrno(ERROR_INVALID_WINDOW_HANDLE)));
  EXPECT_EQ(SendMessage(h, WM_APP + 7, 1, 0), 0);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m)) << "a post to a destroyed window stayed queued";
  EXPECT_FALSE(CreateWindowEx(0, "NoSuchClass", "", WS_POPUP, 0, 0, 1, 1, 0).has_value());
}

TEST_F(WinUser, GdkEventsBecomeMoveSizeActivateAndClose) {
  HWND a = Make(WS_POPUP | WS_THICKFRAME, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, 320, 200, "alpha");
  ShowMapped(a);
  auto seen = Take();
  // The first configure reports the size; the window manager may place it anywhere.
  bool sized = false;
  for (auto& s : seen) {
    if (s.msg == WM_SIZE && LOWORD(s.l) == 320 && HIWORD(s.l) == 200) sized = true;
  }
  EXPECT_TRUE(sized);

  ASSERT_FALSE(SetWindowPos(a, 0, 100, 150, 400, 250, SWP_NOZORDER | SWP_NOACTIVATE));
  bool moved = false, resized = false;
  EXPECT_TRUE(PumpUntil([&] {
    for (auto& s : Take()) {
      if (s.msg == WM_MOVE && LOWORD(s.l) == 100 && HIWORD(s.l) == 150) moved = true;
      if (s.msg == WM_SIZE && LOWORD(s.l) == 400 && HIWORD(s.l) == 250) resized = true;
    }
    return moved && resized;
  })) << "moved "
      << moved << " resized " << resized;
  EXPECT_EQ(GetWindowRect(a), (RECT{100, 150, 500, 400}));
  EXPECT_EQ(GetClientRect(a), (RECT{0, 0, 400, 250}));

  // Activation comes and goes with the focus.
  std::string id = std::to_string(X11WindowId(a));
  RunPumping("xdotool windowactivate --sync " + id);
  EXPECT_TRUE(PumpUntil([&] { return GetForegroundWindow() == a; }));
  HWND b = Make(WS_OVERLAPPEDWINDOW, 0, 200, 100, "beta");
  ShowMapped(b);
  RunPumping("xdotool windowactivate --sync " + std::to_string(X11WindowId(b)));
  bool inactive = false;
  EXPECT_TRUE(PumpUntil([&] {
    for (auto& s : Take()) {
      if (s.hwnd == a && s.msg == WM_ACTIVATE && LOWORD(s.w) == WA_INACTIVE) inactive = true;
    }
    return inactive;
  }));

  // A flash until foreground: the urgency hint, gone once the window is active.
  auto urgent = [](HWND w) {
    return testing::XDisplay::Output("xprop -id " + std::to_string(X11WindowId(w)) + " WM_HINTS")
               .find("urgency") != std::string::npos;
  };
  EXPECT_FALSE(FlashWindowEx(a, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0));
  PumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(urgent(a));
  RunPumping("xdotool windowactivate --sync " + id);
  EXPECT_TRUE(PumpUntil([&] { return !urgent(a); }));

  // The window manager's close (Alt+F4) is WM_CLOSE; the default procedure destroys.
  RunPumping("xdotool windowactivate --sync " + std::to_string(X11WindowId(b)) +
             " key --clearmodifiers alt+F4");
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(b); }));
  EXPECT_TRUE(IsWindow(a));
}

// A decorated window is placed and sized by its outside, the window manager's frame included,
// from its first map on; the client rectangle is what is left inside.
TEST_F(WinUser, DecoratedWindowsAreSizedByTheirOutside) {
  auto made = CreateWindowEx(0, "TestWin", "framed", WS_OVERLAPPEDWINDOW, 200, 100, 400, 300, 0);
  ASSERT_TRUE(made.has_value());
  const HWND h = *made;
  made_.push_back(h);
  ShowMapped(h);
  const std::string id = std::to_string(X11WindowId(h));
  auto screen = [&] {
    auto r = Pumping([&] { return testing::XDisplay::OuterRect(id); });
    return RECT{r.left, r.top, r.right, r.bottom};
  };
  // The frame as the window manager reports it: the test needs one to tell outside from inside.
  testing::XDisplay::Frame f;
  ASSERT_TRUE(PumpUntil([&] {
    auto e = Pumping([&] { return testing::XDisplay::FrameExtents(id); });
    if (e) f = *e;
    return e && f.top > 0;
  })) << "the window manager gave the window no frame";
  const int l = f.left, r = f.right, t = f.top, b = f.bottom;
  // The window layer heard its inside.
  EXPECT_TRUE(PumpUntil([&] {
    uint16_t cw = 0, ch = 0;
    for (auto& s : Take()) {
      if (s.msg == WM_SIZE) cw = LOWORD(s.l), ch = HIWORD(s.l);
    }
    return cw == 400 - l - r && ch == 300 - t - b;
  }));

  struct Step {
    const char* name;
    int x, y, w, h;
    bool hidden;  // resized while hidden, then shown
  } steps[] = {
      {"created", 200, 100, 400, 300, false},
      {"moved and resized", 300, 250, 500, 350, false},
      {"resized hidden", 320, 260, 420, 330, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.hidden) ShowWindow(h, SW_HIDE);
    if (std::string(st.name) != "created") {
      ASSERT_FALSE(SetWindowPos(h, 0, st.x, st.y, st.w, st.h, SWP_NOZORDER | SWP_NOACTIVATE));
    }
    const RECT want{st.x, st.y, st.x + st.w, st.y + st.h};
    if (st.hidden) {
      EXPECT_EQ(GetWindowRect(h), want);
      ShowWindow(h, SW_SHOWNOACTIVATE);
    }
    RECT got;
    EXPECT_TRUE(PumpUntil([&] { return (got = screen()) == want; }))
        << got.left << "," << got.top << " " << got.right - got.left << "x" << got.bottom - got.top;
    EXPECT_TRUE(PumpUntil([&] { return GetWindowRect(h) == want; }));
    EXPECT_TRUE(PumpUntil([&] {
      return GetClientRect(h) == RECT{0, 0, st.w - l - r, st.h - t - b};
    }));
  }
}

TEST_F(WinUser, MonitorWorkAreaAndDpi) {
  HWND h = Make(WS_POPUP, 0);
  ShowMapped(h);
  HMONITOR mon = MonitorFromPoint({5000, 5000}, MONITOR_DEFAULTTONEAREST);
  ASSERT_NE(mon, 0u) << "a point off every screen still gets the nearest monitor";
  MONITORINFO mi;
  ASSERT_TRUE(GetMonitorInfo(mon, &mi));
  EXPECT_EQ(mi.rcMonitor, (RECT{0, 0, 1920, 1080}));
  // openbox keeps the 48-pixel foot margin out of _NET_WORKAREA.
  EXPECT_EQ(mi.rcWork, (RECT{0, 0, 1920, 1032}));

  struct Case {
    int xft;
    uint32_t dpi;
  } cases[] = {{96, 96}, {120, 120}, {144, 144}, {96, 96}};
  uint32_t last = 96;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xft);
    Take();
    ASSERT_TRUE(testing::XDisplay::SetXftDpi(c.xft));
    uint32_t x = 0, y = 0;
    EXPECT_TRUE(PumpUntil([&] {
      GetDpiForMonitor(mon, &x, &y);
      return x == c.dpi;
    }));
    EXPECT_EQ(y, c.dpi);
    if (c.dpi != last) {
      EXPECT_TRUE(PumpUntil([&] {
        for (auto& s : Take()) {
          if (s.hwnd == h && s.msg == WM_DPICHANGED && LOWORD(s.w) == c.dpi) return true;
        }
        return false;
      }));
    }
    last = c.dpi;
  }
}

TEST_F(WinUser, MessageBoxBlocksItsCallerNotTheLoop) {
  HWND h = Make(WS_POPUP, 0);
  std::atomic<int> answer{-1};
  std::thread t([&] {
    answer = MessageBox(0, "It went wrong", "Ostrel Test Box", MB_ICONINFORMATION | MB_TOPMOST);
  });
  // The loop keeps serving posts while the box is up.
  ASSERT_FALSE(PostMessage(h, WM_APP + 3, 0, 0));
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard lk(g_mu);
    return Has(g_seen, WM_APP + 3);
  }));
  std::string ids;
  EXPECT_TRUE(PumpUntil([&] {
    ids = RunPumping("xdotool search --name '^Ostrel Test Box$' 2>/dev/null");
    return !ids.empty();
  }));
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(answer.load(), -1) << "the caller went on before the box was dismissed";
  std::string id = ids.substr(0, ids.find('\n'));
  std::string state = RunPumping("xprop -id " + id + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  RunPumping("xdotool windowactivate --sync " + id + " key Return");
  EXPECT_TRUE(PumpUntil([&] { return answer.load() != -1; }));
  t.join();
  EXPECT_EQ(answer.load(), IDOK);
}

TEST_F(WinUser, ClipboardTextReachesOtherPrograms) {
  if (std::system("command -v xsel >/dev/null") != 0) GTEST_SKIP() << "xsel is not installed";
  const std::string text = "ostrel://sign-in?x=1 — ü";
  ASSERT_FALSE(SetClipboardText(text));
  EXPECT_EQ(RunPumping("xsel --clipboard --output"), text);
  std::string other;
  std::thread([&] { other = SetClipboardText("x") ? "refused" : "accepted"; }).join();
  EXPECT_EQ(other, "refused") << "the clipboard is the UI thread's";
}

TEST_F(WinUser, ThemeKeyChangeIsSettingChange) {
  HWND h = Make(WS_POPUP, 0);
  auto k = Key::Open(HKEY::kCurrentUser, testing::XDisplayEnv::kPersonalize, KEY_ALL_ACCESS);
  ASSERT_TRUE(k.has_value());
  ASSERT_FALSE(k->SetDWordValue("AppsUseLightTheme", 0));
  EXPECT_TRUE(PumpUntil([&] {
    for (auto& s : Take()) {
      if (s.hwnd == h && s.msg == WM_SETTINGCHANGE &&
          std::u16string_view(reinterpret_cast<const char16_t*>(s.l)) == u"ImmersiveColorSet") {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(WinUser, DwmAttributesAreRecorded) {
  HWND h = Make(WS_POPUP, 0);
  uint32_t v = 2;
  ASSERT_FALSE(DwmSetWindowAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE, &v, 4));
  EXPECT_EQ(DwmAttribute(h, DWMWA_WINDOW_CORNER_PREFERENCE), 2u);
  EXPECT_EQ(DwmAttribute(h, DWMWA_SYSTEMBACKDROP_TYPE), std::nullopt);
  EXPECT_TRUE(DwmSetWindowAttribute(h, DWMWA_SYSTEMBACKDROP_TYPE, &v, 2));
  ASSERT_FALSE(DwmExtendFrameIntoClientArea(h, {-1, -1, -1, -1}));
  EXPECT_EQ(DwmFrameMargins(h), (MARGINS{-1, -1, -1, -1}));
  EXPECT_TRUE(DwmSetWindowAttribute(0, DWMWA_WINDOW_CORNER_PREFERENCE, &v, 4));
}

}  // namespace
}  // namespace winapi::winuser
